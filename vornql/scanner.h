// The scanner of the query language: query text to positioned tokens.
//
// Three layers: a rune reader that normalises line ends, tracks positions and
// takes back up to two runes (`reader`); the token scanner (`Scanner`); and a
// token buffer that takes back up to three tokens (`bufScanner`), through
// which the parser reads. Malformed input never fails a scan: it becomes
// ILLEGAL, BADSTRING, BADESCAPE or BADREGEX tokens for the parser to report.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/errors/error.h"
#include "vornql/token.h"

namespace vorn::vornql {

// A place in query text; both counted from 0.
struct Pos {
  int Line = 0;
  int Char = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

// One scan result: the token, where it starts and its literal text.
// Operators, punctuation, keywords, EOF and COMMENT have an empty literal.
struct Lexeme {
  Token tok = Token::ILLEGAL;
  Pos pos;
  std::string lit;
};

// The end of input as a rune. It is distinct from every character, U+0000
// included, so a NUL byte inside the text does not end it.
inline constexpr int32_t eof = -1;

// What ScanString reports for an unterminated string and for a backslash
// before a character that has no escape. Callers compare them by identity.
inline const Error errBadString = NewError("bad string");
inline const Error errBadEscape = NewError("bad escape");

// A source of runes that can take back the last rune read.
class RuneScanner {
 public:
  virtual ~RuneScanner() = default;
  // Stores the next rune in *r; at the end of input stores eof and returns
  // ErrEOF.
  virtual Error ReadRune(int32_t* r) = 0;
  // Takes back the rune read last.
  virtual void UnreadRune() = 0;
};

// Runes of UTF-8 text, held in memory or read from a stream through a
// 4096-byte buffer. Each byte that is not part of valid UTF-8 reads as
// U+FFFD. One rune can be taken back after each read.
class TextRuneReader final : public RuneScanner {
 public:
  explicit TextRuneReader(std::string text);
  // Reads `in` as it goes; the stream must outlive the reader.
  explicit TextRuneReader(std::istream& in);

  Error ReadRune(int32_t* r) override;
  void UnreadRune() override;

 private:
  // Makes at least four bytes (one whole rune) available when the stream
  // has them.
  void fill();

  std::string buf_;
  size_t pos_ = 0;
  size_t last_ = 0;  // byte length of the rune read last; 0 after an unread
  std::istream* in_ = nullptr;
};

// The rune reader under the scanner: turns CR LF and a lone CR into one
// newline, gives each rune its position, and keeps the last three runes so
// that up to two can be taken back.
class reader final : public RuneScanner {
 public:
  explicit reader(std::unique_ptr<RuneScanner> src) : r_(std::move(src)) {}

  // The next rune (eof at the end of input) and its position.
  std::pair<int32_t, Pos> read();
  // Takes back one rune; more than two at a time is a programming error.
  void unread();
  // The rune read last, taking push-backs into account, and its position.
  std::pair<int32_t, Pos> curr() const;

  Error ReadRune(int32_t* r) override;
  void UnreadRune() override { unread(); }

 private:
  struct runePos {
    int32_t ch = 0;
    Pos pos;
  };

  std::unique_ptr<RuneScanner> r_;
  int i_ = 0;  // ring slot written last
  int n_ = 0;  // runes taken back and waiting
  Pos pos_;    // position of the next rune read from the source
  std::array<runePos, 3> buf_{};
  bool eof_ = false;
};

// The token scanner.
class Scanner {
 public:
  explicit Scanner(std::unique_ptr<RuneScanner> src) : r_(std::move(src)) {}

  // The next token.
  Lexeme Scan();
  // A regular-expression literal between slashes at the current place:
  // REGEX with the text between the slashes, or BADREGEX with an empty
  // literal. Its position is that of the rune read last.
  Lexeme ScanRegex();

  // The rune reader, for looking at the next rune without scanning it.
  reader& runes() { return r_; }

 private:
  Lexeme scanWhitespace(int32_t first, Pos pos);
  Lexeme scanIdent(bool lookup);
  Lexeme scanString();
  Lexeme scanNumber();
  Lexeme scanBoundParam(Pos pos);
  // Skips a block comment after "/*"; false when the input ends inside it.
  bool skipBlockComment();

  reader r_;
};

// The token buffer through which the parser reads: takes back up to three
// tokens, which are then returned again as first scanned (also to a
// following ScanRegex).
class bufScanner {
 public:
  explicit bufScanner(Scanner s) : s_(std::move(s)) {}

  Lexeme Scan() { return next(false); }
  Lexeme ScanRegex() { return next(true); }
  // Takes back the token read last; more than three at a time is a
  // programming error.
  void Unscan();
  // The token at the read position.
  const Lexeme& curr() const { return buf_[size_t((i_ - n_ + 3) % 3)]; }

  reader& runes() { return s_.runes(); }

 private:
  Lexeme next(bool regex);

  Scanner s_;
  int i_ = 0;
  int n_ = 0;
  std::array<Lexeme, 3> buf_{};
};

// Reads a quoted text whose first rune is the quote, which also closes it,
// and stores the unescaped content in *out. The escapes are \n, \\, \" and
// \'. Fails with errBadString (out: the text read so far) when the input or
// the line ends first or a NUL appears, and with errBadEscape (out: the
// backslash and the rune after it) on any other escape.
Error ScanString(RuneScanner& r, std::string* out);

// Reads text between the runes `start` and `end` into *out. A backslash
// followed by a rune that `escapes` maps adds the mapped rune; before any
// other rune it fails with errBadEscape, or with `escapesPassThru` is kept
// as a plain backslash and the rune after it is read normally. Fails on a
// missing start rune, the end of input, a newline or a NUL inside.
Error ScanDelimited(RuneScanner& r, int32_t start, int32_t end,
                    const std::unordered_map<int32_t, int32_t>& escapes, bool escapesPassThru,
                    std::string* out);

// Reads ASCII letters, digits and "_" and returns them (possibly nothing);
// the first other rune is left unread.
std::string ScanBareIdent(RuneScanner& r);

// Appends the UTF-8 form of rune r.
void appendRune(std::string* s, int32_t r);

}  // namespace vorn::vornql
