// Text forms of values shared by every command's output and messages.
//
// The printf-like placeholders of the system's texts have fixed meanings:
//   %v of a float      shortest round-trip digits, exponent form below 1e-4
//                      and from 1e6 on ("1.5e+06", "1e-05"), "NaN", "+Inf",
//                      "-Inf"                                  FormatFloat
//   %.2f, %.01f        fixed decimals, rounded to nearest; "NaN", "+Inf",
//                      "-Inf"                                  FormatFixed
//   %v of bytes        the byte values in decimal: "[1 2 3]"   FormatBytes
//   %q                 a double-quoted, escaped text           Quote
//   %x                 lowercase hexadecimal                   FormatHex
//   %b                 base 2                                  FormatBinary
//   durations          "1h2m3.5s", "1.5ms", "0s"               FormatDuration
//   timestamps         RFC 3339 in UTC, trimmed nanoseconds    FormatTime
//
// Each is a function returning std::string, and each has a small wrapper
// (AsFloat, AsBytes, AsQuoted, AsHex, AsDuration, AsTime) that fmt prints the
// same way, so a message reads fmt::format("invalid value {} for flag -{}",
// format::AsQuoted(v), name). Wrappers hold views: the viewed text must
// outlive the wrapper.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn::format {

// %v of a floating-point number.
std::string FormatFloat(double v);
// FormatFloat appended to *out.
void AppendFloat(std::string* out, double v);
std::string FormatFloat32(float v);

// %.Nf of a floating-point number: `decimals` digits after the point,
// rounded to nearest, no padding ("1.50", "1024.0"); the quotients that are
// no number print by name: "NaN", "+Inf", "-Inf".
std::string FormatFixed(double v, int decimals);

// %v of a byte string: "[1 2 3]", "[]" when empty.
std::string FormatBytes(std::string_view b);
inline std::string FormatBytes(std::span<const uint8_t> b) {
  return FormatBytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// %q of a text: between double quotes, with \" and \\, the escapes \a \b \f
// \n \r \t \v, other non-printable characters as \xHH, \uHHHH or \UHHHHHHHH,
// and each byte that is not part of valid UTF-8 as \xHH. Printable means a
// letter, mark, number, punctuation or symbol, or the ASCII space.
std::string Quote(std::string_view s);
// Appends the quoted form of `s` to `out`.
void AppendQuote(std::string* out, std::string_view s);

// Decodes one UTF-8 sequence at the start of a non-empty `s`: returns its
// length and sets *r, or returns 0 when the first byte does not start a valid
// sequence (stray continuation byte, overlong form, surrogate, above
// U+10FFFF, cut short). Callers then take that one byte on its own.
size_t DecodeRune(std::string_view s, uint32_t* r);

// True for a printable character: a letter, mark, number, punctuation or
// symbol (Unicode categories L, M, N, P, S), or the ASCII space.
bool IsPrint(uint32_t r);

// The number of characters in `s`, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// %x of a byte string: two lowercase hex digits per byte.
std::string FormatHex(std::string_view b);
// %x and %b of an integer: lowercase digits, a minus sign before negatives.
template <std::integral T>
std::string FormatHex(T v) {
  return fmt::format("{:x}", v);
}
template <std::integral T>
std::string FormatBinary(T v) {
  return fmt::format("{:b}", v);
}

// A span of signed 64-bit nanoseconds: hours, minutes and seconds with the
// larger units only once reached ("1m0s", "1h2m3.5s"), spans under a second
// in ms, µs or ns ("1.5ms", "250µs"), "0s", a leading minus when negative.
std::string FormatDuration(int64_t ns);

// An instant as RFC 3339 in UTC with up to nine fraction digits, trailing
// zeros dropped, no fraction when zero: "2009-11-10T23:00:00.5Z".
std::string FormatTime(int64_t unix_ns);
// The same for seconds and nanoseconds since the epoch (nsec in [0, 1e9)).
std::string FormatTime(int64_t unix_sec, int64_t nsec);

// Wrappers that fmt prints through the functions above.
struct AsFloat {
  double v;
};
struct AsBytes {
  std::string_view b;
  AsBytes(std::string_view s) : b(s) {}
  AsBytes(std::span<const uint8_t> s) : b(reinterpret_cast<const char*>(s.data()), s.size()) {}
};
struct AsQuoted {
  std::string_view s;
};
struct AsHex {
  std::string_view b;
};
struct AsDuration {
  int64_t ns;
};
struct AsTime {
  int64_t unix_ns;
};

}  // namespace vorn::format

// Each wrapper prints as its text; width and alignment specs apply to it.
#define VORN_FORMAT_WRAPPER(Type, expr)                                          \
  template <>                                                                    \
  struct fmt::formatter<vorn::format::Type> : fmt::formatter<std::string_view> { \
    auto format(const vorn::format::Type& x, fmt::format_context& ctx) const {   \
      return fmt::formatter<std::string_view>::format(expr, ctx);                \
    }                                                                            \
  };
VORN_FORMAT_WRAPPER(AsFloat, vorn::format::FormatFloat(x.v))
VORN_FORMAT_WRAPPER(AsBytes, vorn::format::FormatBytes(x.b))
VORN_FORMAT_WRAPPER(AsQuoted, vorn::format::Quote(x.s))
VORN_FORMAT_WRAPPER(AsHex, vorn::format::FormatHex(x.b))
VORN_FORMAT_WRAPPER(AsDuration, vorn::format::FormatDuration(x.ns))
VORN_FORMAT_WRAPPER(AsTime, vorn::format::FormatTime(x.unix_ns))
#undef VORN_FORMAT_WRAPPER
