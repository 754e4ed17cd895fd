// The query language's kinds of value.
#pragma once

#include <string_view>

namespace vorn::vornql {

enum class DataType : int {
  Unknown = 0,
  Float = 1,
  Integer = 2,
  String = 3,
  Boolean = 4,
  Time = 5,
  Duration = 6,
  Tag = 7,
  AnyField = 8,
  Unsigned = 9,
};

// The kind's name; "unknown" for values outside the enumeration.
constexpr std::string_view DataTypeString(DataType d) {
  switch (d) {
    case DataType::Float: return "float";
    case DataType::Integer: return "integer";
    case DataType::String: return "string";
    case DataType::Boolean: return "boolean";
    case DataType::Time: return "time";
    case DataType::Duration: return "duration";
    case DataType::Tag: return "tag";
    case DataType::AnyField: return "field";
    case DataType::Unsigned: return "unsigned";
    default: return "unknown";
  }
}

// True when d ranks below other in the precedence of value kinds, highest
// first: Float, Integer, Unsigned, String, Boolean, Time, Duration, Tag,
// AnyField, Unknown.
constexpr bool LessThan(DataType d, DataType other) {
  if (d == DataType::Unknown) return true;
  if (d == DataType::Unsigned) return other == DataType::Float || other == DataType::Integer;
  if (other == DataType::Unsigned) return int(d) >= int(DataType::String);
  return other != DataType::Unknown && int(other) < int(d);
}

}  // namespace vorn::vornql
