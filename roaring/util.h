// Word-level helpers over lists of 64-bit words, in which position p is bit
// p mod 64 (bit 0 the least significant) of word p / 64. Ranges are a start
// (inclusive) and an end (exclusive); a range whose start is not below its
// end changes nothing and counts 0. Callers pass ranges whose words exist.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "roaring/storage.h"

namespace vorn::roaring {

// Every word becomes v.
void fill(std::span<uint64_t> words, uint64_t v);
// Words [start, end) become v.
void fillRange(std::span<uint64_t> words, int64_t start, int64_t end, uint64_t v);

// Set, clear or invert every bit of [start, end).
void setBitmapRange(std::span<uint64_t> words, int64_t start, int64_t end);
void resetBitmapRange(std::span<uint64_t> words, int64_t start, int64_t end);
void flipBitmapRange(std::span<uint64_t> words, int64_t start, int64_t end);

// The same, returning the change in the number of set bits.
int64_t setBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int64_t start, int64_t end);
int64_t resetBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int64_t start, int64_t end);
int64_t flipBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int64_t start, int64_t end);

// Set bits of the whole words start / 64 through (end - 1) / 64.
int64_t wordCardinalityForBitmapRange(View<uint64_t> words, int64_t start, int64_t end);

// Write, from out[0] on, every position whose bit is set in a AND b (a AND
// NOT b, a XOR b), ascending. a and b have the same length; out has room.
void fillArrayAND(uint16_t* out, View<uint64_t> a, View<uint64_t> b);
void fillArrayANDNOT(uint16_t* out, View<uint64_t> a, View<uint64_t> b);
void fillArrayXOR(uint16_t* out, View<uint64_t> a, View<uint64_t> b);

// The position (0..63) of the set bit of w with 0-based index j counted from
// bit 0; j is below w's bit count.
int64_t selectBitPosition(uint64_t w, int64_t j);

inline int64_t countTrailingZeros(uint64_t x) { return std::countr_zero(x); }
inline int64_t countLeadingZeros(uint64_t x) { return std::countl_zero(x); }

}  // namespace vorn::roaring
