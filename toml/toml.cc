/*
 * Converts nanosecond counts to and from texts such as "1h30m0s", and reads byte sizes such as
 * "25m". Duration formatting and parsing both work on an unsigned magnitude and apply the sign
 * last, because the lowest int64_t has no positive counterpart. Parsing eats the text from the
 * front, one number and unit at a time, and adds each product to a total. The UnmarshalText
 * members store a result only once the whole text has been accepted.
 */
#include "toml/toml.h"

#include <algorithm>
#include <limits>

#include "pkg/format/format.h"

namespace vorn::toml {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63: the magnitude of the most negative duration.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Prepends the digits of v, leaving out trailing zeros of the prec fraction
// digits (and the point when all are zero); returns v without the fraction.
uint64_t PrependFraction(std::string* rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const auto digit = static_cast<char>(v % 10);
    // Once set it stays set, so zeros between digits survive: 1000000001 with prec 9 gives
    // ".000000001", while 1500 with prec 3 gives ".5" and returns 1.
    print = print || digit != 0;
    if (print) rev->push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev->push_back('.');
  return v;
}

void PrependInt(std::string* rev, uint64_t v) {
  do {
    rev->push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// Returns 0 for an unknown unit, which the caller must test before dividing by the result. The
// micro sign and the Greek mu both count as microseconds.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(int64_t ns) {
  // Built back to front, then reversed.
  std::string rev;
  const bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN defined: it becomes 2^63, which -ns could not
  // hold.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    rev.push_back('s');
    if (u < kMicrosecond) {
      prec = 0;
      rev.push_back('n');
    } else if (u < kMillisecond) {
      prec = 3;
      rev.append("\xb5\xc2");  // U+00B5, reversed
    } else {
      // For 1500000 the pushes are s, m, 5, point, 1, which the final reversal turns into "1.5ms".
      prec = 6;
      rev.push_back('m');
    }
    u = PrependFraction(&rev, u, prec);
    PrependInt(&rev, u);
  } else {
    rev.push_back('s');
    u = PrependFraction(&rev, u, 9);
    PrependInt(&rev, u % 60);
    u /= 60;
    // Minutes appear whenever hours do, even as zero: 3600 seconds give "1h0m0s".
    if (u > 0) {
      rev.push_back('m');
      PrependInt(&rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        PrependInt(&rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

Result<int64_t> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Failf("invalid duration {}", format::Quote(orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare zero is the one number allowed without a unit; the sign is already gone, so "-0" and
  // "+0" pass too.
  if (text == "0") return 0;
  if (text.empty()) return invalid();
  uint64_t total = 0;
  while (!text.empty()) {
    // Only the first round can fail here, because the unit scan below stops at a digit, a point or
    // the end.
    if (!(text[0] == '.' || IsDigit(text[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); i++) {
      // Tested before multiplying so that v * 10 + 9 cannot wrap; the second test then refuses
      // values such as 9223372036854775809.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    const bool pre = i > 0;
    text.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < text.size() && IsDigit(text[i]); i++) {
        // Surplus digits are still walked over, so that i covers them and they are removed with
        // the rest.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(text[i] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      text.remove_prefix(i);
    }
    // "5.s" and ".5s" pass, but a point with no digit on either side does not.
    if (!pre && !post) return invalid();
    // Unit: everything up to the next number.
    for (i = 0; i < text.size() && text[i] != '.' && !IsDigit(text[i]); i++) {
    }
    if (i == 0) return Failf("missing unit in duration {}", format::Quote(orig));
    const std::string_view unit_text = text.substr(0, i);
    text.remove_prefix(i);
    const uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return Failf("unknown unit {} in duration {}", format::Quote(unit_text),
                   format::Quote(orig));
    }
    // Division tests the product without computing it: 2^63 / kHour is 2562047, so 2562048h is
    // refused.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, giving 1.8e12 ns; the cast below truncates, so a tenth
      // of a nanosecond adds nothing.
      const double frac = static_cast<double>(f) * (static_cast<double>(unit) / scale);
      // frac is below one unit, so it fits in 64 bits.
      v += static_cast<uint64_t>(frac);
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // Returned before the stricter positive limit because a negative total may be exactly 2^63,
  // which becomes INT64_MIN.
  if (neg) return static_cast<int64_t>(0 - total);
  if (total > kMaxMagnitude - 1) return invalid();
  return static_cast<int64_t>(total);
}

std::string Duration::String() const { return FormatDuration(ns); }

Error Duration::UnmarshalText(std::string_view text) {
  // ParseDuration refuses empty text, so it must be caught here to count as success.
  if (text.empty()) return Error();
  auto d = ParseDuration(text);
  if (!d) return d.error();
  ns = *d;
  return Error();
}

Error Size::UnmarshalText(std::string_view text) {
  if (text.empty()) return NewError("size was empty");
  uint64_t mult = 1;
  std::string_view digits = text;
  const char last = text.back();
  if (!IsDigit(last)) {
    switch (last) {
      case 'k': case 'K': mult = uint64_t{1} << 10; break;
      case 'm': case 'M': mult = uint64_t{1} << 20; break;
      case 'g': case 'G': mult = uint64_t{1} << 30; break;
      default: {
        // Name the whole last character, which may span several bytes; a
        // broken sequence is named by the replacement character.
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
          start--;
        }
        std::string_view ch = text.substr(start);
        uint32_t rune = 0;
        if (static_cast<unsigned char>(last) >= 0x80 && format::DecodeRune(ch, &rune) != ch.size()) {
          ch = "\ufffd";
        }
        return Errorf("unknown size suffix: {} (expected k, m, or g)", ch);
      }
    }
    digits.remove_suffix(1);
  }
  // A lone suffix such as "k" leaves no digits, which would otherwise read as 0.
  if (digits.empty()) return Errorf("invalid size: {}", text);
  uint64_t n = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return Errorf("invalid size: {}", text);
    const auto d = static_cast<uint64_t>(c - '0');
    // Arranged so that nothing wraps: at the last digit of 18446744073709551616, n is
    // 1844674407370955161 and the bound is 1844674407370955160, so the text is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return Errorf("invalid size: {}", text);
    n = n * 10 + d;
  }
  // For g the bound is 2^34 - 1, so 17179869183g is the largest size with that suffix.
  if (n > std::numeric_limits<uint64_t>::max() / mult) {
    return Errorf("size would overflow the max size ({}) of a uint: {}", std::numeric_limits<uint64_t>::max(), text);
  }
  bytes = n * mult;
  return Error();
}

}  // namespace vorn::toml
