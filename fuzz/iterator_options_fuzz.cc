// The binary form of iterator options: whatever decodes encodes again, and
// the encoding decodes to the same options.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "query/iterator_options.h"

namespace {

using vorn::query::IteratorOptions;

// The brackets keep an absent expression, "none", apart from one that prints as none, "[none]".
std::string text(const vorn::vornql::ExprPtr& e) { return e ? "[" + e->String() + "]" : "none"; }

// The options as text, GroupBy sorted, for comparing two records.
std::string describe(const IteratorOptions& o) {
  std::string s = text(o.Expr) + text(o.Condition);
  for (const auto& a : o.Aux) s += "|" + a.Val + "::" + std::to_string(int(a.Type));
  for (const auto& src : o.Sources) {
    const auto* m = vorn::vornql::As<vorn::vornql::Measurement>(src.get());
    // A target is marked with "!", and a regex is shown by its pattern, since its compiled object
    // has no useful equality.
    s += "|" + m->Database + "." + m->RetentionPolicy + "." + m->Name + "." + m->SystemIterator +
         (m->IsTarget ? "!" : "") + (m->Regex && m->Regex->Val ? "/" + m->Regex->Val->pattern() : "");
  }
  // Sorting a copy makes the text independent of the order in which GroupBy is iterated.
  // Dimensions below keep their order, so a reordering there counts as a difference.
  std::vector<std::string> groups(o.GroupBy.begin(), o.GroupBy.end());
  std::sort(groups.begin(), groups.end());
  for (const auto& g : groups) s += "|g:" + g;
  for (const auto& d : o.Dimensions) s += "|d:" + d;
  s += "|" + (o.Location ? o.Location->name() : std::string("-"));
  // An absent fill value prints as "-", so it differs from a fill of zero. Enums and flags print
  // as numbers.
  s += "|" + std::to_string(o.Interval.Duration) + "," + std::to_string(o.Interval.Offset) + "," +
       std::to_string(int(o.Fill)) + "," + (o.FillValue.IsNone() ? "-" : std::to_string(o.FillValue.float64())) +
       "," + std::to_string(o.StartTime) + "," + std::to_string(o.EndTime) + "," + std::to_string(o.Ascending) +
       "," + std::to_string(o.Limit) + "," + std::to_string(o.Offset) + "," + std::to_string(o.SLimit) + "," +
       std::to_string(o.SOffset) + "," + std::to_string(o.StripName) + std::to_string(o.Dedupe) +
       std::to_string(o.Ordered) + "," + std::to_string(o.MaxSeriesN);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IteratorOptions opt;
  // Input that does not decode is an ordinary outcome and ends the run; from here on, each failure
  // is a finding and traps.
  if (opt.UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  auto bytes = opt.MarshalBinary();
  if (!bytes) {
    std::fprintf(stderr, "decoded options do not encode: %s\n", bytes.error().message().c_str());
    __builtin_trap();
  }
  // A fresh object ensures that a field lost in the encoding cannot be hidden by its value in opt.
  IteratorOptions again;
  if (vorn::Error err = again.UnmarshalBinary(*bytes)) {
    std::fprintf(stderr, "encoded options do not decode: %s\n", err.message().c_str());
    __builtin_trap();
  }
  // The options hold pointers to expressions and sources, which differ between two decodings of
  // equal content, so the texts are compared instead.
  if (describe(opt) != describe(again)) {
    std::fprintf(stderr, "options %s decode back as %s\n", describe(opt).c_str(), describe(again).c_str());
    __builtin_trap();
  }
  return 0;
}
