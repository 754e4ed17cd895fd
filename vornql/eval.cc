/*
 * Evaluates an expression tree to a Value, asking the valuer for names and calls. Eval dispatches
 * on the node kind; binary nodes evaluate both operands and pass them to evalBinary, which picks a
 * routine by the kind of the left operand, and that routine then examines the right one. Mixed
 * numbers are converted there: a float on either side makes the operation a float one, and an
 * integer beside an unsigned value is handled as unsigned. Operands that do not fit an operator
 * end in fallBack, not in an error. Nothing is stored between calls.
 */
#include "vornql/eval.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <re2/re2.h>

#include "vornql/wrap.h"

namespace vorn::vornql {
namespace {

using Kind = Value::Kind;

// The regex operators are not counted here, so applying one to a left operand that is not a string
// gives no value instead of false.
bool isComparison(Token op) {
  switch (op) {
    case Token::EQ:
    case Token::NEQ:
    case Token::LT:
    case Token::LTE:
    case Token::GT:
    case Token::GTE: return true;
    default: return false;
  }
}

// What an operator gives when it does not apply: false for comparisons,
// no value for everything else.
Value fallBack(Token op) { return isComparison(op) ? Value::Boolean(false) : Value(); }

// Both sides have already been brought to one type. With floats, a NaN on either side makes each
// comparison false except NEQ, which is true.
template <typename T>
Value compare(Token op, T l, T r) {
  switch (op) {
    case Token::EQ: return Value::Boolean(l == r);
    case Token::NEQ: return Value::Boolean(l != r);
    case Token::LT: return Value::Boolean(l < r);
    case Token::LTE: return Value::Boolean(l <= r);
    case Token::GT: return Value::Boolean(l > r);
    case Token::GTE: return Value::Boolean(l >= r);
    default: return Value();
  }
}

// For the operators listed, a right side that is not boolean gives false, even for NEQ and the
// bitwise ones. Ordering two booleans also gives false, through fallBack, while arithmetic on them
// gives no value.
Value evalBoolean(Token op, bool l, const Value& rhs) {
  const bool rb = rhs.kind() == Kind::Boolean;
  switch (op) {
    case Token::BITWISE_AND:
    case Token::AND: return Value::Boolean(rb && (l && rhs.boolean()));
    case Token::BITWISE_OR:
    case Token::OR: return Value::Boolean(rb && (l || rhs.boolean()));
    case Token::BITWISE_XOR:
    case Token::NEQ: return Value::Boolean(rb && l != rhs.boolean());
    case Token::EQ: return Value::Boolean(rb && l == rhs.boolean());
    default: return fallBack(op);
  }
}

// The right side as a float, when it is a number.
bool asFloat(const Value& v, double* out) {
  switch (v.kind()) {
    case Kind::Float: *out = v.float64(); return true;
    // Integers beyond 2^53 in magnitude may be rounded here, so a comparison with a float can
    // treat neighbouring integers as equal.
    case Kind::Integer: *out = static_cast<double>(v.integer()); return true;
    case Kind::Unsigned: *out = static_cast<double>(v.unsigned64()); return true;
    default: return false;
  }
}

Value evalFloat(Token op, double l, const Value& rhs) {
  double r = 0;
  if (!asFloat(rhs, &r)) return fallBack(op);
  switch (op) {
    case Token::ADD: return Value::Float(l + r);
    case Token::SUB: return Value::Float(l - r);
    case Token::MUL: return Value::Float(l * r);
    // A zero divisor gives 0 instead of an infinity or NaN. MOD has no such rule, and fmod gives
    // NaN for a zero divisor.
    case Token::DIV: return Value::Float(r == 0 ? 0 : l / r);
    case Token::MOD: return Value::Float(std::fmod(l, r));
    default:
      if (isComparison(op)) return compare(op, l, r);
      return fallBack(op);
  }
}

// Unsigned arithmetic wraps modulo 2^64, so 1 - 2 gives 18446744073709551615. Division and
// remainder by zero give 0, since the hardware operation is undefined in C++.
Value evalUnsignedPair(Token op, uint64_t l, uint64_t r) {
  switch (op) {
    case Token::ADD: return Value::Unsigned(l + r);
    case Token::SUB: return Value::Unsigned(l - r);
    case Token::MUL: return Value::Unsigned(l * r);
    case Token::DIV: return Value::Unsigned(r == 0 ? 0 : l / r);
    case Token::MOD: return Value::Unsigned(r == 0 ? 0 : l % r);
    case Token::BITWISE_AND: return Value::Unsigned(l & r);
    case Token::BITWISE_OR: return Value::Unsigned(l | r);
    case Token::BITWISE_XOR: return Value::Unsigned(l ^ r);
    default:
      if (isComparison(op)) return compare(op, l, r);
      return fallBack(op);
  }
}

// An integer against an unsigned value (intOnLeft tells which side is the
// integer, negative whether it is below 0): arithmetic and equality on the
// bit patterns, and a negative integer is below every unsigned value.
Value evalMixed(Token op, uint64_t l, uint64_t r, bool negative, bool intOnLeft) {
  // Order cannot be taken from the bits: -1 has the pattern 18446744073709551615 and would rank
  // above 5. With the integer on the left, -1 < 5 is answered true; with it on the right, 5 < -1
  // is false and 5 > -1 is true. Operators other than these four go on to the unsigned routine, so
  // -1 equals 18446744073709551615 there.
  if (negative) {
    switch (op) {
      case Token::LT:
      case Token::LTE: return Value::Boolean(intOnLeft);
      case Token::GT:
      case Token::GTE: return Value::Boolean(!intOnLeft);
      default: break;
    }
  }
  return evalUnsignedPair(op, l, r);
}

Value evalInteger(Token op, int64_t l, const Value& rhs, bool floatDivision) {
  // The right operand decides the arithmetic: a float turns the left side into a float, an
  // unsigned value leads to an unsigned result, and only two integers continue below.
  switch (rhs.kind()) {
    case Kind::Float: return evalFloat(op, static_cast<double>(l), rhs);
    case Kind::Unsigned: return evalMixed(op, static_cast<uint64_t>(l), rhs.unsigned64(), l < 0, true);
    case Kind::Integer: break;
    default: return fallBack(op);
  }
  const int64_t r = rhs.integer();
  switch (op) {
    // Sum, difference and product go through the wrap helpers because signed overflow is undefined
    // in C++.
    case Token::ADD: return Value::Integer(wrapAdd(l, r));
    case Token::SUB: return Value::Integer(wrapSub(l, r));
    case Token::MUL: return Value::Integer(wrapMul(l, r));
    case Token::DIV:
      // With this option 7 / 2 gives 3.5, without it 3. A zero divisor gives 0 either way, but as
      // a float here and as an integer below.
      if (floatDivision) return Value::Float(r == 0 ? 0 : static_cast<double>(l) / static_cast<double>(r));
      if (r == 0) return Value::Integer(0);
      // INT64_MIN / -1 does not fit in 64 bits and is undefined in C++, so division by -1 is done
      // as a negation.
      if (r == -1) return Value::Integer(wrapNeg(l));
      return Value::Integer(l / r);
    case Token::MOD:
      // Any integer leaves remainder 0 when divided by -1; answering directly avoids the same
      // undefined case for INT64_MIN.
      if (r == 0 || r == -1) return Value::Integer(0);
      return Value::Integer(l % r);
    case Token::BITWISE_AND: return Value::Integer(l & r);
    case Token::BITWISE_OR: return Value::Integer(l | r);
    case Token::BITWISE_XOR: return Value::Integer(l ^ r);
    default:
      if (isComparison(op)) return compare(op, l, r);
      return fallBack(op);
  }
}

Value evalUnsigned(Token op, uint64_t l, const Value& rhs) {
  switch (rhs.kind()) {
    case Kind::Float: return evalFloat(op, static_cast<double>(l), rhs);
    case Kind::Unsigned: return evalUnsignedPair(op, l, rhs.unsigned64());
    case Kind::Integer:
      return evalMixed(op, l, static_cast<uint64_t>(rhs.integer()), rhs.integer() < 0, false);
    default: return fallBack(op);
  }
}

// A right side of the wrong kind gives false for the negated operators too, so a string compared
// with a number is neither equal nor unequal.
Value evalString(Token op, std::string_view l, const Value& rhs) {
  switch (op) {
    case Token::EQ: return Value::Boolean(rhs.kind() == Kind::String && l == rhs.str());
    case Token::NEQ: return Value::Boolean(rhs.kind() == Kind::String && l != rhs.str());
    case Token::EQREGEX:
      // A partial match succeeds anywhere in the text unless the pattern has anchors: "b" matches
      // "abc". The text is passed as a view, without a copy.
      return Value::Boolean(rhs.kind() == Kind::Regex && RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), *rhs.regex()));
    case Token::NEQREGEX:
      return Value::Boolean(rhs.kind() == Kind::Regex &&
                            !RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), *rhs.regex()));
    default: return fallBack(op);
  }
}

}  // namespace

// Both operands arrive already evaluated, so AND and OR do not short-circuit.
Value ValuerEval::evalBinary(Token op, Value lhs, Value rhs) const {
  // A missing operand beside a boolean counts as false.
  if (lhs.IsNone() && rhs.kind() == Kind::Boolean) {
    // A missing value OR true thus gives true, and a missing value AND true gives false. When both
    // sides are missing, neither is replaced and the operator falls back.
    lhs = Value::Boolean(false);
  } else if (rhs.IsNone() && lhs.kind() == Kind::Boolean) {
    rhs = Value::Boolean(false);
  }
  switch (lhs.kind()) {
    case Kind::Boolean: return evalBoolean(op, lhs.boolean(), rhs);
    case Kind::Float: return evalFloat(op, lhs.float64(), rhs);
    case Kind::Integer: return evalInteger(op, lhs.integer(), rhs, IntegerFloatDivision);
    case Kind::Unsigned: return evalUnsigned(op, lhs.unsigned64(), rhs);
    case Kind::String: return evalString(op, lhs.str(), rhs);
    default: return fallBack(op);
  }
}

Value ValuerEval::evalChain(const BinaryExpr* top) const {
  // A chain of left operands is evaluated from the deepest up, left before
  // right, in a loop instead of recursing along it. Chains of usual length
  // are held on the stack, so evaluation allocates nothing.
  size_t n = 1;
  // Counts top and the binary nodes reached through left operands. A parenthesised left operand is
  // another node kind and ends the chain.
  for (const auto* b = As<BinaryExpr>(top->LHS.get()); b != nullptr; b = As<BinaryExpr>(b->LHS.get())) ++n;
  constexpr size_t kInline = 32;
  const BinaryExpr* inlineChain[kInline];
  std::vector<const BinaryExpr*> heapChain;
  const BinaryExpr** chain = inlineChain;
  if (n > kInline) {
    heapChain.resize(n);
    chain = heapChain.data();
  }
  // The chain runs from the top node at index 0 to the deepest at n - 1. The unchecked cast below
  // is sound because the counting loop has already established each node's type.
  chain[0] = top;
  for (size_t i = 1; i < n; ++i) chain[i] = static_cast<const BinaryExpr*>(chain[i - 1]->LHS.get());
  Value v = Eval(chain[n - 1]->LHS.get());
  // For (a + b) + c without a paren node, n is 2: a is evaluated first, index 1 combines it with
  // b, and index 0 combines that result with c. The decrement inside the condition lets the
  // unsigned index reach 0 and stop without wrapping.
  for (size_t i = n; i-- > 0;) v = evalBinary(chain[i]->Op, std::move(v), Eval(chain[i]->RHS.get()));
  return v;
}

Value ValuerEval::evalOperands(const BinaryExpr* b) const {
  // Held in a local to fix the order, because C++ does not say which function argument is
  // evaluated first.
  Value lhs = Eval(b->LHS.get());
  return evalBinary(b->Op, std::move(lhs), Eval(b->RHS.get()));
}

Value ValuerEval::evalVarRef(const VarRef* r) const {
  if (Valuer == nullptr) return Value();
  auto v = Valuer->Value(r->Val);
  return v ? std::move(*v) : Value();
}

Value ValuerEval::evalCall(const vornql::Call* call) const {
  // Checked before the arguments, so they are not evaluated when nothing can answer the call.
  const CallValuer* c = Valuer != nullptr ? Valuer->AsCallValuer() : nullptr;
  if (c == nullptr) return Value();
  std::vector<vornql::Value> args;
  args.reserve(call->Args.size());
  // An argument that cannot be computed is still passed, as no value, so later arguments keep
  // their positions.
  for (const ExprPtr& a : call->Args) args.push_back(Eval(a.get()));
  auto v = c->Call(call->Name, args);
  return v ? std::move(*v) : Value();
}

// Each kind's work is a function of its own, so that the recursion through
// Eval keeps a small frame.
Value ValuerEval::Eval(const Expr* expr) const {
  if (expr == nullptr) return Value();
  switch (expr->kind()) {
    case NodeKind::BinaryExpr: {
      const auto* b = static_cast<const BinaryExpr*>(expr);
      // Only left nesting is turned into a loop; right operands and parentheses still recurse
      // through Eval, so their depth uses stack.
      if (IsA<BinaryExpr>(b->LHS.get())) return evalChain(b);
      return evalOperands(b);
    }
    case NodeKind::ParenExpr: return Eval(static_cast<const ParenExpr*>(expr)->Expr.get());
    case NodeKind::BooleanLiteral: return Value::Boolean(static_cast<const BooleanLiteral*>(expr)->Val);
    case NodeKind::StringLiteral: return Value::StringView(static_cast<const StringLiteral*>(expr)->Val);
    case NodeKind::NumberLiteral: return Value::Float(static_cast<const NumberLiteral*>(expr)->Val);
    case NodeKind::IntegerLiteral: return Value::Integer(static_cast<const IntegerLiteral*>(expr)->Val);
    case NodeKind::UnsignedLiteral: return Value::Unsigned(static_cast<const UnsignedLiteral*>(expr)->Val);
    case NodeKind::RegexLiteral: {
      const auto& re = static_cast<const RegexLiteral*>(expr)->Val;
      // A literal without a compiled pattern becomes no value, which keeps evalString from
      // dereferencing a null regex.
      return re ? Value::Regex(re) : Value();
    }
    case NodeKind::VarRef: return evalVarRef(static_cast<const VarRef*>(expr));
    case NodeKind::Call: return evalCall(static_cast<const vornql::Call*>(expr));
    default: return Value();
  }
}

bool ValuerEval::EvalBool(const Expr* expr) const {
  // Numbers and strings are not converted to a truth value: the integer 1 gives false, as does a
  // missing value.
  const Value v = Eval(expr);
  return v.kind() == Kind::Boolean && v.boolean();
}

// The evaluator is a temporary that points at m, and its division option stays off, so 7 / 2 gives
// 3.
Value Eval(const Expr* expr, const MapValuer& m) { return ValuerEval{&m}.Eval(expr); }

bool EvalBool(const Expr* expr, const MapValuer& m) { return ValuerEval{&m}.EvalBool(expr); }

}  // namespace vorn::vornql
