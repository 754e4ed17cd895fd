/*
 * Changes, counts and lists bits in arrays of 64-bit words, working on whole words where it can.
 * The range functions split a bit range into a first and a last word with a mask for each, and
 * treat the words between as full. The variants that report a cardinality change wrap those
 * functions with a count before and after. The array fillers combine two word lists and write the
 * positions of the resulting bits, and the select function finds one set bit by halving the word.
 */
#include "roaring/util.h"

#include "pkg/errors/panic.h"
#include "roaring/popcnt_slices.h"

namespace vorn::roaring {

void fill(std::span<uint64_t> words, uint64_t v) {
  for (uint64_t& w : words) w = v;
}

// start and end are word indexes here, not bit positions as in the range functions below.
void fillRange(std::span<uint64_t> words, int64_t start, int64_t end, uint64_t v) {
  for (int64_t i = start; i < end; ++i) words[size_t(i)] = v;
}

namespace {

struct RangeWords {
  int64_t first, last;  // word indexes
  uint64_t startMask, endMask;
};

// Requires start < end, which the callers check first. For [70, 130) the words are 1 and 2;
// startMask drops the low 6 bits, and -130 mod 64 = 62 leaves bits 0 and 1 in endMask. When end is
// a multiple of 64 the shift is 0 and the last word counts in full, which avoids an undefined
// shift by 64.
RangeWords rangeWords(int64_t start, int64_t end) {
  return {start / 64, (end - 1) / 64, ~uint64_t(0) << (uint64_t(start) % 64),
          ~uint64_t(0) >> (uint64_t(-end) % 64)};
}

}  // namespace

void setBitmapRange(std::span<uint64_t> words, int64_t start, int64_t end) {
  if (start >= end) return;
  const RangeWords r = rangeWords(start, end);
  // Within one word the masks must be intersected. For [70, 71) they cover bits 6 to 63 and bits 0
  // to 6; applied one after the other they would set the whole word.
  if (r.first == r.last) {
    words[size_t(r.first)] |= r.startMask & r.endMask;
    return;
  }
  words[size_t(r.first)] |= r.startMask;
  for (int64_t i = r.first + 1; i < r.last; ++i) words[size_t(i)] = ~uint64_t(0);
  words[size_t(r.last)] |= r.endMask;
}

void resetBitmapRange(std::span<uint64_t> words, int64_t start, int64_t end) {
  if (start >= end) return;
  const RangeWords r = rangeWords(start, end);
  if (r.first == r.last) {
    words[size_t(r.first)] &= ~(r.startMask & r.endMask);
    return;
  }
  words[size_t(r.first)] &= ~r.startMask;
  for (int64_t i = r.first + 1; i < r.last; ++i) words[size_t(i)] = 0;
  words[size_t(r.last)] &= ~r.endMask;
}

void flipBitmapRange(std::span<uint64_t> words, int64_t start, int64_t end) {
  if (start >= end) return;
  const RangeWords r = rangeWords(start, end);
  // The low bits of the first word are flipped twice and so stay as they were.
  words[size_t(r.first)] ^= ~r.startMask;
  for (int64_t i = r.first; i < r.last; ++i) words[size_t(i)] = ~words[size_t(i)];
  // A range inside one word needs no branch: the loop does not run and the two XORs leave just the
  // range. For [2, 5) that is 0b00011 ^ 0b11111 = 0b11100.
  words[size_t(r.last)] ^= r.endMask;
}

int64_t wordCardinalityForBitmapRange(View<uint64_t> words, int64_t start, int64_t end) {
  if (start >= end) return 0;
  return popcntSlice(words.sub(start / 64, (end - 1) / 64 + 1));
}

namespace {

// Only bits inside the range change, so counting the whole words that hold
// it before and after gives the exact change.
template <typename Change>
int64_t withCardinalityChange(std::span<uint64_t> words, int64_t start, int64_t end, Change change) {
  // The view shares storage with words, so the second count sees what change wrote.
  const View<uint64_t> v(words.data(), int64_t(words.size()));
  const int64_t before = wordCardinalityForBitmapRange(v, start, end);
  change(words, start, end);
  return wordCardinalityForBitmapRange(v, start, end) - before;
}

}  // namespace

int64_t setBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int64_t start, int64_t end) {
  return withCardinalityChange(words, start, end, setBitmapRange);
}

int64_t resetBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int64_t start, int64_t end) {
  return withCardinalityChange(words, start, end, resetBitmapRange);
}

int64_t flipBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int64_t start, int64_t end) {
  return withCardinalityChange(words, start, end, flipBitmapRange);
}

namespace {

// Positions come out ascending because words are taken in order and each word gives up its lowest
// set bit first. They fit in 16 bits for up to 1024 words, as 1023 * 64 + 63 = 65535.
template <typename Combine>
void fillArrayFrom(uint16_t* out, View<uint64_t> a, View<uint64_t> b, Combine combine) {
  if (a.size() != b.size()) Panic("array lengths don't match");
  int64_t pos = 0;
  for (int64_t k = 0; k < a.size(); ++k) {
    uint64_t w = combine(a[k], b[k]);
    while (w != 0) {
      out[pos++] = uint16_t(k * 64 + std::countr_zero(w));
      // Clears the lowest set bit: 0b1010 & 0b1001 = 0b1000.
      w &= w - 1;
    }
  }
}

}  // namespace

void fillArrayAND(uint16_t* out, View<uint64_t> a, View<uint64_t> b) {
  fillArrayFrom(out, a, b, [](uint64_t x, uint64_t y) { return x & y; });
}

void fillArrayANDNOT(uint16_t* out, View<uint64_t> a, View<uint64_t> b) {
  fillArrayFrom(out, a, b, [](uint64_t x, uint64_t y) { return x & ~y; });
}

void fillArrayXOR(uint16_t* out, View<uint64_t> a, View<uint64_t> b) {
  fillArrayFrom(out, a, b, [](uint64_t x, uint64_t y) { return x ^ y; });
}

int64_t selectBitPosition(uint64_t w, int64_t j) {
  int64_t seen = 0;
  // Narrow down by halves of 32, 16 and 8 bits, then scan the byte.
  for (int width = 32; width >= 8; width /= 2) {
    const uint64_t low = w & ((uint64_t(1) << width) - 1);
    const int64_t part = std::popcount(low);
    // The lower half holds too few set bits, so the target is in the upper half; j drops by the
    // bits skipped. With bits 3, 40 and 63 set and j = 1, the steps skip 32, keep the low 16, then
    // skip 8, giving 40.
    if (part <= j) {
      w >>= width;
      j -= part;
      seen += width;
    } else {
      w = low;
    }
  }
  for (int64_t i = 0; i < 8; ++i) {
    if ((w >> i) & 1) {
      if (--j < 0) return seen + i;
    }
  }
  return seen + 8;
}

}  // namespace vorn::roaring
