/*
 * Quotes text as JSON string literals in one pass over the bytes. Runs that need no escape are
 * copied in bulk: the scan only advances an index, and the pending run is appended when something
 * must be replaced or the input ends. Bytes from 0x80 up go through a UTF-8 decoder, whose zero
 * result marks a single byte to replace.
 */
#include "pkg/format/json.h"

#include <cstdint>

namespace vorn::format {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of s, or 0 when the first
// byte does not begin one (stray continuation byte, overlong form, surrogate,
// value above U+10FFFF, or a sequence cut short).
size_t ValidUTF8Length(std::string_view s, uint32_t* rune) {
  // Reads s[0] unconditionally, so s must not be empty; the caller only asks while i < s.size().
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t n;
  uint32_t r;
  uint32_t min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms that the lead byte alone lets through: E0 80 80 decodes to 0, which
  // is below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

}  // namespace

void AppendJSONString(std::string* dst, std::string_view s, bool escape_html) {
  dst->reserve(dst->size() + s.size() + 2);
  dst->push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&](size_t end) { dst->append(s.data() + start, end - start); };
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      const bool html = escape_html && (b == '<' || b == '>' || b == '&');
      if (b >= 0x20 && b != '"' && b != '\\' && !html) {
        i++;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': dst->append("\\\""); break;
        case '\\': dst->append("\\\\"); break;
        case '\n': dst->append("\\n"); break;
        case '\r': dst->append("\\r"); break;
        case '\t': dst->append("\\t"); break;
        default:
          dst->append("\\u00");
          // With escape_html, '<' (0x3c) lands here too and gives the digits 3 and c.
          dst->push_back(kHex[b >> 4]);
          dst->push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = ValidUTF8Length(s.substr(i), &rune);
    if (n == 0) {
      flush(i);
      dst->append("\\ufffd");
      // Step over one byte, not the whole broken sequence, so that a valid character right after
      // it is still recognised.
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush(i);
      dst->append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      // Other valid sequences leave start alone and so stay in the pending run.
      start = i + n;
    }
    i += n;
  }
  flush(i);
  dst->push_back('"');
}

std::string JSONString(std::string_view s, bool escape_html) {
  std::string out;
  AppendJSONString(&out, s, escape_html);
  return out;
}

}  // namespace vorn::format
