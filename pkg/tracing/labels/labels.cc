/*
 * Turns flat key, value strings into owned labels and merges label lists by key; both New
 * overloads run through the span one, which checks, copies, then sorts.
 */
#include "pkg/tracing/labels/labels.h"

#include "pkg/errors/panic.h"
#include "pkg/slices/by_key.h"

namespace vorn::tracing::labels {
namespace {

// Without the stated return type the lambda would copy the key string on every call.
constexpr auto keyOf = [](const Label& l) -> std::string_view { return l.Key; };

}  // namespace

Labels New(std::span<const std::string_view> args) {
  // Must precede the loop, which reads args[i + 1]: three strings would reach index 3.
  if (args.size() % 2 != 0) Panic("uneven number of arguments to label.Labels");
  Labels out;
  out.reserve(args.size() / 2);
  for (size_t i = 0; i < args.size(); i += 2) out.push_back(Label{std::string(args[i]), std::string(args[i + 1])});
  slices::SortUniqueByKey(out, keyOf);
  return out;
}

Labels New(std::initializer_list<std::string_view> args) {
  return New(std::span<const std::string_view>(args.begin(), args.size()));
}

void Merge(Labels& receiver, const Labels& other) { receiver = slices::MergeByKey(receiver, other, keyOf); }

}  // namespace vorn::tracing::labels
