// JSON string literals written by hand.
//
// The project writes several small JSON documents without a JSON library
// (log entries, the disk report, the digest manifest). They all quote text
// with AppendJSONString, so every one of them escapes the same way.
#pragma once

#include <string>
#include <string_view>

namespace vorn::format {

// Appends s to *dst as a JSON string literal, double quotes included:
//   - a double quote and a backslash are preceded by a backslash;
//   - line feed, carriage return and tab become \n, \r and \t;
//   - every other byte below 0x20 becomes \u00 and two lower-case hex digits;
//   - with escape_html, <, > and & become \u003c, \u003e and \u0026;
//   - U+2028 and U+2029 become \u2028 and \u2029;
//   - each byte that is not part of valid UTF-8 becomes \ufffd;
//   - everything else is copied unchanged.
void AppendJSONString(std::string* dst, std::string_view s, bool escape_html = true);

// AppendJSONString into a new string.
std::string JSONString(std::string_view s, bool escape_html = true);

}  // namespace vorn::format
