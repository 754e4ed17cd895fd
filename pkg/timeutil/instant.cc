/*
 * Converts instants to and from nanosecond counts, wall-clock times and RFC 3339 text. The
 * arithmetic keeps nsec within 0 to 999999999 by borrowing a second from sec, and works in 128
 * bits so that a result out of range is seen and held to the limit instead of wrapping.
 * ParseRFC3339 moves one position through the text with digits and literal, checks the ranges, and
 * only then computes the seconds.
 */
#include "pkg/timeutil/instant.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "pkg/format/format.h"

namespace vorn::timeutil {
namespace {

// Reads exactly `n` decimal digits at *pos.
bool digits(std::string_view s, size_t* pos, size_t n, int64_t* out) {
  // Needs *pos <= s.size(), as the subtraction is unsigned. On failure *pos and *out stay
  // unchanged.
  if (s.size() - *pos < n) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

// Moves on only after a match, so a caller can also use it to probe for an optional character.
bool literal(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

Instant Instant::FromUnixNano(int64_t ns, Zone zone) {
  int64_t sec = ns / kNanosPerSecond;
  int64_t nsec = ns % kNanosPerSecond;
  // Division rounds toward zero: -1500000000 gives -1 and -500000000, which becomes second -2 with
  // 500000000 ns.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  return Instant{sec, static_cast<int32_t>(nsec), zone};
}

bool Instant::FitsUnixNano() const {
  const __int128 ns = static_cast<__int128>(sec) * kNanosPerSecond + nsec;
  return ns >= std::numeric_limits<int64_t>::min() && ns <= std::numeric_limits<int64_t>::max();
}

// Both limits are also exact values of real instants, so FitsUnixNano is needed to tell a held
// result from an exact one.
int64_t Instant::UnixNano() const {
  const __int128 ns = static_cast<__int128>(sec) * kNanosPerSecond + nsec;
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ns);
}

Instant Instant::Add(int64_t ns) const {
  __int128 total = static_cast<__int128>(sec) * kNanosPerSecond + nsec + ns;
  __int128 s = total / kNanosPerSecond;
  __int128 n = total % kNanosPerSecond;
  if (n < 0) {
    n += kNanosPerSecond;
    --s;
  }
  // Compared after the borrow, which can itself take s below the smallest second.
  if (s > std::numeric_limits<int64_t>::max()) return Instant{std::numeric_limits<int64_t>::max(), 999999999, zone};
  if (s < std::numeric_limits<int64_t>::min()) return Instant{std::numeric_limits<int64_t>::min(), 0, zone};
  return Instant{static_cast<int64_t>(s), static_cast<int32_t>(n), zone};
}

int64_t Instant::Sub(const Instant& b) const {
  // Widened before subtracting, since the distance between two 64-bit seconds can exceed 64 bits.
  const __int128 d = (static_cast<__int128>(sec) - b.sec) * kNanosPerSecond + (nsec - b.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The zone is not passed on, so instants that compare equal give the same text.
std::string Instant::Format() const { return format::FormatTime(sec, nsec); }

Instant FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec, Zone zone) {
  // civil_second carries fields out of range, so 23:59:60 becomes midnight of the next day; nsec
  // is not carried.
  const cctz::civil_second cs(year, month, day, hour, minute, second);
  // The pre-transition reading: a skipped time keeps the offset before the
  // gap, a repeated one its first occurrence.
  const auto tp = zone.tz().lookup(cs).pre;
  return Instant{tp.time_since_epoch().count(), nsec, zone};
}

Result<Instant> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Failf("parsing time {} as RFC 3339 date-time: {}", format::AsQuoted{s}, why);
  };
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, &pos, 4, &year) || !literal(s, &pos, '-') || !digits(s, &pos, 2, &month) ||
      !literal(s, &pos, '-') || !digits(s, &pos, 2, &day) || !literal(s, &pos, 'T') ||
      !digits(s, &pos, 2, &hour) || !literal(s, &pos, ':') || !digits(s, &pos, 2, &minute) ||
      !literal(s, &pos, ':') || !digits(s, &pos, 2, &second)) {
    return fail("expected the form 2006-01-02T15:04:05Z07:00");
  }
  // Must precede the day check, because DaysInMonth indexes its table with the month.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second written as :60 is refused here.
  if (second > 59) return fail("second out of range");

  int64_t frac = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Later digits are counted but not added, which cuts rather than rounds and keeps frac from
      // overflowing. For ".5", n is 1 and eight multiplications by ten then give 500000000.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return fail("missing digits of the fraction of a second");
    for (; n < 9; ++n) frac *= 10;
  }

  int offset = 0;
  bool utc = true;
  if (literal(s, &pos, 'Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    int64_t oh = 0, om = 0;
    if (!digits(s, &pos, 2, &oh) || !literal(s, &pos, ':') || !digits(s, &pos, 2, &om)) {
      return fail("expected a zone offset of the form +07:00");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // The sign covers the minutes too: -05:30 is -19800 seconds.
    offset = static_cast<int>(oh * 3600 + om * 60) * (neg ? -1 : 1);
    utc = false;
  } else {
    return fail("missing time zone (Z or an offset such as +07:00)");
  }
  if (pos != s.size()) return fail(fmt::format("extra text {}", format::AsQuoted{s.substr(pos)}));

  // Local time runs ahead of UTC by the offset, hence the subtraction: 1970-01-01T01:00:00+02:00
  // gives 3600 - 7200 = -3600. The fraction counts forward from that second, so it needs no borrow
  // before 1970.
  const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, static_cast<int32_t>(frac), utc ? UTC() : FixedZone("", offset)};
}

}  // namespace vorn::timeutil
