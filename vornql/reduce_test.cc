/*
 * Checks constant folding from two sides. Tables of source text are parsed, folded and compared
 * with the expected printed text and node kind, while hand-built trees cover operands such as
 * extreme times and durations. Small valuers supply names, calls and a zone. A last, randomized
 * test compares the value of a folded literal tree with the value of the original, so folding and
 * evaluation are held to one meaning.
 */
#include "vornql/reduce.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornql/eval.h"
#include "vornql/parser.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// A syntax error is recorded as a non-fatal failure and gives null, so a caller that goes on must
// test the pointer first, as check does.
ExprPtr parse(std::string_view text) {
  auto e = ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// A valuer with a zone of its own, for reading time strings.
class zoneValuer final : public ZoneValuer {
 public:
  explicit zoneValuer(std::optional<timeutil::Zone> z) : zone_(z) {}
  std::optional<vornql::Value> Value(std::string_view) const override { return std::nullopt; }
  std::optional<timeutil::Zone> Zone() const override { return zone_; }

 private:
  std::optional<timeutil::Zone> zone_;
};

struct Case {
  std::string_view in;
  std::string_view want;  // the printed result
  std::string_view kind;  // the result's node kind
};

// Folds each case and compares text, kind and the untouched input. With the default null valuer,
// names and calls stay unresolved, so folding works from literals alone.
void check(std::initializer_list<Case> cases, const Valuer* valuer = nullptr) {
  for (const Case& c : cases) {
    ExprPtr e = parse(c.in);
    if (!e) continue;
    const std::string before = e->String();
    ExprPtr got = Reduce(e, valuer);
    // A fatal assertion in a helper returns from the helper alone: the remaining cases of this
    // table are skipped, but the calling test goes on.
    ASSERT_NE(got, nullptr) << c.in;
    EXPECT_EQ(got->String(), c.want) << c.in;
    // Text alone can't tell some nodes apart: an integer 1 and an unsigned 1 both print as 1.
    EXPECT_EQ(KindName(got->kind()), c.kind) << c.in;
    EXPECT_EQ(e->String(), before) << c.in << ": the input is unchanged";
  }
}

// Mixed signed and unsigned operands are the subtle rows. Ordering respects the sign, so -1 <
// 9223372036854775808 holds, yet equality compares the wrapped bits, so -1 = 18446744073709551615
// holds too. Integer division yields a number (7 / 2 is 3.500). A zero divisor gives 0, except for
// the float remainder, which gives NaN. Bitwise operators stay unfolded once an operand is a float
// or unsigned.
TEST(Reduce, BooleanIntegerUnsignedAndNumberLeft) {
  check({
      {"true AND false", "false", "BooleanLiteral"},
      {"true & true", "true", "BooleanLiteral"},
      {"false | true", "true", "BooleanLiteral"},
      {"true ^ true", "false", "BooleanLiteral"},
      {"true != false", "true", "BooleanLiteral"},
      {"true = true", "true", "BooleanLiteral"},
      {"true < false", "true < false", "BinaryExpr"},
      {"true = 1", "true = 1", "BinaryExpr"},
      {"7 / 2", "3.500", "NumberLiteral"},
      {"7 % 2", "1", "IntegerLiteral"},
      {"-7 % 2", "-1", "IntegerLiteral"},
      {"1 / 0", "0.000", "NumberLiteral"},
      {"1 % 0", "0", "IntegerLiteral"},
      {"5 % -1", "0", "IntegerLiteral"},
      {"9223372036854775807 + 1", "-9223372036854775808", "IntegerLiteral"},
      {"-9223372036854775808 * -1", "-9223372036854775808", "IntegerLiteral"},
      {"6 & 3", "2", "IntegerLiteral"},
      {"6 | 3", "7", "IntegerLiteral"},
      {"6 ^ 3", "5", "IntegerLiteral"},
      {"3 >= 3", "true", "BooleanLiteral"},
      {"10 + 2.5", "12.500", "NumberLiteral"},
      {"5 & 2.0", "5.000 & 2.000", "BinaryExpr"},
      {"-1 < 9223372036854775808", "true", "BooleanLiteral"},
      {"-1 <= 9223372036854775808", "true", "BooleanLiteral"},
      {"-1 >= 9223372036854775808", "false", "BooleanLiteral"},
      {"-1 = 18446744073709551615", "true", "BooleanLiteral"},
      {"1 + 18446744073709551615", "0", "UnsignedLiteral"},
      {"9223372036854775808 > -1", "true", "BooleanLiteral"},
      {"9223372036854775808 < -1", "false", "BooleanLiteral"},
      {"9223372036854775808 - 1", "9223372036854775807", "UnsignedLiteral"},
      {"9223372036854775808 / 0", "0", "UnsignedLiteral"},
      {"9223372036854775809 % 2", "1", "UnsignedLiteral"},
      {"9223372036854775808 & 9223372036854775809", "9223372036854775808 & 9223372036854775809", "BinaryExpr"},
      {"9223372036854775808 + 0.5", "9223372036854775808.000", "NumberLiteral"},
      {"1.5 % 0", "NaN", "NumberLiteral"},
      {"1.5 / 0", "0.000", "NumberLiteral"},
      {"1.5 * 9223372036854775808", "13835058055282163712.000", "NumberLiteral"},
      {"-7.5 % 2", "-1.500", "NumberLiteral"},
      {"2.5 < 3", "true", "BooleanLiteral"},
      {"2.5 & 1", "2.500 & 1", "BinaryExpr"},
      {"2.5 + 'a'", "2.500 + 'a'", "BinaryExpr"},
  });
}

// A number scaling a duration is cut to an integer first: 1h * 2.9 uses 2 and gives 2h, while 1h /
// 0.5 divides by 0 and so gives 0s. An integer to the left of a duration sum counts as nanoseconds
// from 1970, so 5 + 1h is a time five nanoseconds past 01:00. A string that can't be read as a
// time, such as 'abc', leaves the sum as written.
TEST(Reduce, DurationStringAndTimeLeft) {
  check({
      {"1h * 2", "2h", "DurationLiteral"},
      {"1h * 2.9", "2h", "DurationLiteral"},
      {"1h / 0.5", "0s", "DurationLiteral"},
      {"1h / -1.5", "-1h", "DurationLiteral"},
      {"1h / 2", "30m", "DurationLiteral"},
      {"1h / 0", "0s", "DurationLiteral"},
      {"1h / -1", "-1h", "DurationLiteral"},
      {"1h + 30m", "90m", "DurationLiteral"},
      {"1h - 2h", "-1h", "DurationLiteral"},
      {"1h < 2h", "true", "BooleanLiteral"},
      {"1h + '2000-01-01T00:00:00Z'", "'2000-01-01T01:00:00Z'", "TimeLiteral"},
      {"1h - '2000-01-01T00:00:00Z'", "1h - '2000-01-01T00:00:00Z'", "BinaryExpr"},
      {"1h + 'abc'", "1h + 'abc'", "BinaryExpr"},
      {"1h + 1", "1h + 1", "BinaryExpr"},
      {"'2000-01-01T00:00:00Z' - 1h", "'1999-12-31T23:00:00Z'", "TimeLiteral"},
      {"'2000-01-01' + 1", "'2000-01-01T00:00:00.000000001Z'", "TimeLiteral"},
      {"'2000-01-02T00:00:00Z' - '2000-01-01T00:00:00Z'", "1d", "DurationLiteral"},
      {"'2000-01-01' = '2000-01-01T00:00:00Z'", "true", "BooleanLiteral"},
      {"'2000-01-01' != '2000-01-01T00:00:00Z'", "false", "BooleanLiteral"},
      {"'2000-01-01' < '2000-01-02'", "true", "BooleanLiteral"},
      {"'a' = 'a'", "true", "BooleanLiteral"},
      {"'a' != 'b'", "true", "BooleanLiteral"},
      {"'a' < 'b'", "'a' < 'b'", "BinaryExpr"},
      {"'a' + 'b'", "'ab'", "StringLiteral"},
      {"'a' - 1h", "'a' - 1h", "BinaryExpr"},
      {"'2000-01-01' * 2", "'2000-01-01' * 2", "BinaryExpr"},
      {"5 + 1h", "'1970-01-01T01:00:00.000000005Z'", "TimeLiteral"},
      {"5 - 1h", "'1969-12-31T23:00:00.000000005Z'", "TimeLiteral"},
      {"5 * 1h", "5 * 1h", "BinaryExpr"},
      {"0 + '2000-01-01T00:00:00Z'", "'2000-01-01T00:00:00Z'", "TimeLiteral"},
      {"0 - '2000-01-01T00:00:00Z'", "0 - '2000-01-01T00:00:00Z'", "BinaryExpr"},
  });
}

TEST(Reduce, TimeLiteralsAndTheirRange) {
  // Time literals come from strings here, so build them by folding first.
  auto t = [](std::string_view s) { return Reduce(parse(std::string(s) + " + 0s"), nullptr); };
  auto bin = [](Token op, ExprPtr l, ExprPtr r) { return std::make_shared<BinaryExpr>(op, l, r); };
  // Adding 0s forces the string to be read as a time, and the folded result is a TimeLiteral node.
  ExprPtr a = t("'2000-01-02T00:00:00Z'"), b = t("'2000-01-01T00:00:00Z'");
  ASSERT_TRUE(IsA<TimeLiteral>(a.get()));
  EXPECT_EQ(Reduce(bin(Token::SUB, a, b), nullptr)->String(), "1d");
  EXPECT_EQ(Reduce(bin(Token::GT, a, b), nullptr)->String(), "true");
  EXPECT_EQ(Reduce(bin(Token::EQ, a, a), nullptr)->String(), "true");
  EXPECT_EQ(Reduce(bin(Token::ADD, a, std::make_shared<IntegerLiteral>(1000)), nullptr)->String(),
            "'2000-01-02T00:00:00.000001Z'");
  EXPECT_EQ(Reduce(bin(Token::MUL, a, std::make_shared<IntegerLiteral>(2)), nullptr)->String(),
            "'2000-01-02T00:00:00Z' * 2");
  EXPECT_EQ(Reduce(bin(Token::LT, a, std::make_shared<StringLiteral>("2001-01-01")), nullptr)->String(), "true");
  EXPECT_EQ(Reduce(bin(Token::EQ, a, std::make_shared<NilLiteral>()), nullptr)->String(), "false");
  // The difference of far instants saturates; a move past the end of the
  // instant's range stops there.
  ExprPtr zero = std::make_shared<TimeLiteral>(timeutil::Instant());
  EXPECT_EQ(Reduce(bin(Token::SUB, zero, a), nullptr)->String(), "-9223372036854775808ns");
  timeutil::Instant last{INT64_MAX, 999999999, timeutil::UTC()};
  auto moved = Reduce(bin(Token::ADD, std::make_shared<TimeLiteral>(last), std::make_shared<DurationLiteral>(INT64_MAX)), nullptr);
  EXPECT_EQ(As<TimeLiteral>(moved.get())->Val, last);
  // Subtracting INT64_MIN means moving forward by 2^63 nanoseconds, one more than an int64_t can
  // hold, so the expected instant is reached in two steps, INT64_MAX and then 1.
  moved = Reduce(bin(Token::SUB, a, std::make_shared<DurationLiteral>(INT64_MIN)), nullptr);
  EXPECT_EQ(As<TimeLiteral>(moved.get())->Val, As<TimeLiteral>(a.get())->Val.Add(INT64_MAX).Add(1));
  // Durations multiplied by numbers beyond the integer range: NaN counts as
  // 0, the rest as the nearest bound.
  auto d = [&](double n) {
    // The duration is 2ns, so the wrap is easy to follow: a huge n becomes INT64_MAX, and 2 *
    // (2^63 - 1) is 2^64 - 2, which wraps to -2. A hugely negative n becomes -2^63, and the
    // product -2^64 wraps to 0.
    return Reduce(bin(Token::MUL, std::make_shared<DurationLiteral>(2), std::make_shared<NumberLiteral>(n)), nullptr)->String();
  };
  EXPECT_EQ(d(std::nan("")), "0s");
  EXPECT_EQ(d(1e300), "-2ns") << "2 * the largest integer wraps";
  EXPECT_EQ(d(-1e300), "0s") << "2 * the smallest integer wraps to 0";
}

TEST(Reduce, StringsReadInTheValuersZone) {
  // Midnight five hours east of UTC is 19:00 the day before in UTC, which is the form the result
  // is printed in. A string carrying its own Z ignores the valuer's zone.
  const zoneValuer plus5(timeutil::FixedZone("", 5 * 3600)), none(std::nullopt);
  check({{"'2000-01-01' + 0s", "'1999-12-31T19:00:00Z'", "TimeLiteral"},
         {"'2000-01-01 12:00:00' = '2000-01-01T07:00:00Z'", "true", "BooleanLiteral"},
         {"'2000-01-01T00:00:00Z' + 0s", "'2000-01-01T00:00:00Z'", "TimeLiteral"}},
        &plus5);
  check({{"'2000-01-01' + 0s", "'2000-01-01T00:00:00Z'", "TimeLiteral"}}, &none);
}

// AND and OR can settle on one boolean literal even when the other side can't fold, as in false
// AND 1 + 'a'. No algebra is applied: x + 0 and x = x stay. Parentheses go from around a literal,
// a name or another pair of parentheses, so ((x + 1)) loses one layer, but they stay around an
// operator.
TEST(Reduce, DriverNamesCallsParenthesesAndShortCircuits) {
  check({
      {"true AND x", "x", "VarRef"},
      {"x AND false", "false", "BooleanLiteral"},
      {"false AND 1 + 'a'", "false", "BooleanLiteral"},
      {"x OR true", "true", "BooleanLiteral"},
      {"false OR x", "x", "VarRef"},
      {"x OR false", "x", "VarRef"},
      {"x AND true", "x", "VarRef"},
      {"x AND y", "x AND y", "BinaryExpr"},
      {"(1 + 2)", "3", "IntegerLiteral"},
      {"(x + 1)", "(x + 1)", "ParenExpr"},
      {"((x + 1))", "(x + 1)", "ParenExpr"},
      {"(x)", "x", "VarRef"},
      {"x + 0", "x + 0", "BinaryExpr"},
      {"x = x", "x = x", "BinaryExpr"},
      {"1 + x", "1 + x", "BinaryExpr"},
      {"x::float > 1 + 2", "x::float > 3", "BinaryExpr"},
      {"f(1 + 2, x)", "f(3, x)", "Call"},
      {"host =~ /^a$/", "host =~ /^a$/", "BinaryExpr"},
      {"1h", "1h", "DurationLiteral"},
      {"*", "*", "Wildcard"},
  });

  // A tree without literal operands comes back equal but separate.
  ExprPtr e = parse("a + b * c(d)");
  ExprPtr r = Reduce(e, nullptr);
  EXPECT_EQ(r->String(), e->String());
  // Both trees are alive while addresses are compared, so a match would mean a shared node and not
  // memory used again.
  std::vector<Node*> mine;
  WalkFunc(e.get(), [&](Node* n) { mine.push_back(n); });
  WalkFunc(r.get(), [&](Node* n) {
    for (Node* m : mine) EXPECT_NE(n, m);
  });

  // Names the valuer answers become literals.
  const MapValuer m{{"five", Value::Integer(5)},        {"big", Value::Unsigned(1)},
                    {"nothing", Value()},              {"s", Value::String("a")},
                    {"re", Value::Regex(*CompileRegex("x"))}, {"d", Value::Duration(60000000000)}};
  // Against nil, both = and != fold to false, while < and + stay unfolded with nil in place of the
  // name. A regex value has no literal form and also turns into nil. For d, 60000000000
  // nanoseconds is one minute, so d * 2 is 2m.
  check({
            {"five", "5", "IntegerLiteral"},
            {"big", "1", "UnsignedLiteral"},
            {"nothing", "nil", "NilLiteral"},
            {"nothing = 1", "false", "BooleanLiteral"},
            {"nothing != 1", "false", "BooleanLiteral"},
            {"nothing + 1", "nil + 1", "BinaryExpr"},
            {"1 = nothing", "false", "BooleanLiteral"},
            {"'a' = nothing", "false", "BooleanLiteral"},
            {"'a' + nothing", "'a' + nil", "BinaryExpr"},
            {"big < nothing", "1 < nil", "BinaryExpr"},
            {"true OR nothing", "true", "BooleanLiteral"},
            {"1.5 = nothing", "false", "BooleanLiteral"},
            {"s = 'a' AND five > 4", "true", "BooleanLiteral"},
            {"re", "nil", "NilLiteral"},
            {"d * 2", "2m", "DurationLiteral"},
            {"unknown = five", "unknown = 5", "BinaryExpr"},
            {"f(five)", "f(5)", "Call"},
        },
        &m);

  // A CallValuer folds calls whose arguments all fold to literals.
  class calls final : public CallValuer {
   public:
    std::optional<vornql::Value> Value(std::string_view name) const override {
      if (name == "x") return Value::Integer(2);
      return std::nullopt;
    }
    std::optional<vornql::Value> Call(std::string_view name, std::span<const vornql::Value> args) const override {
      // 946684800 seconds after 1970 is the start of 2000 in UTC.
      if (name == "now") return Value::Time(timeutil::Instant::FromUnixNano(946684800000000000));
      if (name == "count") return Value::Integer(int64_t(args.size()));
      if (name == "kinds") {
        // One digit per argument exposes the kind each literal was turned into. In '325106' the
        // fifth digit, for 1h, is 0, meaning no value, while the regex after it keeps a kind of
        // its own.
        std::string s;
        for (const auto& a : args) s += std::to_string(int(a.kind()));
        return Value::String(s);
      }
      return std::nullopt;
    }
  } cv;
  check({
            {"now()", "'2000-01-01T00:00:00Z'", "TimeLiteral"},
            {"now() - 1h", "'1999-12-31T23:00:00Z'", "TimeLiteral"},
            {"count(x, 1, 'a')", "3", "IntegerLiteral"},
            {"count(y)", "count(y)", "Call"},
            {"other(1)", "other(1)", "Call"},
            // Arguments become values: duration, time, nil literals give none.
            {"kinds(1, 1.5, 'a', true, 1h, /r/)", "'325106'", "StringLiteral"},
        },
        &cv);
}

TEST(StringSetSlice, SortedByBytes) {
  // 'B' is byte 0x42 and 'a' is 0x61, so capitals sort first.
  const NameSet s{"b", "a", "B"};
  EXPECT_EQ(stringSetSlice(&s), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(stringSetSlice(nullptr).empty());
}

TEST(AsLiteral, EveryKind) {
  EXPECT_EQ(asLiteral(Value::Boolean(true))->String(), "true");
  EXPECT_EQ(asLiteral(Value::Float(1.5))->String(), "1.500");
  EXPECT_EQ(asLiteral(Value::Integer(-2))->String(), "-2");
  EXPECT_EQ(asLiteral(Value::Unsigned(3))->kind(), NodeKind::UnsignedLiteral);
  EXPECT_EQ(asLiteral(Value::StringView("it's"))->String(), "'it\\'s'");
  EXPECT_EQ(asLiteral(Value::Duration(90000000000))->String(), "90s");
  EXPECT_EQ(asLiteral(Value::Time(timeutil::Instant::FromUnixNano(0)))->String(), "'1970-01-01T00:00:00Z'");
  for (const Value& v : {Value(), Value::Null(DataType::Float), Value::Regex(*CompileRegex("a"))}) {
    EXPECT_EQ(asLiteral(v)->kind(), NodeKind::NilLiteral);
  }
}

// Random well-typed literal trees: wherever folding gives a literal, it is
// the value that evaluation computes. Integer division is left out: it
// folds to a float quotient but evaluates to an integer one.
class litGen {
 public:
  explicit litGen(uint32_t seed) : rng_(seed) {}

  // depth bounds the recursion: at 0 a leaf is forced, and above that one call in three ends
  // early, which mixes shallow and deep operands.
  ExprPtr number(int depth) {
    if (depth == 0 || pick(3) == 0) {
      switch (pick(4)) {
        case 0: return std::make_shared<IntegerLiteral>(int64_t(pick(21)) - 10);
        // The extremes make sums and products overflow, so wrapping is compared as well.
        case 1: return std::make_shared<IntegerLiteral>(pick(2) ? INT64_MAX : INT64_MIN);
        case 2: return std::make_shared<UnsignedLiteral>(pick(2) ? uint64_t(pick(10)) : UINT64_MAX - pick(3));
        // Quarters from -5 to 5 are exact in binary, so a leaf carries no rounding of its own.
        default: return std::make_shared<NumberLiteral>(double(int(pick(41)) - 20) / 4);
      }
    }
    static const Token ops[] = {Token::ADD, Token::SUB, Token::MUL, Token::MOD};
    return bin(ops[pick(4)], number(depth - 1), number(depth - 1));
  }

  ExprPtr boolean(int depth) {
    if (depth == 0 || pick(4) == 0) return std::make_shared<BooleanLiteral>(pick(2) == 0);
    if (pick(2) == 0) {
      static const Token ops[] = {Token::EQ, Token::NEQ, Token::LT, Token::LTE, Token::GT, Token::GTE};
      return bin(ops[pick(6)], number(depth - 1), number(depth - 1));
    }
    // The ordering operators aren't in this list; over booleans they don't fold, and true < false
    // stays an expression.
    static const Token ops[] = {Token::AND, Token::OR, Token::BITWISE_AND, Token::BITWISE_OR, Token::BITWISE_XOR,
                                Token::EQ, Token::NEQ};
    return bin(ops[pick(7)], boolean(depth - 1), boolean(depth - 1));
  }

 private:
  ExprPtr bin(Token op, ExprPtr l, ExprPtr r) {
    ExprPtr e = std::make_shared<BinaryExpr>(op, std::move(l), std::move(r));
    return pick(4) == 0 ? std::make_shared<ParenExpr>(e) : e;
  }
  // n must be at least 1: for 0 the bound n - 1 wraps to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

// NaN differs from itself under ==, so two NaN results, as from 1.5 % 0, have to be matched
// separately. Values of different kinds fall through to the general comparison.
bool sameValue(const Value& a, const Value& b) {
  if (a.kind() == Value::Kind::Float && b.kind() == Value::Kind::Float) {
    return (std::isnan(a.float64()) && std::isnan(b.float64())) || a.float64() == b.float64();
  }
  return a == b;
}

TEST(Reduce, AgreesWithEvaluation) {
  litGen gen(36);
  const MapValuer empty;
  int folded = 0;
  for (int i = 0; i < 5000; ++i) {
    ExprPtr e = i % 2 ? gen.number(4) : gen.boolean(4);
    ExprPtr r = Reduce(e, nullptr);
    if (!IsA<Literal>(r.get())) continue;
    ++folded;
    // Evaluating the folded literal too turns both sides into values that can be compared. The
    // trees contain no names, so an empty valuer is enough.
    const Value want = Eval(e, empty), got = Eval(r, empty);
    EXPECT_TRUE(sameValue(want, got)) << e->String() << " folded to " << r->String();
  }
  // Unfolded trees are skipped above, so without this floor a Reduce that folded nothing would
  // pass.
  EXPECT_GT(folded, 2500);
}

}  // namespace
}  // namespace vorn::vornql
