// Quoting of identifiers and escaping of string literals for printed
// queries.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vorn::vornql {

// Replaces a fixed set of single bytes by texts in one left-to-right pass;
// replaced text is not rescanned and every other byte is copied.
class Replacer {
 public:
  // Line feed -> \n, backslash -> \\, and `quote` -> backslash + quote.
  constexpr explicit Replacer(char quote) : quote_(quote) {}

  void AppendTo(std::string* out, std::string_view s) const;
  std::string Replace(std::string_view s) const {
    std::string out;
    AppendTo(&out, s);
    return out;
  }

 private:
  char quote_;
};

// Escaping of identifiers written inside double quotes.
inline constexpr Replacer qiReplacer('"');
// Escaping of string literals written inside single quotes.
inline constexpr Replacer qsReplacer('\'');

// A string literal as query text: the escaped text in single quotes.
void AppendQuoteString(std::string* out, std::string_view s);
inline std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoteString(&out, s);
  return out;
}

// True when ident must be quoted to read back as the same identifier: it is
// a keyword (any letter case, or and/or/true/false), does not start with an
// ASCII letter or "_", or holds anything but ASCII letters, digits and "_".
// The empty text needs no quotes.
bool IdentNeedsQuotes(std::string_view ident);

// Joins name segments with "." for printing. Every non-empty segment but the
// last is quoted; the last only when it needs quotes or is empty; an empty
// first segment is quoted and an empty middle one is left out.
void AppendQuoteIdent(std::string* out, std::span<const std::string_view> segments);
inline std::string QuoteIdent(std::span<const std::string_view> segments) {
  std::string out;
  AppendQuoteIdent(&out, segments);
  return out;
}
// One name as a single segment: QuoteIdent({name}) appended to *out.
inline void AppendIdent(std::string* out, std::string_view name) {
  const std::string_view seg[] = {name};
  AppendQuoteIdent(out, seg);
}
inline std::string QuoteIdent(std::initializer_list<std::string_view> segments) {
  return QuoteIdent(std::span<const std::string_view>(segments.begin(), segments.size()));
}

}  // namespace vorn::vornql
