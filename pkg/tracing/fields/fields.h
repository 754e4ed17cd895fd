// Typed key/value measurements of a tracing span: a count, a duration, a
// flag. A list of them is kept sorted by key with one field per key.
//
// Nothing here takes a lock; the span that holds a list guards it. Every
// operation that changes a list builds new storage for the result, so a copy
// of a list taken earlier stays as it was (New alone reorders the list it is
// handed).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::tracing::fields {

// The kind of a field's value.
enum fieldType : int32_t {
  stringType = 0,
  boolType = 1,
  int64Type = 2,
  uint64Type = 3,
  durationType = 4,
  float64Type = 5,
};

// A field's value in its own kind; std::monostate for a kind outside the
// table, which the constructors never make.
using FieldValue = std::variant<std::monostate, std::string, bool, int64_t, uint64_t, std::chrono::nanoseconds, double>;

// One immutable field. Every non-string value lives in one signed 64-bit
// slot: a boolean as 1 or 0, an unsigned integer or a float by its bits, a
// duration as nanoseconds.
class Field {
 public:
  std::string_view Key() const { return key_; }
  FieldValue Value() const;
  // "key: value", the value in its text form: strings unquoted, durations as
  // "1.5ms", floats in shortest round-trip form ("1e+06", "123456", "NaN").
  std::string String() const;

 private:
  friend Field String(std::string_view key, std::string_view value);
  friend Field Bool(std::string_view key, bool value);
  friend Field Int64(std::string_view key, int64_t value);
  friend Field Uint64(std::string_view key, uint64_t value);
  friend Field Duration(std::string_view key, std::chrono::nanoseconds value);
  friend Field Float64(std::string_view key, double value);

  Field(std::string_view key, fieldType type, int64_t numeric, std::string_view str)
      : key_(key), fieldType_(type), numericVal_(numeric), stringVal_(str) {}

  std::string key_;
  fieldType fieldType_;
  int64_t numericVal_;
  std::string stringVal_;
};

Field String(std::string_view key, std::string_view value);
Field Bool(std::string_view key, bool value);
Field Int64(std::string_view key, int64_t value);
Field Uint64(std::string_view key, uint64_t value);
Field Duration(std::string_view key, std::chrono::nanoseconds value);
Field Float64(std::string_view key, double value);

// A list of fields, by convention sorted by key with one field per key.
using Fields = std::vector<Field>;

// The given fields sorted by key with one field per key (which one of several
// with the same key survives is not fixed).
Fields New(std::vector<Field> fields);

// Replaces *receiver with the merge of itself and other, both sorted by key;
// on equal keys the field of other wins. The result is new storage.
void Merge(Fields& receiver, const Fields& other);

}  // namespace vorn::tracing::fields
