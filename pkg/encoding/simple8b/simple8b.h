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

// As DecodeBytesBigEndian, but each value v is stored as op(v), op being
// called once per value in order; so a running sum or a zigzag decoding is
// done in the same pass as the unpacking.
template <typename Op>
Result<size_t> DecodeBytesBigEndianWith(std::span<uint64_t> dst, std::span<const uint8_t> src, Op op);

// The running sums of the packed values: dst[i] = start + scale * (f(v0) +
// ... + f(vi)) in wrapping arithmetic, f being zigzag decoding when zigzag
// is set and the identity otherwise (a delta column turned back into its
// values). Checks and result as DecodeBytesBigEndian. Uses the processor's
// vector unit where it has one; the result does not depend on it.
Result<size_t> DecodeSumsBigEndian(std::span<uint64_t> dst, std::span<const uint8_t> src, uint64_t start,
                                   uint64_t scale, bool zigzag);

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

// ---- Implementation of the unpacking ---------------------------------------

namespace detail {

inline uint64_t LoadWordBE(const uint8_t* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, 8);
  return __builtin_bswap64(w);
}

// Selectors 0 and 1: runs of ones.
template <int N, typename Op>
[[gnu::always_inline]] inline void UnpackOnes(uint64_t* dst, Op& op) {
  for (int k = 0; k < N; ++k) dst[k] = op(uint64_t{1});
}

// Selectors 2 to 15: N values of B bits, the first lowest. Fully unrolled,
// so every shift is a constant.
template <int N, int B, typename Op>
[[gnu::always_inline]] inline void UnpackBits(uint64_t w, uint64_t* dst, Op& op) {
  constexpr uint64_t mask = B == 64 ? ~uint64_t{0} : (uint64_t{1} << B) - 1;
#pragma GCC unroll 60
  for (int k = 0; k < N; ++k) dst[k] = op((w >> (B * k)) & mask);
}

// Unpacks word w into dst (room for its values); returns the count. The
// switch lets each selector's fixed-size loop be inlined.
template <typename Op>
[[gnu::always_inline]] inline int UnpackWord(uint64_t w, uint64_t* dst, Op& op) {
  switch (w >> 60) {
    case 0: UnpackOnes<240>(dst, op); return 240;
    case 1: UnpackOnes<120>(dst, op); return 120;
    case 2: UnpackBits<60, 1>(w, dst, op); return 60;
    case 3: UnpackBits<30, 2>(w, dst, op); return 30;
    case 4: UnpackBits<20, 3>(w, dst, op); return 20;
    case 5: UnpackBits<15, 4>(w, dst, op); return 15;
    case 6: UnpackBits<12, 5>(w, dst, op); return 12;
    case 7: UnpackBits<10, 6>(w, dst, op); return 10;
    case 8: UnpackBits<8, 7>(w, dst, op); return 8;
    case 9: UnpackBits<7, 8>(w, dst, op); return 7;
    case 10: UnpackBits<6, 10>(w, dst, op); return 6;
    case 11: UnpackBits<5, 12>(w, dst, op); return 5;
    case 12: UnpackBits<4, 15>(w, dst, op); return 4;
    case 13: UnpackBits<3, 20>(w, dst, op); return 3;
    case 14: UnpackBits<2, 30>(w, dst, op); return 2;
    default: UnpackBits<1, 60>(w, dst, op); return 1;
  }
}

Error ErrShortDestination(size_t cap);
Error ErrNotWords();

// The forms behind DecodeSumsBigEndian and CountBytes, for the tests that
// compare them: word by word, and with 256-bit vectors. VectorLevel() is
// what this processor runs: 0 no vector form, 1 the 256-bit forms, 2 also
// the sums with the 512-bit extensions' instructions. The vector forms are
// only to be called with a level from 1 up to VectorLevel().
Result<size_t> DecodeSumsPortable(std::span<uint64_t> dst, std::span<const uint8_t> src, uint64_t start,
                                  uint64_t scale, bool zigzag);
Result<size_t> DecodeSumsVector(std::span<uint64_t> dst, std::span<const uint8_t> src, uint64_t start,
                                uint64_t scale, bool zigzag, int level);
size_t CountWordsPortable(const uint8_t* p, size_t words);
size_t CountWordsVector(const uint8_t* p, size_t words);
int VectorLevel();

// Unpacks the words of one selector S (of N values of B bits) from *p on,
// as long as they keep that selector; a selector's words tend to come in
// runs, which this loop takes without dispatching on each word.
template <int S, int N, int B, typename Op>
[[gnu::always_inline]] inline bool UnpackRun(const uint8_t*& p, const uint8_t* end, uint64_t w, uint64_t* out,
                                             size_t cap, size_t& pos, Op& op) {
  for (;;) {
    if (size_t(N) > cap - pos) return false;
    if constexpr (B == 0) {
      UnpackOnes<N>(out + pos, op);
    } else {
      UnpackBits<N, B>(w, out + pos, op);
    }
    pos += size_t(N);
    p += 8;
    if (p == end) return true;
    w = LoadWordBE(p);
    if ((w >> 60) != uint64_t(S)) return true;
  }
}

}  // namespace detail

template <typename Op>
Result<size_t> DecodeBytesBigEndianWith(std::span<uint64_t> dst, std::span<const uint8_t> src, Op op) {
  if (src.size() % 8 != 0) return Fail(detail::ErrNotWords());
  const uint8_t* p = src.data();
  const uint8_t* end = p + src.size();
  uint64_t* out = dst.data();
  const size_t cap = dst.size();
  size_t pos = 0;
  while (p != end) {
    const uint64_t w = detail::LoadWordBE(p);
    bool ok;
    switch (w >> 60) {
      case 0: ok = detail::UnpackRun<0, 240, 0>(p, end, w, out, cap, pos, op); break;
      case 1: ok = detail::UnpackRun<1, 120, 0>(p, end, w, out, cap, pos, op); break;
      case 2: ok = detail::UnpackRun<2, 60, 1>(p, end, w, out, cap, pos, op); break;
      case 3: ok = detail::UnpackRun<3, 30, 2>(p, end, w, out, cap, pos, op); break;
      case 4: ok = detail::UnpackRun<4, 20, 3>(p, end, w, out, cap, pos, op); break;
      case 5: ok = detail::UnpackRun<5, 15, 4>(p, end, w, out, cap, pos, op); break;
      case 6: ok = detail::UnpackRun<6, 12, 5>(p, end, w, out, cap, pos, op); break;
      case 7: ok = detail::UnpackRun<7, 10, 6>(p, end, w, out, cap, pos, op); break;
      case 8: ok = detail::UnpackRun<8, 8, 7>(p, end, w, out, cap, pos, op); break;
      case 9: ok = detail::UnpackRun<9, 7, 8>(p, end, w, out, cap, pos, op); break;
      case 10: ok = detail::UnpackRun<10, 6, 10>(p, end, w, out, cap, pos, op); break;
      case 11: ok = detail::UnpackRun<11, 5, 12>(p, end, w, out, cap, pos, op); break;
      case 12: ok = detail::UnpackRun<12, 4, 15>(p, end, w, out, cap, pos, op); break;
      case 13: ok = detail::UnpackRun<13, 3, 20>(p, end, w, out, cap, pos, op); break;
      case 14: ok = detail::UnpackRun<14, 2, 30>(p, end, w, out, cap, pos, op); break;
      default: ok = detail::UnpackRun<15, 1, 60>(p, end, w, out, cap, pos, op); break;
    }
    if (!ok) return Fail(detail::ErrShortDestination(cap));
  }
  return pos;
}

}  // namespace vorn::simple8b
