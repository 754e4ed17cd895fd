// The SHOW statements that read more than their opening keywords.
#include <type_traits>
#include <utility>

#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// Reads the optional clauses of a SHOW statement, each at most once, in the
// order they are asked for; a clause that is not next is left unread. After
// the first failure the remaining steps read nothing and err holds it.
class clauseReader {
 public:
  explicit clauseReader(Parser& p) : p_(p) {}

  clauseReader& On(std::string* database) {
    if (!err && next(Token::ON)) take(p_.ParseIdent(), database);
    return *this;
  }
  // Measurements by name or pattern; sub-queries are not sources here.
  clauseReader& From(Sources* sources) {
    if (!err && next(Token::FROM)) take(p_.parseSources(false), sources);
    return *this;
  }
  // The required key selection of the tag-value statements.
  clauseReader& WithKey(Token* op, LiteralPtr* keys) {
    if (err) return *this;
    auto sel = p_.parseTagKeyExpr();
    if (!sel) {
      err = sel.error();
    } else {
      *op = sel->first;
      *keys = std::move(sel->second);
    }
    return *this;
  }
  clauseReader& Where(ExprPtr* cond) {
    if (!err) take(p_.parseCondition(), cond);
    return *this;
  }
  clauseReader& OrderBy(SortFields* fields) {
    if (!err) take(p_.parseOrderBy(), fields);
    return *this;
  }
  clauseReader& GroupBy(Dimensions* dims) {
    if (!err) take(p_.parseDimensions(), dims);
    return *this;
  }
  // LIMIT, OFFSET, SLIMIT or SOFFSET and a count.
  clauseReader& Count(Token word, int64_t* n) {
    if (!err) take(p_.ParseOptionalTokenAndInt(word), n);
    return *this;
  }
  // A step of the statement's own, returning its error.
  template <typename F>
  clauseReader& Then(F&& step) {
    if (!err) err = step();
    return *this;
  }

  Error err;

 private:
  // Whether the next token is tok; it is read when it is, else left.
  bool next(Token tok) { return p_.parseOptionalToken(tok); }
  template <typename T>
  void take(Result<T> r, T* into) {
    if (r) {
      *into = std::move(*r);
    } else {
      err = r.error();
    }
  }

  Parser& p_;
};

// ON, FROM, the key selection when keys is given, WHERE, GROUP BY, LIMIT,
// OFFSET: the clauses of every cardinality statement.
Error cardinalityClauses(Parser& p, showCardinality* s, Token* op = nullptr, LiteralPtr* keys = nullptr) {
  clauseReader c(p);
  c.On(&s->Database).From(&s->Sources);
  if (op != nullptr) c.WithKey(op, keys);
  c.Where(&s->Condition).GroupBy(&s->Dimensions).Count(Token::LIMIT, &s->Limit).Count(Token::OFFSET, &s->Offset);
  return c.err;
}

// The CARDINALITY that must come next; `expected` names what would have
// been accepted instead.
Error requireCardinality(Parser& p, std::vector<std::string> expected) {
  const Lexeme l = p.ScanIgnoreWhitespace();
  if (l.tok != Token::CARDINALITY) return unexpected(l, std::move(expected));
  return Error();
}

// [EXACT] CARDINALITY, both words of the TAG KEY and FIELD KEY counts being
// required; gives whether EXACT was written.
Result<bool> exactCardinality(Parser& p) {
  const bool exact = p.ScanIgnoreWhitespace().tok == Token::EXACT;
  if (!exact) p.Unscan();
  if (Error err = requireCardinality(
          p, exact ? std::vector<std::string>{"CARDINALITY"} : std::vector<std::string>{"EXACT", "CARDINALITY"})) {
    return Fail(err);
  }
  return exact;
}

// A count of kind S whose [EXACT] CARDINALITY has been read: its clauses,
// with the key selection for TAG VALUES.
template <typename S>
Result<std::shared_ptr<S>> parseCardinality(Parser& p, bool exact) {
  auto s = std::make_shared<S>();
  s->Exact = exact;
  Error err;
  if constexpr (std::is_same_v<S, ShowTagValuesCardinalityStatement>) {
    err = cardinalityClauses(p, s.get(), &s->Op, &s->TagKeyExpr);
  } else {
    err = cardinalityClauses(p, s.get());
  }
  if (err) return Fail(err);
  return s;
}

// The MEASUREMENT and TAG VALUES counts, reached after EXACT (which
// CARDINALITY must follow) or after CARDINALITY.
template <typename S>
Result<std::shared_ptr<S>> parseCardinalityAfter(Parser& p, bool exact) {
  if (exact) {
    if (Error err = requireCardinality(p, {"CARDINALITY"})) return Fail(err);
  }
  return parseCardinality<S>(p, exact);
}

// The TAG KEY and FIELD KEY counts, whose [EXACT] CARDINALITY is required.
template <typename S>
Result<std::shared_ptr<S>> parseKeyCardinality(Parser& p) {
  auto exact = exactCardinality(p);
  if (!exact) return Fail(exact.error());
  return parseCardinality<S>(p, *exact);
}

template <typename S>
Result<StatementPtr> asStatement(Result<std::shared_ptr<S>> r) {
  if (!r) return Fail(r.error());
  return StatementPtr(std::move(*r));
}

}  // namespace

Result<StatementPtr> Parser::parseShowSeriesStatement() {
  // An EXACT that CARDINALITY does not follow is read and dropped.
  const bool exact = ScanIgnoreWhitespace().tok == Token::EXACT;
  if (!exact) Unscan();
  if (ScanIgnoreWhitespace().tok == Token::CARDINALITY) return asStatement(parseShowSeriesCardinalityStatement(exact));
  Unscan();

  auto s = std::make_shared<ShowSeriesStatement>();
  clauseReader c(*this);
  c.On(&s->Database)
      .From(&s->Sources)
      .Where(&s->Condition)
      .OrderBy(&s->SortFields)
      .Count(Token::LIMIT, &s->Limit)
      .Count(Token::OFFSET, &s->Offset);
  if (c.err) return Fail(c.err);
  return StatementPtr(std::move(s));
}

Result<std::shared_ptr<ShowSeriesCardinalityStatement>> Parser::parseShowSeriesCardinalityStatement(bool exact) {
  return parseCardinality<ShowSeriesCardinalityStatement>(*this, exact);
}

Result<std::shared_ptr<ShowMeasurementCardinalityStatement>> Parser::parseShowMeasurementCardinalityStatement(
    bool exact) {
  return parseCardinalityAfter<ShowMeasurementCardinalityStatement>(*this, exact);
}

Result<std::shared_ptr<ShowMeasurementsStatement>> Parser::parseShowMeasurementsStatement() {
  auto s = std::make_shared<ShowMeasurementsStatement>();
  // WITH MEASUREMENT = or =~ and one measurement; which operator was
  // written is not kept, the source itself tells a name from a pattern.
  auto withMeasurement = [&]() -> Error {
    if (ScanIgnoreWhitespace().tok != Token::WITH) {
      Unscan();
      return Error();
    }
    if (Error err = parseTokens({Token::MEASUREMENT})) return err;
    const Lexeme op = ScanIgnoreWhitespace();
    if (op.tok != Token::EQ && op.tok != Token::EQREGEX) return unexpected(op, {"=", "=~"});
    auto src = parseSource(false);
    if (!src) return src.error();
    s->Source = std::move(*src);
    return Error();
  };
  clauseReader c(*this);
  c.On(&s->Database)
      .Then(withMeasurement)
      .Where(&s->Condition)
      .OrderBy(&s->SortFields)
      .Count(Token::LIMIT, &s->Limit)
      .Count(Token::OFFSET, &s->Offset);
  if (c.err) return Fail(c.err);
  return s;
}

Result<std::shared_ptr<ShowRetentionPoliciesStatement>> Parser::parseShowRetentionPoliciesStatement() {
  auto s = std::make_shared<ShowRetentionPoliciesStatement>();
  if (Error err = clauseReader(*this).On(&s->Database).err) return Fail(err);
  return s;
}

Result<std::shared_ptr<ShowTagKeyCardinalityStatement>> Parser::parseShowTagKeyCardinalityStatement() {
  return parseKeyCardinality<ShowTagKeyCardinalityStatement>(*this);
}

Result<std::shared_ptr<ShowTagKeysStatement>> Parser::parseShowTagKeysStatement() {
  auto s = std::make_shared<ShowTagKeysStatement>();
  clauseReader c(*this);
  c.On(&s->Database)
      .From(&s->Sources)
      .Where(&s->Condition)
      .OrderBy(&s->SortFields)
      .Count(Token::LIMIT, &s->Limit)
      .Count(Token::OFFSET, &s->Offset)
      .Count(Token::SLIMIT, &s->SLimit)
      .Count(Token::SOFFSET, &s->SOffset);
  if (c.err) return Fail(c.err);
  return s;
}

Result<StatementPtr> Parser::parseShowTagValuesStatement() {
  const Token t = ScanIgnoreWhitespace().tok;
  if (t == Token::EXACT) return asStatement(parseShowTagValuesCardinalityStatement(true));
  if (t == Token::CARDINALITY) return asStatement(parseShowTagValuesCardinalityStatement(false));
  Unscan();

  auto s = std::make_shared<ShowTagValuesStatement>();
  clauseReader c(*this);
  c.On(&s->Database)
      .From(&s->Sources)
      .WithKey(&s->Op, &s->TagKeyExpr)
      .Where(&s->Condition)
      .OrderBy(&s->SortFields)
      .Count(Token::LIMIT, &s->Limit)
      .Count(Token::OFFSET, &s->Offset);
  if (c.err) return Fail(c.err);
  return StatementPtr(std::move(s));
}

Result<std::shared_ptr<ShowTagValuesCardinalityStatement>> Parser::parseShowTagValuesCardinalityStatement(bool exact) {
  return parseCardinalityAfter<ShowTagValuesCardinalityStatement>(*this, exact);
}

Result<std::pair<Token, LiteralPtr>> Parser::parseTagKeyExpr() {
  if (Error err = parseTokens({Token::WITH, Token::KEY})) return Fail(err);
  const Lexeme op = ScanIgnoreWhitespace();
  switch (op.tok) {
    case Token::EQ:
    case Token::NEQ: {
      auto key = ParseIdent();
      if (!key) return Fail(key.error());
      return std::pair<Token, LiteralPtr>(op.tok, std::make_shared<StringLiteral>(std::move(*key)));
    }
    case Token::EQREGEX:
    case Token::NEQREGEX: {
      auto re = parseRegex();
      if (!re) return Fail(re.error());
      if (!*re) return Fail(unexpected(ScanIgnoreWhitespace(), {"regex"}));
      return std::pair<Token, LiteralPtr>(op.tok, std::move(*re));
    }
    case Token::IN: {
      if (Error err = parseTokens({Token::LPAREN})) return Fail(err);
      auto keys = ParseIdentList();
      if (!keys) return Fail(keys.error());
      if (Error err = parseTokens({Token::RPAREN})) return Fail(err);
      return std::pair<Token, LiteralPtr>(op.tok, std::make_shared<ListLiteral>(std::move(*keys)));
    }
    default: return Fail(unexpected(op, {"IN", "=", "=~"}));
  }
}

Result<std::shared_ptr<ShowFieldKeyCardinalityStatement>> Parser::parseShowFieldKeyCardinalityStatement() {
  return parseKeyCardinality<ShowFieldKeyCardinalityStatement>(*this);
}

Result<std::shared_ptr<ShowFieldKeysStatement>> Parser::parseShowFieldKeysStatement() {
  auto s = std::make_shared<ShowFieldKeysStatement>();
  clauseReader c(*this);
  c.On(&s->Database)
      .From(&s->Sources)
      .OrderBy(&s->SortFields)
      .Count(Token::LIMIT, &s->Limit)
      .Count(Token::OFFSET, &s->Offset);
  if (c.err) return Fail(c.err);
  return s;
}

Result<std::shared_ptr<ShowGrantsForUserStatement>> Parser::parseGrantsForUserStatement() {
  return parseNamedStatement<ShowGrantsForUserStatement>();
}

namespace {

// An optional FOR and the module's name as a string.
template <typename S>
Result<std::shared_ptr<S>> parseModule(Parser& p) {
  auto s = std::make_shared<S>();
  if (p.ScanIgnoreWhitespace().tok != Token::FOR) {
    p.Unscan();
    return s;
  }
  auto module = p.parseString();
  if (!module) return Fail(module.error());
  s->Module = std::move(*module);
  return s;
}

}  // namespace

Result<std::shared_ptr<ShowStatsStatement>> Parser::parseShowStatsStatement() {
  return parseModule<ShowStatsStatement>(*this);
}

Result<std::shared_ptr<ShowDiagnosticsStatement>> Parser::parseShowDiagnosticsStatement() {
  return parseModule<ShowDiagnosticsStatement>(*this);
}

}  // namespace vorn::vornql
