#include "vornql/quote.h"

#include "vornql/token.h"

namespace vorn::vornql {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void Replacer::AppendTo(std::string* out, std::string_view s) const {
  // No reserve here: an exact reserve per call would defeat the buffer's
  // geometric growth when many texts are appended to one buffer.
  for (char c : s) {
    if (c == '\n') {
      out->append("\\n");
    } else if (c == '\\') {
      out->append("\\\\");
    } else if (c == quote_) {
      out->push_back('\\');
      out->push_back(c);
    } else {
      out->push_back(c);
    }
  }
}

bool IdentNeedsQuotes(std::string_view ident) {
  if (Lookup(ident) != Token::IDENT) return true;
  // Any byte of a non-ASCII code point (or of an invalid sequence) breaks
  // the rule, so the test can run on bytes.
  for (size_t i = 0; i < ident.size(); ++i) {
    const char c = ident[i];
    if (isLetter(c) || c == '_') continue;
    if (i > 0 && isDigit(c)) continue;
    return true;
  }
  return false;
}

void AppendQuoteString(std::string* out, std::string_view s) {
  out->push_back('\'');
  qsReplacer.AppendTo(out, s);
  out->push_back('\'');
}

void AppendQuoteIdent(std::string* out, std::span<const std::string_view> segments) {
  const size_t n = segments.size();
  size_t i = 0;
  for (std::string_view seg : segments) {
    const bool last = i + 1 == n;
    const bool quoted = IdentNeedsQuotes(seg) || (!last && !seg.empty()) || (seg.empty() && (i == 0 || last));
    if (quoted) out->push_back('"');
    qiReplacer.AppendTo(out, seg);
    if (quoted) out->push_back('"');
    if (!last) out->push_back('.');
    ++i;
  }
}

}  // namespace vorn::vornql
