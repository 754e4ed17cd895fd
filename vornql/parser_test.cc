/*
 * Feeds short query texts to fresh parsers and checks what the small reading methods return, what
 * they report on failure and which token they leave behind. The tables put success and failure
 * into one text column through show, so a case needs a single expected string. After a successful
 * read several tests scan once more, since a method that took one token too many could still
 * return the right value.
 */
#include "vornql/parser.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::vornql {
namespace {

TEST(ParseError, Texts) {
  Error found = newParseError("FROM", {"identifier"}, Pos{0, 7});
  EXPECT_EQ(found.message(), "found FROM, expected identifier at line 1, char 8");
  EXPECT_EQ(newParseError("x", {"a", "b"}, Pos{2, 0}).message(), "found x, expected a, b at line 3, char 1");
  EXPECT_EQ(newMessageError("bad thing", Pos{0, 3}).message(), "bad thing at line 1, char 4");
  EXPECT_EQ(newMessageError("no place").message(), "no place at line 1, char 1");

  // The fields read back through the error, also when it is wrapped.
  const ParseError* pe = Wrapf(found, "query").As<ParseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Found, "FROM");
  EXPECT_EQ(pe->Expected, std::vector<std::string>{"identifier"});
  EXPECT_EQ(pe->Pos, (Pos{0, 7}));
  EXPECT_EQ(pe->Message, "");
  EXPECT_EQ(pe->Error(), found.message());
}

// The text of a failure, or the segments joined by "|".
template <typename T>
std::string show(const Result<T>& r) {
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // The separator keeps an empty segment visible: db..cpu shows as db||cpu.
    return fmt::format("{}", fmt::join(*r, "|"));
  } else {
    return fmt::format("{}", *r);
  }
}

TEST(Parser, SegmentedIdents) {
  struct Case {
    std::string text;
    std::string want;
    std::string next;  // the literal or text of the token read after the name
  };
  const Case cases[] = {
      {"db.rp.cpu", "db|rp|cpu", "EOF"},
      {"db..cpu", "db||cpu", "EOF"},
      {R"("my db"."rp".cpu x)", "my db|rp|cpu", " "},
      {"cpu", "cpu", "EOF"},
      {"db . rp", "db", " "},
      {"db. rp", "db|rp", "EOF"},
      {"db./x/", "db", "x"},  // read as a regex by the caller
      {"db.rp.:x", "db|rp", ":"},
      {"a.b.c.d", R"(error: too many segments in "a"."b"."c".d at line 1, char 1)", ""},
      {"db.+x", "error: found +, expected identifier at line 1, char 4", ""},
      {"db.1", "db", ".1"},  // a number, not a dot
      {"'db'", "error: found db, expected identifier at line 1, char 1", ""},
  };
  for (const Case& c : cases) {
    Parser p = NewParser(c.text);
    auto r = p.parseSegmentedIdents();
    EXPECT_EQ(show(r), c.want) << c.text;
    if (!r) continue;
    // The dot before the slash is already read, so the caller must ask for a regex at this place;
    // a plain Scan would not take /x/ as one literal.
    Lexeme next = c.want == "db" && c.text == "db./x/" ? p.ScanRegex() : p.Scan();
    EXPECT_EQ(tokstr(next.tok, next.lit), c.next) << c.text;
  }
}

TEST(Parser, Integers) {
  struct Case {
    std::string text;
    std::string want;
  };
  // With the bounds 1 and 10, the values 0 and 11 miss the range by one at either end. The
  // twenty-digit number has a message of its own because it exceeds 9223372036854775807.
  const Case ints[] = {
      {" 10", "10"},
      {"1", "1"},
      {"0", "error: invalid value 0: must be 1 <= n <= 10 at line 1, char 1"},
      {"x 11", "error: found x, expected integer at line 1, char 1"},
      {"\n 11", "error: invalid value 11: must be 1 <= n <= 10 at line 2, char 2"},
      {"99999999999999999999", "error: integer 99999999999999999999 is out of the signed 64-bit range at line 1, char 1"},
      {"'x'", "error: found x, expected integer at line 1, char 1"},
      {"1.5", "error: found 1.5, expected integer at line 1, char 1"},
  };
  for (const Case& c : ints) {
    Parser p = NewParser(c.text);
    EXPECT_EQ(show(p.ParseInt(1, 10)), c.want) << c.text;
  }
  // The first value is 2^64 - 1, the largest that fits, and the second is one more. The minus sign
  // is a token of its own, so -1 fails on the sign.
  const Case uints[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "error: integer 18446744073709551616 is out of the unsigned 64-bit range at line 1, char 1"},
      {"-1", "error: found -, expected integer at line 1, char 1"},
  };
  for (const Case& c : uints) {
    Parser p = NewParser(c.text);
    EXPECT_EQ(show(p.ParseUInt64()), c.want) << c.text;
  }
}

TEST(Parser, Durations) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Durations are in nanoseconds, so 1h is 3600 * 10^9. 15251 weeks are about 9.2238 * 10^18 ns,
  // just past the signed 64-bit limit of about 9.2234 * 10^18; 15250 weeks would fit.
  const Case cases[] = {
      {"INF", "0"},
      {" inf", "0"},
      {"1h", "3600000000000"},
      {"1x", "error: invalid duration at line 1, char 1"},
      {"  15251w", "error: overflowed duration 15251w: choose a smaller duration or INF at line 1, char 3"},
      {"5", "error: found 5, expected duration at line 1, char 1"},
      {"", "error: found EOF, expected duration at line 1, char 1"},
  };
  for (const Case& c : cases) {
    Parser p = NewParser(c.text);
    EXPECT_EQ(show(p.ParseDuration()), c.want) << c.text;
  }
}

TEST(Parser, TokensListsAndStrings) {
  {
    Parser p = NewParser("ORDER /* c */ by x");
    // An empty error converts to false, so EXPECT_FALSE means success here.
    EXPECT_FALSE(p.parseTokens({Token::ORDER, Token::BY}));
    EXPECT_EQ(p.ScanIgnoreWhitespace().lit, "x");
  }
  {
    Parser p = NewParser("ORDER x");
    EXPECT_EQ(p.parseTokens({Token::ORDER, Token::BY}).message(), "found x, expected BY at line 1, char 7");
    // An empty list asks for nothing and succeeds.
    EXPECT_FALSE(p.parseTokens({}));
  }
  {
    Parser p = NewParser("a, b ,\"c\" d");
    EXPECT_EQ(show(p.ParseIdentList()), "a|b|c");
    EXPECT_EQ(p.ScanIgnoreWhitespace().lit, "d");
  }
  // A comma commits the list to another identifier, so the error stands at the end of the text.
  EXPECT_EQ(show(NewParser("a,").ParseIdentList()), "error: found EOF, expected identifier at line 1, char 3");
  {
    Parser p = NewParser("'x', 'y' z");
    EXPECT_EQ(show(p.parseStringList()), "x|y");
    EXPECT_EQ(p.ScanIgnoreWhitespace().lit, "z");
  }
  EXPECT_EQ(show(NewParser("x").parseString()), "error: found x, expected string at line 1, char 1");
  // An unquoted keyword is no identifier, and the error shows the token's own text in capitals,
  // not the word as typed.
  EXPECT_EQ(show(NewParser("select").ParseIdent()), "error: found SELECT, expected identifier at line 1, char 1");
}

TEST(Parser, WhitespaceAndPeeking) {
  Parser p = NewParser(" --c\n x;y");
  p.consumeWhitespace();
  p.consumeWhitespace();  // a comment is not whitespace
  EXPECT_EQ(p.Scan().tok, Token::COMMENT);
  EXPECT_EQ(p.Scan().tok, Token::WS);
  EXPECT_EQ(p.peekRune(), 'x');
  EXPECT_EQ(p.Scan().lit, "x");
  p.Unscan();
  // The rune after the taken-back token.
  EXPECT_EQ(p.peekRune(), ';');
  EXPECT_EQ(p.Scan().lit, "x");
  EXPECT_EQ(p.Scan().tok, Token::SEMICOLON);
  EXPECT_EQ(p.Scan().lit, "y");
  EXPECT_EQ(p.peekRune(), eof);
  EXPECT_EQ(p.Scan().tok, Token::EOF_);
}

TEST(Parser, ReadsStreams) {
  // The 5000 spaces outrun the 4096-byte buffer, so the name is reached only after a refill.
  std::istringstream in(std::string(5000, ' ') + "db.rp.cpu");
  Parser p = NewParser(in);
  EXPECT_EQ(show(p.parseSegmentedIdents()), "db|rp|cpu");
}

}  // namespace
}  // namespace vorn::vornql
