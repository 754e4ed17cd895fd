/*
 * Turns query text into tokens through a chain of layers. TextRuneReader decodes UTF-8 and can
 * take back one rune; reader adds positions, unifies line ends and can take back two; Scanner
 * chooses a token from the first rune; bufScanner lets three tokens be taken back. A slash is
 * ambiguous, so Scan reads it as division or a comment, and a regex is read only when the caller
 * asks for one. The free functions at the end work on any RuneScanner and report failures as
 * errors, which Scanner turns into BAD tokens.
 */
#include "vornql/scanner.h"

#include <utf8proc.h>

#include "pkg/errors/panic.h"
#include "pkg/format/format.h"

namespace vorn::vornql {
namespace {

constexpr size_t kBufferSize = 4096;
constexpr int32_t kReplacement = 0xFFFD;
// Accepted next to the ASCII letters so that a duration can carry the micro sign in its unit.
constexpr int32_t kMicroSign = 0xB5;

bool isWhitespace(int32_t ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }
bool isLetter(int32_t ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(int32_t ch) { return ch >= '0' && ch <= '9'; }
bool isIdentChar(int32_t ch) { return isLetter(ch) || isDigit(ch) || ch == '_'; }
bool isIdentFirstChar(int32_t ch) { return isLetter(ch) || ch == '_'; }

std::string runeText(int32_t r) {
  std::string s;
  appendRune(&s, r);
  return s;
}

Lexeme lexeme(Token tok, Pos pos, std::string lit = {}) { return Lexeme{tok, pos, std::move(lit)}; }

}  // namespace

void appendRune(std::string* s, int32_t r) {
  if (r < 0) return;
  utf8proc_uint8_t b[4];
  // Values that are no valid code point, such as the surrogate 0xD800, are written as U+FFFD.
  // Negative values have already left without output.
  const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_codepoint_valid(r) ? r : kReplacement, b);
  s->append(reinterpret_cast<const char*>(b), size_t(n));
}

TextRuneReader::TextRuneReader(std::string text) : buf_(std::move(text)) {}

TextRuneReader::TextRuneReader(std::istream& in) : in_(&in) {}

void TextRuneReader::fill() {
  // Four bytes are the longest UTF-8 sequence, so with that many at hand a rune can't be cut off
  // at the buffer's end.
  if (in_ == nullptr || buf_.size() - pos_ >= 4) return;
  // Keep the rune read last, which may still be taken back.
  buf_.erase(0, pos_ - last_);
  pos_ = last_;
  while (in_ != nullptr && buf_.size() - pos_ < 4) {
    const size_t have = buf_.size();
    buf_.resize(have + kBufferSize);
    in_->read(buf_.data() + have, std::streamsize(kBufferSize));
    const size_t got = size_t(in_->gcount());
    buf_.resize(have + got);
    // Only an empty read ends the stream. From then on fewer than four bytes may remain, and they
    // are decoded as they are.
    if (got == 0) in_ = nullptr;
  }
}

Error TextRuneReader::ReadRune(int32_t* r) {
  fill();
  if (pos_ >= buf_.size()) {
    // Nothing can be taken back after the end: a call of UnreadRune here would panic.
    last_ = 0;
    *r = eof;
    return ErrEOF;
  }
  uint32_t rune = 0;
  size_t n = format::DecodeRune(std::string_view(buf_).substr(pos_), &rune);
  if (n == 0) {
    // A malformed sequence costs one byte and yields one U+FFFD, so reading always moves forward.
    n = 1;
    rune = kReplacement;
  }
  pos_ += n;
  last_ = n;
  *r = int32_t(rune);
  return Error();
}

void TextRuneReader::UnreadRune() {
  if (last_ == 0) Panic("TextRuneReader: no rune to take back");
  pos_ -= last_;
  last_ = 0;
}

std::pair<int32_t, Pos> reader::read() {
  if (n_ > 0) {
    --n_;
    return curr();
  }
  int32_t ch = eof;
  if (r_->ReadRune(&ch)) ch = eof;
  if (ch == '\r') {
    int32_t next = eof;
    // Both "\r\n" and a lone "\r" become one "\n". The rune after a lone "\r" is returned, but
    // only if one was read, since taking back the end of the text panics.
    if (!r_->ReadRune(&next) && next != '\n') r_->UnreadRune();
    ch = '\n';
  }
  i_ = (i_ + 1) % 3;
  // The position is stored before it advances, so each rune carries the place where it starts.
  buf_[size_t(i_)] = runePos{ch, pos_};
  if (ch == '\n') {
    ++pos_.Line;
    pos_.Char = 0;
  } else if (!eof_) {
    ++pos_.Char;
  }
  // Set after the counter moved: the first end of input still advances Char once, and further
  // reads leave the position alone.
  if (ch == eof) eof_ = true;
  return curr();
}

void reader::unread() {
  // The ring has three slots, so after two steps back curr still finds the oldest rune, and a
  // third would wrap round to the newest.
  if (n_ == 2) Panic("rune reader: more than two runes taken back");
  ++n_;
}

std::pair<int32_t, Pos> reader::curr() const {
  // Adding 3 keeps the index from going negative: with i_ = 0 and one rune taken back, (0 - 1 + 3)
  // % 3 = 2.
  const runePos& rp = buf_[size_t((i_ - n_ + 3) % 3)];
  return {rp.ch, rp.pos};
}

Error reader::ReadRune(int32_t* r) {
  *r = read().first;
  return *r == eof ? ErrEOF : Error();
}

Lexeme Scanner::Scan() {
  auto [ch, pos] = r_.read();

  if (ch == eof) return lexeme(Token::EOF_, pos);
  if (isWhitespace(ch)) return scanWhitespace(ch, pos);
  if (isIdentFirstChar(ch) || ch == '"') {
    // scanIdent has to see the first rune itself, because a quote there selects the quoted form.
    r_.unread();
    return scanIdent(true);
  }
  if (isDigit(ch)) return scanNumber();

  switch (ch) {
    case '\'':
      return scanString();
    case '$':
      return scanBoundParam(pos);
    case '.': {
      const int32_t next = r_.read().first;
      r_.unread();
      // Taking back the peeked rune makes the dot current again, which is what scanNumber expects,
      // so ".5" is a number and ".x" starts with DOT.
      if (isDigit(next)) return scanNumber();
      return lexeme(Token::DOT, pos);
    }
    case '!': {
      const int32_t next = r_.read().first;
      if (next == '=') return lexeme(Token::NEQ, pos);
      if (next == '~') return lexeme(Token::NEQREGEX, pos);
      r_.unread();
      return lexeme(Token::ILLEGAL, pos, "!");
    }
    case '%': return lexeme(Token::MOD, pos);
    case '&': return lexeme(Token::BITWISE_AND, pos);
    case '(': return lexeme(Token::LPAREN, pos);
    case ')': return lexeme(Token::RPAREN, pos);
    case '*': return lexeme(Token::MUL, pos);
    case '+': return lexeme(Token::ADD, pos);
    case ',': return lexeme(Token::COMMA, pos);
    case '-': {
      const int32_t next = r_.read().first;
      if (next == '-') {
        // The line break that ends the comment is consumed with it and produces no whitespace
        // token.
        for (int32_t c = r_.read().first; c != '\n' && c != eof; c = r_.read().first) {
        }
        return lexeme(Token::COMMENT, pos);
      }
      r_.unread();
      return lexeme(Token::SUB, pos);
    }
    case '/': {
      const int32_t next = r_.read().first;
      if (next == '*') {
        if (!skipBlockComment()) return lexeme(Token::ILLEGAL, pos);
        return lexeme(Token::COMMENT, pos);
      }
      r_.unread();
      return lexeme(Token::DIV, pos);
    }
    case ':': {
      if (r_.read().first == ':') return lexeme(Token::DOUBLECOLON, pos);
      r_.unread();
      return lexeme(Token::COLON, pos);
    }
    case ';': return lexeme(Token::SEMICOLON, pos);
    case '<': {
      const int32_t next = r_.read().first;
      if (next == '=') return lexeme(Token::LTE, pos);
      if (next == '>') return lexeme(Token::NEQ, pos);
      r_.unread();
      return lexeme(Token::LT, pos);
    }
    case '=': {
      if (r_.read().first == '~') return lexeme(Token::EQREGEX, pos);
      r_.unread();
      return lexeme(Token::EQ, pos);
    }
    case '>': {
      if (r_.read().first == '=') return lexeme(Token::GTE, pos);
      r_.unread();
      return lexeme(Token::GT, pos);
    }
    case '^': return lexeme(Token::BITWISE_XOR, pos);
    case '|': return lexeme(Token::BITWISE_OR, pos);
    case 0:
      // A NUL inside the text is a character the language has no use for,
      // not the end of the text: what follows it is still read.
      return lexeme(Token::ILLEGAL, pos);
    default:
      return lexeme(Token::ILLEGAL, pos, runeText(ch));
  }
}

Lexeme Scanner::scanWhitespace(int32_t first, Pos pos) {
  std::string lit;
  appendRune(&lit, first);
  for (;;) {
    const int32_t ch = r_.read().first;
    if (ch == eof) break;
    if (!isWhitespace(ch)) {
      r_.unread();
      break;
    }
    appendRune(&lit, ch);
  }
  return lexeme(Token::WS, pos, std::move(lit));
}

bool Scanner::skipBlockComment() {
  for (;;) {
    int32_t ch = r_.read().first;
    if (ch == eof) return false;
    if (ch != '*') continue;
    while ((ch = r_.read().first) == '*') {
    }
    if (ch == eof) return false;
    if (ch == '/') return true;
  }
}

Lexeme Scanner::scanIdent(bool lookup) {
  const Pos pos = r_.read().second;
  r_.unread();

  std::string lit;
  for (;;) {
    const int32_t ch = r_.read().first;
    if (ch == eof) break;
    if (ch == '"') {
      Lexeme quoted = scanString();
      if (quoted.tok == Token::BADSTRING || quoted.tok == Token::BADESCAPE) return quoted;
      // Returned without a keyword lookup, so a quoted keyword is an ordinary identifier.
      return lexeme(Token::IDENT, pos, std::move(quoted.lit));
    }
    r_.unread();
    if (!isIdentChar(ch)) break;
    lit += ScanBareIdent(r_);
  }

  // Bound parameters pass false, which lets a keyword serve as a parameter name. A keyword token
  // carries no text.
  if (lookup) {
    const Token tok = Lookup(lit);
    if (tok != Token::IDENT) return lexeme(tok, pos);
  }
  return lexeme(Token::IDENT, pos, std::move(lit));
}

// Entered just after the opening quote was read. The token's position is
// the reader's position once the quote is taken back, the rune before it.
Lexeme Scanner::scanString() {
  r_.unread();
  const Pos pos = r_.curr().second;
  std::string lit;
  // With the quote taken back, ScanString reads it as its first rune and learns from it which
  // quote ends the string.
  const Error err = ScanString(r_, &lit);
  if (err == errBadString) return lexeme(Token::BADSTRING, pos, std::move(lit));
  // A bad escape is reported at the rune after the backslash, not at the start of the string.
  if (err == errBadEscape) return lexeme(Token::BADESCAPE, r_.curr().second, std::move(lit));
  return lexeme(Token::STRING, pos, std::move(lit));
}

Lexeme Scanner::scanBoundParam(Pos pos) {
  Lexeme name = scanIdent(false);
  // Errors from a quoted name keep their own token kind instead of becoming BOUNDPARAM.
  const Token tok = name.tok == Token::IDENT ? Token::BOUNDPARAM : name.tok;
  return lexeme(tok, pos, "$" + name.lit);
}

// Entered with the first character read: a digit, or a "." whose following
// digit has been taken back.
Lexeme Scanner::scanNumber() {
  const Pos pos = r_.curr().second;
  r_.unread();

  std::string lit;
  auto digits = [&] {
    for (;;) {
      const int32_t ch = r_.read().first;
      if (!isDigit(ch)) {
        r_.unread();
        return;
      }
      lit.push_back(char(ch));
    }
  };

  // Reads nothing when the number starts with a dot. "10.5" collects "10" here, then the dot and
  // "5" below.
  digits();
  if (r_.read().first == '.') {
    const int32_t ch = r_.read().first;
    if (isDigit(ch)) {
      lit.push_back('.');
      lit.push_back(char(ch));
      digits();
    } else {
      r_.unread();
    }
    return lexeme(Token::NUMBER, pos, std::move(lit));
  }
  r_.unread();

  int32_t ch = r_.read().first;
  // A letter straight after the digits makes it a duration. "1h30m" is taken whole as one token,
  // and the units aren't checked here.
  if (!isLetter(ch) && ch != kMicroSign) {
    r_.unread();
    return lexeme(Token::INTEGER, pos, std::move(lit));
  }
  do {
    appendRune(&lit, ch);
    ch = r_.read().first;
  } while (isLetter(ch) || ch == kMicroSign || isDigit(ch));
  r_.unread();
  return lexeme(Token::DURATIONVAL, pos, std::move(lit));
}

Lexeme Scanner::ScanRegex() {
  // Only \/ is resolved, to a plain slash. Other escapes such as \d keep their backslash for the
  // regex compiler.
  static const std::unordered_map<int32_t, int32_t> escapes = {{'/', '/'}};
  const Pos pos = r_.curr().second;
  std::string lit;
  if (ScanDelimited(r_, '/', '/', escapes, true, &lit)) return lexeme(Token::BADREGEX, pos);
  return lexeme(Token::REGEX, pos, std::move(lit));
}

Lexeme bufScanner::next(bool regex) {
  if (n_ > 0) {
    // A token taken back is returned as it was first scanned; the regex flag matters only for new
    // tokens.
    --n_;
    return curr();
  }
  i_ = (i_ + 1) % 3;
  buf_[size_t(i_)] = regex ? s_.ScanRegex() : s_.Scan();
  return curr();
}

void bufScanner::Unscan() {
  if (n_ == 3) Panic("token buffer: more than three tokens taken back");
  ++n_;
}

Error ScanString(RuneScanner& r, std::string* out) {
  out->clear();
  int32_t ending = eof;
  if (r.ReadRune(&ending)) return errBadString;
  for (;;) {
    int32_t ch = eof;
    if (r.ReadRune(&ch) || ch == '\n' || ch == 0) return errBadString;
    if (ch == ending) return Error();
    if (ch != '\\') {
      appendRune(out, ch);
      continue;
    }
    int32_t next = eof;
    const Error err = r.ReadRune(&next);
    switch (next) {
      case 'n': out->push_back('\n'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case '\'': out->push_back('\''); break;
      case 0: return errBadString;
      default:
        *out = "\\";
        // The output now holds just the offending escape for the error message, or the backslash
        // alone if the text ended there.
        if (!err) appendRune(out, next);
        return errBadEscape;
    }
  }
}

Error ScanDelimited(RuneScanner& r, int32_t start, int32_t end,
                    const std::unordered_map<int32_t, int32_t>& escapes, bool escapesPassThru,
                    std::string* out) {
  out->clear();
  int32_t ch = eof;
  if (Error err = r.ReadRune(&ch)) return err;
  if (ch != start) return Errorf("expected {}; found {}", runeText(start), runeText(ch));
  for (;;) {
    if (Error err = r.ReadRune(&ch)) return err;
    if (ch == end) return Error();
    if (ch == '\n' || ch == 0) {
      // Partial text is dropped on a line break or NUL, while a read error in the loop's first
      // step leaves it in place.
      out->clear();
      return NewError(ch == 0 ? "delimited text contains NUL" : "delimited text contains new line");
    }
    if (ch != '\\') {
      appendRune(out, ch);
      continue;
    }
    int32_t next = eof;
    if (Error err = r.ReadRune(&next)) {
      out->clear();
      return err;
    }
    if (auto it = escapes.find(next); it != escapes.end()) {
      appendRune(out, it->second);
    } else if (escapesPassThru) {
      // The rune goes back to be handled by the next turn, and only the backslash is written now.
      // With the regex escapes, a\/b\d becomes a/b\d.
      r.UnreadRune();
      out->push_back('\\');
    } else {
      *out = "\\";
      appendRune(out, next);
      return errBadEscape;
    }
  }
}

std::string ScanBareIdent(RuneScanner& r) {
  std::string lit;
  for (;;) {
    int32_t ch = eof;
    if (r.ReadRune(&ch)) break;
    if (!isIdentChar(ch)) {
      r.UnreadRune();
      break;
    }
    // The narrowing is lossless, since identifier characters are all ASCII. The result is empty
    // when the first rune is none of them.
    lit.push_back(char(ch));
  }
  return lit;
}

}  // namespace vorn::vornql
