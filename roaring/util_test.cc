/*
 * Checks the word-level bit helpers against simple references. Fixed cases cover word boundaries,
 * empty ranges and single bits. A long random run applies each range operation to both a word list
 * and a std::bitset, carrying the state from round to round, so the two must stay equal
 * throughout. The remaining tests check the array fillers, the search for a set bit by index, and
 * the population counts against per-word or per-bit loops.
 */
#include "roaring/util.h"

#include <bitset>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "roaring/container_testing.h"

#include "roaring/popcnt_slices.h"

namespace vorn::roaring {
namespace {

using Words = std::vector<uint64_t>;

View<uint64_t> view(const Words& w) { return View<uint64_t>(w.data(), int64_t(w.size())); }

// Reads bit by bit without the helpers under test, so it can serve as an independent reference. w
// must have at least 1024 words.
std::bitset<65536> bitsOf(const Words& w) {
  std::bitset<65536> b;
  for (size_t i = 0; i < 65536; ++i) b[i] = (w[i / 64] >> (i % 64)) & 1;
  return b;
}

TEST(BitRanges, EdgeRanges) {
  Words w(1024, 0);
  w[3] = 0xF0;
  // The word 0xF0 already had four bits set, so only the others count as change.
  EXPECT_EQ(setBitmapRangeAndCardinalityChange(w, 0, 65536), 65536 - 4);
  for (uint64_t x : w) EXPECT_EQ(x, ~uint64_t(0));

  Words one(1024, 0);
  setBitmapRange(one, 70, 71);
  // Position 70 is 64 + 6, hence bit 6 of word 1.
  EXPECT_EQ(one[1], uint64_t(1) << 6);
  EXPECT_EQ(popcntSlice(view(one)), 1);
  Words word1(1024, 0);
  // The end falls on a word boundary, so word 2 must stay untouched.
  EXPECT_EQ(setBitmapRangeAndCardinalityChange(word1, 64, 128), 64);
  EXPECT_EQ(word1[0], 0u);
  EXPECT_EQ(word1[1], ~uint64_t(0));
  EXPECT_EQ(word1[2], 0u);

  Words some(1024, 0);
  some[0] = 0x5;
  EXPECT_EQ(wordCardinalityForBitmapRange(view(some), 1, 2), 2);  // the whole of word 0
  EXPECT_EQ(wordCardinalityForBitmapRange(view(some), 5, 5), 0);

  // Empty ranges change nothing.
  Words none(1024, 0);
  setBitmapRange(none, 9, 9);
  flipBitmapRange(none, 9, 3);
  EXPECT_EQ(resetBitmapRangeAndCardinalityChange(none, 9, 9), 0);
  EXPECT_EQ(popcntSlice(view(none)), 0);
}

// Random ranges against a bitset: each helper changes exactly the range and
// reports the exact change; a flip done twice restores the words.
TEST(BitRanges, AgreeWithBitset) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  std::mt19937 rng(3);
  Words w(1024);
  for (auto& x : w) x = (uint64_t(rng()) << 32) | rng();
  std::bitset<65536> ref = bitsOf(w);
  for (int round = 0; round < 300; ++round) {
    // The remainder runs up to 65536, so an exclusive end just past the last bit can occur.
    int64_t a = rng() % 65537, b = rng() % 65537;
    if (round % 5 == 0) b = a + rng() % 130;  // short ranges inside one or two words
    // a may lie close to the end, so the short range can run past the last word and is cut there.
    // Cutting before the swap keeps both bounds within the words.
    if (b > 65536) b = 65536;
    if (a > b) std::swap(a, b);
    const int64_t before = int64_t(ref.count());
    // The operation cycles every 3 rounds and the short ranges every 5, so short ranges reach all
    // three operations.
    switch (round % 3) {
      case 0:
        for (int64_t i = a; i < b; ++i) ref[size_t(i)] = true;
        EXPECT_EQ(setBitmapRangeAndCardinalityChange(w, a, b), int64_t(ref.count()) - before);
        break;
      case 1:
        for (int64_t i = a; i < b; ++i) ref[size_t(i)] = false;
        EXPECT_EQ(resetBitmapRangeAndCardinalityChange(w, a, b), int64_t(ref.count()) - before);
        break;
      case 2: {
        for (int64_t i = a; i < b; ++i) ref.flip(size_t(i));
        const int64_t change = flipBitmapRangeAndCardinalityChange(w, a, b);
        EXPECT_EQ(change, int64_t(ref.count()) - before);
        Words again = w;
        // Flipping back must report the opposite change. The next call flips the copy once more,
        // after which it has to equal w again.
        EXPECT_EQ(change + flipBitmapRangeAndCardinalityChange(again, a, b), 0);
        flipBitmapRange(again, a, b);
        EXPECT_EQ(again, w);
        break;
      }
    }
    // Later rounds build on w and ref, so the test stops at the first mismatch instead of
    // reporting failures that follow from it.
    ASSERT_EQ(bitsOf(w), ref) << a << " " << b;
  }
}

TEST(BitRanges, FillArrays) {
  Words a(1024, 0), b(1024, 0);
  // a has bits 0, 1 and 3 in word 0, and b has bits 1 and 2. They share only bit 1, and the bits
  // in words 5 and 7 each belong to one list.
  a[0] = 0b1011;
  a[5] = uint64_t(1) << 63;
  b[0] = 0b0110;
  b[7] = 1;
  // 0xFFFF marks slots not written; none of the expected positions has that value.
  std::vector<uint16_t> out(8, 0xFFFF);
  fillArrayAND(out.data(), view(a), view(b));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0xFFFF);
  fillArrayANDNOT(out.data(), view(a), view(b));
  // The bit in word 7 is set only in b, so it is absent here but appears as 448 in the XOR below.
  EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 3), (std::vector<uint16_t>{0, 3, 5 * 64 + 63}));
  fillArrayXOR(out.data(), view(a), view(b));
  EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 5),
            (std::vector<uint16_t>{0, 2, 3, 5 * 64 + 63, 7 * 64}));
  // Disjoint words write nothing.
  Words c(1024, 0);
  c[9] = 0xFF;
  out.assign(8, 0xFFFF);
  fillArrayAND(out.data(), view(a), view(c));
  EXPECT_EQ(out[0], 0xFFFF);
}

TEST(BitRangesDeathTest, FillArrayOfUnequalLists) {
  Words a(4, 0), b(3, 0);
  uint16_t out[4];
  // The statement runs in a child process, which must die with a message matching this text.
  EXPECT_DEATH(fillArrayAND(out, view(a), view(b)), "array lengths don't match");
}

TEST(SelectBitPosition, FindsTheJthSetBit) {
  const uint64_t w = (uint64_t(1) << 3) | (uint64_t(1) << 40) | (uint64_t(1) << 63);
  EXPECT_EQ(selectBitPosition(w, 0), 3);
  EXPECT_EQ(selectBitPosition(w, 1), 40);
  EXPECT_EQ(selectBitPosition(w, 2), 63);
  std::mt19937_64 rng(1);
  for (int round = 0; round < 200; ++round) {
    // ANDing two random words leaves about a quarter of the bits set, so the gaps between set bits
    // are wider than in a plain random word.
    const uint64_t x = rng() & rng();
    int64_t j = 0;
    for (int bit = 0; bit < 64; ++bit) {
      if ((x >> bit) & 1) {
        // j counts the set bits already passed, which is the index of the current one.
        EXPECT_EQ(selectBitPosition(x, j++), bit);
      }
    }
  }
}

TEST(Popcount, BothPathsAgree) {
  std::mt19937_64 rng(9);
  Words s(1024), m(1024);
  for (auto& x : s) x = rng();
  for (auto& x : m) x = rng();
  int64_t and_count = 0, all = 0, mask = 0, orc = 0, xorc = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    all += std::popcount(s[i]);
    and_count += std::popcount(s[i] & m[i]);
    // The order matters: bits of s that are not in m, so swapping the arguments would give another
    // count.
    mask += std::popcount(s[i] & ~m[i]);
    orc += std::popcount(s[i] | m[i]);
    xorc += std::popcount(s[i] ^ m[i]);
  }
  EXPECT_EQ(popcntSlice(view(s)), all);
  EXPECT_EQ(detail::popcntSlicePortable(view(s)), all);
  EXPECT_EQ(popcntAndSlice(view(s), view(m)), and_count);
  EXPECT_EQ(detail::popcntAndSlicePortable(view(s), view(m)), and_count);
  EXPECT_EQ(popcntMaskSlice(view(s), view(m)), mask);
  EXPECT_EQ(popcntOrSlice(view(s), view(m)), orc);
  EXPECT_EQ(popcntXorSlice(view(s), view(m)), xorc);
}

}  // namespace
}  // namespace vorn::roaring
