// The SELECT statement and the clause readers that other statements share.
#include <fmt/format.h>

#include "vornql/parser.h"
#include "vornql/strconv.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// Operators of conditions, which a field may not use: the logical and
// comparison operators, the three loosest levels of precedence.
bool conditionOperator(Token op) { return Precedence(op) >= Precedence(Token::OR) && Precedence(op) <= Precedence(Token::EQ); }

// Finds a condition operator in a field; below one, nothing is searched.
class validateField final : public Visitor {
 public:
  // Returning this lets the walk go on into the children, while null ends it at this node.
  // Arithmetic such as a + b passes; in a + b = 1 the EQ is the root and is caught first.
  Visitor* Visit(Node* n) override {
    if (const auto* b = As<BinaryExpr>(n); b != nullptr && conditionOperator(b->Op)) {
      foundInvalid = true;
      badToken = b->Op;
      return nullptr;
    }
    return this;
  }
  bool foundInvalid = false;
  // Holds a real operator only once foundInvalid is set.
  Token badToken = Token::ILLEGAL;
};

// Used for fill and tz, which the scanner delivers as plain identifiers and not as keywords. The
// second argument must already be in lower case, as only the scanned text is folded.
bool isIdentNamed(const Lexeme& l, std::string_view lower) { return l.tok == Token::IDENT && ToLower(l.lit) == lower; }

}  // namespace

// Expects the SELECT keyword to have been read already, as parseSubQuery does. A query counts as
// raw until a call turns up anywhere in its fields, so SELECT value is raw and SELECT mean(value)
// is not. Calls in other clauses, such as GROUP BY time(1m), have no influence.
Result<std::shared_ptr<SelectStatement>> Parser::parseSelectStatement(targetRequirement tr) {
  auto stmt = std::make_shared<SelectStatement>();
  if (Error err = parseSelectClauses(stmt.get(), tr)) return Fail(err);
  stmt->IsRawQuery = true;
  WalkFunc(&stmt->Fields, [&](Node* n) {
    if (IsA<Call>(n)) stmt->IsRawQuery = false;
  });
  return stmt;
}

// The order of the steps is the order of the clauses in the language. Only the fields and FROM
// with its sources are required; a reader of an optional clause puts the token back when its
// keyword is absent, so the next reader sees it. On an error stmt is left partly filled and must
// be discarded.
Error Parser::parseSelectClauses(SelectStatement* stmt, targetRequirement tr) {
  if (Error err = parseFields(&stmt->Fields)) return err;
  auto target = parseTarget(tr);
  if (!target) return target.error();
  stmt->Target = std::move(*target);
  if (Error err = parseTokens({Token::FROM})) return err;

  auto sources = parseSources(true);
  if (!sources) return sources.error();
  stmt->Sources = std::move(*sources);
  auto cond = parseCondition();
  if (!cond) return cond.error();
  stmt->Condition = std::move(*cond);
  auto dims = parseDimensions();
  if (!dims) return dims.error();
  stmt->Dimensions = std::move(*dims);
  if (Error err = parseFill(stmt)) return err;
  auto sort = parseOrderBy();
  if (!sort) return sort.error();
  stmt->SortFields = std::move(*sort);
  // Targets and keywords are paired by index, so both arrays must keep the same order. A missing
  // clause stores 0: LIMIT 10 SLIMIT 2 gives 10, 0, 2, 0, and an explicit LIMIT 0 looks the same
  // as none.
  int64_t* limits[] = {&stmt->Limit, &stmt->Offset, &stmt->SLimit, &stmt->SOffset};
  const Token words[] = {Token::LIMIT, Token::OFFSET, Token::SLIMIT, Token::SOFFSET};
  for (size_t i = 0; i < 4; ++i) {
    auto n = ParseOptionalTokenAndInt(words[i]);
    if (!n) return n.error();
    *limits[i] = *n;
  }
  auto loc = parseLocation();
  if (!loc) return loc.error();
  stmt->Location = *loc;
  return Error();
}

Error Parser::parseFields(Fields* fields) {
  for (;;) {
    auto f = parseField();
    if (!f) return f.error();
    fields->push_back(std::move(*f));
    // A plain Scan is enough because parseField has already consumed the whitespace after the
    // field. The token that is not a comma is put back for the next clause.
    if (Scan().tok != Token::COMMA) {
      Unscan();
      return Error();
    }
  }
}

Result<std::shared_ptr<Field>> Parser::parseField() {
  auto field = std::make_shared<Field>();
  // A successful but null result means that no pattern starts here, and the field is then read as
  // an expression.
  auto re = parseRegex();
  if (!re) return Fail(re.error());
  if (*re) {
    field->Expr = std::move(*re);
  } else {
    // Read ahead only to learn where the field starts. The error below reports that place and not
    // the operator's own: in SELECT a = 1 it points at a.
    const Pos pos = ScanIgnoreWhitespace().pos;
    Unscan();
    auto e = ParseExpr();
    if (!e) return Fail(e.error());
    validateField v;
    Walk(&v, e->get());
    if (v.foundInvalid) {
      return Failf("invalid operator {} in SELECT clause at line {}, char {}; operator is intended for WHERE clause",
                   String(v.badToken), pos.Line + 1, pos.Char + 1);
    }
    field->Expr = std::move(*e);
  }
  if (ScanIgnoreWhitespace().tok == Token::AS) {
    auto alias = ParseIdent();
    if (!alias) return Fail(alias.error());
    field->Alias = std::move(*alias);
  } else {
    Unscan();
  }
  // Needed by parseFields, which looks for the comma with a Scan that does not skip whitespace.
  consumeWhitespace();
  return field;
}

// Without INTO the result is a successful null pointer, unless the caller demands a target.
// Subqueries pass their own requirement value, which is treated here as optional.
Result<std::shared_ptr<Target>> Parser::parseTarget(targetRequirement tr) {
  const Lexeme l = ScanIgnoreWhitespace();
  if (l.tok != Token::INTO) {
    if (tr == targetRequirement::targetRequired) return Fail(unexpected(l, {"INTO"}));
    Unscan();
    return std::shared_ptr<Target>();
  }
  auto idents = parseSegmentedIdents();
  if (!idents) return Fail(idents.error());
  // A :MEASUREMENT suffix stands for the name, so an empty last segment is added to shift the
  // others into place. With db and rp read, the three parts become database db, policy rp and an
  // empty name.
  if (idents->size() < 3 && peekRune() == ':') {
    if (Error err = parseTokens({Token::COLON, Token::MEASUREMENT})) return Fail(err);
    idents->emplace_back();
  }
  auto m = std::make_shared<Measurement>();
  m->IsTarget = true;
  // Segments are assigned from the right: the last is the name, the one before it the policy, and
  // the first of three the database.
  switch (idents->size()) {
    case 1: m->Name = std::move((*idents)[0]); break;
    case 2:
      m->RetentionPolicy = std::move((*idents)[0]);
      m->Name = std::move((*idents)[1]);
      break;
    default:
      m->Database = std::move((*idents)[0]);
      m->RetentionPolicy = std::move((*idents)[1]);
      m->Name = std::move((*idents)[2]);
      break;
  }
  return std::make_shared<Target>(std::move(m));
}

Result<Sources> Parser::parseSources(bool subqueries) {
  Sources sources;
  for (;;) {
    auto s = parseSource(subqueries);
    if (!s) return Fail(s.error());
    sources.push_back(std::move(*s));
    // Unlike fields, sources may leave whitespace behind them, so it is skipped before the comma
    // is looked for.
    if (ScanIgnoreWhitespace().tok != Token::COMMA) {
      Unscan();
      return sources;
    }
  }
}

// Tries a bare pattern, then a subquery, then a dotted name. When subqueries is false, an opening
// parenthesis is not consumed here and goes to the identifier reader.
Result<SourcePtr> Parser::parseSource(bool subqueries) {
  auto re = parseRegex();
  if (!re) return Fail(re.error());
  if (*re) {
    auto m = std::make_shared<Measurement>();
    m->Regex = std::move(*re);
    return SourcePtr(std::move(m));
  }
  if (subqueries) {
    const Lexeme l = ScanIgnoreWhitespace();
    if (l.tok == Token::LPAREN) return parseSubQuery(l.pos);
    Unscan();
  }
  auto idents = parseSegmentedIdents();
  if (!idents) return Fail(idents.error());
  auto m = std::make_shared<Measurement>();
  // With all three segments the name is already given, so no pattern is looked for.
  if (idents->size() == 3) {
    m->Database = std::move((*idents)[0]);
    m->RetentionPolicy = std::move((*idents)[1]);
    m->Name = std::move((*idents)[2]);
    return SourcePtr(std::move(m));
  }
  // A pattern may follow a trailing dot (rp./cpu.*/).
  auto trailing = parseRegex();
  if (!trailing) return Fail(trailing.error());
  // Taken before the move on the next line, which empties the pointer.
  const bool byPattern = *trailing != nullptr;
  m->Regex = std::move(*trailing);
  if (idents->size() == 1) {
    (byPattern ? m->RetentionPolicy : m->Name) = std::move((*idents)[0]);
  } else if (byPattern) {
    m->Database = std::move((*idents)[0]);
    m->RetentionPolicy = std::move((*idents)[1]);
  } else {
    m->RetentionPolicy = std::move((*idents)[0]);
    m->Name = std::move((*idents)[1]);
  }
  return SourcePtr(std::move(m));
}

// Called with the opening parenthesis already read; its position is used if the nesting limit is
// exceeded. Errors from the inner statement are held in err instead of being returned at once, so
// that leaveNesting runs on success and failure alike and the count stays balanced.
Result<SourcePtr> Parser::parseSubQuery(Pos open) {
  if (Error err = enterNesting(open)) return Fail(err);
  Error err = parseTokens({Token::SELECT});
  std::shared_ptr<SelectStatement> stmt;
  if (!err) {
    auto s = parseSelectStatement(targetRequirement::targetSubquery);
    if (s) {
      stmt = std::move(*s);
    } else {
      err = s.error();
    }
  }
  leaveNesting();
  // Read only if nothing has failed so far, which keeps the first error as the one reported.
  if (!err) err = parseTokens({Token::RPAREN});
  if (err) return Fail(err);
  return SourcePtr(std::make_shared<SubQuery>(std::move(stmt)));
}

// A null expression without an error means that there is no WHERE clause.
Result<ExprPtr> Parser::parseCondition() {
  if (ScanIgnoreWhitespace().tok != Token::WHERE) {
    Unscan();
    return ExprPtr();
  }
  return ParseExpr();
}

Result<Dimensions> Parser::parseDimensions() {
  Dimensions dims;
  if (ScanIgnoreWhitespace().tok != Token::GROUP) {
    Unscan();
    return dims;
  }
  if (Error err = parseTokens({Token::BY})) return Fail(err);
  for (;;) {
    auto d = parseDimension();
    if (!d) return Fail(d.error());
    dims.push_back(std::move(*d));
    // Scan does not skip whitespace. parseDimension clears it after an expression but not after a
    // pattern, so a comma must directly follow a pattern for the list to go on.
    if (Scan().tok != Token::COMMA) {
      Unscan();
      return dims;
    }
  }
}

Result<std::shared_ptr<Dimension>> Parser::parseDimension() {
  auto re = parseRegex();
  if (!re) return Fail(re.error());
  // A pattern dimension leaves the whitespace after it.
  if (*re) return std::make_shared<Dimension>(std::move(*re));
  auto e = ParseExpr();
  if (!e) return Fail(e.error());
  consumeWhitespace();
  return std::make_shared<Dimension>(std::move(*e));
}

Error Parser::parseFill(SelectStatement* stmt) {
  const Lexeme l = ScanIgnoreWhitespace();
  Unscan();
  // The token was only looked at and is already back, so ParseExpr can read the whole call from
  // its name. A space before the parenthesis, as in fill (0), yields a bare reference and fails
  // the call check below.
  if (!isIdentNamed(l, "fill")) return Error();
  auto e = ParseExpr();
  if (!e) return e.error();
  const auto* call = As<Call>(e->get());
  if (call == nullptr) return NewError("fill must be a function call");
  if (call->Args.size() != 1) return NewError("fill requires an argument, e.g.: 0, null, none, previous, linear");
  const Expr* arg = call->Args[0].get();
  // The option words are recognized by the argument's printed form, in lower case only. A quoted
  // 'null' prints with its quotes and so does not match.
  const std::string text = arg->String();
  if (text == "null") {
    stmt->Fill = FillOption::NullFill;
  } else if (text == "none") {
    stmt->Fill = FillOption::NoFill;
  } else if (text == "previous") {
    stmt->Fill = FillOption::PreviousFill;
  } else if (text == "linear") {
    stmt->Fill = FillOption::LinearFill;
  } else if (const auto* n = As<NumberLiteral>(arg)) {
    stmt->Fill = FillOption::NumberFill;
    stmt->FillValue = Value::Float(n->Val);
  } else if (const auto* i = As<IntegerLiteral>(arg)) {
    stmt->Fill = FillOption::NumberFill;
    // The value keeps the type it was written with: fill(0) stores an integer and fill(0.5) a
    // float. An integer too large for int64 parses as an unsigned literal and ends in the error
    // below.
    stmt->FillValue = Value::Integer(i->Val);
  } else {
    return NewError("expected number argument in fill()");
  }
  return Error();
}

Result<SortFields> Parser::parseOrderBy() {
  if (ScanIgnoreWhitespace().tok != Token::ORDER) {
    Unscan();
    return SortFields();
  }
  if (Error err = parseTokens({Token::BY})) return Fail(err);
  return parseSortFields();
}

Result<SortFields> Parser::parseSortFields() {
  const Error timeOnly = NewError("only ORDER BY time supported at this time");
  SortFields fields;
  const Lexeme l = ScanIgnoreWhitespace();
  switch (l.tok) {
    case Token::IDENT: {
      // Puts the name back, because parseSortField reads it itself together with an optional
      // direction.
      Unscan();
      auto f = parseSortField();
      if (!f) return Fail(f.error());
      if ((*f)->Name != "time") return Fail(timeOnly);
      fields.push_back(std::move(*f));
      break;
    }
    case Token::ASC:
    // A direction alone is accepted and gives a field with an empty name, so ORDER BY DESC sorts
    // descending without naming time.
    case Token::DESC: fields.push_back(std::make_shared<SortField>("", l.tok == Token::ASC)); break;
    default: return Fail(unexpected(l, {"identifier", "ASC", "DESC"}));
  }
  // Further fields are read in full before the list is refused, so a syntax error in the second
  // one is reported ahead of the time-only message.
  while (ScanIgnoreWhitespace().tok == Token::COMMA) {
    auto f = parseSortField();
    if (!f) return Fail(f.error());
    fields.push_back(std::move(*f));
  }
  Unscan();
  if (fields.size() > 1) return Fail(timeOnly);
  return fields;
}

Result<std::shared_ptr<SortField>> Parser::parseSortField() {
  auto name = ParseIdent();
  if (!name) return Fail(name.error());
  // Ascending unless DESC follows the name.
  auto f = std::make_shared<SortField>(std::move(*name), true);
  const Lexeme l = ScanIgnoreWhitespace();
  if (l.tok == Token::ASC || l.tok == Token::DESC) {
    f->Ascending = l.tok == Token::ASC;
  } else {
    Unscan();
  }
  return f;
}

// Returns 0 when the keyword is absent, so callers can run it for each optional clause in turn.
// Once the keyword is there, an integer must follow.
Result<int64_t> Parser::ParseOptionalTokenAndInt(Token tok) {
  if (ScanIgnoreWhitespace().tok != tok) {
    Unscan();
    return int64_t{0};
  }
  const Lexeme l = ScanIgnoreWhitespace();
  if (l.tok != Token::INTEGER) return Fail(unexpected(l, {"integer"}));
  // A value beyond the signed range is taken as the largest one.
  auto n = parseInt64(l.lit);
  const int64_t v = n ? *n : INT64_MAX;
  if (v < 0) return Fail(newMessageError(fmt::format("{} must be >= 0", String(tok)), l.pos));
  return v;
}

// An empty optional means that no tz clause was given. Like fill, it is read as an ordinary call
// once its name has been seen.
Result<std::optional<timeutil::Zone>> Parser::parseLocation() {
  const Lexeme l = ScanIgnoreWhitespace();
  Unscan();
  if (!isIdentNamed(l, "tz")) return std::optional<timeutil::Zone>();
  auto e = ParseExpr();
  if (!e) return Fail(e.error());
  const auto* call = As<Call>(e->get());
  if (call == nullptr) return Failf("tz must be a function call");
  if (call->Args.size() != 1) return Failf("tz requires exactly one argument");
  // The zone must be a quoted string, as in tz('UTC'); an unquoted name parses as a reference and
  // is rejected.
  const auto* name = As<StringLiteral>(call->Args[0].get());
  if (name == nullptr) return Failf("expected string argument in tz()");
  auto zone = timeutil::LoadZone(name->Val);
  if (!zone) return Failf("unable to find time zone {}", name->Val);
  return std::optional<timeutil::Zone>(*zone);
}

}  // namespace vorn::vornql
