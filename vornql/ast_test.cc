/*
 * Checks the syntax tree's printing, kind tests, naming, ordering, regex cloning and date reading,
 * together with the precedence, zero values and inspection of data types. Trees are built by hand
 * through three small helpers instead of being parsed, so odd shapes such as an unknown operator
 * token or an empty name can be tried as well. The larger tests are tables of an input and its
 * expected text, run by one loop that names the failing row. The tests share no state and can run
 * in any order.
 */
#include "vornql/ast.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vornql/date.h"
#include "vornql/value.h"

namespace vorn::vornql {
namespace {

// The three helpers return the base pointer ExprPtr, so their results nest in each other and fit
// the same table column as other nodes.
ExprPtr ref(std::string name, DataType t = DataType::Unknown) { return std::make_shared<VarRef>(std::move(name), t); }
ExprPtr bin(Token op, ExprPtr l, ExprPtr r) { return std::make_shared<BinaryExpr>(op, std::move(l), std::move(r)); }
// The pattern must compile: the result is dereferenced without a check.
ExprPtr regex(std::string_view pattern) { return std::make_shared<RegexLiteral>(*CompileRegex(pattern)); }

// Covers escaping, rounding and the quoting of names. For example 0.0005 gives "0.001", because
// the nearest double lies just above the half, while 0.00001 gives "0.000" and negative zero keeps
// its sign. A token that is no operator, Token(200), prints as nothing between its two blanks,
// hence "a  b". A Wildcard of a type other than FIELD or TAG prints as a plain "*".
TEST(Expr, PrintedForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Five hours east of UTC: midnight of 2000-01-01 there is 19:00 on 1999-12-31 in UTC, which
  // shows that a TimeLiteral prints in UTC and not in its own zone.
  const timeutil::Zone plus5 = timeutil::FixedZone("", 5 * 3600);
  // The wanted texts are views of string literals, which outlive the table. Raw strings show
  // backslashes just as they are printed.
  struct Case {
    ExprPtr e;
    std::string_view want;
  } cases[] = {
      {ref("cpu.value"), R"("cpu.value")"},
      {ref(""), R"("")"},
      {ref("value", DataType::Integer), "value::integer"},
      {ref("value", DataType::AnyField), "value::field"},
      {ref("select"), R"("select")"},
      {ref("a\"b\\c\nd"), R"("a\"b\\c\nd")"},
      {std::make_shared<NumberLiteral>(2), "2.000"},
      {std::make_shared<NumberLiteral>(0.0005), "0.001"},
      {std::make_shared<NumberLiteral>(0.00001), "0.000"},
      {std::make_shared<NumberLiteral>(-0.0), "-0.000"},
      {std::make_shared<NumberLiteral>(1.5), "1.500"},
      {std::make_shared<NumberLiteral>(-2.25), "-2.250"},
      {std::make_shared<NumberLiteral>(1e20), "100000000000000000000.000"},
      {std::make_shared<NumberLiteral>(nan), "NaN"},
      {std::make_shared<NumberLiteral>(inf), "+Inf"},
      {std::make_shared<NumberLiteral>(-inf), "-Inf"},
      {std::make_shared<IntegerLiteral>(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {std::make_shared<UnsignedLiteral>(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {std::make_shared<BooleanLiteral>(true), "true"},
      {std::make_shared<BooleanLiteral>(false), "false"},
      {std::make_shared<StringLiteral>("it's"), R"('it\'s')"},
      {std::make_shared<StringLiteral>("\\n"), R"('\\n')"},
      {std::make_shared<StringLiteral>("a\nb"), R"('a\nb')"},
      {std::make_shared<StringLiteral>("\"q\""), R"('"q"')"},
      {std::make_shared<TimeLiteral>(timeutil::FromCivil(2000, 1, 1, 0, 0, 0, 0, plus5)), "'1999-12-31T19:00:00Z'"},
      {std::make_shared<TimeLiteral>(timeutil::FromCivil(2000, 1, 1, 0, 0, 0, 500000000, timeutil::UTC())),
       "'2000-01-01T00:00:00.5Z'"},
      {std::make_shared<TimeLiteral>(timeutil::Instant()), "'0001-01-01T00:00:00Z'"},
      {std::make_shared<DurationLiteral>(90LL * 60 * 1000000000), "90m"},
      {std::make_shared<DurationLiteral>(0), "0s"},
      {regex("a/b"), R"(/a\/b/)"},
      {std::make_shared<RegexLiteral>(), ""},
      {std::make_shared<ListLiteral>(std::vector<std::string>{"a", "b c"}), R"((a, "b c"))"},
      {std::make_shared<ListLiteral>(), "()"},
      {std::make_shared<NilLiteral>(), "nil"},
      {std::make_shared<Wildcard>(), "*"},
      {std::make_shared<Wildcard>(Token::FIELD), "*::field"},
      {std::make_shared<Wildcard>(Token::TAG), "*::tag"},
      {std::make_shared<Wildcard>(Token::SELECT), "*"},
      {bin(Token::ADD, bin(Token::MUL, ref("a"), ref("b")), bin(Token::MUL, ref("c"), ref("d"))), "a * b + c * d"},
      {std::make_shared<ParenExpr>(bin(Token::OR, ref("a"), ref("b"))), "(a OR b)"},
      {bin(Token::EQREGEX, ref("host"), regex("^a$")), "host =~ /^a$/"},
      {bin(Token::NEQ, ref("a"), std::make_shared<IntegerLiteral>(1)), "a != 1"},
      {bin(Token(200), ref("a"), ref("b")), "a  b"},
      {std::make_shared<Call>("distinct", std::vector<ExprPtr>{ref("v")}), "distinct(v)"},
      {std::make_shared<Call>("mean", std::vector<ExprPtr>{ref("value")}), "mean(value)"},
      {std::make_shared<Call>("now"), "now()"},
      {std::make_shared<Call>("top", std::vector<ExprPtr>{ref("v"), ref("host"), std::make_shared<IntegerLiteral>(3)}),
       "top(v, host, 3)"},
      // Names that would not read back as a call or a DISTINCT operand.
      {std::make_shared<Call>("select", std::vector<ExprPtr>{ref("x")}), R"("select"(x))"},
      {std::make_shared<Call>("my fn", std::vector<ExprPtr>{}), R"("my fn"())"},
      {std::make_shared<Distinct>("value"), "DISTINCT value"},
      {std::make_shared<Distinct>("a b"), R"(DISTINCT "a b")"},
      {std::make_shared<Distinct>("from"), R"(DISTINCT "from")"},
      {std::make_shared<Distinct>(""), R"(DISTINCT "")"},
      {std::make_shared<Call>(""), R"(""())"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e->String(), c.want) << c.want;
}

// The buffer starts with text, so a node that assigned to it instead of appending would lose "x:
// ". String() starts from an empty buffer and could not show this.
TEST(Expr, StringAppendsToTheBuffer) {
  std::string out = "x: ";
  bin(Token::AND, ref("a"), ref("b"))->AppendString(&out);
  EXPECT_EQ(out, "x: a AND b");
}

TEST(IsSystemName, HoldsForTheSevenNamesOnly) {
  for (const char* n : {"_fieldKeys", "_measurements", "_name", "_series", "_tagKey", "_tagKeys", "_tags"}) {
    EXPECT_TRUE(IsSystemName(n)) << n;
  }
  // Near misses: a name cut short, one with a letter or blank added, and one in another case. The
  // match must cover the whole name and respect case.
  for (const char* n : {"", "_", "name", "_Name", "_names", "_tag", "_fieldKey", "_name ", "_tagKeysx"}) {
    EXPECT_FALSE(IsSystemName(n)) << n;
  }
}

TEST(Expr, KindsAndFamilies) {
  ExprPtr e = bin(Token::ADD, ref("a"), std::make_shared<IntegerLiteral>(1));
  EXPECT_TRUE(IsA<Expr>(e.get()));
  EXPECT_FALSE(IsA<Literal>(e.get()));
  EXPECT_NE(As<BinaryExpr>(e.get()), nullptr);
  EXPECT_EQ(As<Call>(e.get()), nullptr);
  // The cast picks the non-const overload of As; a bare nullptr would fit both.
  EXPECT_EQ(As<Call>(static_cast<Node*>(nullptr)), nullptr);
  auto* b = As<BinaryExpr>(e.get());
  EXPECT_TRUE(IsA<Literal>(b->RHS.get()));
  EXPECT_NE(AsPtr<IntegerLiteral>(b->RHS), nullptr);
  // These are the last statement kind and the last kind of all, the far ends of their ranges.
  EXPECT_EQ(KindName(NodeKind::KillQueryStatement), "KillQueryStatement");
  EXPECT_EQ(KindName(NodeKind::Sources), "Sources");
  EXPECT_EQ(DebugString(e.get()), "BinaryExpr{a + 1}");
  EXPECT_EQ(DebugString(nullptr), "<null>");
}

TEST(BinaryExprName, NamesOfReferencesAndCalls) {
  // The expression given must be binary, since As returns null for another kind and the result is
  // dereferenced.
  auto name = [](const ExprPtr& e) { return BinaryExprName(*As<BinaryExpr>(e.get())); };
  auto call = [](std::string n, ExprPtr arg) { return std::make_shared<Call>(n, std::vector<ExprPtr>{arg}); };
  EXPECT_EQ(name(bin(Token::ADD, ref("a"), ref("b"))), "a_b");
  // A call gives its own name and not those of its arguments, so x is absent; the literal 2 adds
  // nothing.
  EXPECT_EQ(name(bin(Token::DIV, call("mean", ref("x")), std::make_shared<IntegerLiteral>(2))), "mean");
  // Parentheses add no name but are looked into: a and b come from inside them, then count from
  // the right operand, without c.
  EXPECT_EQ(name(bin(Token::ADD, std::make_shared<ParenExpr>(bin(Token::MUL, ref("a"), ref("b"))),
                     call("count", ref("c")))),
            "a_b_count");
  // With neither a reference nor a call in the tree, the name is empty.
  EXPECT_EQ(name(bin(Token::ADD, std::make_shared<IntegerLiteral>(1), std::make_shared<IntegerLiteral>(2))), "");
}

TEST(VarRefs, SortByNameThenType) {
  VarRefs refs{VarRef("b", DataType::Integer), VarRef("a", DataType::String), VarRef("a", DataType::Float)};
  // The name decides first: a sorts before b although String (3) has a higher number than Integer
  // (2).
  EXPECT_TRUE(refs.Less(1, 0));
  // Equal names fall back to the type number, so String (3) does not come before Float (1). This
  // is not the precedence of LessThan, where String ranks below Float.
  EXPECT_FALSE(refs.Less(1, 2));
  EXPECT_TRUE(refs.Less(2, 1));
  refs.Swap(0, 2);
  EXPECT_EQ(refs.Strings(), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(refs.Len(), 3u);
}

TEST(Distinct, NewCall) {
  auto call = Distinct("value").NewCall();
  EXPECT_EQ(call->String(), "distinct(value)");
  ASSERT_EQ(call->Args.size(), 1u);
  // The argument is a reference without a cast, so nothing follows the name when it prints.
  EXPECT_EQ(As<VarRef>(call->Args[0].get())->Type, DataType::Unknown);
}

TEST(CloneRegexLiteral, CompilesAfresh) {
  // Null stays null, whereas a literal without a pattern gives a new literal that also has none.
  EXPECT_EQ(CloneRegexLiteral(nullptr), nullptr);
  RegexLiteral none;
  auto c = CloneRegexLiteral(&none);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Val, nullptr);
  auto src = std::static_pointer_cast<RegexLiteral>(regex("^cpu\\d+"));
  c = CloneRegexLiteral(src.get());
  ASSERT_NE(c->Val, nullptr);
  // The pointers must differ although the source text is equal: the clone has its own compiled
  // pattern.
  EXPECT_NE(c->Val, src->Val);
  EXPECT_EQ(c->Val->pattern(), "^cpu\\d+");
}

// The clone compiles the source text again as UTF-8, where the lone byte is invalid, and the
// process ends. EXPECT_DEATH runs the call in a child process, so the other tests go on.
TEST(CloneRegexLiteralDeathTest, APatternThatNoLongerCompilesStopsTheProgram) {
  // Compiled as Latin-1, the byte 0xFF is a character; as UTF-8 it is not.
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  latin1.set_log_errors(false);
  auto re = std::make_shared<const RE2>("\xff", latin1);
  // Makes sure the first compilation worked, so that the death below can come only from the second
  // one.
  ASSERT_TRUE(re->ok());
  RegexLiteral lit(re);
  EXPECT_DEATH(CloneRegexLiteral(&lit), "panic: vornql: pattern .* compiled before but not again: invalid UTF-8");
}

TEST(DataType, LessThanAndZero) {
  // Unknown ranks below everything, itself included, so LessThan is not a strict order and must
  // not be handed to a sort as it stands.
  EXPECT_TRUE(LessThan(DataType::Unknown, DataType::Unknown));
  EXPECT_FALSE(LessThan(DataType::Float, DataType::Unknown));
  EXPECT_FALSE(LessThan(DataType::Unsigned, DataType::Unsigned));
  // Unsigned has the highest number, 9, but ranks third, so LessThan treats it apart from the
  // plain comparison of numbers.
  EXPECT_TRUE(LessThan(DataType::Unsigned, DataType::Integer));
  EXPECT_TRUE(LessThan(DataType::String, DataType::Unsigned));
  // The whole order, highest first.
  const DataType order[] = {DataType::Float, DataType::Integer, DataType::Unsigned, DataType::String,
                            DataType::Boolean, DataType::Time,  DataType::Duration, DataType::Tag,
                            DataType::AnyField, DataType::Unknown};
  // Takes the 45 pairs with i before j, where j must rank lower. For i = 2 (Unsigned) and j = 3
  // (String), LessThan(String, Unsigned) holds because 3 >= 3, and the reverse fails because
  // String is neither Float nor Integer.
  for (size_t i = 0; i < std::size(order); ++i) {
    for (size_t j = 0; j < std::size(order); ++j) {
      if (i < j) {
        EXPECT_TRUE(LessThan(order[j], order[i])) << i << " " << j;
        if (order[j] != DataType::Unknown) {
          EXPECT_FALSE(LessThan(order[i], order[j])) << i << " " << j;
        }
      }
    }
  }
  EXPECT_EQ(DataTypeString(DataType(42)), "unknown");

  EXPECT_EQ(Zero(DataType::Float), Value::Float(0));
  EXPECT_EQ(Zero(DataType::Integer), Value::Integer(0));
  EXPECT_EQ(Zero(DataType::Unsigned), Value::Unsigned(0));
  EXPECT_EQ(Zero(DataType::String), Value::StringView(""));
  EXPECT_EQ(Zero(DataType::Tag), Value::StringView(""));
  EXPECT_EQ(Zero(DataType::Boolean), Value::Boolean(false));
  EXPECT_EQ(Zero(DataType::Duration), Value::Duration(0));
  // The zero time is the start of year 1, not the 1970 epoch.
  EXPECT_EQ(Zero(DataType::Time).instant().Format(), "0001-01-01T00:00:00Z");
  // Kinds that name no concrete value type, and numbers outside the enumeration, give the empty
  // Value.
  EXPECT_TRUE(Zero(DataType::Unknown).IsNone());
  EXPECT_TRUE(Zero(DataType::AnyField).IsNone());
  EXPECT_TRUE(Zero(DataType(42)).IsNone());
}

TEST(InspectDataType, EveryKindOfValue) {
  EXPECT_EQ(InspectDataType(Value::Float(1)), DataType::Float);
  EXPECT_EQ(InspectDataType(Value::Integer(1)), DataType::Integer);
  EXPECT_EQ(InspectDataType(Value::Unsigned(1)), DataType::Unsigned);
  EXPECT_EQ(InspectDataType(Value::String("a")), DataType::String);
  EXPECT_EQ(InspectDataType(Value::Boolean(true)), DataType::Boolean);
  EXPECT_EQ(InspectDataType(Value::Time(timeutil::Instant())), DataType::Time);
  EXPECT_EQ(InspectDataType(Value::Duration(1)), DataType::Duration);
  EXPECT_EQ(InspectDataType(Value()), DataType::Unknown);
  // A null made for Float still inspects as Unknown: the type it was made with does not count.
  EXPECT_EQ(InspectDataType(Value::Null(DataType::Float)), DataType::Unknown);
  EXPECT_EQ(InspectDataType(Value::Regex(*CompileRegex("a"))), DataType::Unknown);
}

// An hour may have one digit, but a month or day needs two. Fractions take one to nine digits, and
// the calendar is checked: 2000-02-29 is read, 2000-02-30 is not. The zone matters only for text
// without an offset: 12:30 at plus5 becomes 07:30Z, while 12:30:00Z stays as it is.
TEST(StringLiteral, ToTimeLiteral) {
  const timeutil::Zone plus5 = timeutil::FixedZone("", 5 * 3600);
  struct Case {
    std::string_view in;
    std::optional<timeutil::Zone> loc;
    std::string_view want;  // empty: ErrInvalidTime
  } cases[] = {
      {"2000-01-01", std::nullopt, "2000-01-01T00:00:00Z"},
      {"2000-01-01 12:30:00", std::nullopt, "2000-01-01T12:30:00Z"},
      {"2000-01-01 2:30:00", std::nullopt, "2000-01-01T02:30:00Z"},
      {"2000-01-01 12:30:00.123456789", std::nullopt, "2000-01-01T12:30:00.123456789Z"},
      {"2000-01-01 12:30:00.5", std::nullopt, "2000-01-01T12:30:00.5Z"},
      {"2000-01-01T12:30:00Z", std::nullopt, "2000-01-01T12:30:00Z"},
      {"2000-01-01T12:30:00.25+02:00", std::nullopt, "2000-01-01T10:30:00.25Z"},
      {"2000-01-01 12:30:00", plus5, "2000-01-01T07:30:00Z"},
      {"2000-01-01", plus5, "1999-12-31T19:00:00Z"},
      {"2000-01-01T12:30:00Z", plus5, "2000-01-01T12:30:00Z"},
      {"2000-02-29", std::nullopt, "2000-02-29T00:00:00Z"},
      {"0001-01-01", std::nullopt, "0001-01-01T00:00:00Z"},
      {"2000-1-01", std::nullopt, ""},
      {"2000-01-1", std::nullopt, ""},
      {"20000-01-01", std::nullopt, ""},
      {"2000-01-01x", std::nullopt, ""},
      {"2000-02-30", std::nullopt, ""},
      {"2001-02-29 00:00:00", std::nullopt, ""},
      {"2000-13-01", std::nullopt, ""},
      {"2000-01-01 24:00:00", std::nullopt, ""},
      {"2000-01-01 12:30", std::nullopt, ""},
      {"2000-01-01 12:30:00.1234567891", std::nullopt, ""},
      {"2000-01-01 12:30:00.", std::nullopt, ""},
      {"2000-01-01 12:30:00Z", std::nullopt, ""},
      {"now", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    StringLiteral s{std::string(c.in)};
    auto got = s.ToTimeLiteral(c.loc);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << (*got)->String();
      EXPECT_EQ(got.error(), ErrInvalidTime) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ((*got)->Val.Format(), c.want) << c.in;
    }
  }
  // A wall-clock time read in a zone keeps that zone.
  auto t = StringLiteral("2000-01-01 00:00:00").ToTimeLiteral(plus5);
  ASSERT_TRUE(t.has_value());
  // Format gives UTC text even for plus5, so the table above cannot show which zone was kept; this
  // compares it directly.
  EXPECT_EQ((*t)->Val.zone, plus5);
  EXPECT_EQ(ErrInvalidTime.message(), "invalid timestamp string");

  EXPECT_TRUE(StringLiteral("2000-01-01").IsTimeLiteral());
  // Only the shape is tested: this string passes here although ToTimeLiteral rejects it above. A
  // trailing newline, unlike the letter, does not pass.
  EXPECT_TRUE(StringLiteral("2000-01-01x").IsTimeLiteral());
  EXPECT_FALSE(StringLiteral("2000-01-0").IsTimeLiteral());
  EXPECT_FALSE(StringLiteral("2000-01-01\n").IsTimeLiteral());
}

}  // namespace
}  // namespace vorn::vornql
