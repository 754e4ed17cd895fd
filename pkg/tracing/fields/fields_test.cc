/*
 * Pins down the text of each kind of field, the exact round trip of values through the 64-bit
 * slot, and the ordering and replacement rules of New and Merge. List results are mostly compared
 * through their rendered text.
 */
#include "pkg/tracing/fields/fields.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorn::tracing::fields {
namespace {

using namespace std::chrono_literals;

// Checks key, value and order at once, but not the kind: Int64 and Uint64 fields of 1 give the
// same text.
std::vector<std::string> Texts(const Fields& list) {
  std::vector<std::string> out;
  for (const Field& f : list) out.push_back(f.String());
  return out;
}

// Covers the edges of the formats: signs, zero, integer limits, NaN, infinities and mixed duration
// units, where 3500ms after 1h + 2min shows as 3.5s.
TEST(FieldsTest, TextForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Field field;
    std::string_view want;
  } cases[] = {
      {Bool("ok", true), "ok: true"},
      {Bool("ok", false), "ok: false"},
      {Duration("t", 1500000ns), "t: 1.5ms"},
      {Duration("t", -1500000ns), "t: -1.5ms"},
      {Duration("t", 0ns), "t: 0s"},
      {Duration("t", 1h + 2min + 3500ms), "t: 1h2m3.5s"},
      {Duration("t", 250us), "t: 250\u00b5s"},
      {Float64("r", 1e6), "r: 1e+06"},
      {Float64("r", 123456), "r: 123456"},
      {Float64("r", 1.5e-05), "r: 1.5e-05"},
      {Float64("r", 0.0001), "r: 0.0001"},
      {Float64("r", std::nan("")), "r: NaN"},
      {Float64("r", inf), "r: +Inf"},
      {Float64("r", -inf), "r: -Inf"},
      {Uint64("u", std::numeric_limits<uint64_t>::max()), "u: 18446744073709551615"},
      {Int64("n", std::numeric_limits<int64_t>::min()), "n: -9223372036854775808"},
      {Int64("n", 3), "n: 3"},
      {String("s", ""), "s: "},
      {String("s", "a \"b\""), "s: a \"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field.String(), c.want);
}

TEST(FieldsTest, ValueKeepsKindAndBits) {
  EXPECT_EQ(std::get<std::string>(String("k", "v").Value()), "v");
  EXPECT_EQ(std::get<bool>(Bool("k", true).Value()), true);
  EXPECT_EQ(std::get<int64_t>(Int64("k", -7).Value()), -7);
  EXPECT_EQ(std::get<uint64_t>(Uint64("k", ~uint64_t{0}).Value()), ~uint64_t{0});
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(Duration("k", -5ns).Value()), -5ns);
  EXPECT_EQ(Int64("k", 1).Key(), "k");

  // The results are compared by bits because == cannot tell -0.0 from 0.0 and is false for a NaN,
  // even against itself.
  for (uint64_t bits : {std::bit_cast<uint64_t>(-0.0), uint64_t{0x7ff8000000000123}, uint64_t{0xfff0000000000001}}) {
    const FieldValue v = Float64("k", std::bit_cast<double>(bits)).Value();
    ASSERT_TRUE(std::holds_alternative<double>(v));
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(v)), bits);
  }
}

TEST(FieldsTest, NewSortsAndKeepsOnePerKey) {
  EXPECT_TRUE(New({}).empty());
  EXPECT_EQ(Texts(New({Int64("x", 1)})), (std::vector<std::string>{"x: 1"}));

  const Fields got = New({Int64("b", 1), Int64("a", 2), Int64("b", 3)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].String(), "a: 2");
  // Either 1 or 3 may survive for b, so the value is not checked.
  EXPECT_EQ(got[1].Key(), "b");

  // Keys compare as unsigned bytes.
  EXPECT_EQ(Texts(New({String("\xff", "1"), String("a", "2"), String("", "3")})),
            (std::vector<std::string>{": 3", "a: 2", "\xff: 1"}));
}

TEST(FieldsTest, MergeBuildsNewListAndOtherWins) {
  Fields list = New({Int64("a", 1), Int64("c", 3)});
  const Fields copy = list;
  Merge(list, New({Int64("a", 9), Int64("b", 2)}));
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"a: 9", "b: 2", "c: 3"}));
  EXPECT_EQ(Texts(copy), (std::vector<std::string>{"a: 1", "c: 3"}));

  // An empty list on either side leaves the other side's fields as the result.
  Fields empty;
  Merge(empty, {Int64("x", 1)});
  EXPECT_EQ(Texts(empty), (std::vector<std::string>{"x: 1"}));
  Fields one = {Int64("x", 1)};
  Merge(one, {});
  EXPECT_EQ(Texts(one), (std::vector<std::string>{"x: 1"}));

  // Equal keys within one list are each compared and appended in turn.
  Fields dup = {Int64("a", 1), Int64("a", 2)};
  // The incoming a replaces the first a and is used up, so the second a is carried over unmatched
  // and the list ends with two.
  Merge(dup, {Int64("a", 3)});
  EXPECT_EQ(Texts(dup), (std::vector<std::string>{"a: 3", "a: 2"}));
}

}  // namespace
}  // namespace vorn::tracing::fields
