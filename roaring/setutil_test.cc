/*
 * Checks the sorted-set searches and combinations in three ways. Small fixed cases pin down
 * results worked out by hand, including empty sets and values beyond either end. Random sets are
 * then combined both by the functions and by the standard library's set algorithms, and the two
 * results must be equal. The last tests repeat this with output buffers that overlap an input, and
 * with a view that starts at an odd address. The functions return a count and leave the buffer's
 * length alone, so the tests trim each vector to that count before comparing.
 */
#include "roaring/setutil.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "roaring/container_testing.h"

namespace vorn::roaring {
namespace {

using Vec = std::vector<uint16_t>;

// The view borrows the vector's storage. A temporary such as view({1, 5}) works inside a call
// because the vector lives until the end of the full expression.
U16s view(const Vec& v) { return U16s(v.data(), int64_t(v.size())); }

// The tests use the result as a strictly ascending list, which both the functions under test and
// the standard set algorithms need.
Vec randomSet(std::mt19937& rng, size_t n, int range) { return testing::randomValues(rng, n, size_t(range)); }

TEST(BinarySearch, PositionsAndInsertionPoints) {
  EXPECT_EQ(binarySearch(view({}), 7), -1);
  const Vec v{10, 20, 30};
  EXPECT_EQ(binarySearch(view(v), 20), 1);
  // 25 belongs at position 2, before 30, so the result is -(2 + 1) = -3. The added 1 keeps a miss
  // at position 0 distinct from a hit there.
  EXPECT_EQ(binarySearch(view(v), 25), -3);
  EXPECT_EQ(binarySearch(view(v), 5), -1);
  EXPECT_EQ(binarySearch(view(v), 40), -4);
  // 100 values: the halving phase and the linear scan both take part.
  Vec hundred;
  // The values are the odd numbers 1 to 199, so every even number 2 * i is missing and belongs at
  // position i, just before 2 * i + 1.
  for (int i = 0; i < 100; ++i) hundred.push_back(uint16_t(2 * i + 1));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(binarySearch(view(hundred), uint16_t(2 * i + 1)), i);
    EXPECT_EQ(binarySearch(view(hundred), uint16_t(2 * i)), -(i + 1));
  }
  EXPECT_EQ(binarySearch(view(hundred), 200), -101);
}

TEST(AdvanceUntil, GallopsToTheFirstValueAtLeastMin) {
  Vec v;
  for (int i = 0; i < 300; ++i) v.push_back(uint16_t(3 * i));
  // Position 0 would satisfy min as well, but the search looks only after pos, so the answer is 5.
  EXPECT_EQ(advanceUntil(view(v), 4, 300, 0), 5);   // the next value already reaches min
  EXPECT_EQ(advanceUntil(view(v), 4, 300, 15), 5);  // equal to the next value
  EXPECT_EQ(advanceUntil(view(v), 0, 300, 1000), 300);
  EXPECT_EQ(advanceUntil(view(v), 299, 300, 0), 300);  // nothing after pos
  for (int min = 0; min < 900; min += 7) {
    for (int pos : {0, 10, 100}) {
      // The expected value comes from a plain scan starting at pos + 1. With pos 10 and min 35,
      // position 11 holds 33 and position 12 holds 36, so 12 is wanted.
      int64_t want = pos + 1;
      while (want < 300 && v[size_t(want)] < min) ++want;
      EXPECT_EQ(advanceUntil(view(v), pos, 300, uint16_t(min)), want) << pos << " " << min;
    }
  }
}

TEST(SortedSets, FixedCases) {
  uint16_t buf[16];
  const Vec a{1, 3}, b{2, 3, 4};
  ASSERT_EQ(union2by2(view(a), view(b), buf), 4);
  EXPECT_EQ(Vec(buf, buf + 4), (Vec{1, 2, 3, 4}));
  EXPECT_EQ(union2by2Cardinality(view(a), view(b)), 4);
  // 3 is in both sets and drops out.
  ASSERT_EQ(exclusiveUnion2by2(view(a), view(b), buf), 3);
  EXPECT_EQ(Vec(buf, buf + 3), (Vec{1, 2, 4}));
  EXPECT_EQ(exclusiveUnion2by2(view(b), view(b), buf), 0);
  const Vec c{1, 3, 5}, three{3};
  ASSERT_EQ(difference(view(c), view(three), buf), 2);
  EXPECT_EQ(Vec(buf, buf + 2), (Vec{1, 5}));
  ASSERT_EQ(difference(view(c), view({}), buf), 3);
  EXPECT_EQ(Vec(buf, buf + 3), c);
  EXPECT_FALSE(intersects2by2(view({1, 5}), view({2, 6})));
  EXPECT_TRUE(intersects2by2(view({1, 5}), view({5})));
  EXPECT_FALSE(intersects2by2(view({}), view({5})));
  EXPECT_EQ(intersection2by2(view({}), view(c), buf), 0);
  EXPECT_EQ(intersection2by2(view(c), view({}), buf), 0);
}

// Against the standard algorithms on random sets of very unequal sizes, so
// that both intersection strategies (the switch lies at 64 times) and every
// early exit are used.
TEST(SortedSets, AgreeWithStandardAlgorithms) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  // The fixed seed gives the same generator sequence on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Pairs such as 1 and 64 against 1 and 65 sit on either side of the switch, which needs more
  // than 64 times. 31 and 2000 also gallop, since 31 * 64 = 1984. Most pairs of unequal size also
  // appear with the larger set first.
  const std::pair<size_t, size_t> sizes[] = {{0, 5},   {1, 64},   {1, 65},   {64, 1},   {65, 1},
                                             {3, 300}, {10, 700}, {50, 60},  {200, 2},  {1000, 1000},
                                             {2, 130}, {130, 2},  {500, 31}, {31, 2000}};
  for (auto [n1, n2] : sizes) {
    for (int round = 0; round < 8; ++round) {
      // The narrower range makes values common to both sets more likely; the wide one spreads them
      // over the 16-bit values.
      const int range = round % 2 ? 3000 : 65536;
      const Vec a = randomSet(rng, n1, range), b = randomSet(rng, n2, range);
      Vec want, got(n1 + n2 + 1);
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      got.resize(size_t(union2by2(view(a), view(b), got.data())));
      EXPECT_EQ(got, want);
      EXPECT_EQ(union2by2Cardinality(view(a), view(b)), int64_t(want.size()));

      want.clear();
      // The resize above cut the vector to the result's length, so it must regain its full size
      // before the next function writes through data().
      got.assign(n1 + n2 + 1, 0);
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      for (auto f : {intersection2by2, localintersect2by2}) {
        got.assign(n1 + n2 + 1, 0);
        got.resize(size_t(f(view(a), view(b), got.data())));
        EXPECT_EQ(got, want) << n1 << " " << n2;
      }
      got.assign(n1 + n2 + 1, 0);
      // Called directly for every size pair, so the first set is sometimes the larger one, as with
      // 200 and 2; the result must still be right.
      got.resize(size_t(onesidedgallopingintersect2by2(view(a), view(b), got.data())));
      EXPECT_EQ(got, want);
      EXPECT_EQ(intersection2by2Cardinality(view(a), view(b)), int64_t(want.size()));
      EXPECT_EQ(localintersect2by2Cardinality(view(a), view(b)), int64_t(want.size()));
      EXPECT_EQ(onesidedgallopingintersect2by2Cardinality(view(a), view(b)), int64_t(want.size()));
      // want still holds the intersection here, so this must stay before the clear below.
      EXPECT_EQ(intersects2by2(view(a), view(b)), !want.empty());

      want.clear();
      got.assign(n1 + n2 + 1, 0);
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      got.resize(size_t(difference(view(a), view(b), got.data())));
      EXPECT_EQ(got, want);

      want.clear();
      got.assign(n1 + n2 + 1, 0);
      std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      got.resize(size_t(exclusiveUnion2by2(view(a), view(b), got.data())));
      EXPECT_EQ(got, want);
    }
  }
}

// The in-place forms: intersection and difference written over set1's own
// storage, and the union over a buffer whose upper part holds set1.
TEST(SortedSets, OverlappingBuffers) {
  std::mt19937 rng(5);
  const std::pair<size_t, size_t> sizes[] = {{1, 200}, {200, 1}, {100, 100}, {300, 40}, {40, 3000}, {0, 9}, {9, 0}};
  for (auto [n1, n2] : sizes) {
    for (int round = 0; round < 10; ++round) {
      const Vec a = randomSet(rng, n1, 4000), b = randomSet(rng, n2, 4000);
      Vec want;
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      Vec in = a;
      // The input view and the output share storage. The argument is computed before resize runs,
      // so the vector keeps its full length while the function reads and writes it.
      in.resize(size_t(intersection2by2(view(in), view(b), in.data())));
      EXPECT_EQ(in, want);
      // The galloping strategy with the buffer in either set.
      in = a;
      in.resize(size_t(onesidedgallopingintersect2by2(view(in), view(b), in.data())));
      EXPECT_EQ(in, want);
      in = a;
      // Here the buffer belongs to the second set. The result still fits, because an intersection
      // has no more values than in.
      in.resize(size_t(onesidedgallopingintersect2by2(view(b), view(in), in.data())));
      EXPECT_EQ(in, want);

      want.clear();
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      in = a;
      in.resize(size_t(difference(view(in), view(b), in.data())));
      EXPECT_EQ(in, want);

      want.clear();
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      // The lower n2 slots are free and the upper n1 hold set1. With n1 = 300 and n2 = 40, once i
      // values of set1 are consumed at most 40 + i values are written, and the next unread one
      // sits at 40 + i.
      Vec buf(n1 + n2);
      std::copy(a.begin(), a.end(), buf.begin() + ptrdiff_t(n2));
      const U16s set1(buf.data() + n2, int64_t(n1));
      buf.resize(size_t(union2by2(set1, view(b), buf.data())));
      EXPECT_EQ(buf, want);
    }
  }
}

// Views read values at any alignment.
TEST(SortedSets, UnalignedViews) {
  // One spare byte in front puts the five values at an odd address, where a direct uint16_t load
  // would be misaligned.
  std::vector<uint8_t> bytes(1 + 2 * 5);
  const uint16_t vals[] = {2, 4, 6, 8, 10};
  std::memcpy(bytes.data() + 1, vals, sizeof vals);
  const U16s v(bytes.data() + 1, 5);
  EXPECT_EQ(binarySearch(v, 8), 3);
  uint16_t buf[8];
  ASSERT_EQ(intersection2by2(v, view({4, 5, 10}), buf), 2);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[1], 10);
}

}  // namespace
}  // namespace vorn::roaring
