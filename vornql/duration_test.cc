/*
 * Checks duration parsing and printing with tables of literal texts and nanosecond counts. Parsing
 * is split into accepted texts, malformed texts and totals out of range, since the last two fail
 * with different errors. Printing is checked against fixed texts and then by feeding its output
 * back through the parser.
 */
#include "vornql/duration.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vorn::vornql {
namespace {

// Components may come in any order and may repeat, so "30m1h" equals "1h30m" and "1s1s" is two
// seconds. 15250 weeks is the largest whole number of weeks that fits in 64 signed bits.
TEST(ParseDuration, Valid) {
  struct Case {
    std::string_view text;
    int64_t want;
  };
  const Case cases[] = {
      {"1h30m", 5400000000000},
      {"-1h30m", -5400000000000},
      {"1ms", 1000000},
      {"1m", 60000000000},
      {"1u", 1000},
      {"1\xC2\xB5", 1000},  // MICRO SIGN
      {"10ns", 10},
      {"0s", 0},
      {"2w", 1209600000000000},
      {"30m1h", 5400000000000},
      {"1s1s", 2000000000},
      {"1d", 86400000000000},
      {"007s", 7000000000},
      {"15250w", 9223200000000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775807ns", -INT64_MAX},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// The cases include near misses: "1us" fails because u is already a whole unit and the s has no
// digits, and the bytes CE BC are the Greek letter mu, not the micro sign. A single number above
// INT64_MAX counts as malformed, not as an overflow.
TEST(ParseDuration, Invalid) {
  for (std::string_view text :
       {"", "5", "s", "-", "-5", "00", "1", "1n", "1us", "1x", "1h-30m", "+1s", "1.5h", "1 h", "1mss",
        "9223372036854775808ns", "1\xCE\xBC", "1\xC2", "1h\xFF", "--1s", "1e3s"}) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error(), ErrInvalidDuration) << text;
  }
  // A malformed component after an overflowing one is still malformed.
  EXPECT_EQ(ParseDuration("15251w1x").error(), ErrInvalidDuration);
}

// Totals beyond the signed 64-bit range fail, naming the last component,
// whether the sum would wrap negative, wrap back to positive, or belong to a
// negative duration.
TEST(ParseDuration, Overflow) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // 15251 weeks are 9223804800000000000 ns, just above the limit of 9223372036854775807. The
  // message names the last component read even when an earlier one caused the overflow, as with
  // "15251w1s".
  const Case cases[] = {
      {"15251w", "overflowed duration 15251w: choose a smaller duration or INF"},
      {"1h15251w", "overflowed duration 15251w: choose a smaller duration or INF"},
      {"15251w1s", "overflowed duration 1s: choose a smaller duration or INF"},
      {"9223372036854775807ns1ns", "overflowed duration 1ns: choose a smaller duration or INF"},
      // 2^64 ns in total: a wrapping sum would come back to 0.
      {"9223372036854775807ns9223372036854775807ns2ns", "overflowed duration 2ns: choose a smaller duration or INF"},
      {"-15251w", "overflowed duration 15251w: choose a smaller duration or INF"},
      {"-9223372036854775807ns1ns", "overflowed duration 1ns: choose a smaller duration or INF"},
      {"9223372036854775807w", "overflowed duration 9223372036854775807w: choose a smaller duration or INF"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    // The streamed value is evaluated only when the assertion fails, which is when d holds one.
    ASSERT_FALSE(d.has_value()) << c.text << " gave " << *d;
    EXPECT_EQ(d.error().message(), c.message) << c.text;
  }
}

// A unit is used only if it divides exactly: 1500000 ns is not a whole number of milliseconds and
// prints as 1500u, and 8 days are not whole weeks. INT64_MIN shows that the value is printed
// without being negated first.
TEST(FormatDuration, Units) {
  struct Case {
    int64_t d;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},
      {604800000000000, "1w"},
      {90000000000, "90s"},
      {5400000000000, "90m"},
      {1500000, "1500u"},
      {1000000, "1ms"},
      {1001, "1001ns"},
      {-86400000000000, "-1d"},
      {-604800000000000, "-1w"},
      {86400000000000 * 8, "8d"},
      {INT64_MAX, "9223372036854775807ns"},
      {INT64_MIN, "-9223372036854775808ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
}

// INT64_MIN is not among the values, because its digits exceed INT64_MAX and the parser refuses
// them.
TEST(FormatDuration, ParsesBack) {
  for (int64_t d : {int64_t(1), int64_t(-1), int64_t(999), int64_t(1000), int64_t(3600000000000),
                    int64_t(-1500000), int64_t(123456789012345), INT64_MAX, -INT64_MAX, int64_t(9223200000000000000)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << d;
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace vorn::vornql
