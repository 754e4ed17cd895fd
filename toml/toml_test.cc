/*
 * Runs tables of texts and values through the duration formatter, the duration parser and the size
 * parser, and compares results or exact error messages. The tables centre on edges: zero, signs,
 * the limits of the 64-bit types, and malformed units or suffixes. Texts that UnmarshalText must
 * refuse are tried on a preset value, to see that the failure leaves it alone.
 */
#include "toml/toml.h"

#include <gtest/gtest.h>

namespace vorn::toml {
namespace {

constexpr int64_t kMs = 1000000, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;
constexpr int64_t kMinInt = INT64_MIN, kMaxInt = INT64_MAX;

TEST(DurationTest, String) {
  // 999999999 sits one below the switch to seconds, so it must stay in ms. The last two rows are
  // the ends of int64_t, of which the lowest cannot be negated.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {7, "7ns"},
      {2000, "2\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {45 * kS, "45s"},
      {2 * kMin, "2m0s"},
      {kH + 2 * kMin + 3500 * kMs, "1h2m3.5s"},
      {kH + 30 * kMin, "1h30m0s"},
      {kS + 1, "1.000000001s"},
      {-45 * kS, "-45s"},
      {-1, "-1ns"},
      {kMaxInt, "2562047h47m16.854775807s"},
      {kMinInt, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : cases) {
    EXPECT_EQ(Duration{ns}.String(), want) << ns;
    EXPECT_EQ(Duration{ns}.MarshalText(), want) << ns;
  }
}

TEST(DurationTest, Parse) {
  // The zeros with a sign need no unit either. 2562047h47m16.854775807s adds up to exactly
  // INT64_MAX, and the negative ns row reaches one further, to INT64_MIN.
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"2h45m", 2 * kH + 45 * kMin},
      {"1.5h", kH + 30 * kMin},
      {"300ms", 300 * kMs},
      {"-10s", -10 * kS},
      {"+5m", 5 * kMin},
      {"1h30m", 5400 * kS},
      {"7ns", 7},
      {"2us", 2000},
      {"2\u00b5s", 2000},
      {"2\u03bcs", 2000},
      {".5s", 500 * kMs},
      {"5.s", 5 * kS},
      {"1.0000000001s", kS},  // fraction digits beyond nanoseconds drop out
      {"9223372036854775807ns", kMaxInt},
      {"-9223372036854775808ns", kMinInt},
      {"2562047h47m16.854775807s", kMaxInt},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    // ASSERT leaves the test before *d is read; the streamed d.error() is evaluated only when the
    // assertion fails.
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().message();
    EXPECT_EQ(*d, want) << text;
  }
}

TEST(DurationTest, ParseErrors) {
  // A unit runs up to the next digit or point, so "1h " reports the unit with its space. The long
  // run of nines fails while its digits are read, 2562048h only when it is scaled by its unit.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "missing unit in duration \"1\""},
      {"1h2", "missing unit in duration \"1h2\""},
      {"3d", "unknown unit \"d\" in duration \"3d\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1h ", "unknown unit \"h \" in duration \"1h \""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"5000000h5000000h", "invalid duration \"5000000h5000000h\""},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().message(), want);
  }
}

TEST(DurationTest, UnmarshalTextKeepsValueOnEmptyTextAndErrors) {
  Duration d{42};
  EXPECT_FALSE(d.UnmarshalText(""));
  EXPECT_EQ(d.ns, 42);
  // An Error converts to true when it holds a failure, so EXPECT_TRUE expects a refusal here.
  EXPECT_TRUE(d.UnmarshalText("10x"));
  EXPECT_EQ(d.ns, 42);
  EXPECT_FALSE(d.UnmarshalText("1h30m"));
  EXPECT_EQ(d.ns, 5400 * kS);
  EXPECT_EQ(d.String(), "1h30m0s");
}

TEST(SizeTest, UnmarshalText) {
  // 17179869183g is (2^34 - 1) * 2^30, or 2^64 - 2^30: the largest whole number of g that fits.
  const std::pair<const char*, uint64_t> ok[] = {
      {"0", 0},
      {"1024", 1024},
      {"1k", 1024},
      {"1K", 1024},
      {"25m", 26214400},
      {"1G", 1073741824},
      {"18446744073709551615", UINT64_MAX},
      {"17179869183g", UINT64_MAX - (uint64_t{1} << 30) + 1},
  };
  for (const auto& [text, want] : ok) {
    Size s;
    Error err = s.UnmarshalText(text);
    ASSERT_FALSE(err) << text << ": " << err.message();
    EXPECT_EQ(s.bytes, want) << text;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "size was empty"},
      {"10t", "unknown size suffix: t (expected k, m, or g)"},
      {"1\u00e9", "unknown size suffix: \u00e9 (expected k, m, or g)"},
      {"1\xff", "unknown size suffix: \ufffd (expected k, m, or g)"},
      {"k", "invalid size: k"},
      {"-1", "invalid size: -1"},
      {"+1", "invalid size: +1"},
      {"1 k", "invalid size: 1 k"},
      {"18446744073709551616", "invalid size: 18446744073709551616"},
      {"17179869184g", "size would overflow the max size (18446744073709551615) of a uint: 17179869184g"},
      {"18014398509481984k", "size would overflow the max size (18446744073709551615) of a uint: 18014398509481984k"},
  };
  for (const auto& [text, want] : bad) {
    // Starts from a non-zero value, so that a write made before the failure would show.
    Size s{77};
    Error err = s.UnmarshalText(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(s.bytes, 77u) << text;
  }
}

}  // namespace
}  // namespace vorn::toml
