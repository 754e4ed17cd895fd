// Instants: points in time with nanosecond resolution and the zone they are
// read in, over the whole range of RFC 3339 years (and beyond).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/timeutil/zone.h"

namespace vorn::timeutil {

inline constexpr int64_t kNanosPerSecond = 1000000000;

// Seconds from 1970-01-01 to the zero instant, 0001-01-01T00:00:00Z.
inline constexpr int64_t kZeroUnixSeconds = -62135596800;

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar;
// month 1..12, any day count is carried into the following months).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The number of days in a month (1..12) of a year.
constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A point in time: whole seconds since 1970-01-01T00:00:00Z, the
// nanoseconds within that second (always 0 to 999999999, also before 1970),
// and the zone in which the instant was read or is to be shown. The zone
// does not take part in comparisons: two instants are equal when they are
// the same point in time. A default-constructed Instant is the zero instant.
struct Instant {
  int64_t sec = kZeroUnixSeconds;
  int32_t nsec = 0;
  Zone zone;

  // The instant ns nanoseconds after the epoch.
  static Instant FromUnixNano(int64_t ns, Zone zone = Zone());

  // Nanoseconds since the epoch, held to the signed 64-bit range (instants
  // before 1677-09-21T00:12:43.145224192Z give the smallest value, after
  // 2262-04-11T23:47:16.854775807Z the largest).
  int64_t UnixNano() const;
  // True when UnixNano() is exact.
  bool FitsUnixNano() const;

  // The instant ns nanoseconds later (earlier when negative), in the same
  // zone; held to the first and the last instant the type can hold.
  Instant Add(int64_t ns) const;
  // The nanoseconds from b to this instant, held to the signed 64-bit range.
  int64_t Sub(const Instant& b) const;

  bool IsZero() const { return sec == kZeroUnixSeconds && nsec == 0; }

  // RFC 3339 in UTC with trailing zeros of the fraction dropped:
  // "2000-01-01T00:00:00.5Z".
  std::string Format() const;

  friend bool operator==(const Instant& a, const Instant& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// The instant of a wall-clock time in a zone. A time that the zone skips
// (a gap when clocks move forward) is read with the offset in effect before
// the gap; a repeated time takes its first occurrence. nsec is 0..999999999;
// the civil fields may lie outside their ranges and are then carried.
Instant FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec, Zone zone);

// Reads an RFC 3339 date-time: date "T" time, an optional fraction of the
// second of any length ("." or ","; digits past the ninth are dropped) and
// a zone, "Z" or a numeric offset "+07:00" (then the instant carries a fixed
// zone of that offset, without name). Fails with "parsing time %q as RFC
// 3339 date-time: <reason>".
Result<Instant> ParseRFC3339(std::string_view s);

}  // namespace vorn::timeutil
