/*
 * Pins down how value lists are deduplicated, cut to a time range, merged, sized, typed and
 * printed, using small literal lists. Cases build their input with L or the typed constructors and
 * compare whole lists, or only timestamps through Times where the values don't matter. Operations
 * that change their argument run on a copy, so the table rows stay intact.
 */
#include "tsdb/engine/tsm1/value.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorn::tsm1 {
namespace {

// Elements are written as timestamp:value, the value a one-letter string.
StringValues L(std::initializer_list<std::pair<int64_t, const char*>> xs) {
  // Order and duplicates are kept as written, so a case can start from an unsorted list.
  StringValues out;
  for (auto [t, v] : xs) out.push_back(NewStringValue(t, v));
  return out;
}

TEST(ValueList, Deduplicate) {
  struct Case {
    StringValues in, want;
  } cases[] = {
      {L({{2, "a"}, {1, "b"}, {2, "c"}, {1, "d"}}), L({{1, "d"}, {2, "c"}})},
      {L({{1, "x"}, {1, "y"}}), L({{1, "y"}})},
      {L({{1, "a"}, {2, "b"}, {3, "c"}}), L({{1, "a"}, {2, "b"}, {3, "c"}})},
      {L({}), L({})},
  };
  for (auto& c : cases) {
    // The last value written for a timestamp wins and the result is sorted: 2:a 1:b 2:c 1:d
    // becomes 1:d 2:c.
    StringValues got = c.in;
    Deduplicate(got);
    EXPECT_EQ(got, c.want);
  }
}

std::vector<int64_t> Times(const StringValues& a) {
  std::vector<int64_t> ts;
  for (const auto& v : a) ts.push_back(v.unixnano);
  return ts;
}

TEST(ValueList, RangeOperations) {
  auto one_to_five = L({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}});
  auto odd = L({{1, "a"}, {3, "c"}, {5, "e"}});
  // The pair holds the indexes of the first element at or after min and the first at or after max.
  // In odd, 2 to 4 gives 1 and 2, although index 2 is time 5, outside the range.
  EXPECT_EQ(FindRange(one_to_five, 2, 4), std::make_pair(1, 3));
  EXPECT_EQ(FindRange(odd, 2, 4), std::make_pair(1, 2));
  // Reversed bounds, like a range wholly after or before the list, give -1 for both.
  EXPECT_EQ(FindRange(one_to_five, 4, 2), std::make_pair(-1, -1));
  EXPECT_EQ(FindRange(one_to_five, 6, 9), std::make_pair(-1, -1));
  EXPECT_EQ(FindRange(one_to_five, -5, 0), std::make_pair(-1, -1));

  struct Case {
    const char* name;
    const StringValues& in;
    bool include;
    int64_t min, max;
    std::vector<int64_t> want;
  } cases[] = {
      {"exclude middle", one_to_five, false, 2, 4, {1, 5}},
      {"exclude gaps", odd, false, 2, 4, {1, 5}},
      {"exclude point", one_to_five, false, 3, 3, {1, 2, 4, 5}},
      {"exclude all", one_to_five, false, 0, 10, {}},
      {"exclude after", one_to_five, false, 6, 9, {1, 2, 3, 4, 5}},
      {"include middle", one_to_five, true, 2, 4, {2, 3, 4}},
      {"include head", one_to_five, true, 0, 3, {1, 2, 3}},
      {"include tail", one_to_five, true, 5, 100, {5}},
      {"include after", one_to_five, true, 6, 9, {}},
  };
  for (const auto& c : cases) {
    // Several rows refer to the same list, so each needs its own copy to modify.
    StringValues a = c.in;
    if (c.include) {
      Include(a, c.min, c.max);
    } else {
      Exclude(a, c.min, c.max);
    }
    EXPECT_EQ(Times(a), c.want) << c.name;
  }
}

TEST(ValueList, Merge) {
  // At equal timestamps the second list wins, here z over y.
  EXPECT_EQ(Merge(L({{1, "x"}, {2, "y"}}), L({{2, "z"}, {3, "w"}})), L({{1, "x"}, {2, "z"}, {3, "w"}}));
  EXPECT_EQ(Merge(L({{3, "p"}}), L({{1, "q"}, {2, "r"}})), L({{1, "q"}, {2, "r"}, {3, "p"}}));
  EXPECT_EQ(Merge(L({{1, "x"}, {1, "y"}}), L({})), L({{1, "x"}, {1, "y"}}));
  // An empty a returns b as it is, not deduplicated.
  EXPECT_EQ(Merge(L({}), L({{2, "b"}, {1, "c"}})), L({{2, "b"}, {1, "c"}}));
  // An unsorted first list is put in order before merging, and c then replaces b at time 1.
  EXPECT_EQ(Merge(L({{2, "a"}, {1, "b"}}), L({{1, "c"}})), L({{1, "c"}, {2, "a"}}));
}

TEST(ValueList, Sizes) {
  FloatValues f = {NewFloatValue(1, 1), NewFloatValue(2, 2), NewFloatValue(3, 3)};
  EXPECT_EQ(Size(f), 48);
  // Each string counts 8 bytes of timestamp plus its own bytes, with no length prefix: 8 + 1 + 8 +
  // 2.
  EXPECT_EQ(Size(L({{1, "a"}, {2, "bc"}})), 19);
  BooleanValues b = {NewBooleanValue(1, true), NewBooleanValue(2, false)};
  EXPECT_EQ(Size(b), 18);
  EXPECT_EQ(Value(NewStringValue(1, "abc")).Size(), 11);
  EXPECT_EQ(Value(NewBooleanValue(1, true)).Size(), 9);
  Values mixed = {NewFloatValue(1, 1), NewStringValue(2, "abc")};
  EXPECT_EQ(Size(mixed), 27);
}

TEST(Value, QueryLanguageType) {
  EXPECT_EQ(*VornQLType({NewUnsignedValue(1, 1)}), vornql::DataType::Unsigned);
  EXPECT_EQ(*VornQLType({NewBooleanValue(1, true)}), vornql::DataType::Boolean);
  EXPECT_EQ(*VornQLType({NewStringValue(1, "")}), vornql::DataType::String);
  EXPECT_EQ(VornQLType({}).error().message(), "no values to infer type");
  EXPECT_EQ(VornQLType({Value()}).error().message(), "unsupported value type <nil>");
}

TEST(Value, StringInLocalTime) {
  // Tests run with TZ=UTC.
  EXPECT_EQ(Value(NewFloatValue(1500000000, 1.5)).String(), "1970-01-01 00:00:01.5 +0000 UTC 1.5");
  EXPECT_EQ(Value(NewIntegerValue(0, -3)).String(), "1970-01-01 00:00:00 +0000 UTC -3");
  // A negative time counts back from the epoch, so -1 ns falls in the last second of 1969.
  EXPECT_EQ(Value(NewBooleanValue(-1, true)).String(), "1969-12-31 23:59:59.999999999 +0000 UTC true");
}

}  // namespace
}  // namespace vorn::tsm1
