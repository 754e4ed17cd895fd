// Packing of small unsigned integers into 64-bit words.
//
// Word layout: the top 4 bits (60 to 63) are the selector, the low 60 bits
// the payload. The selector fixes how many values the word holds (n) and how
// many bits each takes (b); value k sits in bits b*k to b*k+b-1, the first
// value in the lowest bits. Selectors 0 and 1 stand for 240 and 120 values
// of 1 and carry no payload. In a column section the words follow one
// another, each as 8 bytes big-endian.
//
//   selector  0   1   2  3  4  5  6  7  8  9 10 11 12 13 14 15
//   n       240 120  60 30 20 15 12 10  8  7  6  5  4  3  2  1
//   b         0   0   1  2  3  4  5  6  7  8 10 12 15 20 30 60
//
// Selectors 8 and 9 use 56 payload bits; their four spare bits are written
// as 0 and ignored when read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::simple8b {

// The largest value that can be packed (2^60 - 1).
inline constexpr uint64_t MaxValue = (uint64_t{1} << 60) - 1;
// The payload width of a word.
inline constexpr int S8B_BIT_SIZE = 60;
// The most values a single word holds.
inline constexpr int kMaxValuesPerWord = 240;

// A value of 2^60 or more handed to a packer.
inline const Error ErrValueOutOfBounds = NewError("value out of bounds");

// The layout of one selector and its two routines. `unpack` writes the n
// values of a word to dst; `pack` builds a word of this selector from the
// next n values, which the caller has checked to fit in `bit` bits
// (selectors 0 and 1 return their fixed words).
struct packing {
  int n;
  int bit;
  void (*unpack)(uint64_t word, uint64_t* dst);
  uint64_t (*pack)(const uint64_t* src);
};

// Indexed by selector.
extern const std::array<packing, 16> selector;

// (values per word, bits per value) of selectors 2 to 15, in the order the
// packers try them.
inline constexpr std::array<std::pair<int, int>, 14> numBits = {{
    {60, 1}, {30, 2}, {20, 3}, {15, 4}, {12, 5}, {10, 6}, {8, 7},
    {7, 8}, {6, 10}, {5, 12}, {4, 15}, {3, 20}, {2, 30}, {1, 60},
}};

// Number of values held by a word, from its selector alone.
inline int Count(uint64_t word) {
  static constexpr uint8_t kCount[16] = {240, 120, 60, 30, 20, 15, 12, 10, 8, 7, 6, 5, 4, 3, 2, 1};
  return kCount[word >> 60];
}

// Packs src into words written over src itself. Returns the words (the
// leading part of src's storage). Fails with ErrValueOutOfBounds, leaving
// src partly overwritten, when a value is 2^60 or more.
//
// Runs of ones: when at least 240 values remain and the next 240 are all 1
// the word is selector 0; else when at least 120 remain and the next 120 are
// 1, selector 1. Otherwise the first selector of numBits whose n values fit.
Result<std::span<uint64_t>> EncodeAll(std::span<uint64_t> src);

// Unpacks the big-endian words of src into dst from its first entry and
// returns the number of values written. Fails before writing anything when
// src's length is not a multiple of 8, and fails without writing past
// dst's end when the words hold more values than dst has room for.
Result<size_t> DecodeBytesBigEndian(std::span<uint64_t> dst, std::span<const uint8_t> src);

// The number of values the big-endian words of b hold, from their selectors.
// Fails with "invalid slice len remaining: N" when N (1 to 7) bytes are left
// over after the last complete word.
Result<size_t> CountBytes(std::span<const uint8_t> b);

// Unpacks one word into dst and returns its value count.
int Decode(std::array<uint64_t, kMaxValuesPerWord>& dst, uint64_t word);

// Builds the next word of the streaming packers from the values v still to
// pack, where allOnes tells whether every one of them is 1: selector 0 when
// allOnes and at least 240 remain, selector 1 when allOnes and at least 120
// remain, else the first selector of numBits whose n (at most v.size())
// values fit. Returns the number of values the word takes. Fails with
// ErrValueOutOfBounds when the next value is 2^60 or more.
Result<size_t> PackWord(std::span<const uint64_t> v, bool allOnes, uint64_t* word);

// Packs values written one by one through a window of 240: whenever a
// value arrives while 240 are waiting, one word is packed from the waiting
// values; Bytes packs the rest. A word takes selector 0 or 1 only when every
// waiting value is 1 (see PackWord). Copying is allowed: it copies the
// window and the bytes.
class Encoder {
 public:
  Encoder() { bytes_.reserve(128); }

  // Appends v; fails with ErrValueOutOfBounds when a packed word meets a
  // value of 2^60 or more.
  Error Write(uint64_t v);

  // Packs every waiting value and returns all words as big-endian bytes.
  // The bytes belong to the encoder and stay valid until its next Write or
  // Reset.
  Result<std::span<const uint8_t>> Bytes();

  // Forgets all values and words, keeping the buffers' capacity.
  void Reset();

 private:
  Error packOne();

  // The window holds the waiting values at [start_, end_); it is twice the
  // packing window so that it is compacted only once per 240 values.
  std::array<uint64_t, 2 * kMaxValuesPerWord> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace vorn::simple8b
