/*
 * Recognises date and date-time texts by shape and turns them into instants. ParseTimeString first
 * sorts the text by isDateTimeString and isDateString, which look only at the pattern, so
 * 2000-13-45 passes them and is refused later by readDate. The readers walk the text with a shared
 * position and fill a Civil, whose ranges are checked before fromCivil converts it in the caller's
 * zone.
 */
#include "vornql/date.h"

namespace vorn::vornql {
namespace {

constexpr size_t kDateSize = 10;  // YYYY-MM-DD

// The first ten bytes are YYYY-MM-DD with ASCII digits.
bool startsWithDate(std::string_view s) {
  if (s.size() < kDateSize) return false;
  for (size_t i = 0; i < kDateSize; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads between min and max decimal digits at *pos.
bool digits(std::string_view s, size_t* pos, size_t min, size_t max, int* out) {
  // The position and the output change only on success. Callers ask for at most nine digits, so
  // the value stays within 999999999 and fits an int.
  size_t n = 0;
  int v = 0;
  while (n < max && *pos + n < s.size() && isDigit(s[*pos + n])) {
    v = v * 10 + (s[*pos + n] - '0');
    ++n;
  }
  if (n < min) return false;
  *pos += n;
  *out = v;
  return true;
}

bool literal(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
};

// The date at the start of s, which startsWithDate accepted.
bool readDate(std::string_view s, Civil* c) {
  size_t pos = 0;
  // The result can be ignored because the caller has already established that these positions hold
  // digits and dashes.
  digits(s, &pos, 4, 4, &c->year);
  ++pos;
  digits(s, &pos, 2, 2, &c->month);
  ++pos;
  digits(s, &pos, 2, 2, &c->day);
  // The month is tested first so that DaysInMonth is asked only about months 1 to 12.
  return c->month >= 1 && c->month <= 12 && c->day >= 1 && c->day <= timeutil::DaysInMonth(c->year, c->month);
}

// "YYYY-MM-DD H[H]:MM:SS[.fffffffff]" and nothing else.
bool readDateBlankTime(std::string_view s, Civil* c) {
  if (!readDate(s, c)) return false;
  size_t pos = kDateSize;
  if (!literal(s, &pos, ' ') || !digits(s, &pos, 1, 2, &c->hour) || !literal(s, &pos, ':') ||
      !digits(s, &pos, 2, 2, &c->minute) || !literal(s, &pos, ':') || !digits(s, &pos, 2, 2, &c->second)) {
    return false;
  }
  if (c->hour > 23 || c->minute > 59 || c->second > 59) return false;
  if (literal(s, &pos, '.')) {
    int frac = 0;
    const size_t start = pos;
    if (!digits(s, &pos, 1, 9, &frac)) return false;
    // Scales the fraction to nanoseconds: ".5" reads as 5 with one digit and is multiplied by ten
    // eight times, giving 500000000.
    for (size_t n = pos - start; n < 9; ++n) frac *= 10;
    c->nsec = frac;
  }
  // Leftover text, such as a zone suffix, makes this form fail.
  return pos == s.size();
}

timeutil::Instant fromCivil(const Civil& c, timeutil::Zone loc) {
  return timeutil::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nsec, loc);
}

}  // namespace

bool isDateString(std::string_view s) { return s.size() == kDateSize && startsWithDate(s); }

bool isDateTimeString(std::string_view s) { return startsWithDate(s) && s.size() > kDateSize && s[kDateSize] != '\n'; }

Result<timeutil::Instant> ParseTimeString(std::string_view s, timeutil::Zone loc) {
  Civil c;
  if (isDateTimeString(s)) {
    // A failed attempt may leave c partly filled, which does no harm because the RFC 3339 path
    // below does not use it.
    if (readDateBlankTime(s, &c)) return fromCivil(c, loc);
    auto t = timeutil::ParseRFC3339(s);
    if (!t) return Fail(ErrInvalidTime);
    return *t;
  }
  if (isDateString(s) && readDate(s, &c)) return fromCivil(c, loc);
  return Fail(ErrInvalidTime);
}

}  // namespace vorn::vornql
