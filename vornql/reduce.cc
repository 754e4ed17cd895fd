/*
 * Folds the constant parts of an expression tree and puts known values in place of names, building
 * a new tree and leaving the given one as it was. The walk goes from the leaves up: operands are
 * folded first, then the operator is handed to a reducer chosen by the kind of its left operand,
 * which in turn looks at the right one. Reducers convert an operand and pass the work to one
 * another where kinds mix, such as an integer with a time. A pair that no reducer can fold stays
 * an operator over its folded operands. The valuer, which may be null, supplies names, calls and
 * the time zone.
 */
#include "vornql/reduce.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vornql/eval.h"
#include "vornql/walk.h"
#include "vornql/wrap.h"

namespace vorn::vornql {
namespace {

// A float's integer part as a signed 64-bit integer: NaN gives 0, values
// beyond the range the nearest bound.
int64_t truncToInt64(double v) {
  // Casting NaN or an out-of-range double to an integer is undefined behaviour, so these cases
  // must be settled before the cast. Values in range lose their fraction towards zero: 2.9 gives 2
  // and -2.9 gives -2.
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly; the largest int64_t is one less and has no
  // exact double. Hence >= here, but a strict < below, where -2^63 is itself a valid result.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

ExprPtr boolean(bool v) { return std::make_shared<BooleanLiteral>(v); }
ExprPtr integer(int64_t v) { return std::make_shared<IntegerLiteral>(v); }
ExprPtr unsignedLit(uint64_t v) { return std::make_shared<UnsignedLiteral>(v); }
ExprPtr number(double v) { return std::make_shared<NumberLiteral>(v); }
ExprPtr duration(int64_t v) { return std::make_shared<DurationLiteral>(v); }
ExprPtr timeLit(const timeutil::Instant& t) { return std::make_shared<TimeLiteral>(t); }

// t moved back by d; -d of the smallest duration is one past the largest.
timeutil::Instant moveBack(const timeutil::Instant& t, int64_t d) {
  // Negating this value would overflow, so the move is split into two steps that add up to 2^63
  // ns.
  if (d == std::numeric_limits<int64_t>::min()) return t.Add(std::numeric_limits<int64_t>::max()).Add(1);
  return t.Add(-d);
}

// The shared way out of the reducers when a pair has no constant result; the operator survives
// with the operands given.
ExprPtr unreduced(Token op, ExprPtr lhs, ExprPtr rhs) {
  return std::make_shared<BinaryExpr>(op, std::move(lhs), std::move(rhs));
}

// Gives no value when op is not a comparison, which callers must keep apart from a comparison that
// came out false.
template <typename T>
std::optional<bool> compare(Token op, T l, T r) {
  switch (op) {
    case Token::EQ: return l == r;
    case Token::NEQ: return l != r;
    case Token::LT: return l < r;
    case Token::LTE: return l <= r;
    case Token::GT: return l > r;
    case Token::GTE: return l >= r;
    default: return std::nullopt;
  }
}

// The instant a string literal reads as, in loc.
std::shared_ptr<TimeLiteral> readTime(const Expr* e, timeutil::Zone loc) {
  // Null stands both for an expression that is not a string and for a string that does not read as
  // a time, so callers need just one test.
  const auto* s = As<StringLiteral>(e);
  if (s == nullptr) return nullptr;
  auto t = s->ToTimeLiteral(loc);
  return t ? *t : nullptr;
}

// The result of a hand-off when it folded to something other than an
// operator, else the caller's own unreduced expression.
ExprPtr whenFolded(ExprPtr got, Token op, const ExprPtr& lhs, const ExprPtr& rhs) {
  // A hand-off works on converted operands, and those must not leak into the result when nothing
  // was folded. For 5 * t with a time t, the integer is passed on as a duration of 5 ns, no rule
  // applies, and the caller's integer 5 is put back.
  if (IsA<BinaryExpr>(got.get())) return unreduced(op, lhs, rhs);
  return got;
}

// Declared ahead because the reducers call each other: reduceStringLHS needs this one and
// reduceIntegerLHS the unsigned one before they are defined.
ExprPtr reduceTimeLHS(Token op, const std::shared_ptr<TimeLiteral>& lhs, const ExprPtr& rhs, timeutil::Zone loc);
ExprPtr reduceDurationLHS(Token op, const std::shared_ptr<DurationLiteral>& lhs, const ExprPtr& rhs,
                          timeutil::Zone loc);
ExprPtr reduceUnsignedLHS(Token op, const std::shared_ptr<UnsignedLiteral>& lhs, const ExprPtr& rhs);

ExprPtr reduceBooleanLHS(Token op, const std::shared_ptr<BooleanLiteral>& lhs, const ExprPtr& rhs) {
  // A nil on the right makes the result false for != as well as for =.
  if (IsA<NilLiteral>(rhs.get())) return boolean(false);
  if (const auto* r = As<BooleanLiteral>(rhs.get())) {
    const bool l = lhs->Val, rv = r->Val;
    switch (op) {
      case Token::BITWISE_AND:
      case Token::AND: return boolean(l && rv);
      case Token::BITWISE_OR:
      case Token::OR: return boolean(l || rv);
      case Token::BITWISE_XOR:
      case Token::NEQ: return boolean(l != rv);
      case Token::EQ: return boolean(l == rv);
      default: break;
    }
  }
  return unreduced(op, lhs, rhs);
}

ExprPtr reduceDurationLHS(Token op, const std::shared_ptr<DurationLiteral>& lhs, const ExprPtr& rhs,
                          timeutil::Zone loc) {
  const int64_t l = lhs->Val;
  switch (rhs->kind()) {
    case NodeKind::NilLiteral: return boolean(false);
    case NodeKind::TimeLiteral:
      // Addition is the one operator that folds with a time on the right; a duration minus a time
      // stays as it is.
      if (op == Token::ADD) return timeLit(static_cast<const TimeLiteral*>(rhs.get())->Val.Add(l));
      break;
    case NodeKind::IntegerLiteral: {
      const int64_t r = static_cast<const IntegerLiteral*>(rhs.get())->Val;
      if (op == Token::MUL) return duration(wrapMul(l, r));
      // Division by zero gives 0. Division by -1 goes through wrapNeg because the smallest int64_t
      // divided by -1 overflows in plain C++.
      if (op == Token::DIV) return duration(r == 0 ? 0 : r == -1 ? wrapNeg(l) : l / r);
      break;
    }
    case NodeKind::NumberLiteral: {
      // The factor loses its fraction before it is used, so 10s * 1.5 gives 10s, and 10s / 0.5
      // meets a divisor of 0 and gives 0.
      const int64_t n = truncToInt64(static_cast<const NumberLiteral*>(rhs.get())->Val);
      if (op == Token::MUL) return duration(wrapMul(l, n));
      if (op == Token::DIV) return duration(n == 0 ? 0 : n == -1 ? wrapNeg(l) : l / n);
      break;
    }
    case NodeKind::StringLiteral:
      // The string is read as a time and the same reducer runs again. It goes one level deep at
      // most, since the right operand is then a time literal.
      if (auto t = readTime(rhs.get(), loc)) return whenFolded(reduceDurationLHS(op, lhs, t, loc), op, lhs, rhs);
      break;
    case NodeKind::DurationLiteral: {
      const int64_t r = static_cast<const DurationLiteral*>(rhs.get())->Val;
      if (op == Token::ADD) return duration(wrapAdd(l, r));
      if (op == Token::SUB) return duration(wrapSub(l, r));
      if (auto b = compare(op, l, r)) return boolean(*b);
      break;
    }
    default: break;
  }
  return unreduced(op, lhs, rhs);
}

ExprPtr reduceNumberLHS(Token op, const std::shared_ptr<NumberLiteral>& lhs, const ExprPtr& rhs) {
  double r = 0;
  switch (rhs->kind()) {
    case NodeKind::NilLiteral: return boolean(false);
    case NodeKind::UnsignedLiteral:
      // Retried with the right operand as a float; above 2^53 the conversion may round.
      return reduceNumberLHS(
          op, lhs, std::make_shared<NumberLiteral>(static_cast<double>(static_cast<const UnsignedLiteral*>(rhs.get())->Val)));
    case NodeKind::NumberLiteral: r = static_cast<const NumberLiteral*>(rhs.get())->Val; break;
    case NodeKind::IntegerLiteral: r = static_cast<double>(static_cast<const IntegerLiteral*>(rhs.get())->Val); break;
    default: return unreduced(op, lhs, rhs);
  }
  const double l = lhs->Val;
  switch (op) {
    case Token::ADD: return number(l + r);
    case Token::SUB: return number(l - r);
    case Token::MUL: return number(l * r);
    // A zero divisor gives 0 and not an infinity, in line with the other reducers.
    case Token::DIV: return number(r == 0 ? 0 : l / r);
    case Token::MOD: return number(std::fmod(l, r));
    default:
      if (auto b = compare(op, l, r)) return boolean(*b);
      return unreduced(op, lhs, rhs);
  }
}

ExprPtr reduceIntegerLHS(Token op, const std::shared_ptr<IntegerLiteral>& lhs, const ExprPtr& rhs,
                         timeutil::Zone loc) {
  const int64_t l = lhs->Val;
  switch (rhs->kind()) {
    case NodeKind::NilLiteral: return boolean(false);
    case NodeKind::IntegerLiteral: {
      const int64_t r = static_cast<const IntegerLiteral*>(rhs.get())->Val;
      switch (op) {
        case Token::ADD: return integer(wrapAdd(l, r));
        case Token::SUB: return integer(wrapSub(l, r));
        case Token::MUL: return integer(wrapMul(l, r));
        // Dividing two integers gives a float, so 7 / 2 is 3.5; both sides are converted first to
        // keep the fraction.
        case Token::DIV: return number(r == 0 ? 0 : static_cast<double>(l) / static_cast<double>(r));
        // Both divisors are kept away from the % operator: 0 is undefined, and so is the smallest
        // int64_t with -1. Any remainder by -1 is 0 anyway.
        case Token::MOD: return integer(r == 0 || r == -1 ? 0 : l % r);
        case Token::BITWISE_AND: return integer(l & r);
        case Token::BITWISE_OR: return integer(l | r);
        case Token::BITWISE_XOR: return integer(l ^ r);
        default:
          if (auto b = compare(op, l, r)) return boolean(*b);
          break;
      }
      break;
    }
    case NodeKind::NumberLiteral:
      return reduceNumberLHS(op, std::make_shared<NumberLiteral>(static_cast<double>(l)), rhs);
    case NodeKind::UnsignedLiteral:
      // A negative integer is below every unsigned value, so the order is decided before the cast
      // below, which would turn -1 into 18446744073709551615.
      if (l < 0 && (op == Token::LT || op == Token::LTE)) return boolean(true);
      if (l < 0 && (op == Token::GT || op == Token::GTE)) return boolean(false);
      return reduceUnsignedLHS(op, std::make_shared<UnsignedLiteral>(static_cast<uint64_t>(l)), rhs);
    case NodeKind::DurationLiteral: {
      // An integer is an instant in nanoseconds since the epoch, shown in
      // the local zone.
      const int64_t r = static_cast<const DurationLiteral*>(rhs.get())->Val;
      const timeutil::Instant t = timeutil::Instant::FromUnixNano(l, timeutil::Local());
      if (op == Token::ADD) return timeLit(t.Add(r));
      // moveBack is used instead of adding -r, which would overflow for the smallest duration.
      if (op == Token::SUB) return timeLit(moveBack(t, r));
      break;
    }
    case NodeKind::TimeLiteral:
      // The integer acts as a count of nanoseconds here, so only 5 + t folds, to the instant 5 ns
      // after t.
      return whenFolded(reduceDurationLHS(op, std::make_shared<DurationLiteral>(l), rhs, loc), op, lhs, rhs);
    case NodeKind::StringLiteral:
      if (auto t = readTime(rhs.get(), loc)) {
        return whenFolded(reduceDurationLHS(op, std::make_shared<DurationLiteral>(l), t, loc), op, lhs, rhs);
      }
      break;
    default: break;
  }
  return unreduced(op, lhs, rhs);
}

ExprPtr reduceUnsignedLHS(Token op, const std::shared_ptr<UnsignedLiteral>& lhs, const ExprPtr& rhs) {
  const uint64_t l = lhs->Val;
  switch (rhs->kind()) {
    case NodeKind::UnsignedLiteral: {
      const uint64_t r = static_cast<const UnsignedLiteral*>(rhs.get())->Val;
      switch (op) {
        // Unsigned arithmetic wraps modulo 2^64 by the language's rules, so no wrap helper is
        // needed: 3 - 5 gives 18446744073709551614.
        case Token::ADD: return unsignedLit(l + r);
        case Token::SUB: return unsignedLit(l - r);
        case Token::MUL: return unsignedLit(l * r);
        // Unlike two signed integers, two unsigned ones divide to a whole number: 7 / 2 is 3.
        case Token::DIV: return unsignedLit(r == 0 ? 0 : l / r);
        case Token::MOD: return unsignedLit(r == 0 ? 0 : l % r);
        default:
          if (auto b = compare(op, l, r)) return boolean(*b);
          break;
      }
      break;
    }
    case NodeKind::IntegerLiteral: {
      const int64_t r = static_cast<const IntegerLiteral*>(rhs.get())->Val;
      // The mirror of the test in reduceIntegerLHS: an unsigned value is never below a negative
      // one, so < and <= are false, and > and >= are true.
      if (r < 0 && (op == Token::LT || op == Token::LTE)) return boolean(false);
      if (r < 0 && (op == Token::GT || op == Token::GTE)) return boolean(true);
      return reduceUnsignedLHS(op, lhs, std::make_shared<UnsignedLiteral>(static_cast<uint64_t>(r)));
    }
    case NodeKind::NumberLiteral:
      return reduceNumberLHS(op, std::make_shared<NumberLiteral>(static_cast<double>(l)), rhs);
    default: break;
  }
  return unreduced(op, lhs, rhs);
}

ExprPtr reduceStringLHS(Token op, const std::shared_ptr<StringLiteral>& lhs, const ExprPtr& rhs, timeutil::Zone loc) {
  switch (rhs->kind()) {
    case NodeKind::NilLiteral:
      if (op == Token::EQ || op == Token::NEQ) return boolean(false);
      return unreduced(op, lhs, rhs);
    case NodeKind::StringLiteral: {
      const auto* r = static_cast<const StringLiteral*>(rhs.get());
      // Two strings under + are joined as text, even when both look like times.
      if (op == Token::ADD) return std::make_shared<StringLiteral>(lhs->Val + r->Val);
      if (op == Token::EQ || op == Token::NEQ) {
        // Equality starts from the text and is replaced by a comparison of instants only when both
        // strings read as times, so two spellings of one instant are equal. If either fails to
        // read, the text decides.
        bool same = lhs->Val == r->Val;
        if (lhs->IsTimeLiteral() && r->IsTimeLiteral()) {
          auto lt = lhs->ToTimeLiteral(loc);
          auto rt = r->ToTimeLiteral(loc);
          if (lt && rt) same = (*lt)->Val == (*rt)->Val;
        }
        return boolean(op == Token::EQ ? same : !same);
      }
      break;
    }
    // These kinds leave the switch so that the left string can be tried as a time below.
    case NodeKind::TimeLiteral:
    case NodeKind::IntegerLiteral:
    case NodeKind::DurationLiteral: break;
    default: return unreduced(op, lhs, rhs);
  }
  // Two strings under an operator such as < or - also arrive here. The left one becomes a time,
  // and reduceTimeLHS then reads the right one in the same zone.
  if (auto t = readTime(lhs.get(), loc)) return whenFolded(reduceTimeLHS(op, t, rhs, loc), op, lhs, rhs);
  return unreduced(op, lhs, rhs);
}

ExprPtr reduceTimeLHS(Token op, const std::shared_ptr<TimeLiteral>& lhs, const ExprPtr& rhs, timeutil::Zone loc) {
  const timeutil::Instant& l = lhs->Val;
  switch (rhs->kind()) {
    case NodeKind::NilLiteral: return boolean(false);
    case NodeKind::TimeLiteral: {
      const timeutil::Instant& r = static_cast<const TimeLiteral*>(rhs.get())->Val;
      // The difference of two times is a duration, while comparing them gives a boolean.
      if (op == Token::SUB) return duration(l.Sub(r));
      if (auto b = compare(op, l, r)) return boolean(*b);
      break;
    }
    case NodeKind::DurationLiteral: {
      const int64_t r = static_cast<const DurationLiteral*>(rhs.get())->Val;
      if (op == Token::ADD) return timeLit(l.Add(r));
      if (op == Token::SUB) return timeLit(moveBack(l, r));
      break;
    }
    case NodeKind::IntegerLiteral:
      // The integer is taken as a duration in nanoseconds, so t + 5 and t - 5 fold. A comparison
      // such as t > 5 does not, and keeps its integer.
      return whenFolded(reduceTimeLHS(op, lhs, duration(static_cast<const IntegerLiteral*>(rhs.get())->Val), loc), op,
                        lhs, rhs);
    case NodeKind::StringLiteral:
      if (auto t = readTime(rhs.get(), loc)) return whenFolded(reduceTimeLHS(op, lhs, t, loc), op, lhs, rhs);
      break;
    default: break;
  }
  return unreduced(op, lhs, rhs);
}

ExprPtr reduce(const ExprPtr& expr, const Valuer* valuer);

// An operator over its folded operands.
[[gnu::noinline]] ExprPtr reduceBinary(Token op, ExprPtr lhs, ExprPtr rhs, const Valuer* valuer) {
  // Time strings without a zone of their own are read in UTC unless the valuer names another zone.
  timeutil::Zone loc = timeutil::UTC();
  if (const ZoneValuer* z = valuer != nullptr ? valuer->AsZoneValuer() : nullptr) {
    if (auto zone = z->Zone()) loc = *zone;
  }
  // reduce gives null for a null operand, and the code below reads the kind of both sides, so such
  // an operator is kept as it is.
  if (!lhs || !rhs) return unreduced(op, lhs, rhs);

  const auto* lb = As<BooleanLiteral>(lhs.get());
  const auto* rb = As<BooleanLiteral>(rhs.get());
  // One constant side can settle AND and OR although the other is unknown: false AND x is false.
  // With true AND x the result is x itself, whatever its kind, and the operator disappears.
  if (op == Token::AND) {
    if ((lb && !lb->Val) || (rb && !rb->Val)) return boolean(false);
    if (lb && lb->Val) return rhs;
    if (rb && rb->Val) return lhs;
  } else if (op == Token::OR) {
    if ((lb && lb->Val) || (rb && rb->Val)) return boolean(true);
    if (lb && !lb->Val) return rhs;
    if (rb && !rb->Val) return lhs;
  }

  // The kind has been checked by the switch, so the static casts in its cases match the real type.
  switch (lhs->kind()) {
    case NodeKind::BooleanLiteral: return reduceBooleanLHS(op, std::static_pointer_cast<BooleanLiteral>(lhs), rhs);
    case NodeKind::DurationLiteral:
      return reduceDurationLHS(op, std::static_pointer_cast<DurationLiteral>(lhs), rhs, loc);
    case NodeKind::IntegerLiteral:
      return reduceIntegerLHS(op, std::static_pointer_cast<IntegerLiteral>(lhs), rhs, loc);
    case NodeKind::UnsignedLiteral: return reduceUnsignedLHS(op, std::static_pointer_cast<UnsignedLiteral>(lhs), rhs);
    case NodeKind::NumberLiteral: return reduceNumberLHS(op, std::static_pointer_cast<NumberLiteral>(lhs), rhs);
    case NodeKind::StringLiteral: return reduceStringLHS(op, std::static_pointer_cast<StringLiteral>(lhs), rhs, loc);
    case NodeKind::TimeLiteral: return reduceTimeLHS(op, std::static_pointer_cast<TimeLiteral>(lhs), rhs, loc);
    case NodeKind::NilLiteral:
      // With nil on the left only = and != fold, both to false; other operators remain.
      if (op == Token::EQ || op == Token::NEQ) return boolean(false);
      return unreduced(op, lhs, rhs);
    // An unfolded left side ends the matter, as operands are not regrouped: x + 1 + 2 stays (x +
    // 1) + 2 and does not become x + 3.
    default: return unreduced(op, lhs, rhs);
  }
}

// Left operand first, then right; a chain of left operands is folded from
// the deepest up in a loop instead of recursing along it.
[[gnu::noinline]] ExprPtr reduceChain(const BinaryExpr* top, const Valuer* valuer) {
  // The spine runs from the top operator to the deepest one, so it is walked backwards. For 1 + 2
  // + 3 the fold starts with 1, becomes 3 at the inner operator and 6 at the outer one.
  const auto spine = leftSpine(top);
  ExprPtr folded = reduce(spine.back()->LHS, valuer);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    ExprPtr rhs = reduce((*it)->RHS, valuer);
    folded = reduceBinary((*it)->Op, std::move(folded), std::move(rhs), valuer);
  }
  return folded;
}

[[gnu::noinline]] ExprPtr reduceCall(const Call& c, const Valuer* valuer) {
  std::vector<ExprPtr> args;
  args.reserve(c.Args.size());
  bool literals = true;
  for (const ExprPtr& a : c.Args) {
    args.push_back(reduce(a, valuer));
    // A single argument that is not a literal rules out evaluation; a call without arguments
    // passes.
    literals = literals && IsA<Literal>(args.back().get());
  }
  if (const CallValuer* cv = valuer != nullptr ? valuer->AsCallValuer() : nullptr; cv != nullptr && literals) {
    // Literals refer to no names, so an empty valuer is enough to evaluate them. It is declared
    // first because eval holds a pointer to it.
    const MapValuer empty;
    const ValuerEval eval{&empty};
    std::vector<Value> values;
    values.reserve(args.size());
    for (const ExprPtr& a : args) values.push_back(eval.Eval(a.get()));
    // When the valuer gives no result, control falls through and the call is rebuilt with its
    // folded arguments.
    if (auto v = cv->Call(c.Name, values)) return asLiteral(*v);
  }
  return std::make_shared<Call>(c.Name, std::move(args));
}

ExprPtr reduce(const ExprPtr& expr, const Valuer* valuer) {
  if (!expr) return nullptr;
  switch (expr->kind()) {
    case NodeKind::NilLiteral: return expr;
    case NodeKind::VarRef: {
      const auto* r = static_cast<const VarRef*>(expr.get());
      if (valuer != nullptr) {
        // A known name becomes a literal, which lets the operators above it fold too; an unknown
        // one is copied with its type.
        if (auto v = valuer->Value(r->Val)) return asLiteral(*v);
      }
      return std::make_shared<VarRef>(r->Val, r->Type);
    }
    case NodeKind::Call: return reduceCall(*static_cast<const Call*>(expr.get()), valuer);
    case NodeKind::BinaryExpr: return reduceChain(static_cast<const BinaryExpr*>(expr.get()), valuer);
    case NodeKind::ParenExpr: {
      ExprPtr inner = reduce(static_cast<const ParenExpr*>(expr.get())->Expr, valuer);
      // Parentheses matter only around an operator. So (1 + 2) becomes 3 and (x) becomes x, while
      // (x + 1) keeps its pair; in ((x + 1)) the outer pair goes, as its content is then a
      // parenthesised expression.
      if (IsA<BinaryExpr>(inner.get())) return std::make_shared<ParenExpr>(std::move(inner));
      return inner;
    }
    // The remaining kinds have nothing to fold and are cloned, so the result does not share these
    // nodes with the input.
    default: return CloneExpr(expr);
  }
}

}  // namespace

// A null expr gives null. With a null valuer, names and calls stay and only the constant parts
// fold.
ExprPtr Reduce(const ExprPtr& expr, const Valuer* valuer) { return reduce(expr, valuer); }

LiteralPtr asLiteral(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Boolean: return std::make_shared<BooleanLiteral>(v.boolean());
    case Value::Kind::Float: return std::make_shared<NumberLiteral>(v.float64());
    case Value::Kind::Integer: return std::make_shared<IntegerLiteral>(v.integer());
    case Value::Kind::Unsigned: return std::make_shared<UnsignedLiteral>(v.unsigned64());
    case Value::Kind::String: return std::make_shared<StringLiteral>(std::string(v.str()));
    case Value::Kind::Time: return std::make_shared<TimeLiteral>(v.instant());
    case Value::Kind::Duration: return std::make_shared<DurationLiteral>(v.duration());
    // A value of any kind not listed above becomes a nil literal, so the result is never null.
    default: return std::make_shared<NilLiteral>();
  }
}

// A null set counts as empty. Sorting makes the result independent of the order in which the set
// yields its names.
std::vector<std::string> stringSetSlice(const NameSet* set) {
  if (set == nullptr) return {};
  std::vector<std::string> out(set->begin(), set->end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorn::vornql
