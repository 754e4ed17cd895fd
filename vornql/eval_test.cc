/*
 * Pins down the value that evaluating an expression gives, edge values included. The operator
 * tests are grouped by the kind of the left operand. Each hands a table to check, which binds both
 * operands in a MapValuer, evaluates a BinaryExpr over them through ValuerEval and compares the
 * result strictly with same. A failing row is printed by show and the loop goes on, so one run
 * reports each bad row. The last two tests build trees by hand for names, literals and calls, and
 * for the way EvalBool narrows a result to a bool.
 */
#include "vornql/eval.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

namespace vorn::vornql {
namespace {

// The ends of the 64-bit ranges, where wraparound, comparison by bits and rounding to double show:
// kMaxInt + 1 has to give kMinInt, for example.
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxUint = std::numeric_limits<uint64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Text for failure messages. The kind goes before a number because I(1), U(1) and F(1) would
// otherwise all print as 1, and a mismatch of kind alone would be unreadable. A kind without a
// case falls back to its number.
std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return "none";
    case Value::Kind::Boolean: return v.boolean() ? "true" : "false";
    case Value::Kind::Float: return fmt::format("float {}", v.float64());
    case Value::Kind::Integer: return fmt::format("integer {}", v.integer());
    case Value::Kind::Unsigned: return fmt::format("unsigned {}", v.unsigned64());
    case Value::Kind::String: return fmt::format("string '{}'", v.str());
    case Value::Kind::Regex: return fmt::format("regex /{}/", v.regex()->pattern());
    case Value::Kind::Duration: return fmt::format("duration {}", v.duration());
    default: return fmt::format("kind {}", int(v.kind()));
  }
}

// Same kind and payload; NaN equals NaN here, and the sign of a float zero counts.
bool same(const Value& a, const Value& b) {
  if (a.kind() == Value::Kind::Float && b.kind() == Value::Kind::Float) {
    const double x = a.float64(), y = b.float64();
    // == calls 0.0 and -0.0 equal, so the sign bit is compared as well: 1.5 / -0.0 is wanted as
    // +0, and a result of -0.0 fails here.
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  return a == b;
}

// The letter fixes the kind, which matters in the tables: I(1) and U(1) follow different operator
// rules although the number is the same.
Value I(int64_t v) { return Value::Integer(v); }
Value U(uint64_t v) { return Value::Unsigned(v); }
Value F(double v) { return Value::Float(v); }
Value B(bool v) { return Value::Boolean(v); }
Value S(std::string_view v) { return Value::StringView(v); }
// A default-constructed Value has kind None. In the tables it is a missing operand on either side,
// and "no value" as the wanted result.
const Value kNone;

// lhs op rhs, with the operands bound to names so that every kind of value
// reaches the operator as the valuer gave it.
struct Case {
  Value lhs;
  Token op;
  Value rhs;
  // kNone and B(false) are different answers: integer 1 = '1' is false, while 1.0 + 'a' has no
  // value.
  Value want;
};

// floatDivision goes straight to ValuerEval; the default keeps integer 7 / 2 at 3.
void check(const Case* cases, size_t n, bool floatDivision = false) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    // A fresh map for each row, so no operand is left over from the row before. A kNone operand is
    // bound to its name as a none value rather than left out.
    MapValuer m{{"l", c.lhs}, {"r", c.rhs}};
    const auto e = std::make_shared<BinaryExpr>(c.op, std::make_shared<VarRef>("l"), std::make_shared<VarRef>("r"));
    const Value got = ValuerEval{&m, floatDivision}.Eval(e);
    // EXPECT rather than ASSERT, so that the rows after a bad one still run. The index counts from
    // 0 within the table of the calling test.
    EXPECT_TRUE(same(got, c.want)) << "case " << i << ": " << show(c.lhs) << " " << String(c.op) << " "
                                   << show(c.rhs) << " gave " << show(got) << ", want " << show(c.want);
  }
}

// A right side of another kind makes logic and comparison false, NEQ included: true != 'a' is
// false, so NEQ is not the negation of EQ there. Arithmetic and regex matching give no value even
// between two booleans.
TEST(Eval, BooleanLeft) {
  const Case cases[] = {
      {B(true), Token::AND, B(false), B(false)},  {B(true), Token::BITWISE_AND, B(true), B(true)},
      {B(false), Token::OR, B(true), B(true)},    {B(false), Token::BITWISE_OR, B(false), B(false)},
      {B(true), Token::BITWISE_XOR, B(false), B(true)}, {B(true), Token::NEQ, B(true), B(false)},
      {B(true), Token::EQ, B(true), B(true)},     {B(true), Token::EQ, I(1), B(false)},
      {B(true), Token::BITWISE_AND, S("a"), B(false)}, {B(true), Token::AND, I(1), B(false)},
      {B(true), Token::NEQ, S("a"), B(false)},    {B(true), Token::LT, B(false), B(false)},
      {B(true), Token::ADD, B(true), kNone},      {B(true), Token::EQREGEX, B(true), kNone},
      // A missing side beside a boolean is false.
      {kNone, Token::OR, B(true), B(true)},        {kNone, Token::AND, B(true), B(false)},
      {B(true), Token::AND, kNone, B(false)},      {B(false), Token::EQ, kNone, B(true)},
      {kNone, Token::EQ, B(true), B(false)},
  };
  check(cases, std::size(cases));
}

// A numeric right side is taken as a double. Dividing by zero gives 0, not infinity, and +0 even
// for -0.0, whereas 1 mod 0 is NaN. The remainder keeps the sign of the dividend, so -7.5 mod 2 is
// -1.5. A NaN operand makes != true and the other comparisons tried false. kMaxUint rounds to 2^64
// as a double, and so does the literal 18446744073709551615.0, hence their equality.
TEST(Eval, FloatLeft) {
  const Case cases[] = {
      {F(1.5), Token::ADD, F(2), F(3.5)},       {F(1.5), Token::SUB, I(2), F(-0.5)},
      {F(1.5), Token::MUL, U(2), F(3)},         {F(1), Token::DIV, F(4), F(0.25)},
      {F(1.5), Token::DIV, I(0), F(0)},         {F(1.5), Token::DIV, F(-0.0), F(0)},
      {F(1.5), Token::DIV, F(kNaN), F(kNaN)},   {F(-7.5), Token::MOD, F(2), F(-1.5)},
      {F(1), Token::MOD, I(0), F(kNaN)},        {F(1), Token::LT, U(kMaxUint), B(true)},
      {F(18446744073709551615.0), Token::EQ, U(kMaxUint), B(true)},
      {F(2), Token::GTE, I(2), B(true)},        {F(2), Token::NEQ, F(2), B(false)},
      {F(1), Token::EQ, F(kNaN), B(false)},     {F(1), Token::NEQ, F(kNaN), B(true)},
      {F(1), Token::LT, F(kNaN), B(false)},     {F(kNaN), Token::GTE, F(kNaN), B(false)},
      {F(1), Token::ADD, S("a"), kNone},        {F(1), Token::EQ, S("1"), B(false)},
      {F(1), Token::LT, kNone, B(false)},       {F(1), Token::ADD, kNone, kNone},
      {F(1), Token::BITWISE_AND, F(1), kNone},  {F(1), Token::AND, F(1), kNone},
      {F(1), Token::EQREGEX, F(1), kNone},
  };
  check(cases, std::size(cases));
}

// Results wrap: kMinInt / -1 stays kMinInt and kMaxInt * 2 is -2. Division truncates toward zero,
// so -7 / 2 is -3 with remainder -1, and a zero divisor gives 0 for both. Beside an unsigned the
// integer's bits are used: -1 + 2 is (2^64 - 1) + 2, which wraps to 1. Ordering looks at the sign
// first, so -1 >= kMaxUint is false although -1 = kMaxUint is true by bits.
TEST(Eval, IntegerLeft) {
  const Case cases[] = {
      {I(7), Token::DIV, I(2), I(3)},           {I(-7), Token::DIV, I(2), I(-3)},
      {I(-7), Token::MOD, I(2), I(-1)},         {I(1), Token::DIV, I(0), I(0)},
      {I(5), Token::MOD, I(0), I(0)},           {I(kMinInt), Token::DIV, I(-1), I(kMinInt)},
      {I(9), Token::DIV, I(-1), I(-9)},         {I(kMinInt), Token::MOD, I(-1), I(0)},
      {I(kMaxInt), Token::ADD, I(1), I(kMinInt)}, {I(kMinInt), Token::SUB, I(1), I(kMaxInt)},
      {I(kMaxInt), Token::MUL, I(2), I(-2)},    {I(6), Token::BITWISE_AND, I(3), I(2)},
      {I(6), Token::BITWISE_OR, I(3), I(7)},    {I(6), Token::BITWISE_XOR, I(3), I(5)},
      {I(-1), Token::LT, I(0), B(true)},        {I(3), Token::GTE, I(3), B(true)},
      {I(1), Token::AND, B(true), kNone},       {I(1), Token::AND, I(1), kNone},
      {I(1), Token::EQ, S("1"), B(false)},      {I(1), Token::ADD, kNone, kNone},
      {I(1), Token::NEQ, kNone, B(false)},
      // Float on the right: the float rules.
      {I(1), Token::ADD, F(0.5), F(1.5)},       {I(1), Token::DIV, F(0), F(0)},
      {I(1), Token::LT, F(1.5), B(true)},
      // Unsigned on the right: bit patterns, and a negative integer is below every unsigned.
      {I(-1), Token::LT, U(0), B(true)},        {I(-1), Token::LTE, U(kMaxUint), B(true)},
      {I(-1), Token::GT, U(0), B(false)},       {I(-1), Token::GTE, U(kMaxUint), B(false)},
      {I(-1), Token::EQ, U(kMaxUint), B(true)}, {I(-1), Token::EQ, U(1), B(false)},
      {I(-1), Token::NEQ, U(kMaxUint), B(false)}, {I(2), Token::LT, U(3), B(true)},
      {I(-1), Token::ADD, U(2), U(1)},          {I(7), Token::DIV, U(2), U(3)},
      {I(7), Token::MOD, U(0), U(0)},           {I(7), Token::DIV, U(0), U(0)},
      {I(6), Token::BITWISE_AND, U(3), U(2)},   {I(1), Token::OR, U(1), kNone},
  };
  check(cases, std::size(cases));
}

// The flag changes integer by integer division and nothing else here: 7 / 2 becomes float 3.5, and
// a zero divisor still gives 0, now as a float. The remainder stays an integer and unsigned
// division still truncates to 3.
TEST(Eval, IntegerDivisionAsFloat) {
  const Case cases[] = {
      {I(7), Token::DIV, I(2), F(3.5)},
      {I(1), Token::DIV, I(0), F(0)},
      {I(7), Token::MOD, I(2), I(1)},
      {U(7), Token::DIV, U(2), U(3)},
  };
  check(cases, std::size(cases), true);
}

// The mixed rules seen from the other side: 3 - 4 wraps to kMaxUint and 0 > -1 is true, yet
// kMaxUint = -1 holds because equality compares bits. A float on the right turns the whole
// operation into float, so 1 + 0.5 is 1.5.
TEST(Eval, UnsignedLeft) {
  const Case cases[] = {
      {U(0), Token::SUB, U(1), U(kMaxUint)},    {U(kMaxUint), Token::ADD, U(1), U(0)},
      {U(7), Token::DIV, U(2), U(3)},           {U(7), Token::MOD, U(0), U(0)},
      {U(7), Token::DIV, U(0), U(0)},           {U(6), Token::BITWISE_XOR, U(3), U(5)},
      {U(kMaxUint), Token::GT, U(1), B(true)},  {U(1), Token::AND, U(1), kNone},
      {U(1), Token::ADD, F(0.5), F(1.5)},       {U(kMaxUint), Token::EQ, F(18446744073709551615.0), B(true)},
      // Integer on the right: a negative right is below every unsigned.
      {U(0), Token::LT, I(-1), B(false)},       {U(0), Token::LTE, I(-1), B(false)},
      {U(0), Token::GT, I(-1), B(true)},        {U(0), Token::GTE, I(-1), B(true)},
      {U(kMaxUint), Token::EQ, I(-1), B(true)}, {U(3), Token::SUB, I(1), U(2)},
      {U(3), Token::SUB, I(4), U(kMaxUint)},    {U(3), Token::DIV, I(0), U(0)},
      {U(3), Token::LT, I(4), B(true)},         {U(1), Token::EQREGEX, I(1), kNone},
      {U(1), Token::EQ, S("a"), B(false)},      {U(1), Token::ADD, kNone, kNone},
  };
  check(cases, std::size(cases));
}

// Strings have equality and matching but no order and no concatenation: 'a' < 'b' is false and 'a'
// + 'b' has no value. A pattern matches anywhere in the text unless anchored, so pu0 is found in
// cpu01 and ^pu0 is not. When the right side is not a regex, both match operators give false. The
// row with embedded NULs passes its lengths explicitly; read as C strings, both sides would be 'a'
// and equal.
TEST(Eval, StringLeft) {
  auto re = Value::Regex(*CompileRegex("pu0"));
  auto anchored = Value::Regex(*CompileRegex("^pu0"));
  const Case cases[] = {
      {S("a"), Token::EQ, S("a"), B(true)},     {S("a"), Token::NEQ, S("a"), B(false)},
      {S("a"), Token::NEQ, S("b"), B(true)},    {S("a"), Token::NEQ, I(1), B(false)},
      {S("a"), Token::EQ, I(1), B(false)},      {S("a"), Token::ADD, S("b"), kNone},
      {S("a"), Token::LT, S("b"), B(false)},    {S("cpu01"), Token::EQREGEX, re, B(true)},
      {S("cpu01"), Token::EQREGEX, anchored, B(false)}, {S("cpu01"), Token::NEQREGEX, re, B(false)},
      {S("cpu11"), Token::NEQREGEX, re, B(true)}, {S("cpu01"), Token::EQREGEX, S("pu0"), B(false)},
      {S("cpu01"), Token::NEQREGEX, S("x"), B(false)}, {S("a"), Token::EQ, re, B(false)},
      {S("a"), Token::EQ, kNone, B(false)},     {S("a"), Token::AND, B(true), kNone},
      {S(std::string_view("a\0b", 3)), Token::EQ, S(std::string_view("a\0c", 3)), B(false)},
  };
  check(cases, std::size(cases));
}

// With these kinds on the left, comparisons are false and the other operators give no value. A
// typed null is not a missing side: null AND true has no value, while kNone AND true is false in
// BooleanLeft. With none on both sides there is no boolean to bring that rule in.
TEST(Eval, OtherLeftKindsFallBack) {
  const Value nul = Value::Null(DataType::Float);
  const Value dur = Value::Duration(5);
  const Case cases[] = {
      {kNone, Token::EQ, I(1), B(false)},   {kNone, Token::ADD, I(1), kNone},
      {kNone, Token::AND, kNone, kNone},    {nul, Token::EQ, I(1), B(false)},
      {nul, Token::AND, B(true), kNone}, {dur, Token::GT, I(0), B(false)},
      {dur, Token::ADD, I(1), kNone},       {Value::Regex(*CompileRegex("a")), Token::EQ, S("a"), B(false)},
  };
  check(cases, std::size(cases));
}

TEST(Eval, NodeKindsNamesAndCalls) {
  MapValuer m{{"x", Value::Integer(2)}, {"bound_to_nothing", Value()}};
  // e is given the address of m, so m has to stay alive while e is used.
  ValuerEval e{&m};
  auto lit = [&](ExprPtr x) { return e.Eval(x); };
  EXPECT_EQ(lit(std::make_shared<StringLiteral>("s")), S("s"));
  EXPECT_EQ(lit(std::make_shared<NumberLiteral>(1.5)), F(1.5));
  EXPECT_EQ(lit(std::make_shared<UnsignedLiteral>(3)), U(3));
  EXPECT_EQ(lit(std::make_shared<BooleanLiteral>(true)), B(true));
  EXPECT_EQ(lit(std::make_shared<ParenExpr>(std::make_shared<IntegerLiteral>(4))), I(4));
  EXPECT_EQ(lit(std::make_shared<VarRef>("x", DataType::String)), I(2)) << "casts are ignored";
  // An unbound name and a name bound to a none value read the same.
  EXPECT_TRUE(lit(std::make_shared<VarRef>("y")).IsNone());
  EXPECT_TRUE(lit(std::make_shared<VarRef>("bound_to_nothing")).IsNone());
  // These nodes evaluate to none instead of failing, and so does a null pointer, hence the guard
  // in the message. Each is wrapped in ExprPtr because the elements of the braced list need one
  // common type.
  for (ExprPtr x : {ExprPtr(std::make_shared<DurationLiteral>(1)), ExprPtr(std::make_shared<NilLiteral>()),
                    ExprPtr(std::make_shared<TimeLiteral>(timeutil::Instant())),
                    ExprPtr(std::make_shared<ListLiteral>()), ExprPtr(std::make_shared<Wildcard>()),
                    ExprPtr(std::make_shared<Distinct>("d")), ExprPtr(std::make_shared<RegexLiteral>()), ExprPtr()}) {
    EXPECT_TRUE(lit(x).IsNone()) << (x ? x->String() : "null");
  }
  // 1h > 0 is false and 1h + 1 no value: durations do not evaluate.
  EXPECT_FALSE(e.EvalBool(std::make_shared<BinaryExpr>(Token::GT, std::make_shared<DurationLiteral>(3600000000000),
                                                       std::make_shared<IntegerLiteral>(0))));
  auto regex = std::make_shared<RegexLiteral>(*CompileRegex("a"));
  EXPECT_EQ(lit(regex).regex(), regex->Val) << "the pattern is shared, not copied";

  // A call through a plain map gives no value; through a CallValuer its answer.
  auto call = std::make_shared<Call>("f", std::vector<ExprPtr>{std::make_shared<VarRef>("x"),
                                                              std::make_shared<IntegerLiteral>(3)});
  EXPECT_TRUE(lit(call).IsNone());
  // With no valuer at all a call still gives none, as it does through the plain map.
  EXPECT_TRUE(ValuerEval{}.Eval(call).IsNone());
  // Answers the call f with the sum of its arguments and passes names on to the map. Its methods
  // Value and Call hide the types of the same names inside the class, so the signatures spell out
  // vornql::Value; before :: a function name is skipped, so Value::Integer still finds the type.
  class adder final : public CallValuer {
   public:
    explicit adder(const MapValuer& m) : m_(m) {}
    std::optional<vornql::Value> Value(std::string_view name) const override { return m_.Value(name); }
    std::optional<vornql::Value> Call(std::string_view name, std::span<const vornql::Value> args) const override {
      // nullopt means that the function is not known here; the evaluator turns it into none, as
      // the call to g below shows.
      if (name != "f") return std::nullopt;
      int64_t sum = 0;
      for (const auto& a : args) sum += a.integer();
      return Value::Integer(sum);
    }

   private:
    const MapValuer& m_;
  };
  adder a(m);
  // The arguments are evaluated before the call is made: x gives 2, the literal 3, and their sum
  // is 5.
  EXPECT_EQ(ValuerEval{&a}.Eval(call), I(5));
  EXPECT_TRUE(ValuerEval{&a}.Eval(std::make_shared<Call>("g")).IsNone());
}

TEST(EvalBool, OnlyTheBooleanTrue) {
  MapValuer m{{"host", S("a")}, {"value", I(7)}};
  // The tree of host = 'a' AND value > 5.
  auto cond = std::make_shared<BinaryExpr>(
      Token::AND, std::make_shared<BinaryExpr>(Token::EQ, std::make_shared<VarRef>("host"), std::make_shared<StringLiteral>("a")),
      std::make_shared<BinaryExpr>(Token::GT, std::make_shared<VarRef>("value"), std::make_shared<IntegerLiteral>(5)));
  EXPECT_TRUE(EvalBool(cond, m));
  EXPECT_EQ(Eval(cond, m), B(true));
  // 5 > 5 is false, which turns the whole AND false while host still matches.
  m["value"] = I(5);
  EXPECT_FALSE(EvalBool(cond, m));
  // A number is not taken for a truth value: integer 1 gives false, as does a null expression.
  EXPECT_FALSE(EvalBool(std::make_shared<IntegerLiteral>(1), m));
  EXPECT_FALSE(EvalBool(nullptr, m));
  // x unbound: x = 1 false, x OR true true, x AND true false, x + 1 no value.
  auto x = [](Token op, ExprPtr r) { return std::make_shared<BinaryExpr>(op, std::make_shared<VarRef>("x"), r); };
  EXPECT_FALSE(EvalBool(x(Token::EQ, std::make_shared<IntegerLiteral>(1)), m));
  EXPECT_FALSE(EvalBool(x(Token::EQ, std::make_shared<BooleanLiteral>(true)), m));
  EXPECT_TRUE(EvalBool(x(Token::OR, std::make_shared<BooleanLiteral>(true)), m));
  EXPECT_FALSE(EvalBool(x(Token::AND, std::make_shared<BooleanLiteral>(true)), m));
  // Checked with Eval, because EvalBool answers false for none and for false alike.
  EXPECT_TRUE(Eval(x(Token::ADD, std::make_shared<IntegerLiteral>(1)), m).IsNone());
}

}  // namespace
}  // namespace vorn::vornql
