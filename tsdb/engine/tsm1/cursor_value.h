// The value that an untyped cursor read yields: one of the five field kinds,
// a null that keeps its field kind, or none.
//
// Its operations are named as those of the query language's dynamic value,
// so that the cursors move over to that one type without change once the
// query language provides it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/errors/panic.h"
#include "vornql/data_type.h"

namespace vorn::tsm1 {

class cursorValue {
 public:
  enum class Kind : uint8_t { None, Boolean, Float, Integer, Unsigned, String, Null };

  // No value.
  cursorValue() = default;

  static cursorValue Boolean(bool v) { return cursorValue(v); }
  static cursorValue Float(double v) { return cursorValue(v); }
  static cursorValue Integer(int64_t v) { return cursorValue(v); }
  static cursorValue Unsigned(uint64_t v) { return cursorValue(v); }
  static cursorValue String(std::string s) { return cursorValue(std::move(s)); }
  // A null of a field kind: Float, Integer, Unsigned, String or Boolean.
  static cursorValue Null(vornql::DataType type) { return cursorValue(typedNull{type}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNone() const { return kind() == Kind::None; }

  // The payload of each kind; asking for another kind's payload stops the
  // program.
  bool boolean() const { return get<bool>(); }
  double float64() const { return get<double>(); }
  int64_t integer() const { return get<int64_t>(); }
  uint64_t unsigned64() const { return get<uint64_t>(); }
  std::string_view str() const { return get<std::string>(); }
  vornql::DataType null_type() const { return get<typedNull>().type; }

  // Same kind and same payload (floats by value, so NaN differs from
  // itself).
  friend bool operator==(const cursorValue&, const cursorValue&) = default;

 private:
  struct typedNull {
    vornql::DataType type;
    friend bool operator==(const typedNull&, const typedNull&) = default;
  };

  template <typename T>
  explicit cursorValue(T v) : v_(std::move(v)) {}

  template <typename T>
  const T& get() const {
    const T* p = std::get_if<T>(&v_);
    if (p == nullptr) Panic("cursor value read as another kind");
    return *p;
  }

  // The alternatives in the order of Kind.
  std::variant<std::monostate, bool, double, int64_t, uint64_t, std::string, typedNull> v_;
};

}  // namespace vorn::tsm1
