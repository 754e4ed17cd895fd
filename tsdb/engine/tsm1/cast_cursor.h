// Cursors that read a numeric field stored as one type as another numeric
// type, one fixed conversion per value, so that the iterator above gets
// values of its own type.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/cursor.h"
#include "vornql/value.h"

namespace vorn::tsm1 {

template <typename T>
concept castable = std::same_as<T, double> || std::same_as<T, int64_t> || std::same_as<T, uint64_t>;

// Converts v to To, defined for every input:
// - integers to double round to nearest;
// - double to an integer truncates toward zero; NaN gives 0, and values
//   beyond the target's range (infinities included) give its minimum or
//   maximum, so a negative double read as unsigned is 0;
// - between the two integer types the 64 bits are kept and read as the
//   other type (2^63 and above become negative, -1 becomes 2^64 - 1).
template <castable To, castable From>
To castValue(From v) {
  if constexpr (std::same_as<To, From>) {
    return v;
  } else if constexpr (std::same_as<To, double>) {
    return static_cast<double>(v);
  } else if constexpr (std::same_as<From, double>) {
    if (std::isnan(v)) return 0;
    // Both limits are powers of two, exact as doubles: the smallest double
    // outside the range on each side.
    constexpr double below = std::same_as<To, int64_t> ? -0x1p63 : 0.0;
    constexpr double above = std::same_as<To, int64_t> ? 0x1p63 : 0x1p64;
    if (v < below) return std::numeric_limits<To>::min();
    if (v >= above) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

// Reads the inner cursor of type From and yields its values cast to To; the
// timestamps pass unchanged, the end included. It owns the inner cursor.
template <castable To, castable From>
class castCursor final : public typedCursor<To> {
 public:
  explicit castCursor(std::unique_ptr<typedCursor<From>> cur) : cursor_(std::move(cur)) {}
  castCursor(const castCursor&) = delete;
  castCursor& operator=(const castCursor&) = delete;

  std::pair<int64_t, To> nextTyped() override {
    auto [t, v] = cursor_->nextTyped();
    return {t, castValue<To>(v)};
  }
  std::pair<int64_t, vornql::Value> next() override {
    auto [t, v] = nextTyped();
    return {t, cursorKind<To>::dynamic(v)};
  }
  // Closes the inner cursor and returns its result.
  Error close() override { return cursor_->close(); }
  Error err() const override { return cursor_->err(); }

 private:
  std::unique_ptr<typedCursor<From>> cursor_;
};

using floatCastIntegerCursor = castCursor<double, int64_t>;
using floatCastUnsignedCursor = castCursor<double, uint64_t>;
using integerCastFloatCursor = castCursor<int64_t, double>;
using integerCastUnsignedCursor = castCursor<int64_t, uint64_t>;
using unsignedCastFloatCursor = castCursor<uint64_t, double>;
using unsignedCastIntegerCursor = castCursor<uint64_t, int64_t>;

}  // namespace vorn::tsm1
