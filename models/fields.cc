#include "models/fields.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "models/points.h"
#include "pkg/escape/escape.h"

namespace vorn::models {

std::string FieldTypeString(FieldType t) {
  switch (t) {
    case Integer:
      return "integer";
    case Float:
      return "float";
    case Boolean:
      return "boolean";
    case String:
      return "string";
    case Empty:
      return "empty";
    case Unsigned:
      return "unsigned";
  }
  return fmt::format("FieldType({})", int(t));
}

namespace {

// The shortest decimal that reads back to the same value, in positional
// notation without exponent.
template <typename F>
void AppendFloat(std::string* dst, F v) {
  if (std::isnan(v)) {
    *dst += "NaN";
    return;
  }
  if (std::isinf(v)) {
    *dst += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The longest fixed form of a double is below 330 bytes (1.8e308 has 309
  // digits; 5e-324 has 324 digits after the point).
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  dst->append(buf, r.ptr);
}

void AppendField(std::string* dst, const FieldValue& v) {
  std::visit(
      [dst](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          AppendFloat(dst, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          *dst += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          *dst += fmt::format("{}u", x);
        } else if constexpr (std::is_integral_v<T>) {
          *dst += fmt::format("{}i", int64_t(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          *dst += '"';
          *dst += EscapeStringField(x);
          *dst += '"';
        } else if constexpr (std::is_same_v<T, RawBytes>) {
          *dst += x.bytes;
        }
      },
      v);
}

}  // namespace

std::string Fields::MarshalBinary() const {
  // The map is ordered by key bytes, which is the ascending text order.
  std::string out;
  bool first = true;
  for (const auto& [k, v] : *this) {
    if (!first) out += ',';
    first = false;
    out += escape::String(k);
    out += '=';
    AppendField(&out, v);
  }
  return out;
}

}  // namespace vorn::models
