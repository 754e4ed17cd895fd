/*
 * Maps tokens to their texts and identifiers to tokens. Both directions rest on one table of texts
 * indexed by token value: String reads it directly, and the keyword map is built from its
 * lower-cased keyword range. Lookup lower-cases an identifier in the same way before searching
 * that map, so matching ignores case. Precedence and the class checks work on the token value
 * alone.
 */
#include "vornql/token.h"

#include <array>
#include <string>
#include <unordered_map>

#include <utf8proc.h>

namespace vorn::vornql {
namespace {

constexpr int kTextCount = int(Token::keywordEnd);  // 0..121; keywordEnd has no text

// Entries must follow the order of the Token enumeration, with "" for markers and tokens without a
// text. A left-out entry still compiles: it shifts all later texts by one and leaves the last one
// empty.
constexpr std::array<std::string_view, kTextCount> kTexts = {
    "ILLEGAL", "EOF", "WS", "", "", "IDENT", "", "NUMBER", "", "DURATIONVAL", "STRING", "BADSTRING",
    "BADESCAPE", "TRUE", "FALSE", "REGEX", "", "", "",
    // Operators.
    "+", "-", "*", "/", "%", "&", "|", "^", "AND", "OR", "=", "!=", "=~", "!~", "<", "<=", ">", ">=", "",
    // Punctuation.
    "(", ")", ",", ":", "::", ";", ".", "",
    // Keywords.
    "ALL", "ALTER", "ANALYZE", "ANY", "AS", "ASC", "BEGIN", "BY", "CARDINALITY", "CREATE", "CONTINUOUS",
    "DATABASE", "DATABASES", "DEFAULT", "DELETE", "DESC", "DESTINATIONS", "DIAGNOSTICS", "DISTINCT", "DROP",
    "DURATION", "END", "EVERY", "EXACT", "EXPLAIN", "FIELD", "FOR", "FROM", "GRANT", "GRANTS", "GROUP",
    "GROUPS", "IN", "INF", "INSERT", "INTO", "KEY", "KEYS", "KILL", "LIMIT", "MEASUREMENT", "MEASUREMENTS",
    "NAME", "OFFSET", "ON", "ORDER", "PASSWORD", "POLICY", "POLICIES", "PRIVILEGES", "QUERIES", "QUERY", "READ",
    "REPLICATION", "RESAMPLE", "RETENTION", "REVOKE", "SELECT", "SERIES", "SET", "SHOW", "SHARD", "SHARDS",
    "SLIMIT", "SOFFSET", "STATS", "SUBSCRIPTION", "SUBSCRIPTIONS", "TAG", "TO", "USER", "USERS", "VALUES",
    "WHERE", "WITH", "WRITE"};

// Changes only A to Z, so the result does not depend on the C locale.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Lower-cases by code point, as a keyword may be spelled with a non-ASCII
// letter whose lower case is ASCII (KELVIN SIGN gives "k"). Invalid bytes
// become U+FFFD.
std::string lower(std::string_view s) {
  bool ascii = true;
  // The bytes are taken as unsigned char because a signed char would make those from 0x80 up
  // negative, and they would pass as ASCII.
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) return asciiLower(s);
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that starts no valid sequence is replaced and skipped alone. Without n = 1 the loop
    // would not advance.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    // Four bytes hold any code point in UTF-8. The result can change length: KELVIN SIGN shrinks
    // from 3 bytes to the 1 of "k", and an invalid byte grows to the 3 of U+FFFD.
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), size_t(w));
    p += n;
    left -= n;
  }
  return out;
}

// Built on first use and only read afterwards (thread-safe initialisation).
const std::unordered_map<std::string, Token>& keywords() {
  static const std::unordered_map<std::string, Token> table = [] {
    std::unordered_map<std::string, Token> m;
    // Both bounds are markers and are left out, so the loop covers ALL (46) to WRITE (121).
    for (int v = int(Token::keywordBeg) + 1; v < int(Token::keywordEnd); ++v) {
      m.emplace(asciiLower(kTexts[size_t(v)]), Token(v));
    }
    // AND and OR stand among the operators, and TRUE and FALSE among the literals, so the loop
    // above misses them.
    for (Token t : {Token::AND, Token::OR}) m.emplace(asciiLower(String(t)), t);
    m.emplace("true", Token::TRUE);
    m.emplace("false", Token::FALSE);
    return m;
  }();
  return table;
}

// Fills the table at start-up so that later readers never build it.
[[maybe_unused]] const auto& kKeywordsAtStartup = keywords();

}  // namespace

std::string ToLower(std::string_view s) { return lower(s); }

// The view points into string literals and stays valid for the whole run.
std::string_view String(Token tok) {
  const int v = int(tok);
  if (v < 0 || v >= kTextCount) return {};
  return kTexts[size_t(v)];
}

// In a + b * c, MUL (5) binds tighter than ADD (4), so b * c groups first. Since 0 means "not a
// binary operator", no operator may be given that level.
int Precedence(Token tok) {
  switch (tok) {
    case Token::OR:
      return 1;
    case Token::AND:
      return 2;
    case Token::EQ:
    case Token::NEQ:
    case Token::EQREGEX:
    case Token::NEQREGEX:
    case Token::LT:
    case Token::LTE:
    case Token::GT:
    case Token::GTE:
      return 3;
    case Token::ADD:
    case Token::SUB:
    case Token::BITWISE_OR:
    case Token::BITWISE_XOR:
      return 4;
    case Token::MUL:
    case Token::DIV:
    case Token::MOD:
    case Token::BITWISE_AND:
      return 5;
    default:
      return 0;
  }
}

// Relies on the enumeration order: an operator added outside the two markers would not be
// recognised.
bool isOperator(Token tok) { return tok > Token::operatorBeg && tok < Token::operatorEnd; }

bool IsRegexOp(Token tok) { return tok == Token::EQREGEX || tok == Token::NEQREGEX; }

Token Lookup(std::string_view ident) {
  const auto& kw = keywords();
  // The map keys are lower case, so the identifier must be lowered first: "Select" is searched as
  // "select" and gives SELECT.
  auto it = kw.find(lower(ident));
  return it == kw.end() ? Token::IDENT : it->second;
}

std::string tokstr(Token tok, std::string_view lit) {
  if (!lit.empty()) return std::string(lit);
  return std::string(String(tok));
}

}  // namespace vorn::vornql
