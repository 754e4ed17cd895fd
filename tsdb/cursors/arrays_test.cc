/*
 * Pins down how the typed arrays search, trim, merge and size themselves on small hand-built
 * inputs. Time ranges include both ends. Integer values are derived from their timestamps, so a
 * value that drifts away from its time shows up as a mismatch, and merges mark the argument's
 * values to show that they win at equal times.
 */
#include "tsdb/cursors/arrays.h"

#include <gtest/gtest.h>

namespace vorn::cursors {
namespace {

IntegerArray Make(std::vector<int64_t> ts) {
  IntegerArray a;
  a.Timestamps = ts;
  for (int64_t t : ts) a.Values.push_back(t * 100);
  return a;
}

TEST(ArrayRange, FindIncludeExclude) {
  // An inverted range, like an empty array, gives -1 for both positions.
  EXPECT_EQ(Make({10, 20, 30}).FindRange(5, 3), std::make_pair(-1, -1));
  EXPECT_EQ(Make({}).FindRange(0, 100), std::make_pair(-1, -1));
  // Only 20 lies in 15..20, at index 1; the second position is the last match, not one past it.
  EXPECT_EQ(Make({10, 20, 30}).FindRange(15, 20), std::make_pair(1, 1));

  struct Case {
    const char* name;
    bool include;
    int64_t min, max;
    std::vector<int64_t> want;
  } cases[] = {
      {"include 15..20", true, 15, 20, {20}},
      {"exclude 15..20", false, 15, 20, {10, 30}},
      {"exclude all", false, 10, 30, {}},
      {"include after", true, 31, 40, {}},
      {"exclude after", false, 31, 40, {10, 20, 30}},
      {"include equal bounds", true, 20, 20, {20}},
      {"exclude head", false, 0, 25, {30}},
      {"exclude equal bounds", false, 20, 20, {10, 30}},
      {"include all", true, 0, 100, {10, 20, 30}},
  };
  for (const auto& c : cases) {
    IntegerArray a = Make({10, 20, 30});
    // Trimming must keep the array's storage, so this capacity has to be unchanged afterwards,
    // even when no element is left.
    size_t cap = a.Timestamps.capacity();
    if (c.include) {
      a.Include(c.min, c.max);
    } else {
      a.Exclude(c.min, c.max);
    }
    EXPECT_EQ(a.Timestamps, c.want) << c.name;
    // Stops on a length mismatch, as the loop below indexes Values by the wanted length.
    ASSERT_EQ(a.Values.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(a.Values[i], c.want[i] * 100) << c.name;
    EXPECT_EQ(a.Timestamps.capacity(), cap) << c.name;
  }
}

TEST(ArrayMerge, Cases) {
  struct Case {
    const char* name;
    std::vector<int64_t> a, b, want;
  } cases[] = {
      {"overlap at boundary", {1, 2, 3}, {3, 4}, {1, 2, 3, 4}},
      {"b before a", {5, 6}, {1, 2}, {1, 2, 5, 6}},
      {"b after a", {1, 2}, {5, 6}, {1, 2, 5, 6}},
      {"empty a", {}, {1, 2}, {1, 2}},
      {"empty b", {1, 2}, {}, {1, 2}},
      {"interleave", {1, 3, 5}, {2, 3, 4, 6}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    IntegerArray a = Make(c.a);
    IntegerArray b = Make(c.b);
    // Values of b are marked so the winner of an equal timestamp shows.
    for (auto& v : b.Values) v += 1;
    a.Merge(std::move(b));
    EXPECT_EQ(a.Timestamps, c.want) << c.name;
    for (size_t i = 0; i < a.Timestamps.size(); ++i) {
      int64_t t = a.Timestamps[i];
      // In the first case 3 is in both inputs, so 301 is expected, not 300.
      bool inB = std::find(c.b.begin(), c.b.end(), t) != c.b.end();
      EXPECT_EQ(a.Values[i], t * 100 + (inB ? 1 : 0)) << c.name << " at " << t;
    }
  }
}

TEST(ArraySize, PerType) {
  StringArray s;
  s.Timestamps = {1, 2};
  s.Values = {"ab", ""};
  // Eight bytes per timestamp plus the string bytes: 16 + 2 + 0.
  EXPECT_EQ(s.Size(), 18);
  BooleanArray b = NewBooleanArrayLen(3);
  // Booleans count one byte each: 24 + 3.
  EXPECT_EQ(b.Size(), 27);
  EXPECT_EQ(NewFloatArrayLen(2).Size(), 32);
  EXPECT_EQ(NewUnsignedArrayLen(4).Len(), 4);
}

TEST(ArrayRange, ExcludeBetweenTwoElementsKeepsStrings) {
  StringArray s;
  s.Timestamps = {10, 20, 30};
  s.Values = {"a", "b", "c"};
  // The range falls between 10 and 20, so nothing may be removed.
  s.Exclude(12, 18);
  EXPECT_EQ(s.Timestamps, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(s.Values, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ArrayMerge, StringValuesMoveWithTheirTimes) {
  StringArray a, b;
  a.Timestamps = {1, 3};
  a.Values = {"a1", "a3"};
  b.Timestamps = {2, 3};
  b.Values = {"b2", "b3"};
  a.Merge(std::move(b));
  EXPECT_EQ(a.Values, (std::vector<std::string>{"a1", "b2", "b3"}));
}

}  // namespace
}  // namespace vorn::cursors
