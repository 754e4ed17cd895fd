// Field types and the field map with its line-protocol text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace vorn::models {

// The type of a field's values.
enum FieldType : int {
  Integer = 0,
  Float = 1,
  Boolean = 2,
  String = 3,
  Empty = 4,
  Unsigned = 5,
};

// "integer", "float", "boolean", "string", "empty", "unsigned", or
// "FieldType(<code>)" for any other code.
std::string FieldTypeString(FieldType t);

// A field value of the map: no value, a float of 64 or 32 bits, a signed
// integer, an unsigned integer of up to 32 bits (written as a signed one), an
// unsigned 64-bit integer, text, a boolean, or raw bytes written unchanged.
struct RawBytes {
  std::string bytes;
};
using FieldValue = std::variant<std::monostate, double, float, int8_t, int16_t, int32_t, int64_t, uint8_t,
                                uint16_t, uint32_t, uint64_t, std::string, bool, RawBytes>;

// Field key to value.
class Fields : public std::map<std::string, FieldValue> {
 public:
  using std::map<std::string, FieldValue>::map;

  // The fields as line-protocol text: keys in ascending order, joined by
  // commas, each as the escaped key, "=" and the value.
  std::string MarshalBinary() const;
};

}  // namespace vorn::models
