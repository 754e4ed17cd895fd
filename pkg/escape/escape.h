// Escaping of field keys and of text written as line protocol.
//
// Comma, double quote, space and "=" are separators in that text; each is
// written with a backslash in front of it.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vorn::escape {

// One byte and its two-byte escaped form.
struct Code {
  char raw;
  std::string_view escaped;
};

// The bytes that Bytes and String escape, with their escaped forms.
inline constexpr std::array<Code, 4> Codes = {{
    {',', "\\,"},
    {'"', "\\\""},
    {' ', "\\ "},
    {'=', "\\="},
}};

// A new buffer in which every comma, double quote, space and "=" of `in` is
// preceded by a backslash.
std::string Bytes(std::string_view in);

// The same as Bytes, on text.
std::string String(std::string_view in);

// Removes the backslash of every backslash pair whose second byte is a space,
// a double quote, a comma or "="; other backslashes stay. An input without a
// backslash comes back as the same view; otherwise the result is written to
// *buf and a view of *buf is returned.
std::string_view Unescape(std::string_view in, std::string* buf);

}  // namespace vorn::escape
