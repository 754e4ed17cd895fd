// Signed 64-bit arithmetic that wraps around in two's complement, as the
// query language's integer and duration operators do. It is computed in
// unsigned arithmetic because signed overflow is undefined.
#pragma once

#include <cstdint>

namespace vorn::vornql {

constexpr int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
constexpr int64_t wrapNeg(int64_t a) { return static_cast<int64_t>(-static_cast<uint64_t>(a)); }

}  // namespace vorn::vornql
