// Tokens of the query language: their kinds, printed texts, operator
// precedence and the keyword table.
#pragma once

#include <string>
#include <string_view>

namespace vorn::vornql {

// Token kinds. The marker values (literalBeg ... keywordEnd) only bound the
// groups; the scanner never produces them. EOF_ carries a trailing
// underscore because EOF is a macro of the C library.
enum class Token : int {
  // Special tokens.
  ILLEGAL = 0,
  EOF_,
  WS,
  COMMENT,

  literalBeg,
  IDENT,
  BOUNDPARAM,
  NUMBER,
  INTEGER,
  DURATIONVAL,
  STRING,
  BADSTRING,
  BADESCAPE,
  TRUE,
  FALSE,
  REGEX,
  BADREGEX,
  literalEnd,

  operatorBeg,
  ADD,
  SUB,
  MUL,
  DIV,
  MOD,
  BITWISE_AND,
  BITWISE_OR,
  BITWISE_XOR,
  AND,
  OR,
  EQ,
  NEQ,
  EQREGEX,
  NEQREGEX,
  LT,
  LTE,
  GT,
  GTE,
  operatorEnd,

  LPAREN,
  RPAREN,
  COMMA,
  COLON,
  DOUBLECOLON,
  SEMICOLON,
  DOT,

  keywordBeg,
  // Keywords, in this order (not quite alphabetical).
  ALL,
  ALTER,
  ANALYZE,
  ANY,
  AS,
  ASC,
  BEGIN,
  BY,
  CARDINALITY,
  CREATE,
  CONTINUOUS,
  DATABASE,
  DATABASES,
  DEFAULT,
  DELETE,
  DESC,
  DESTINATIONS,
  DIAGNOSTICS,
  DISTINCT,
  DROP,
  DURATION,
  END,
  EVERY,
  EXACT,
  EXPLAIN,
  FIELD,
  FOR,
  FROM,
  GRANT,
  GRANTS,
  GROUP,
  GROUPS,
  IN,
  INF,
  INSERT,
  INTO,
  KEY,
  KEYS,
  KILL,
  LIMIT,
  MEASUREMENT,
  MEASUREMENTS,
  NAME,
  OFFSET,
  ON,
  ORDER,
  PASSWORD,
  POLICY,
  POLICIES,
  PRIVILEGES,
  QUERIES,
  QUERY,
  READ,
  REPLICATION,
  RESAMPLE,
  RETENTION,
  REVOKE,
  SELECT,
  SERIES,
  SET,
  SHOW,
  SHARD,
  SHARDS,
  SLIMIT,
  SOFFSET,
  STATS,
  SUBSCRIPTION,
  SUBSCRIPTIONS,
  TAG,
  TO,
  USER,
  USERS,
  VALUES,
  WHERE,
  WITH,
  WRITE,
  keywordEnd,
};

// The printed text of a token; empty for tokens without one and for values
// outside 0..121.
std::string_view String(Token tok);

// Binding strength of a binary operator (higher binds tighter); 0 for every
// other token.
int Precedence(Token tok);

// True for the operators, ADD to GTE (AND and OR included).
bool isOperator(Token tok);

// True for EQREGEX and NEQREGEX.
bool IsRegexOp(Token tok);

// The keyword token of an identifier, matched case-insensitively, or IDENT.
// "and", "or", "true" and "false" give their own tokens too.
Token Lookup(std::string_view ident);

// The text lower-cased by code point (invalid bytes become U+FFFD).
std::string ToLower(std::string_view s);

// The literal when it is not empty, else the token's text: what parse errors
// show as found.
std::string tokstr(Token tok, std::string_view lit);

}  // namespace vorn::vornql
