/*
 * Checks the scanner's layers by feeding short query texts in and comparing what comes out as
 * text. For the token scanner, a dump helper runs a fresh Scanner to the end of the input and
 * writes each lexeme in one compact form, so a table row can pin kinds, positions and literals at
 * once. The free functions read straight from a TextRuneReader, which lets a test look at both the
 * output string and the error. The remaining tests cover the stream-backed reader and the
 * push-back limits of the rune and token buffers, where going past the limit must end the process.
 */
#include "vornql/scanner.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/format/format.h"

namespace vorn::vornql {
namespace {

// A name for every token a scan yields; the token texts where they exist.
std::string tokenName(Token tok) {
  // The kinds named here show up under these words in the expected strings. The rest use their
  // token text, so EQREGEX appears as =~ and NEQ as !=.
  switch (tok) {
    case Token::COMMENT: return "COMMENT";
    case Token::BOUNDPARAM: return "BOUNDPARAM";
    case Token::INTEGER: return "INTEGER";
    case Token::BADREGEX: return "BADREGEX";
    default: return std::string(String(tok));
  }
}

std::string dumpOne(const Lexeme& l) {
  // Line and char are both counted from 0, so the first token of a text is at 0:0. The literal is
  // quoted to keep line ends and control bytes visible, and is left out when empty: a COMMENT
  // prints as "COMMENT 0:0" alone.
  std::string s = fmt::format("{} {}:{}", tokenName(l.tok), l.pos.Line, l.pos.Char);
  if (!l.lit.empty()) s += " " + format::Quote(l.lit);
  return s;
}

// Every token of `text` up to and including EOF: kind, line:char and the
// quoted literal when there is one, joined by "; ".
std::string dump(std::string text) {
  Scanner s(std::make_unique<TextRuneReader>(std::move(text)));
  std::string out;
  // The bound stops the loop if a scanner never yields EOF. The test then fails on a wrong dump
  // instead of hanging. A case must therefore stay below 1000 tokens, EOF included.
  for (int guard = 0; guard < 1000; ++guard) {
    Lexeme l = s.Scan();
    if (!out.empty()) out += "; ";
    out += dumpOne(l);
    if (l.tok == Token::EOF_) break;
  }
  return out;
}

TEST(Scanner, Tokens) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // Line ends and the end of input.
      {"", "EOF 0:0"},
      {"abc", R"(IDENT 0:0 "abc"; EOF 0:4)"},
      {"a\r\nb", R"(IDENT 0:0 "a"; WS 0:1 "\n"; IDENT 1:0 "b"; EOF 1:2)"},
      {"a\rb", R"(IDENT 0:0 "a"; WS 0:1 "\n"; IDENT 1:0 "b"; EOF 1:2)"},
      {"a\r\r\nb", R"(IDENT 0:0 "a"; WS 0:1 "\n\n"; IDENT 2:0 "b"; EOF 2:2)"},
      {" \t\n x", R"(WS 0:0 " \t\n "; IDENT 1:1 "x"; EOF 1:3)"},
      {"a ", R"(IDENT 0:0 "a"; WS 0:1 " "; EOF 0:3)"},
      // Operators and punctuation.
      {"+-*/%&|^", "+ 0:0; - 0:1; * 0:2; / 0:3; % 0:4; & 0:5; | 0:6; ^ 0:7; EOF 0:8"},
      {"<>!===", "!= 0:0; != 0:2; = 0:4; = 0:5; EOF 0:6"},
      {"=~!~<<=>>=", "=~ 0:0; !~ 0:2; < 0:4; <= 0:5; > 0:7; >= 0:8; EOF 0:10"},
      {"(),:::;.", "( 0:0; ) 0:1; , 0:2; :: 0:3; : 0:5; ; 0:6; . 0:7; EOF 0:8"},
      {"! x", R"(ILLEGAL 0:0 "!"; WS 0:1 " "; IDENT 0:2 "x"; EOF 0:4)"},
      {"!", R"(ILLEGAL 0:0 "!"; EOF 0:1)"},
      {"#\x01", R"(ILLEGAL 0:0 "#"; ILLEGAL 0:1 "\x01"; EOF 0:2)"},
      // Comments.
      {"--x\ny", R"(COMMENT 0:0; IDENT 1:0 "y"; EOF 1:2)"},
      {"-- x", "COMMENT 0:0; EOF 0:5"},
      {"/* a ** b */x", R"(COMMENT 0:0; IDENT 0:12 "x"; EOF 0:14)"},
      {"/**/", "COMMENT 0:0; EOF 0:4"},
      {"/* a", "ILLEGAL 0:0; EOF 0:5"},
      {"/*/ x", "ILLEGAL 0:0; EOF 0:6"},
      {"/* a *", "ILLEGAL 0:0; EOF 0:7"},
      // Keywords match in any case; quoted identifiers never become keywords.
      {"select SeLeCt \"select\"", R"(SELECT 0:0; WS 0:6 " "; SELECT 0:7; WS 0:13 " "; IDENT 0:14 "select"; EOF 0:22)"},
      {"true FALSE and Or", R"(TRUE 0:0; WS 0:4 " "; FALSE 0:5; WS 0:10 " "; AND 0:11; WS 0:14 " "; OR 0:15; EOF 0:18)"},
      {"_x9 cpu.value", R"(IDENT 0:0 "_x9"; WS 0:3 " "; IDENT 0:4 "cpu"; . 0:7; IDENT 0:8 "value"; EOF 0:14)"},
      {R"("a\"b\\c\nd")", R"(IDENT 0:0 "a\"b\\c\nd"; EOF 0:12)"},
      {R"(ab"cd")", R"(IDENT 0:0 "cd"; EOF 0:6)"},
      {R"("ab)", R"(BADSTRING 0:0 "ab"; EOF 0:4)"},
      {R"("a\x")", R"(BADESCAPE 0:3 "\\x"; BADSTRING 0:3; EOF 0:6)"},
      // Strings. A string's position is that of the rune before its quote.
      {R"('it\'s')", R"(STRING 0:0 "it's"; EOF 0:7)"},
      {R"(x 'a')", R"(IDENT 0:0 "x"; WS 0:1 " "; STRING 0:1 "a"; EOF 0:5)"},
      {R"('\"' '\\' '\n')", R"(STRING 0:0 "\""; WS 0:4 " "; STRING 0:4 "\\"; WS 0:9 " "; STRING 0:9 "\n"; EOF 0:14)"},
      {R"('a\tb')", R"(BADESCAPE 0:3 "\\t"; IDENT 0:4 "b"; BADSTRING 0:4; EOF 0:7)"},
      {"'abc", R"(BADSTRING 0:0 "abc"; EOF 0:5)"},
      {"'ab\ncd'", R"(BADSTRING 0:0 "ab"; IDENT 1:0 "cd"; BADSTRING 1:1; EOF 1:4)"},
      {"'a\\", R"(BADESCAPE 0:3 "\\"; EOF 0:4)"},
      // Numbers and durations.
      {"10 10.5 .5", R"(INTEGER 0:0 "10"; WS 0:2 " "; NUMBER 0:3 "10.5"; WS 0:7 " "; NUMBER 0:8 ".5"; EOF 0:10)"},
      {"10. 10.x", R"(NUMBER 0:0 "10"; WS 0:3 " "; NUMBER 0:4 "10"; IDENT 0:7 "x"; EOF 0:9)"},
      {"10s 1h30m 10\xC2\xB5 3xyz9", R"(DURATIONVAL 0:0 "10s"; WS 0:3 " "; DURATIONVAL 0:4 "1h30m"; WS 0:9 " "; DURATIONVAL 0:10 "10µ"; WS 0:13 " "; DURATIONVAL 0:14 "3xyz9"; EOF 0:19)"},
      {"10_ 1e5 1_000", R"(INTEGER 0:0 "10"; IDENT 0:2 "_"; WS 0:3 " "; DURATIONVAL 0:4 "1e5"; WS 0:7 " "; INTEGER 0:8 "1"; IDENT 0:9 "_000"; EOF 0:14)"},
      {".a 1.2.3", R"(. 0:0; IDENT 0:1 "a"; WS 0:2 " "; NUMBER 0:3 "1.2"; NUMBER 0:6 ".3"; EOF 0:8)"},
      {"7", R"(INTEGER 0:0 "7"; EOF 0:1)"},
      // Bound parameters.
      {"$ $", R"(BOUNDPARAM 0:0 "$"; WS 0:1 " "; BOUNDPARAM 0:2 "$"; EOF 0:4)"},
      {"$select $1x", R"(BOUNDPARAM 0:0 "$select"; WS 0:7 " "; BOUNDPARAM 0:8 "$1x"; EOF 0:12)"},
      {R"($"my var")", R"(BOUNDPARAM 0:0 "$my var"; EOF 0:9)"},
      {R"($"bad)", R"(BADSTRING 0:0 "$bad"; EOF 0:6)"},
      // Invalid UTF-8 and other non-ASCII characters.
      {"\xff", R"(ILLEGAL 0:0 "�"; EOF 0:1)"},
      {"'\xff'", R"(STRING 0:0 "�"; EOF 0:3)"},
      {"\xC3\xA9", R"(ILLEGAL 0:0 "é"; EOF 0:1)"},
      // A NUL before the end of the text does not end it.
      {std::string("a\0b", 3), R"(IDENT 0:0 "a"; ILLEGAL 0:1; IDENT 0:2 "b"; EOF 0:4)"},
      {std::string("'a\0b'", 5), R"(BADSTRING 0:0 "a"; IDENT 0:3 "b"; BADSTRING 0:3; EOF 0:6)"},
      {std::string("'a\\\0'", 5), R"(BADSTRING 0:0 "a"; BADSTRING 0:3; EOF 0:6)"},
      {std::string("\"a\0\"", 4), R"(BADSTRING 0:0 "a"; BADSTRING 0:2; EOF 0:5)"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the later rows run after a mismatch, and the quoted input
    // tells which row failed.
    EXPECT_EQ(dump(c.text), c.want) << format::Quote(c.text);
  }
}

// A stream is read through a 4096-byte buffer; a rune cut by a refill and a
// CR LF across one read the same as from memory.
TEST(Scanner, StreamReadsLikeText) {
  for (std::string_view tail : {"\xC2\xB5s x", "\r\ny"}) {
    // The digit and the 4094 spaces fill 4095 bytes, so the first byte of the tail is the last one
    // of a 4096-byte buffer and its second byte comes with the next refill. That splits the
    // two-byte rune C2 B5 in one round and CR from LF in the other. Changing the padding length
    // would move the cut and leave the refill path untested.
    std::string text = "1" + std::string(4094, ' ');
    text += tail;
    // Declared before the scanner that reads it, so it is destroyed after it; the reader keeps
    // using the stream and does not own it.
    std::istringstream in(text);
    Scanner fromStream(std::make_unique<TextRuneReader>(in));
    Scanner fromText(std::make_unique<TextRuneReader>(text));
    for (;;) {
      Lexeme a = fromStream.Scan(), b = fromText.Scan();
      EXPECT_EQ(dumpOne(a), dumpOne(b));
      // Stops as soon as either side ends. If one stream of tokens is shorter, the comparison
      // above has already reported the difference.
      if (a.tok == Token::EOF_ || b.tok == Token::EOF_) break;
    }
  }
}

TEST(Scanner, Regex) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each row calls ScanRegex before any rune has been read, which is why the positions are all
  // 0:0. In the third row the first backslash is kept because a backslash is not an escape the
  // scan maps, then the second one joins with the slash to give a plain slash. The content is
  // therefore a\/b, and only the last slash closes it.
  const Case cases[] = {
      {R"(/a\d+/ x)", R"(REGEX 0:0 "a\\d+")"},
      {R"(/a\/b/)", R"(REGEX 0:0 "a/b")"},
      {R"(/a\\/b/)", R"(REGEX 0:0 "a\\/b")"},
      {"/ab", "BADREGEX 0:0"},
      {"/a\nb/", "BADREGEX 0:0"},
      {std::string("/a\0b/", 5), "BADREGEX 0:0"},
      {"x/", "BADREGEX 0:0"},
  };
  for (const Case& c : cases) {
    Scanner s(std::make_unique<TextRuneReader>(c.text));
    EXPECT_EQ(dumpOne(s.ScanRegex()), c.want) << c.text;
  }

  // After "=~ " the position is that of the rune before the slash, and the
  // scan goes on after the closing slash.
  Scanner s(std::make_unique<TextRuneReader>("=~ /x/y"));
  EXPECT_EQ(s.Scan().tok, Token::EQREGEX);
  EXPECT_EQ(s.Scan().tok, Token::WS);
  EXPECT_EQ(dumpOne(s.ScanRegex()), R"(REGEX 0:2 "x")");
  EXPECT_EQ(dumpOne(s.Scan()), R"(IDENT 0:6 "y")");
}

TEST(ScanDelimited, Results) {
  const std::unordered_map<int32_t, int32_t> slash = {{'/', '/'}};
  struct Case {
    std::string text;
    bool passThru;
    std::string want;
    std::string err;
  };
  // The output is checked on failure too. A missing end leaves the text read so far ("ab"), a
  // newline leaves nothing, and a bad escape leaves just the backslash and its rune, without the
  // "a" before them. With passThru the same \d is kept inside the full text.
  const Case cases[] = {
      {"/ab/", false, "ab", ""},
      {"/a\nb/", false, "", "delimited text contains new line"},
      {"xab/", false, "", "expected /; found x"},
      {"/ab", false, "ab", "EOF"},
      {R"(/a\/b/)", false, "a/b", ""},
      {R"(/a\db/)", false, R"(\d)", "bad escape"},
      {R"(/a\db/)", true, R"(a\db)", ""},
  };
  for (const Case& c : cases) {
    TextRuneReader r(c.text);
    std::string out;
    Error err = ScanDelimited(r, '/', '/', slash, c.passThru, &out);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_EQ(err.message(), c.err) << c.text;
  }
  TextRuneReader r(R"(/\x/)");
  std::string out;
  // The table compares message texts only. This checks that the error equals the shared
  // errBadEscape value, which is what callers test against.
  EXPECT_EQ(ScanDelimited(r, '/', '/', slash, false, &out), errBadEscape);
}

TEST(ScanString, ReturnsSentinels) {
  std::string out;
  TextRuneReader unterminated("'ab");
  // The same output string serves all the calls, so each check of it also shows that the earlier
  // content was replaced.
  EXPECT_EQ(ScanString(unterminated, &out), errBadString);
  EXPECT_EQ(out, "ab");
  TextRuneReader empty("");
  EXPECT_EQ(ScanString(empty, &out), errBadString);
  TextRuneReader escape(R"('a\q')");
  EXPECT_EQ(ScanString(escape, &out), errBadEscape);
  EXPECT_EQ(out, R"(\q)");
  // The closing quote has to be the same rune as the opening one, so the apostrophe inside double
  // quotes is ordinary text.
  TextRuneReader ok(R"("it's")");
  EXPECT_FALSE(ScanString(ok, &out));
  EXPECT_EQ(out, "it's");
}

TEST(ScanBareIdent, StopsAtOtherRunes) {
  TextRuneReader r("ab_1-c");
  EXPECT_EQ(ScanBareIdent(r), "ab_1");
  int32_t ch = 0;
  // The rune that ended the identifier must still be in the reader. A scan that swallowed it would
  // make this read report the "c" instead.
  EXPECT_FALSE(r.ReadRune(&ch));
  EXPECT_EQ(ch, '-');
  TextRuneReader none("-");
  EXPECT_EQ(ScanBareIdent(none), "");
}

TEST(bufScanner, TakesBackThreeTokens) {
  bufScanner s(Scanner(std::make_unique<TextRuneReader>("a b")));
  EXPECT_EQ(s.Scan().lit, "a");
  EXPECT_EQ(s.Scan().lit, " ");
  EXPECT_EQ(s.Scan().lit, "b");
  s.Unscan();
  s.Unscan();
  s.Unscan();
  // Taken-back tokens come back as scanned, also to a regex read.
  EXPECT_EQ(s.ScanRegex().lit, "a");
  EXPECT_EQ(s.Scan().lit, " ");
  // At this point "b" is still taken back, so the current token is the one just returned and not
  // the one scanned last.
  EXPECT_EQ(s.curr().lit, " ");
  EXPECT_EQ(s.Scan().lit, "b");
  // With the taken-back tokens used up, this is the first call that scans new input again.
  EXPECT_EQ(s.Scan().tok, Token::EOF_);
}

TEST(bufScannerDeathTest, FourTakeBacksStop) {
  bufScanner s(Scanner(std::make_unique<TextRuneReader>("a b c d")));
  // Four tokens are read so that a fourth token really was scanned; the failure then comes from
  // the buffer's limit of three and not from a lack of tokens.
  for (int i = 0; i < 4; ++i) s.Scan();
  s.Unscan();
  s.Unscan();
  s.Unscan();
  // The statement runs in a child process, and the text is matched against what that process
  // writes to its error output. The scanner in this process stays as it was.
  EXPECT_DEATH(s.Unscan(), "panic: token buffer: more than three tokens taken back");
}

TEST(readerDeathTest, ThreeTakeBacksStop) {
  reader r(std::make_unique<TextRuneReader>("abc"));
  r.read();
  r.read();
  r.read();
  r.unread();
  r.unread();
  // Two runes are waiting, "b" and "c", and they come back in reading order. This leaves one
  // waiting.
  EXPECT_EQ(r.read().first, 'b');
  r.unread();
  // The limit applies to runes waiting, not to calls made. The unread above brought the count back
  // to two, so this one would make it three.
  EXPECT_DEATH(r.unread(), "panic: rune reader: more than two runes taken back");
}

}  // namespace
}  // namespace vorn::vornql
