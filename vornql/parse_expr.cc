// Expressions of the query language: operands, calls, casts, signs and
// binary operators by precedence.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "vornql/duration.h"
#include "vornql/parser.h"
#include "vornql/strconv.h"
#include "vornql/wrap.h"

namespace vorn::vornql {
namespace {

// Serves two limits: the nesting counted while reading and the depth of the finished tree. Exactly
// `limit` levels are still allowed.
Error tooDeep(int limit, Pos pos) {
  return newMessageError(fmt::format("expression nested too deeply: more than {} levels", limit), pos);
}

bool isBlank(int32_t r) { return r == ' ' || r == '\t' || r == '\n'; }

}  // namespace

// Reads one expression from the start of the text and does not look at what follows: "a b" gives
// the reference a. A caller that needs the whole text used has to check the rest with a Parser of
// its own.
Result<ExprPtr> ParseExpr(std::string_view text) { return NewParser(text).ParseExpr(); }

// Bounds the recursion through parentheses and calls, and with it the use of the call stack. A
// refused level is not counted, so leaveNesting belongs after a success and must not follow an
// error from here.
Error Parser::enterNesting(Pos pos) {
  if (nesting_ >= kMaxNesting) return tooDeep(kMaxNesting, pos);
  ++nesting_;
  return Error();
}

Result<ExprPtr> Parser::ParseExpr() {
  auto p = parseExpr();
  if (!p) return Fail(p.error());
  return std::move(p->expr);
}

// The tree of one expression as its operators arrive: each operator is
// inserted on the right spine below every operator of lower precedence, so
// equal precedence associates to the left. The spine's binary nodes are
// kept with the depths of their left sides, so the depth of the whole tree
// is known after each insertion.
class Parser::exprBuilder {
 public:
  explicit exprBuilder(Parsed first) : top_(std::move(first.expr)) { pushOperand(top_, first.depth); }

  Parsed finish() { return Parsed{std::move(top_), depth()}; }

  // Splices one operator into the spine. For a + b * c, * passes the weaker +, so i is 1, the slot
  // is the right side of +, and b becomes the left side of *. A following - d stops at i = 0,
  // takes the whole tree as its left side and becomes the new top. The frames from i on are cut,
  // since they now lie inside a left side, where no later operator is inserted.
  [[gnu::noinline]] Error insert(Token op, Pos pos, Parsed rhs) {
    size_t i = 0;
    while (i < spine_.size() && Precedence(spine_[i].node->Op) < Precedence(op)) ++i;
    // The slot is top_ or a field of a tree node, not an element of spine_, so it stays valid when
    // the vector is resized.
    ExprPtr& slot = i == 0 ? top_ : spine_[i - 1].node->RHS;
    // The depth of the subtree that moves to the left: the frame at i heads it, or it is the last
    // operand when the walk passed the whole spine.
    const int rDepth = i < spine_.size() ? spine_[i].depth : tail_;
    auto node = std::make_shared<BinaryExpr>(op, std::move(slot), std::move(rhs.expr));
    BinaryExpr* raw = node.get();
    slot = std::move(node);
    spine_.resize(i);
    spine_.push_back(Frame{raw, rDepth, 0});
    pushOperand(raw->RHS, rhs.depth);
    // Goes from the bottom up, as each depth rests on the one below; the frames before i have
    // grown too. For a + b * c, tail_ is 1, * gets 2 and + gets 3.
    for (size_t j = spine_.size(); j-- > 0;) {
      const int below = j + 1 < spine_.size() ? spine_[j + 1].depth : tail_;
      spine_[j].depth = 1 + std::max(spine_[j].lhsDepth, below);
    }
    // A chain such as a + a + a adds a level per operator without entering any nesting, so the
    // nesting limit alone would not stop it.
    if (depth() > kMaxDepth) return tooDeep(kMaxDepth, pos);
    return Error();
  }

 private:
  // One binary node of the right spine. The pointer is borrowed from the tree, and the next
  // frame's node is this node's right side. lhsDepth stays as set, while depth, which counts the
  // node itself, is worked out anew after an insertion.
  struct Frame {
    BinaryExpr* node;
    int lhsDepth;
    int depth;
  };

  int depth() const { return spine_.empty() ? tail_ : spine_[0].depth; }

  // A signed operand is a product (-1 * x), whose right side is not a
  // binary expression.
  void pushOperand(const ExprPtr& e, int depth) {
    // For -x the product has depth 2: the literal on its left counts 1 and x, below it, is depth -
    // 1. A parenthesised operand is a ParenExpr and takes the other branch, so nothing is spliced
    // inside the parentheses.
    if (auto* b = As<BinaryExpr>(e.get())) {
      spine_.push_back(Frame{b, 1, depth});
      tail_ = depth - 1;
    } else {
      tail_ = depth;
    }
  }

  ExprPtr top_;
  std::vector<Frame> spine_;
  int tail_ = 1;  // depth of what follows the last frame (top itself when none)
};

// The recursive descent goes parseExpr -> parseUnaryExpr -> parseParen or a
// call -> parseExpr for every level of nesting, so these functions keep
// their frames small: the work of each kind of operand is in a function of
// its own, off that path.

Result<Parser::Parsed> Parser::parseExpr() {
  auto first = parseUnaryExpr();
  if (!first) return first;
  exprBuilder tree(std::move(*first));
  for (;;) {
    Token op = Token::ILLEGAL;
    Pos pos;
    if (!nextOperator(&op, &pos)) return tree.finish();
    // After a regex operator the right side must be a regular expression, which cannot be read as
    // an ordinary operand.
    auto rhs = IsRegexOp(op) ? parseRegexOperand() : parseUnaryExpr();
    if (!rhs) return rhs;
    if (Error err = tree.insert(op, pos, std::move(*rhs))) return Fail(err);
  }
}

bool Parser::nextOperator(Token* op, Pos* pos) {
  const Lexeme l = ScanIgnoreWhitespace();
  if (!isOperator(l.tok)) {
    // The token that ends the expression, such as ")" or a comma, is left for whoever called
    // parseExpr.
    Unscan();
    return false;
  }
  *op = l.tok;
  *pos = l.pos;
  return true;
}

Result<Parser::Parsed> Parser::parseRegexOperand() {
  auto re = parseRegex();
  if (!re) return Fail(re.error());
  // A null pointer without an error is parseRegex's way of saying that none follows; after a regex
  // operator that is a mistake.
  if (!*re) return Fail(unexpected(ScanIgnoreWhitespace(), {"regex"}));
  return Parsed{std::move(*re), 1};
}

Result<Parser::Parsed> Parser::parseParen(Pos open) {
  if (Error err = enterNesting(open)) return Fail(err);
  auto inner = parseExpr();
  // Done before the result is looked at, so the count is also restored when the inner expression
  // failed.
  leaveNesting();
  if (!inner) return inner;
  if (Error err = expect(Token::RPAREN)) return Fail(err);
  if (inner->depth + 1 > kMaxDepth) return Fail(tooDeep(kMaxDepth, open));
  return Parsed{std::make_shared<ParenExpr>(std::move(inner->expr)), inner->depth + 1};
}

Error Parser::expect(Token tok) {
  const Lexeme l = ScanIgnoreWhitespace();
  if (l.tok != tok) return unexpected(l, {std::string(String(tok))});
  return Error();
}

Result<Parser::Parsed> Parser::parseUnaryExpr() {
  Lexeme l = ScanIgnoreWhitespace();
  switch (l.tok) {
    case Token::LPAREN: return parseParen(l.pos);
    case Token::IDENT: return parseIdentOperand(std::move(l.lit));
    case Token::ADD:
    case Token::SUB: return parseSigned(l.tok, l.pos);
    case Token::DISTINCT: return parseDistinct();
    default: return parseLeaf(std::move(l));
  }
}

Result<Parser::Parsed> Parser::parseIdentOperand(std::string name) {
  Pos open;
  // The "(" must touch the name: "f(x)" is a call, while "f (x)" is read as the reference f. When
  // it is no call, nextIs has taken back the token after the name, and the second Unscan takes
  // back the name itself, so that ParseVarRef can read it with its further segments.
  if (nextIs(Token::LPAREN, &open)) return parseCall(std::move(name), open);
  Unscan();
  auto ref = ParseVarRef();
  if (!ref) return Fail(ref.error());
  return Parsed{std::move(*ref), 1};
}

bool Parser::nextIs(Token tok, Pos* pos) {
  const Lexeme l = Scan();
  if (l.tok != tok) {
    Unscan();
    return false;
  }
  if (pos != nullptr) *pos = l.pos;
  return true;
}

Result<Parser::Parsed> Parser::parseSigned(Token sign, Pos pos) {
  // A second sign is refused, so "--x" is an error, and signs cannot recurse past the nesting
  // count.
  if (Error err = expectSignable()) return Fail(err);
  auto operand = parseUnaryExpr();
  if (!operand) return operand;
  return applySign(sign, pos, std::move(*operand));
}

Error Parser::expectSignable() {
  const Lexeme next = ScanIgnoreWhitespace();
  switch (next.tok) {
    case Token::IDENT:
    case Token::NUMBER:
    case Token::INTEGER:
    case Token::DURATIONVAL:
    case Token::LPAREN: Unscan(); return Error();
    default: return unexpected(next, {"identifier", "number", "duration", "("});
  }
}

// A literal is changed in place, as parseLeaf has just made it and it has no other owner: -5 stays
// one literal. Other operands become products, so -x is -1 * x, +x is 1 * x and -(5) is -1 * (5).
Result<Parser::Parsed> Parser::applySign(Token sign, Pos pos, Parsed operand) {
  const int64_t m = sign == Token::SUB ? -1 : 1;
  Expr* e = operand.expr.get();
  switch (e->kind()) {
    case NodeKind::NumberLiteral: static_cast<NumberLiteral*>(e)->Val *= double(m); return operand;
    case NodeKind::IntegerLiteral: {
      auto* i = static_cast<IntegerLiteral*>(e);
      i->Val = wrapMul(i->Val, m);
      return operand;
    }
    case NodeKind::DurationLiteral: {
      auto* d = static_cast<DurationLiteral*>(e);
      d->Val = wrapMul(d->Val, m);
      return operand;
    }
    case NodeKind::UnsignedLiteral: {
      const uint64_t v = static_cast<UnsignedLiteral*>(e)->Val;
      if (m == 1) return operand;
      // 9223372036854775808 is too large for int64, so parseLeaf makes it unsigned, yet its
      // negative is exactly INT64_MIN. A larger value has no int64 negative.
      if (v == uint64_t{1} << 63) return Parsed{std::make_shared<IntegerLiteral>(INT64_MIN), 1};
      return Fail(Errorf("constant -{} underflows int64", v));
    }
    default: {
      // A reference, a call or parentheses: multiplied by the sign.
      const int depth = 1 + std::max(1, operand.depth);
      if (depth > kMaxDepth) return Fail(tooDeep(kMaxDepth, pos));
      return Parsed{std::make_shared<BinaryExpr>(Token::MUL, std::make_shared<IntegerLiteral>(m),
                                                 std::move(operand.expr)),
                    depth};
    }
  }
}

Result<Parser::Parsed> Parser::parseDistinct() {
  const Lexeme next = Scan();
  // "distinct(x)" is an ordinary call and "distinct x" a Distinct node. After a blank a name is
  // required, so "distinct (x)" is refused.
  if (next.tok == Token::LPAREN) return parseCall("distinct", next.pos);
  if (next.tok == Token::WS) {
    const Lexeme name = ScanIgnoreWhitespace();
    if (name.tok != Token::IDENT) return Fail(unexpected(name, {"identifier"}));
    return Parsed{std::make_shared<Distinct>(name.lit), 1};
  }
  return Fail(unexpected(next, {"(", "identifier"}));
}

Result<Parser::Parsed> Parser::parseLeaf(Lexeme l) {
  switch (l.tok) {
    case Token::BOUNDPARAM: {
      // A placeholder that substitution left: "$" and a name that is not
      // bound, a bare "$", or (without "$") the message of a value that
      // did not bind.
      if (!l.lit.starts_with('$')) return Fail(NewError(l.lit));
      const std::string name = l.lit.substr(1);
      if (name.empty()) return Fail(NewError("empty bound parameter"));
      return Fail(Errorf("missing parameter: {}", name));
    }
    case Token::NUMBER: {
      auto v = parseFloat64(l.lit);
      if (!v) return Fail(newMessageError("unable to parse number", l.pos));
      return Parsed{std::make_shared<NumberLiteral>(*v), 1};
    }
    case Token::INTEGER: {
      // Signed is tried first: 9223372036854775807 gives an IntegerLiteral, 9223372036854775808 an
      // UnsignedLiteral, and 18446744073709551616 fits neither.
      if (auto v = parseInt64(l.lit)) return Parsed{std::make_shared<IntegerLiteral>(*v), 1};
      if (auto v = parseUint64(l.lit)) return Parsed{std::make_shared<UnsignedLiteral>(*v), 1};
      return Fail(newMessageError("unable to parse integer", l.pos));
    }
    case Token::DURATIONVAL: {
      auto d = vornql::ParseDuration(l.lit);
      if (!d) return Fail(d.error());
      return Parsed{std::make_shared<DurationLiteral>(*d), 1};
    }
    case Token::STRING: return Parsed{std::make_shared<StringLiteral>(std::move(l.lit)), 1};
    case Token::TRUE:
    case Token::FALSE: return Parsed{std::make_shared<BooleanLiteral>(l.tok == Token::TRUE), 1};
    case Token::REGEX: {
      auto re = CompileRegex(l.lit);
      if (!re) return Fail(newMessageError(re.error().message(), l.pos));
      return Parsed{std::make_shared<RegexLiteral>(std::move(*re)), 1};
    }
    case Token::MUL: {
      // Scan does not skip blanks, so the cast has to touch the star, as in *::field. Another
      // token goes back and leaves a plain wildcard.
      if (Scan().tok != Token::DOUBLECOLON) {
        Unscan();
        return Parsed{std::make_shared<Wildcard>(), 1};
      }
      const Lexeme type = Scan();
      if (type.tok != Token::FIELD && type.tok != Token::TAG) return Fail(unexpected(type, {"field", "tag"}));
      return Parsed{std::make_shared<Wildcard>(type.tok), 1};
    }
    default: return Fail(unexpected(l, {"identifier", "string", "number", "bool"}));
  }
}

Result<std::shared_ptr<VarRef>> Parser::ParseVarRef() {
  auto segments = parseSegmentedIdents();
  if (!segments) return Fail(segments.error());
  DataType type = DataType::Unknown;
  if (Scan().tok == Token::DOUBLECOLON) {
    const Lexeme cast = Scan();
    bool ok = true;
    // The type names are plain identifiers, compared without regard to case, while field and tag
    // are keywords and so have branches of their own.
    if (cast.tok == Token::IDENT) {
      const std::string name = ToLower(cast.lit);
      if (name == "float") {
        type = DataType::Float;
      } else if (name == "integer") {
        type = DataType::Integer;
      } else if (name == "unsigned") {
        type = DataType::Unsigned;
      } else if (name == "string") {
        type = DataType::String;
      } else if (name == "boolean") {
        type = DataType::Boolean;
      } else {
        ok = false;
      }
    } else if (cast.tok == Token::FIELD) {
      type = DataType::AnyField;
    } else if (cast.tok == Token::TAG) {
      type = DataType::Tag;
    } else {
      ok = false;
    }
    if (!ok) {
      return Fail(unexpected(cast, {"float", "integer", "unsigned", "string", "boolean", "field", "tag"}));
    }
  } else {
    Unscan();
  }
  std::string name;
  for (size_t i = 0; i < segments->size(); ++i) {
    if (i > 0) name.push_back('.');
    name += (*segments)[i];
  }
  return std::make_shared<VarRef>(std::move(name), type);
}

Result<Parser::Parsed> Parser::parseCall(std::string name, Pos open) {
  if (Error err = enterNesting(open)) return Fail(err);
  auto call = std::make_shared<Call>(ToLower(name));
  // Stays 0 when there are no arguments, so f() has depth 1 and f(a + b), whose argument has depth
  // 2, has 3.
  int depth = 0;
  Error err = parseArguments(call.get(), &depth);
  leaveNesting();
  if (err) return Fail(err);
  if (depth + 1 > kMaxDepth) return Fail(tooDeep(kMaxDepth, open));
  return Parsed{std::move(call), depth + 1};
}

Error Parser::parseArguments(Call* call, int* depth) {
  bool first = true;
  for (;;) {
    // Each argument is a regular expression or an expression; the list
    // may be empty.
    auto re = parseRegex();
    if (!re) return re.error();
    if (*re) {
      call->Args.push_back(std::move(*re));
      *depth = std::max(*depth, 1);
    } else {
      // The list may close here before the first argument alone: in "f(a,)" the ")" goes to
      // parseExpr, which refuses it. parseRegex has already consumed blanks, so "f( )" matches as
      // well.
      if (first && nextIs(Token::RPAREN, nullptr)) return Error();
      auto e = parseExpr();
      if (!e) return e.error();
      call->Args.push_back(std::move(e->expr));
      *depth = std::max(*depth, e->depth);
    }
    first = false;
    if (ScanIgnoreWhitespace().tok != Token::COMMA) break;
  }
  // The token that was not a comma is read once more, now as the one that must close the list.
  Unscan();
  const Lexeme close = Scan();
  if (close.tok != Token::RPAREN) return unexpected(close, {")"});
  return Error();
}

// Returns null without an error when no regular expression follows. It looks at characters, not
// tokens, because a '/' scanned as a token would be a division. Both callers here arrive with no
// token taken back, so the next character is the one after the operator, the "(" or the comma.
Result<std::shared_ptr<RegexLiteral>> Parser::parseRegex() {
  if (isBlank(peekRune())) consumeWhitespace();
  const int32_t next = peekRune();
  if (next == '$') {
    // A bound parameter may stand for a regular expression. The token is tried and taken back, so
    // that ScanRegex below or the caller's own reading starts from it.
    const Lexeme l = Scan();
    Unscan();
    if (l.tok != Token::REGEX) return std::shared_ptr<RegexLiteral>();
  } else if (next != '/') {
    return std::shared_ptr<RegexLiteral>();
  }
  const Lexeme l = ScanRegex();
  if (l.tok == Token::BADREGEX) return Fail(newMessageError("bad regex: " + l.lit, l.pos));
  if (l.tok != Token::REGEX) return Fail(unexpected(l, {"regex"}));
  auto re = CompileRegex(l.lit);
  if (!re) return Fail(newMessageError(re.error().message(), l.pos));
  return std::make_shared<RegexLiteral>(std::move(*re));
}

}  // namespace vorn::vornql
