/*
 * Pins the token values, their texts, the operator levels and the keyword lookup. The numeric
 * values are written out here, so inserting or moving a token in the enumeration fails these tests
 * even if the text table is changed to match. The other tests use tables of cases and print the
 * failing input beside the mismatch.
 */
#include "vornql/token.h"

#include <string>

#include <gtest/gtest.h>

namespace vorn::vornql {
namespace {

TEST(Token, TextsAndValues) {
  std::string keywords;
  // Walks the range between the two markers and joins the texts, so one comparison covers the
  // spelling, order and completeness of the keywords.
  for (int v = int(Token::keywordBeg) + 1; v < int(Token::keywordEnd); ++v) {
    if (!keywords.empty()) keywords += ' ';
    keywords += String(Token(v));
  }
  EXPECT_EQ(keywords,
            "ALL ALTER ANALYZE ANY AS ASC BEGIN BY CARDINALITY CREATE CONTINUOUS DATABASE DATABASES DEFAULT "
            "DELETE DESC DESTINATIONS DIAGNOSTICS DISTINCT DROP DURATION END EVERY EXACT EXPLAIN FIELD FOR FROM "
            "GRANT GRANTS GROUP GROUPS IN INF INSERT INTO KEY KEYS KILL LIMIT MEASUREMENT MEASUREMENTS NAME "
            "OFFSET ON ORDER PASSWORD POLICY POLICIES PRIVILEGES QUERIES QUERY READ REPLICATION RESAMPLE "
            "RETENTION REVOKE SELECT SERIES SET SHOW SHARD SHARDS SLIMIT SOFFSET STATS SUBSCRIPTION "
            "SUBSCRIPTIONS TAG TO USER USERS VALUES WHERE WITH WRITE");
  // Fixed points at the start, inside and at the end of the keyword range: a token added before
  // ALL moves all four numbers, one added after SELECT only the last two.
  EXPECT_EQ(int(Token::ALL), 46);
  EXPECT_EQ(int(Token::SELECT), 103);
  EXPECT_EQ(int(Token::WRITE), 121);
  EXPECT_EQ(int(Token::keywordEnd), 122);

  struct Case {
    int value;
    std::string_view text;
  };
  // Covers each value below the keywords, including the markers and the tokens without a text,
  // then the end marker and values on both sides of the table, which must give an empty text
  // instead of reading past it.
  const Case cases[] = {
      {0, "ILLEGAL"}, {1, "EOF"}, {2, "WS"}, {3, ""}, {4, ""}, {5, "IDENT"}, {6, ""}, {7, "NUMBER"},
      {8, ""}, {9, "DURATIONVAL"}, {10, "STRING"}, {11, "BADSTRING"}, {12, "BADESCAPE"}, {13, "TRUE"},
      {14, "FALSE"}, {15, "REGEX"}, {16, ""}, {17, ""}, {18, ""}, {19, "+"}, {20, "-"}, {21, "*"},
      {22, "/"}, {23, "%"}, {24, "&"}, {25, "|"}, {26, "^"}, {27, "AND"}, {28, "OR"}, {29, "="},
      {30, "!="}, {31, "=~"}, {32, "!~"}, {33, "<"}, {34, "<="}, {35, ">"}, {36, ">="}, {37, ""},
      {38, "("}, {39, ")"}, {40, ","}, {41, ":"}, {42, "::"}, {43, ";"}, {44, "."}, {45, ""},
      {122, ""}, {-1, ""}, {1000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(String(Token(c.value)), c.text) << c.value;
}

TEST(Token, Precedence) {
  struct Case {
    Token tok;
    int want;
  };
  // Besides each operator, the table has tokens of other groups and two markers, which must give
  // 0.
  const Case cases[] = {
      {Token::OR, 1},          {Token::AND, 2},         {Token::EQ, 3},          {Token::NEQ, 3},
      {Token::EQREGEX, 3},     {Token::NEQREGEX, 3},    {Token::LT, 3},          {Token::LTE, 3},
      {Token::GT, 3},          {Token::GTE, 3},         {Token::ADD, 4},         {Token::SUB, 4},
      {Token::BITWISE_OR, 4},  {Token::BITWISE_XOR, 4}, {Token::MUL, 5},         {Token::DIV, 5},
      {Token::MOD, 5},         {Token::BITWISE_AND, 5}, {Token::LPAREN, 0},      {Token::IDENT, 0},
      {Token::SELECT, 0},      {Token::operatorBeg, 0}, {Token::keywordEnd, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Precedence(c.tok), c.want) << String(c.tok);
}

TEST(Token, Classes) {
  // Runs from below the first token to past the last, so both edges of the operator range are
  // checked: 18 and 37 are markers and must be rejected, 19 (ADD) and 36 (GTE) accepted.
  for (int v = -1; v <= 123; ++v) {
    EXPECT_EQ(isOperator(Token(v)), v >= 19 && v <= 36) << v;
    EXPECT_EQ(IsRegexOp(Token(v)), v == 31 || v == 32) << v;
  }
}

TEST(Token, Lookup) {
  struct Case {
    std::string_view ident;
    Token want;
  };
  // "ilLegal", "eof" and "ident" spell texts of tokens that are not keywords, so they stay
  // identifiers. The KELVIN SIGN literal is split because a hex escape takes in all hex digits
  // that follow, and the "e" of "ey" is one. "\xFF" is invalid UTF-8, becomes U+FFFD and matches
  // nothing.
  const Case cases[] = {
      {"select", Token::SELECT}, {"Select", Token::SELECT}, {"SELECT", Token::SELECT},
      {"and", Token::AND},       {"OR", Token::OR},         {"And", Token::AND},
      {"true", Token::TRUE},     {"False", Token::FALSE},   {"TRUE", Token::TRUE},
      {"inf", Token::INF},       {"name", Token::NAME},     {"key", Token::KEY},
      {"field", Token::FIELD},   {"tag", Token::TAG},       {"series", Token::SERIES},
      {"values", Token::VALUES}, {"all", Token::ALL},       {"write", Token::WRITE},
      {"", Token::IDENT},        {"foo", Token::IDENT},     {"selects", Token::IDENT},
      {"ilLegal", Token::IDENT}, {"eof", Token::IDENT},     {"ident", Token::IDENT},
      // A non-ASCII letter that lower-cases to ASCII: KELVIN SIGN + "ey".
      {"\xE2\x84\xAA" "ey", Token::KEY},
      {"s\xC3\xA9lect", Token::IDENT},
      {"\xFF", Token::IDENT},
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(c.ident), c.want) << c.ident;
}

TEST(Token, Tokstr) {
  EXPECT_EQ(tokstr(Token::IDENT, "cpu"), "cpu");
  EXPECT_EQ(tokstr(Token::SELECT, ""), "SELECT");
  EXPECT_EQ(tokstr(Token::EOF_, ""), "EOF");
  // INTEGER has no text of its own, so without a literal nothing is left to show.
  EXPECT_EQ(tokstr(Token::INTEGER, ""), "");
}

}  // namespace
}  // namespace vorn::vornql
