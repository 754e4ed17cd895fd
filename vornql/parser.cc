/*
 * Turns lexemes from the scanner into the basic pieces that statement parsers share: identifiers,
 * strings, numbers, durations, lists and fixed keywords. Reads of tokens pass through Scan or
 * ScanRegex, where bound parameters are replaced, so the methods above them see a parameter's
 * value as if it had been written in the text. A method that reads one token too far puts it back
 * with Unscan. ParseQuery drives the whole, handing each statement to the keyword tree, and
 * failures become ParseError values that carry a position.
 */
#include "vornql/parser.h"

#include <fmt/format.h>

#include "vornql/duration.h"
#include "vornql/quote.h"
#include "vornql/strconv.h"

namespace vorn::vornql {

std::string ParseError::Error() const {
  if (!Message.empty()) return fmt::format("{} at line {}, char {}", Message, Pos.Line + 1, Pos.Char + 1);
  return fmt::format("found {}, expected {} at line {}, char {}", Found, fmt::join(Expected, ", "), Pos.Line + 1,
                     Pos.Char + 1);
}

namespace {

Error parseErrorValue(std::shared_ptr<ParseError> pe) {
  // The text is made in its own statement because the next one moves pe away, and the order in
  // which call arguments are evaluated is not fixed.
  std::string text = pe->Error();
  return NewErrorWithDetail(std::move(text), std::move(pe));
}

}  // namespace

Error newParseError(std::string found, std::vector<std::string> expected, Pos pos) {
  auto pe = std::make_shared<ParseError>();
  pe->Found = std::move(found);
  pe->Expected = std::move(expected);
  pe->Pos = pos;
  return parseErrorValue(std::move(pe));
}

Error newMessageError(std::string message, Pos pos) {
  auto pe = std::make_shared<ParseError>();
  pe->Message = std::move(message);
  pe->Pos = pos;
  return parseErrorValue(std::move(pe));
}

Error unexpected(const Lexeme& l, std::vector<std::string> expected) {
  return newParseError(tokstr(l.tok, l.lit), std::move(expected), l.pos);
}

Error Parser::unexpectedHere(const Lexeme& l, std::vector<std::string> expected) const {
  // Broken strings count as well, since their text may hold part of a password.
  const bool quoted = l.tok == Token::STRING || l.tok == Token::BADSTRING || l.tok == Token::BADESCAPE;
  if (redactStrings_ && quoted) return newParseError("[REDACTED]", std::move(expected), l.pos);
  return unexpected(l, std::move(expected));
}

// The text is copied into a string for the reader, so the caller's view need not outlive the
// parser.
Parser NewParser(std::string_view text) { return Parser(std::make_unique<TextRuneReader>(std::string(text))); }

Parser NewParser(std::istream& in) { return Parser(std::make_unique<TextRuneReader>(in)); }

Lexeme Parser::substitute(Lexeme l) const {
  if (l.tok != Token::BOUNDPARAM) return l;
  std::string_view name = l.lit;
  if (!name.empty() && name.front() == '$') name.remove_prefix(1);
  // A parameter without a name cannot be looked up and stays a BOUNDPARAM token, as does an
  // unknown name below; the calling method then reports it as unexpected.
  if (name.empty()) return l;
  auto it = params_.find(std::string(name));
  if (it == params_.end()) return l;
  // The value keeps the position of the placeholder, so errors about it point into the text the
  // user wrote.
  return Lexeme{it->second->TokenType(), l.pos, it->second->Value()};
}

void Parser::SetParams(const Params& params) {
  // Each call replaces the whole set; names from an earlier call do not remain.
  params_.clear();
  for (const auto& [name, v] : params) params_[name] = BindValue(v);
}

Result<std::shared_ptr<Query>> Parser::ParseQuery(const ParseTree& language) {
  Statements statements;
  bool separated = true;  // a statement may start here
  for (;;) {
    Lexeme l = ScanIgnoreWhitespace();
    if (l.tok == Token::EOF_) break;
    if (l.tok == Token::SEMICOLON) {
      separated = true;
      continue;
    }
    // Reached when a statement has just ended and something other than a semicolon follows, as at
    // the second SELECT in "SELECT a SELECT b".
    if (!separated) return Fail(unexpectedHere(l, {";"}));
    // The token just read is the statement's first keyword, which the tree has to read again.
    Unscan();
    auto stmt = ParseStatement(language);
    if (!stmt) return Fail(stmt.error());
    statements.push_back(std::move(*stmt));
    separated = false;
  }
  return std::make_shared<Query>(std::move(statements));
}

Lexeme Parser::Scan() { return substitute(s_.Scan()); }

Lexeme Parser::ScanRegex() { return substitute(s_.ScanRegex()); }

Lexeme Parser::ScanIgnoreWhitespace() {
  for (;;) {
    Lexeme l = Scan();
    if (l.tok != Token::WS && l.tok != Token::COMMENT) return l;
  }
}

void Parser::consumeWhitespace() {
  // Skips at most one whitespace token; a comment is put back like any other token.
  if (Scan().tok != Token::WS) Unscan();
}

// Looks at the raw character after the last token without scanning it. This goes beneath the token
// level, so it must not follow an Unscan, whose token would be passed over.
int32_t Parser::peekRune() {
  reader& r = s_.runes();
  const int32_t ch = r.read().first;
  // At the end nothing was taken, so there is nothing to put back.
  if (ch != eof) r.unread();
  return ch;
}

Result<std::string> Parser::ParseIdent() {
  Lexeme l = ScanIgnoreWhitespace();
  if (l.tok != Token::IDENT) return Fail(unexpected(l, {"identifier"}));
  return std::move(l.lit);
}

namespace {

// One or more items read by `item`, separated by commas.
template <typename F>
auto commaList(Parser& p, F item) -> Result<std::vector<std::string>> {
  std::vector<std::string> items;
  for (;;) {
    auto v = item();
    if (!v) return Fail(v.error());
    items.push_back(std::move(*v));
    // A comma commits to another item, so "a," fails in item(); any other token ends the list and
    // is left for the caller.
    if (p.ScanIgnoreWhitespace().tok != Token::COMMA) {
      p.Unscan();
      return items;
    }
  }
}

}  // namespace

Result<std::vector<std::string>> Parser::ParseIdentList() {
  return commaList(*this, [this] { return ParseIdent(); });
}

Result<std::vector<std::string>> Parser::parseStringList() {
  return commaList(*this, [this] { return parseString(); });
}

// Reads up to three names joined by dots. An empty middle name is allowed: "db..m" gives "db", ""
// and "m".
Result<std::vector<std::string>> Parser::parseSegmentedIdents() {
  auto first = ParseIdent();
  if (!first) return Fail(first.error());
  std::vector<std::string> idents{std::move(*first)};

  for (;;) {
    // No whitespace is skipped before a dot: "db . rp" is the name db.
    if (Scan().tok != Token::DOT) {
      Unscan();
      break;
    }
    const int32_t ch = peekRune();
    // The dot is consumed but this character is not: the caller continues from it, and the names
    // read so far are returned.
    if (ch == '/' || ch == ':') break;
    if (ch == '.') {
      // Two dots in a row stand for an omitted name; the second dot is read by the next round.
      idents.emplace_back();
      continue;
    }
    auto next = ParseIdent();
    if (!next) return Fail(next.error());
    idents.push_back(std::move(*next));
  }

  // Checked after the loop so that the message can quote the complete name, as for "a.b.c.d".
  if (idents.size() > 3) {
    std::vector<std::string_view> segments(idents.begin(), idents.end());
    return Fail(newMessageError("too many segments in " + QuoteIdent(segments)));
  }
  return idents;
}

Result<std::string> Parser::parseString() {
  Lexeme l = ScanIgnoreWhitespace();
  if (l.tok != Token::STRING) return Fail(unexpected(l, {"string"}));
  return std::move(l.lit);
}

Result<int64_t> Parser::ParseInt(int64_t min, int64_t max) {
  Lexeme l = ScanIgnoreWhitespace();
  if (l.tok != Token::INTEGER) return Fail(unexpected(l, {"integer"}));
  auto n = parseInt64(l.lit);
  // A number that does not fit in 64 bits fails here, before the caller's own limits are tested.
  if (!n) return Fail(newMessageError(n.error().message(), l.pos));
  // Both limits are inclusive.
  if (*n < min || *n > max) {
    return Fail(newMessageError(fmt::format("invalid value {}: must be {} <= n <= {}", *n, min, max), l.pos));
  }
  return *n;
}

Result<uint64_t> Parser::ParseUInt64() {
  Lexeme l = ScanIgnoreWhitespace();
  if (l.tok != Token::INTEGER) return Fail(unexpected(l, {"integer"}));
  auto n = parseUint64(l.lit);
  if (!n) return Fail(newMessageError(n.error().message(), l.pos));
  return *n;
}

Result<int64_t> Parser::ParseDuration() {
  Lexeme l = ScanIgnoreWhitespace();
  // INF is returned as 0, so a caller cannot tell it from a written zero duration.
  if (l.tok == Token::INF) return 0;
  if (l.tok != Token::DURATIONVAL) return Fail(unexpected(l, {"duration"}));
  // The namespace is needed because the member function of the same name hides the free one.
  auto d = vornql::ParseDuration(l.lit);
  if (!d) return Fail(newMessageError(d.error().message(), l.pos));
  return *d;
}

Error Parser::parseTokens(std::initializer_list<Token> toks) {
  for (Token want : toks) {
    Lexeme l = ScanIgnoreWhitespace();
    // Stops at the first mismatch. That token stays consumed, so the caller is expected to give up
    // on the statement.
    if (l.tok != want) return unexpectedHere(l, {std::string(String(want))});
  }
  // An empty Error means success, which callers test with "if (Error err = ...)".
  return Error();
}

bool Parser::parseOptionalToken(Token tok) {
  if (ScanIgnoreWhitespace().tok == tok) return true;
  // On a mismatch the token is put back, so the next read sees it again.
  Unscan();
  return false;
}

}  // namespace vorn::vornql
