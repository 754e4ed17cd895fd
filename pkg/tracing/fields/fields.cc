/*
 * Packs each typed value into a Field's 64-bit slot or its string, with a kind tag that says
 * which. Value and String switch on that tag to undo the packing done by the constructor
 * functions, so the three must agree on how a kind is stored. New and Merge hand lists to the
 * shared by-key helpers, with keyOf naming the sort key.
 */
#include "pkg/tracing/fields/fields.h"

#include <bit>

#include <fmt/format.h>

#include "pkg/format/format.h"
#include "pkg/slices/by_key.h"

namespace vorn::tracing::fields {
namespace {

// The view points into the field's own key, so it must not outlive the field.
constexpr auto keyOf = [](const Field& f) { return f.Key(); };

}  // namespace

Field String(std::string_view key, std::string_view value) { return Field(key, stringType, 0, value); }
Field Bool(std::string_view key, bool value) { return Field(key, boolType, value ? 1 : 0, {}); }
Field Int64(std::string_view key, int64_t value) { return Field(key, int64Type, value, {}); }
Field Uint64(std::string_view key, uint64_t value) {
  // The cast keeps all 64 bits: 18446744073709551615 is held as -1 and comes back whole in Value.
  return Field(key, uint64Type, static_cast<int64_t>(value), {});
}
Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  return Field(key, durationType, value.count(), {});
}
Field Float64(std::string_view key, double value) {
  // A numeric conversion would cut 1.5 to 1 and is undefined for NaN, so the bits are copied
  // instead.
  return Field(key, float64Type, std::bit_cast<int64_t>(value), {});
}

FieldValue Field::Value() const {
  switch (fieldType_) {
    case stringType:
      return stringVal_;
    case boolType:
      return numericVal_ != 0;
    case int64Type:
      return numericVal_;
    case uint64Type:
      return static_cast<uint64_t>(numericVal_);
    case durationType:
      return std::chrono::nanoseconds(numericVal_);
    case float64Type:
      return std::bit_cast<double>(numericVal_);
  }
  return std::monostate{};
}

std::string Field::String() const {
  std::string out = key_;
  out += ": ";
  switch (fieldType_) {
    case stringType:
      out += stringVal_;
      break;
    case boolType:
      out += numericVal_ != 0 ? "true" : "false";
      break;
    case int64Type:
      out += fmt::format("{}", numericVal_);
      break;
    case uint64Type:
      out += fmt::format("{}", static_cast<uint64_t>(numericVal_));
      break;
    case durationType:
      out += format::FormatDuration(numericVal_);
      break;
    case float64Type:
      out += format::FormatFloat(std::bit_cast<double>(numericVal_));
      break;
  }
  return out;
}

Fields New(std::vector<Field> fields) {
  slices::SortUniqueByKey(fields, keyOf);
  return fields;
}

void Merge(Fields& receiver, const Fields& other) { receiver = slices::MergeByKey(receiver, other, keyOf); }

}  // namespace vorn::tracing::fields
