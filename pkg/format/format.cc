/*
 * Turns floats, byte strings, text, durations and instants into text, with no state kept between
 * calls. Where digits come out lowest first, as in durations and time fractions, they fill a stack
 * buffer from its right end, and an index moves left to mark where the text begins. Quoting and
 * counting both walk UTF-8 through DecodeRune, and take a single byte whenever it returns 0. Both
 * float widths share one template, and the nanosecond form of FormatTime splits its input and
 * hands it to the seconds form.
 */
#include "pkg/format/format.h"

#include <charconv>
#include <cmath>

#include <utf8proc.h>

namespace vorn::format {

namespace {

// Shortest round-trip digits of v, then the decimal layout: plain below the
// exponent limits, d.ddde±XX outside them.
template <typename F>
void AppendFloatImpl(std::string* outp, F v) {
  std::string& out = *outp;
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }

  // 64 bytes exceed the longest shortest-form double, about 24 characters, so the result's error
  // code needs no check.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  // The sign is read from the text, not from v < 0, so negative zero keeps it and prints "-0".
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // sci is "d[.ddd]e±XX": gather the digits and the exponent.
  char digit_buf[32];
  // For 1234.5, sci is "1.2345e+03", which gives the digits "12345" and exponent 3. A double needs
  // at most 17 digits, so digit_buf has room.
  std::string_view mantissa = sci.substr(0, sci.find('e'));
  size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digit_buf[nd++] = c;
  }
  std::string_view digits(digit_buf, nd);
  std::string_view exp_text = sci.substr(mantissa.size() + 1);
  bool exp_neg = exp_text.front() == '-';
  int exp = 0;
  for (char c : exp_text.substr(1)) exp = exp * 10 + (c - '0');
  if (exp_neg) exp = -exp;

  // The limits apply to the decimal exponent: 999999 has 5 and stays plain, 1000000 has 6 and
  // becomes "1e+06"; 0.0001 has -4 and stays plain.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 6 becomes "06", while 100 stays as it is.
    if (a < 10) out.push_back('0');
    char ebuf[8];
    out.append(ebuf, static_cast<size_t>(std::to_chars(ebuf, ebuf + sizeof ebuf, a).ptr - ebuf));
    return;
  }

  // Position of the decimal point relative to the first digit.
  int dp = exp + 1;
  int ndigits = static_cast<int>(nd);
  // 0.00012345 has exponent -4, so dp is -3: three zeros go between "0." and the digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= ndigits) {
    // A whole number: 100 has the single digit "1" and dp 3, so two zeros follow. Zero itself has
    // dp 1 and prints "0".
    out += digits;
    out.append(static_cast<size_t>(dp - ndigits), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(dp));
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly n digits, highest first, keeping leading zeros; bits of v above the lowest n
// digits are dropped.
void AppendHexDigits(std::string* out, uint32_t v, int n) {
  for (int shift = (n - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHexDigits[(v >> shift) & 0xF]);
  }
}


// Fractional part of v / 10^prec as ".ddd" without trailing zeros (nothing
// when zero) prepended at *w; returns v / 10^prec.
uint64_t PrependFrac(char* buf, size_t* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Once a non-zero digit is seen, later zeros are kept. With prec 6, 1050000 skips four zeros,
    // writes ".05" and returns 1.
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

// Writes leftwards from *w and leaves *w on the first digit; the caller must leave enough room.
// Zero needs its own branch because the loop would write nothing.
void PrependInt(char* buf, size_t* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The width counts digits only, not the minus sign, and longer numbers are not cut.
void AppendPadded(std::string* out, int64_t v, int width) {
  if (v < 0) {
    out->push_back('-');
    v = -v;
  }
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out->append(static_cast<size_t>(width) - d.size(), '0');
  *out += d;
}

}  // namespace

size_t DecodeRune(std::string_view s, uint32_t* r) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  size_t n;
  uint32_t min;
  uint32_t cp;
  // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so they are
  // refused here together with stray continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, min = 0x80, cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, min = 0x800, cp = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, min = 0x10000, cp = c0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s up to index n - 1.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Catches what the lead byte alone can't: E0 80 80 decodes below its minimum of 0x800, ED A0 80
  // gives the surrogate D800, and F4 90 80 80 gives 0x110000. On failure *r is left untouched.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *r = cp;
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    // An ASCII byte is a character of its own.
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      count++;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(s, &r);
    // Stepping one byte on a failed decode keeps the loop moving towards the end.
    s.remove_prefix(n == 0 ? 1 : n);
    count++;
  }
  return count;
}

void AppendFloat(std::string* out, double v) { AppendFloatImpl(out, v); }

std::string FormatFloat(double v) {
  std::string out;
  AppendFloatImpl(&out, v);
  return out;
}

// v must reach the template as a float: widened to double first, 0.1f would print as
// 0.10000000149011612.
std::string FormatFloat32(float v) {
  std::string out;
  AppendFloatImpl(&out, v);
  return out;
}

std::string FormatFixed(double v, int decimals) {
  // Handled before fmt, which would write "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, decimals);
}

std::string FormatBytes(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) out.push_back(' ');
    // The cast keeps bytes from 128 up positive where char is signed: 0xFF prints as 255, not -1.
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  out.push_back(']');
  return out;
}

void AppendQuote(std::string* out, std::string_view s) {
  out->push_back('"');
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, &r);
    if (n == 0) {
      out->append("\\x");
      AppendHexDigits(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    // Tested before IsPrint, since both characters are printable and would otherwise go out
    // unescaped.
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out->append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out->append("\\a"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\v': out->append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out->append("\\x");
            AppendHexDigits(out, r, 2);
          } else if (r < 0x10000) {
            out->append("\\u");
            AppendHexDigits(out, r, 4);
          } else {
            out->append("\\U");
            AppendHexDigits(out, r, 8);
          }
      }
    }
    s.remove_prefix(n);
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(&out, s);
  return out;
}

std::string FormatHex(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (char c : b) AppendHexDigits(&out, static_cast<uint8_t>(c), 2);
  return out;
}

std::string FormatDuration(int64_t ns) {
  // The longest result, the most negative span, takes 25 bytes.
  char buf[32];
  size_t w = sizeof(buf);
  bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the most negative span exact.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    // Text is built backwards, so the unit comes first: 1500000 writes "s", "m", then ".5" and
    // "1", giving "1.5ms".
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      // U+00B5 MICRO SIGN in UTF-8.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PrependFrac(buf, &w, u, prec);
    PrependInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = PrependFrac(buf, &w, u, 9);
    // u now counts whole seconds. For 3723.5 s, ".5" is already written; 3723 leaves 3 seconds and
    // 62 minutes, then 2 minutes and 1 hour. Hours are the largest unit and are not reduced.
    PrependInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PrependInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        PrependInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string FormatTime(int64_t unix_ns) {
  // Floor division, so instants before 1970 get a fraction in [0, 1e9).
  int64_t sec = unix_ns / 1000000000;
  int64_t nsec = unix_ns % 1000000000;
  // Division truncates towards zero, so -1 gives second 0 and nanosecond -1, corrected to second
  // -1 and 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  return FormatTime(sec, nsec);
}

std::string FormatTime(int64_t unix_sec, int64_t nsec) {
  int64_t days = unix_sec / 86400;
  int64_t rem = unix_sec % 86400;
  // The same correction for days: second -1 becomes 86399 of the day before the epoch.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar),
  // counted in 400-year eras that start on March 1st.
  int64_t z = days + 719468;
  // Subtracting 146096 makes the division round down for negative z: -1 falls in era -1, and doe
  // stays in [0, 146096].
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, giving a year of 0 to 399. 2000-02-29 has doe
  // 146096: (146096 - 100 + 4 - 1) / 365 is 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so the leap day ends the year and needs no special case. For
  // 2000-02-29, doy is 365, mp is 11, day is 29 and month is 2.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the calendar year after the one that began in March.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  AppendPadded(&out, year, 4);
  out.push_back('-');
  AppendPadded(&out, month, 2);
  out.push_back('-');
  AppendPadded(&out, day, 2);
  out.push_back('T');
  AppendPadded(&out, rem / 3600, 2);
  out.push_back(':');
  AppendPadded(&out, rem / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(&out, rem % 60, 2);
  // An nsec outside this range prints no fraction. Inside it, nine digits and the point fill frac
  // exactly, and the whole part returned by PrependFrac is 0.
  if (nsec > 0 && nsec < 1000000000) {
    char frac[10];
    size_t w = sizeof(frac);
    PrependFrac(frac, &w, static_cast<uint64_t>(nsec), 9);
    out.append(frac + w, sizeof(frac) - w);
  }
  out.push_back('Z');
  return out;
}

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space.
bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Controls, format characters, unassigned code points and every non-ASCII space end up here.
    default:
      return false;
  }
}

}  // namespace vorn::format
