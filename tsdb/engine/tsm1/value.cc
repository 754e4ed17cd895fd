/*
 * Implements the parts of the value types that need not be in the header: key hashing, access to a
 * ValueList whatever its kind, and text forms. Value::String passes on to the held variant, whose
 * text joins FormatLocalTime with the PlainText overload for its type.
 */
#include "tsdb/engine/tsm1/value.h"

#include <ctime>

#include <fmt/format.h>
#include <xxhash.h>

#include "pkg/format/format.h"

namespace vorn::tsm1 {

uint64_t KeyHash(std::string_view key) { return XXH64(key.data(), key.size(), 0); }

// The result points into the map, both keys and lists, so the map must outlive it and keep its
// entries.
std::vector<KeyValues> KeyValuesOf(const std::map<std::string, Values>& values) {
  std::vector<KeyValues> out;
  out.reserve(values.size());
  for (const auto& [key, list] : values) out.emplace_back(key, &list);
  return out;
}

size_t Len(const ValueList& list) {
  return std::visit([](const auto* l) { return l->size(); }, list);
}

void AppendValues(const ValueList& list, Values* out) {
  // Copies the points and leaves the list as it was; typed points turn into Value on the way.
  std::visit([out](const auto* l) { out->insert(out->end(), l->begin(), l->end()); }, list);
}

std::string FormatLocalTime(int64_t unixnano) {
  // Floor division, so times before the epoch keep a non-negative fraction.
  int64_t sec = unixnano / 1000000000;
  int64_t nsec = unixnano % 1000000000;
  // For -1 the division gives 0 seconds and -1 ns, which becomes -1 s and 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  time_t t = time_t(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nsec != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives "005000000", trimmed to
    // "005".
    std::string frac = fmt::format("{:09d}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both parts divide as positive numbers: -12600 s prints as
  // -0330.
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off / 60) % 60, tm.tm_zone ? tm.tm_zone : "");
  return out;
}

namespace {

std::string PlainText(double v) { return format::FormatFloat(v); }
std::string PlainText(int64_t v) { return std::to_string(v); }
std::string PlainText(uint64_t v) { return std::to_string(v); }
std::string PlainText(bool v) { return v ? "true" : "false"; }
std::string PlainText(const std::string& v) { return v; }

}  // namespace

template <typename T, uint8_t B, int S>
std::string TypedValue<T, B, S>::String() const {
  return FormatLocalTime(unixnano) + " " + PlainText(value);
}

// String is defined in this file, so each type in use has to be instantiated here for other files
// to link.
template struct TypedValue<double, BlockFloat64, 16>;
template struct TypedValue<int64_t, BlockInteger, 16>;
template struct TypedValue<uint64_t, BlockUnsigned, 16>;
template struct TypedValue<bool, BlockBoolean, 9>;
template struct TypedValue<std::string, BlockString, 0>;

std::string Value::String() const {
  return std::visit(
      [](const auto& x) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
          return "<nil>";
        } else {
          return x.String();
        }
      },
      v_);
}

std::string Value::TypeName() const {
  // The cases follow the order of the alternatives in Value::Variant and must change with it.
  switch (v_.index()) {
    case 1: return "tsm1.FloatValue";
    case 2: return "tsm1.IntegerValue";
    case 3: return "tsm1.BooleanValue";
    case 4: return "tsm1.StringValue";
    case 5: return "tsm1.UnsignedValue";
    default: return "<nil>";
  }
}

Result<vornql::DataType> VornQLType(const Values& a) {
  // The first value speaks for the whole list; a mix of types goes unnoticed.
  if (a.empty()) return Failf("no values to infer type");
  const Value& v = a.front();
  if (v.As<FloatValue>()) return vornql::DataType::Float;
  if (v.As<IntegerValue>()) return vornql::DataType::Integer;
  if (v.As<StringValue>()) return vornql::DataType::String;
  if (v.As<BooleanValue>()) return vornql::DataType::Boolean;
  if (v.As<UnsignedValue>()) return vornql::DataType::Unsigned;
  return Failf("unsupported value type {}", v.TypeName());
}

}  // namespace vorn::tsm1
