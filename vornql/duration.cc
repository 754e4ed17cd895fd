/*
 * Converts between duration literals and signed counts of nanoseconds. ParseDuration reads number
 * and unit pairs from left to right, adds up their magnitude unsigned, and applies the sign once
 * at the end. FormatDuration goes the other way with a single unit, so 1h30m comes back as 90m.
 */
#include "vornql/duration.h"

#include <fmt/format.h>

namespace vorn::vornql {
namespace {

constexpr int64_t kNanosecond = 1;
constexpr int64_t kMicrosecond = 1000 * kNanosecond;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kWeek = 7 * kDay;

// U+00B5 MICRO SIGN in UTF-8.
constexpr std::string_view kMicroSign = "\xC2\xB5";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int64_t> ParseDuration(std::string_view s) {
  if (s.size() < 2) return Fail(ErrInvalidDuration);
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (negative) i = 1;

  // The magnitude is summed without wrapping: a total past the signed range,
  // in either direction, is an overflow and never a wrapped value.
  uint64_t total = 0;
  bool overflowed = false;
  uint64_t lastNumber = 0;
  std::string_view lastUnit;
  while (i < s.size()) {
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    // Each component needs digits and then a unit: "h" fails the first test and "5" the second.
    if (i == start || i == s.size()) return Fail(ErrInvalidDuration);

    uint64_t n = 0;
    for (size_t j = start; j < i; ++j) {
      n = n * 10 + uint64_t(s[j] - '0');
      if (n > uint64_t(INT64_MAX)) return Fail(ErrInvalidDuration);
    }

    int64_t unit = 0;
    std::string_view unitText = s.substr(i, 1);
    switch (s[i]) {
      case 'n':
        if (i + 1 >= s.size() || s[i + 1] != 's') return Fail(ErrInvalidDuration);
        unit = kNanosecond;
        unitText = s.substr(i, 2);
        break;
      case 'm':
        // A following s makes this milliseconds, otherwise minutes. "1mss" therefore reads as 1ms
        // and fails on the next pass, where the last s has no digits.
        if (i + 1 < s.size() && s[i + 1] == 's') {
          unit = kMillisecond;
          unitText = s.substr(i, 2);
        } else {
          unit = kMinute;
        }
        break;
      case 'u': unit = kMicrosecond; break;
      case 's': unit = kSecond; break;
      case 'h': unit = kHour; break;
      case 'd': unit = kDay; break;
      case 'w': unit = kWeek; break;
      default:
        // substr shortens at the end of the text, so a lone first byte of the sign compares
        // unequal instead of being read past.
        if (s.substr(i, kMicroSign.size()) != kMicroSign) return Fail(ErrInvalidDuration);
        unit = kMicrosecond;
        unitText = kMicroSign;
    }
    i += unitText.size();

    uint64_t part = 0;
    if (__builtin_mul_overflow(n, uint64_t(unit), &part) || __builtin_add_overflow(total, part, &total) ||
        total > uint64_t(INT64_MAX)) {
      // Only noted here, not returned, so that a malformed component later in the text still takes
      // precedence over the overflow.
      overflowed = true;
    }
    lastNumber = n;
    lastUnit = unitText;
  }
  if (overflowed) {
    return Failf("overflowed duration {}{}: choose a smaller duration or INF", lastNumber, lastUnit);
  }
  // The total is at most INT64_MAX here, so both the conversion and the negation below fit;
  // INT64_MIN is never produced.
  const int64_t d = int64_t(total);
  return negative ? -d : d;
}

std::string FormatDuration(int64_t d) {
  // Zero divides evenly by every unit and would otherwise print as "0w".
  if (d == 0) return "0s";
  struct Unit {
    int64_t length;
    std::string_view text;
  };
  // Ordered from longest to shortest, because the first unit that divides d wins.
  static constexpr Unit kUnits[] = {{kWeek, "w"},   {kDay, "d"},         {kHour, "h"},       {kMinute, "m"},
                                    {kSecond, "s"}, {kMillisecond, "ms"}, {kMicrosecond, "u"}};
  for (const Unit& u : kUnits) {
    // Negative values need no special case: the remainder of an exact multiple is 0 and the
    // quotient carries the sign.
    if (d % u.length == 0) return fmt::format("{}{}", d / u.length, u.text);
  }
  return fmt::format("{}ns", d);
}

}  // namespace vorn::vornql
