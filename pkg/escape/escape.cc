/*
 * Puts a backslash before each separator listed in Codes and takes it out again, with IsCode
 * deciding for both directions.
 */
#include "pkg/escape/escape.h"

namespace vorn::escape {

namespace {

bool IsCode(char c) {
  for (const Code& code : Codes) {
    if (code.raw == c) return true;
  }
  return false;
}

}  // namespace

std::string Bytes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (IsCode(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string String(std::string_view in) { return Bytes(in); }

// The input must not view *buf, which is cleared before the input is read.
std::string_view Unescape(std::string_view in, std::string* buf) {
  if (in.find('\\') == std::string_view::npos) return in;
  buf->clear();
  buf->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A trailing backslash has no partner and is kept.
    if (in[i] == '\\' && i + 1 < in.size() && IsCode(in[i + 1])) {
      ++i;
    }
    buf->push_back(in[i]);
  }
  return *buf;
}

}  // namespace vorn::escape
