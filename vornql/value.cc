/*
 * Implements the parts of the dynamic value that branch on its kind: equality, the mapping to a
 * DataType, the zero values, and the panic behind the payload getters. A getter asked for the
 * wrong kind ends in that panic, so code here settles the kind before it reads a payload.
 */
#include "vornql/value.h"

#include <fmt/format.h>

#include "pkg/errors/panic.h"

namespace vorn::vornql {

void Value::wrongKind() const {
  Panic(fmt::format("vornql: payload of the wrong kind asked from a value of kind {}", static_cast<int>(kind())));
}

bool operator==(const Value& a, const Value& b) {
  // This has to come first: once the kinds match, both getters in the chosen case ask for the kind
  // that is held and cannot panic.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::None: return true;
    case Value::Kind::Boolean: return a.boolean() == b.boolean();
    // Plain floating-point comparison: NaN differs from itself, and 0.0 equals -0.0.
    case Value::Kind::Float: return a.float64() == b.float64();
    case Value::Kind::Integer: return a.integer() == b.integer();
    case Value::Kind::Unsigned: return a.unsigned64() == b.unsigned64();
    case Value::Kind::String: return a.str() == b.str();
    case Value::Kind::Regex: return a.regex() == b.regex();
    case Value::Kind::Time: return a.instant() == b.instant();
    case Value::Kind::Duration: return a.duration() == b.duration();
    case Value::Kind::Null: return a.null_type() == b.null_type();
    case Value::Kind::Other: return a.ext() == b.ext();
  }
  return false;
}

DataType InspectDataType(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float: return DataType::Float;
    case Value::Kind::Integer: return DataType::Integer;
    case Value::Kind::String: return DataType::String;
    case Value::Kind::Boolean: return DataType::Boolean;
    case Value::Kind::Unsigned: return DataType::Unsigned;
    case Value::Kind::Time: return DataType::Time;
    case Value::Kind::Duration: return DataType::Duration;
    // A typed null lands here too, so Null(Float) gives Unknown; its field kind comes from
    // null_type().
    default: return DataType::Unknown;
  }
}

Value Zero(DataType d) {
  switch (d) {
    case DataType::Float: return Value::Float(0);
    case DataType::Integer: return Value::Integer(0);
    case DataType::Unsigned: return Value::Unsigned(0);
    case DataType::String:
    // The view has no owner, which is fine because a string literal lives as long as the program.
    case DataType::Tag: return Value::StringView("");
    case DataType::Boolean: return Value::Boolean(false);
    case DataType::Time: return Value::Time(timeutil::Instant());
    case DataType::Duration: return Value::Duration(0);
    default: return Value();
  }
}

}  // namespace vorn::vornql
