/*
 * Compares each formatter with exact expected texts, mostly from tables of inputs whose wanted
 * text also labels a failure. Several tests repeat a value through its fmt wrapper, which ties the
 * wrapper to the function it calls. The tables lean on boundaries: exponent limits, rounding ties,
 * malformed UTF-8 and the ends of the 64-bit range.
 */
#include "pkg/format/format.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vorn::format {
namespace {

// Pairs such as 0.0001 with 1e-05 and 999999 with 1000000 sit on either side of the exponent
// limits. 0.1 + 0.2 needs all 17 digits, and 5e-324 is the smallest positive double.
TEST(FormatFloat, Texts) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.5, "0.5"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1.234567e+06, "1.234567e+06"},
      {1.5e+06, "1.5e+06"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
    EXPECT_EQ(fmt::format("{}", AsFloat{c.v}), c.want);
  }
  // Single precision keeps its own shortest digits.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  // The exponent limits are the same for single precision: 7 is past the last plain exponent, 5.
  EXPECT_EQ(FormatFloat32(1.5e7f), "1.5e+07");
}

// 0.25 and -2.75 are exact in binary, so they are true ties and go to the even digit: 0.2 and
// -2.8. 1023.999 carries into the whole part, and 1e20 stays free of an exponent.
TEST(FormatFixed, Texts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int decimals;
    const char* want;
  } cases[] = {
      {46.833333, 2, "46.83"}, {107.5, 2, "107.50"}, {0, 1, "0.0"},       {1023, 1, "1023.0"},
      {1.5, 1, "1.5"},         {1023.999, 1, "1024.0"}, {0.25, 1, "0.2"}, {-2.75, 1, "-2.8"},
      {1e20, 1, "100000000000000000000.0"},             {nan, 1, "NaN"},  {inf, 2, "+Inf"},
      {-inf, 1, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFixed(c.v, c.decimals), c.want) << c.want;
}

TEST(FormatBytes, Texts) {
  EXPECT_EQ(FormatBytes(std::string_view("\x01\x02\x03", 3)), "[1 2 3]");
  EXPECT_EQ(FormatBytes(std::string_view("")), "[]");
  // Bytes of 128 and above would print as negative numbers if they were read as signed char.
  const uint8_t raw[] = {0, 255, 128};
  EXPECT_EQ(FormatBytes(std::span<const uint8_t>(raw)), "[0 255 128]");
  EXPECT_EQ(fmt::format("{}", AsBytes(std::span<const uint8_t>(raw))), "[0 255 128]");
}

TEST(Quote, Texts) {
  struct Case {
    // A std::string, so that an input can hold a NUL byte given with an explicit length. Some
    // literals are split, as in "\xff" "b", because a hex escape would otherwise take in the
    // following b.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      // Printable non-ASCII passes through; other spaces and format
      // characters do not.
      {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},
      {"a\xC2\xA0" "b", R"("a\u00a0b")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Invalid UTF-8: each offending byte on its own.
      {"a\xff" "b", R"("a\xffb")"},
      {"\xC3", R"("\xc3")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // A valid encoding of the replacement character is printable.
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
  // The wrapper adds its own quotes, so the message uses a bare {}.
  EXPECT_EQ(fmt::format("invalid value {} for flag -{}", AsQuoted{"x\ty"}, "n"),
            R"(invalid value "x\ty" for flag -n)");
}

TEST(RuneCount, InvalidBytesCountOneEach) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(RuneCount("\xC2\xB5s"), 2u);
  // The a, the two stray bytes and both bytes of the cut-short sequence count one each, which
  // makes 5.
  EXPECT_EQ(RuneCount("a\xff\x80\xE2\x82"), 5u);
}

TEST(FormatHexAndBinary, Texts) {
  // The length is explicit because the first byte is NUL, which would end a plain C string at
  // once.
  EXPECT_EQ(FormatHex(std::string_view("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(fmt::format("{}", AsHex{"key"}), "6b6579");
  EXPECT_EQ(FormatHex(255), "ff");
  // Negative integers print as a minus sign and the magnitude, not as two's complement.
  EXPECT_EQ(FormatHex(-255), "-ff");
  // An 8-bit integer is formatted as a number, not as a character.
  EXPECT_EQ(FormatBinary(uint8_t{5}), "101");
  EXPECT_EQ(FormatBinary(0), "0");
}

// Once a larger unit appears, the smaller ones are written even when zero, as in "1h0m0s". The
// minimum's magnitude is one more than the maximum, so its last digit is 8 instead of 7, and it
// can't be negated as a signed value.
TEST(FormatDuration, Texts) {
  constexpr int64_t ms = 1000000, s = 1000000000, m = 60 * s, h = 60 * m;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {250000, "250\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {s, "1s"},
      {m, "1m0s"},
      {h, "1h0m0s"},
      {h + 2 * m + 3 * s + 500 * ms, "1h2m3.5s"},
      {-1500 * ms, "-1.5s"},
      {s + 1, "1.000000001s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.ns), c.want) << c.want;
  }
  EXPECT_EQ(fmt::format("{}", AsDuration{m}), "1m0s");
}

// The instant -1 checks rounding down across the epoch in both the second and the day. 951782400
// is February 29 of a century year that is a leap year because 400 divides it.
TEST(FormatTime, Texts) {
  constexpr int64_t s = 1000000000;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {1257894000 * s, "2009-11-10T23:00:00Z"},
      {1257894000 * s + 500000000, "2009-11-10T23:00:00.5Z"},
      {1257894000 * s + 123456789, "2009-11-10T23:00:00.123456789Z"},
      {1257894000 * s + 1000, "2009-11-10T23:00:00.000001Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951782400 * s, "2000-02-29T00:00:00Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTime(c.ns), c.want) << c.want;
  }
  // Nanoseconds in 64 bits end in 2262, so the year 9999 can only be reached through the overload
  // that takes seconds.
  EXPECT_EQ(FormatTime(253402300799, 0), "9999-12-31T23:59:59Z");
  EXPECT_EQ(fmt::format("{}", AsTime{0}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vorn::format
