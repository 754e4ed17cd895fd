/*
 * Parses short query texts and compares the resulting tree, printed form or error text with an
 * expected string. Trees are compared through a prefix rendering that shows grouping and literal
 * kinds, which the printed query text alone would hide. The table tests also parse each tree's
 * printed form again, so parser and printer are checked against each other. Later tests push
 * nesting and tree depth to their caps, run the tree walkers at that depth, and feed the parser
 * the text of randomly built trees.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/testutil/sanitizer.h"
#include "vornql/eval.h"
#include "vornql/parser.h"
#include "vornql/reduce.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// Tokens outside the list come back as "?", so an operator that does not belong in a binary
// expression shows up as a mismatch in the prefix text instead of stopping the run.
std::string_view opName(Token op) {
  switch (op) {
    case Token::ADD: return "ADD";
    case Token::SUB: return "SUB";
    case Token::MUL: return "MUL";
    case Token::DIV: return "DIV";
    case Token::MOD: return "MOD";
    case Token::BITWISE_AND: return "BITWISE_AND";
    case Token::BITWISE_OR: return "BITWISE_OR";
    case Token::BITWISE_XOR: return "BITWISE_XOR";
    case Token::AND: return "AND";
    case Token::OR: return "OR";
    case Token::EQ: return "EQ";
    case Token::NEQ: return "NEQ";
    case Token::EQREGEX: return "EQREGEX";
    case Token::NEQREGEX: return "NEQREGEX";
    case Token::LT: return "LT";
    case Token::LTE: return "LTE";
    case Token::GT: return "GT";
    case Token::GTE: return "GTE";
    default: return "?";
  }
}

// The tree in prefix form: operators by name, leaves by kind and value.
std::string prefix(const Expr* e) {
  // A missing child is rendered rather than dereferenced, so a half-built tree gives a readable
  // mismatch.
  if (e == nullptr) return "<none>";
  switch (e->kind()) {
    case NodeKind::BinaryExpr: {
      // The static casts in this switch rely on kind() naming the concrete node type, as each case
      // casts only to the type of its own kind.
      const auto* b = static_cast<const BinaryExpr*>(e);
      return fmt::format("{}({}, {})", opName(b->Op), prefix(b->LHS.get()), prefix(b->RHS.get()));
    }
    case NodeKind::ParenExpr: return "Paren(" + prefix(static_cast<const ParenExpr*>(e)->Expr.get()) + ")";
    case NodeKind::Call: {
      const auto* c = static_cast<const Call*>(e);
      std::string s = "Call " + c->Name + "(";
      // The separator goes in front of each argument but the first, so two arguments give "Call
      // top(x, y)" and none give "Call now()".
      for (size_t i = 0; i < c->Args.size(); ++i) s += (i ? ", " : "") + prefix(c->Args[i].get());
      return s + ")";
    }
    case NodeKind::IntegerLiteral: return fmt::format("Integer({})", static_cast<const IntegerLiteral*>(e)->Val);
    case NodeKind::UnsignedLiteral: return fmt::format("Unsigned({})", static_cast<const UnsignedLiteral*>(e)->Val);
    case NodeKind::NumberLiteral: return fmt::format("Number({})", static_cast<const NumberLiteral*>(e)->Val);
    // Durations are shown as a nanosecond count: 1h30m is 5400 seconds and prints as
    // Duration(5400000000000).
    case NodeKind::DurationLiteral: return fmt::format("Duration({})", static_cast<const DurationLiteral*>(e)->Val);
    case NodeKind::RegexLiteral: return "Regex(" + static_cast<const RegexLiteral*>(e)->Val->pattern() + ")";
    case NodeKind::VarRef: {
      const auto* r = static_cast<const VarRef*>(e);
      // The type is part of the text, so a reference without a :: cast is told apart from a cast
      // one: a gives VarRef(a:unknown), host::tag gives VarRef(host:tag).
      return fmt::format("VarRef({}:{})", r->Val, DataTypeString(r->Type));
    }
    // Remaining kinds have no rendering of their own and lean on the node's String(), so
    // expectations for them carry query syntax, such as the quotes in StringLiteral('x').
    default: return std::string(KindName(e->kind())) + "(" + e->String() + ")";
  }
}

struct Case {
  std::string_view in;
  std::string_view want;  // prefix form
};

// Returns void because the ASSERT macros leave the function with a bare return. A text that fails
// to parse therefore ends the whole list, while a mismatched tree is reported and the next case
// still runs.
void checkTrees(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto e = ParseExpr(c.in);
    ASSERT_TRUE(e.has_value()) << c.in << ": " << e.error().message();
    EXPECT_EQ(prefix(e->get()), c.want) << c.in;
    // The printed form reads back to the same text.
    const std::string printed = (*e)->String();
    // The second print is compared with the first, not with the input, because printing
    // normalizes: COUNT(value) comes back with a lower-case name and "- 5" without its space.
    auto again = ParseExpr(printed);
    ASSERT_TRUE(again.has_value()) << printed << ": " << again.error().message();
    EXPECT_EQ((*again)->String(), printed) << c.in;
  }
}

// Equal levels group to the left, so a - b - c is (a - b) - c. BITWISE_AND binds tighter than ADD,
// while comparisons sit below arithmetic and above AND, which is above OR. The last case shows
// that parsing stops at the first token that cannot continue the expression and still succeeds.
TEST(ParseExpr, PrecedenceAndAssociation) {
  checkTrees({
      {"1 + 2 * 3", "ADD(Integer(1), MUL(Integer(2), Integer(3)))"},
      {"1 * 2 + 3", "ADD(MUL(Integer(1), Integer(2)), Integer(3))"},
      {"a - b - c", "SUB(SUB(VarRef(a:unknown), VarRef(b:unknown)), VarRef(c:unknown))"},
      {"a = 1 OR b = 2 AND c = 3",
       "OR(EQ(VarRef(a:unknown), Integer(1)), AND(EQ(VarRef(b:unknown), Integer(2)), EQ(VarRef(c:unknown), "
       "Integer(3))))"},
      {"(1 + 2) * 3", "MUL(Paren(ADD(Integer(1), Integer(2))), Integer(3))"},
      {"a & b + c", "ADD(BITWISE_AND(VarRef(a:unknown), VarRef(b:unknown)), VarRef(c:unknown))"},
      {"a % b | c ^ d", "BITWISE_XOR(BITWISE_OR(MOD(VarRef(a:unknown), VarRef(b:unknown)), VarRef(c:unknown)), VarRef(d:unknown))"},
      {"a < 1 AND b >= 2 OR c != 'x'",
       "OR(AND(LT(VarRef(a:unknown), Integer(1)), GTE(VarRef(b:unknown), Integer(2))), NEQ(VarRef(c:unknown), "
       "StringLiteral('x')))"},
      {"a <= b > c", "GT(LTE(VarRef(a:unknown), VarRef(b:unknown)), VarRef(c:unknown))"},
      {"true AND false", "AND(BooleanLiteral(true), BooleanLiteral(false))"},
      {"x / 2 extra", "DIV(VarRef(x:unknown), Integer(2))"},
  });
}

// A sign in front of a number or duration is folded into the literal; in front of anything else it
// becomes a multiplication by 1 or -1. The largest signed value, 2^63 - 1, stays an Integer and
// the next one turns Unsigned, yet with a minus sign 2^63 is an Integer again, since it is exactly
// the smallest int64.
TEST(ParseExpr, SignsAndIntegerBounds) {
  checkTrees({
      {"-5", "Integer(-5)"},
      {"- 5", "Integer(-5)"},
      {"-5.5", "Number(-5.5)"},
      {"+5", "Integer(5)"},
      {"-5m", "Duration(-300000000000)"},
      {"-a", "MUL(Integer(-1), VarRef(a:unknown))"},
      {"+a", "MUL(Integer(1), VarRef(a:unknown))"},
      {"-(x)", "MUL(Integer(-1), Paren(VarRef(x:unknown)))"},
      {"-mean(x)", "MUL(Integer(-1), Call mean(VarRef(x:unknown)))"},
      {"2 * -a", "MUL(Integer(2), MUL(Integer(-1), VarRef(a:unknown)))"},
      {"9223372036854775807", "Integer(9223372036854775807)"},
      {"9223372036854775808", "Unsigned(9223372036854775808)"},
      {"-9223372036854775808", "Integer(-9223372036854775808)"},
      {"+9223372036854775808", "Unsigned(9223372036854775808)"},
      {"18446744073709551615", "Unsigned(18446744073709551615)"},
      {"1.5", "Number(1.5)"},
      {".5", "Number(0.5)"},
      {"1h30m", "Duration(5400000000000)"},
  });
}

// Whitespace matters here: count(value) is a call, but "count (value)" yields just the reference
// count and leaves the rest unread, and "* ::field" likewise stops after the star. Call names and
// cast types match in any case. An empty middle segment is kept, as in db..cpu.
TEST(ParseExpr, CallsReferencesWildcardsAndRegexes) {
  checkTrees({
      {"count(value)", "Call count(VarRef(value:unknown))"},
      {"COUNT(value)", "Call count(VarRef(value:unknown))"},
      {"count (value)", "VarRef(count:unknown)"},
      {"now()", "Call now()"},
      {"now( )", "Call now()"},
      {"top(value, 3)", "Call top(VarRef(value:unknown), Integer(3))"},
      {"f(/a.b/)", "Call f(Regex(a.b))"},
      {"f(x, /a/)", "Call f(VarRef(x:unknown), Regex(a))"},
      {"f(g(h(1)))", "Call f(Call g(Call h(Integer(1))))"},
      {"DISTINCT value", "Distinct(DISTINCT value)"},
      {"DISTINCT(value)", "Call distinct(VarRef(value:unknown))"},
      {"*", "Wildcard(*)"},
      {"*::field", "Wildcard(*::field)"},
      {"*::tag", "Wildcard(*::tag)"},
      {"* ::field", "Wildcard(*)"},
      {"host::tag", "VarRef(host:tag)"},
      {"value::Float", "VarRef(value:float)"},
      {"value::unsigned", "VarRef(value:unsigned)"},
      {"value::STRING", "VarRef(value:string)"},
      {"value::boolean", "VarRef(value:boolean)"},
      {"value::integer", "VarRef(value:integer)"},
      {"value::FIELD", "VarRef(value:field)"},
      {"\"db\".\"rp\".\"cpu\"", "VarRef(db.rp.cpu:unknown)"},
      {"db..cpu", "VarRef(db..cpu:unknown)"},
      {"\"cpu.load\"", "VarRef(cpu.load:unknown)"},
      {"host =~ /^a/", "EQREGEX(VarRef(host:unknown), Regex(^a))"},
      {"host !~ /a\\/b/", "NEQREGEX(VarRef(host:unknown), Regex(a/b))"},
      {"host =~ /x/ AND a = 1", "AND(EQREGEX(VarRef(host:unknown), Regex(x)), EQ(VarRef(a:unknown), Integer(1)))"},
      {"'it\\'s'", "StringLiteral('it\\'s')"},
      {"1d", "Duration(86400000000000)"},
  });
}

// The failures, each with its exact text.
TEST(ParseExpr, Errors) {
  // Positions in the messages count lines and characters from 1. Spacing changes the outcome for
  // signs: "- -5" stops at the second minus, whereas "--5" finds nothing but the end of the input.
  struct ErrCase {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"- -5", "found -, expected identifier, number, duration, ( at line 1, char 3"},
      {"-'s'", "found s, expected identifier, number, duration, ( at line 1, char 1"},
      {"-9223372036854775809", "constant -9223372036854775809 underflows int64"},
      {"18446744073709551616", "unable to parse integer at line 1, char 1"},
      {"1e400", "invalid duration"},
      {"--5", "found EOF, expected identifier, string, number, bool at line 1, char 5"},
      {"DISTINCT", "found EOF, expected (, identifier at line 1, char 10"},
      {"DISTINCT 1", "found 1, expected identifier at line 1, char 10"},
      {"*::x", "found x, expected field, tag at line 1, char 4"},
      {"value::int", "found int, expected float, integer, unsigned, string, boolean, field, tag at line 1, char 8"},
      {"value::time", "found time, expected float, integer, unsigned, string, boolean, field, tag at line 1, char 8"},
      {"host =~ 'a'", "found a, expected regex at line 1, char 8"},
      {"host =~ /a", "bad regex:  at line 1, char 8"},
      {"host =~ /(/", "missing ): ( at line 1, char 8"},
      {"f(/(/)", "missing ): ( at line 1, char 2"},
      {"(1", "found EOF, expected ) at line 1, char 3"},
      {"f(1", "found EOF, expected ) at line 1, char 4"},
      {"f(1 2)", "found 2, expected ) at line 1, char 5"},
      {"", "found EOF, expected identifier, string, number, bool at line 1, char 1"},
      {")", "found ), expected identifier, string, number, bool at line 1, char 1"},
      {"a +", "found EOF, expected identifier, string, number, bool at line 1, char 4"},
      {"$x", "missing parameter: x"},
      {"$", "empty bound parameter"},
      {"1 + $\"my x\"", "missing parameter: my x"},
      {"1x", "invalid duration"},
  };
  for (const auto& c : cases) {
    auto e = ParseExpr(c.in);
    // The streamed text is evaluated only when the assertion fails, which here means the parse
    // succeeded, so dereferencing e is valid at that point.
    ASSERT_FALSE(e.has_value()) << c.in << " gave " << (*e)->String();
    EXPECT_EQ(e.error().message(), c.want) << c.in;
  }
  // A number too large for a float.
  auto big = ParseExpr("1" + std::string(400, '0') + ".5");
  // The fraction makes this a decimal number; a whole number out of range gets the "unable to
  // parse integer" message from the table instead.
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "unable to parse number at line 1, char 1");
  // Plain errors carry no position; parse errors read back their fields.
  EXPECT_EQ(ParseExpr("$x").error().As<ParseError>(), nullptr);
  // The error is copied into a local because the temporary result dies at the end of this
  // statement, while pe is read in the ones that follow.
  const Error err = ParseExpr("a +").error();
  const ParseError* pe = err.As<ParseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Found, "EOF");
  // Pos counts from 0, so character 3 here is the "char 4" that the table expects for the same
  // text.
  EXPECT_EQ(pe->Pos, (Pos{0, 3}));
}

TEST(ParseExpr, BoundParameters) {
  // Builds the parser by hand because parameters have to be set before parsing begins; each $name
  // is resolved while the expression is read.
  auto parse = [](std::string_view text, Params params) {
    Parser p = NewParser(text);
    p.SetParams(params);
    return p.ParseExpr();
  };
  auto e = parse("host = $h AND value > $v", Params{{"h", Value::String("a")}, {"v", Value::Integer(5)}});
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ((*e)->String(), "host = 'a' AND value > 5");
  // The sign is applied to the bound value itself, so the result is one negative literal and not a
  // multiplication by -1.
  e = parse("-$v", Params{{"v", Value::Float(2.5)}});
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(prefix(e->get()), "Number(-2.5)");
  // A parameter bound to a value that does not bind fails with that value's message.
  e = parse("x = $p", Params{{"p", Value::Null(DataType::Float)}});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "unable to bind parameter with type null");
  EXPECT_EQ(e.error().As<ParseError>(), nullptr);
}

// Nesting of parentheses and calls, and the depth of the returned tree.
TEST(ParseExpr, NestingAndDepthCaps) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  // Puts n copies of open before a single 1 and n copies of close after it: nested(2, "f(", ")")
  // is f(f(1)).
  auto nested = [](int n, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  ASSERT_TRUE(ParseExpr(nested(1000, "(", ")")).has_value());
  auto e = ParseExpr(nested(1001, "(", ")"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "expression nested too deeply: more than 1000 levels at line 1, char 1001");
  ASSERT_TRUE(ParseExpr(nested(1000, "f(", ")")).has_value());
  // Calls and parentheses draw on one shared count. Each "f((" is three characters and two levels,
  // so 500 copies use up 1000 levels in 1500 characters. The next level opens at the parenthesis
  // after the f, character 1502.
  e = ParseExpr(nested(600, "f((", "))"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "expression nested too deeply: more than 1000 levels at line 1, char 1502");
  // The cap is hit on the way down, at the 1001st parenthesis, so the missing closers are never
  // looked for and recursion does not grow with the input.
  e = ParseExpr(std::string(100000, '('));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "expression nested too deeply: more than 1000 levels at line 1, char 1001");

  // A chain of n operators is n + 1 levels deep.
  auto chain = [](int ops) {
    std::string s = "a";
    for (int i = 0; i < ops; ++i) s += " AND a";
    return s;
  };
  ASSERT_TRUE(ParseExpr(chain(Parser::kMaxDepth - 1)).has_value());
  e = ParseExpr(chain(Parser::kMaxDepth));
  ASSERT_FALSE(e.has_value());
  // The error points at the operator that makes the tree too deep. The first operator is at offset
  // 2 and each " AND a" adds six characters, so the last of kMaxDepth operators is at 2 + 6 *
  // (kMaxDepth - 1), plus 1 for counting from 1. With 10000 that is character 59997.
  EXPECT_EQ(e.error().message(),
            fmt::format("expression nested too deeply: more than 10000 levels at line 1, char {}",
                        2 + 6 * (Parser::kMaxDepth - 1) + 1));
  // Depth inside parentheses counts too: each level adds a left chain.
  std::string deep = "1";
  // Each pass adds nine additions and one pair of parentheses, ten levels in all. A thousand
  // passes around the innermost 1 make 10001 levels, one over the cap, while the parentheses alone
  // stay within the nesting limit.
  for (int i = 0; i < 1000; ++i) deep = "(" + deep + " + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1)";
  e = ParseExpr(deep);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().message().starts_with("expression nested too deeply: more than 10000 levels")) << e.error().message();
}

// Every walker handles the deepest trees the parser returns: the longest
// chain of operators, parentheses nested to the limit around left chains
// and around operators of rising precedence (which nest to the right), and
// calls nested to the limit.
TEST(ParseExpr, WalkersHandleTheDeepestTrees) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  std::string chain = "a";
  for (int i = 0; i < Parser::kMaxDepth - 1; ++i) chain += i % 2 ? " AND a" : " OR a";
  std::string left = "a", right = "a", calls = "a";
  for (int i = 0; i < Parser::kMaxNesting; ++i) {
    // Eight additions and a pair of parentheses make nine levels a pass, about 9000 in total,
    // which stays below the depth cap.
    left = "(" + left + " + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1)";
    // Each operator binds tighter than the one before it, so every right operand holds the rest of
    // the text and the tree leans right, five operators and a pair of parentheses deep per pass.
    right = "(a OR b AND c = d + e * " + right + ")";
  }
  for (int i = 0; i < Parser::kMaxNesting; ++i) calls = "f(1, " + calls + ")";
  const MapValuer values{{"a", Value::Integer(1)}};
  for (const std::string* text : {&chain, &left, &right, &calls}) {
    auto e = ParseExpr(*text);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    // The inputs are already spelled the way the printer spells them, so the text must match
    // exactly.
    EXPECT_EQ((*e)->String(), *text);
    size_t n = 0;
    WalkFunc(e->get(), [&](Node*) { ++n; });
    // The smallest tree is the one of nested calls: with 1000 levels it has 1000 calls, 1000
    // literal ones and a single a, 2001 nodes. More than 2000 thus means the walk reached the
    // bottom.
    EXPECT_GT(n, 2000u);
    ExprPtr copy = CloneExpr(*e);
    EXPECT_EQ(copy->String(), *text);
    // Both rewrites hand every node back unchanged, so the text must survive them. What matters is
    // that they get through a tree this deep.
    RewriteFunc(copy, [](NodePtr x) { return x; });
    EXPECT_EQ(RewriteExpr(copy, [](ExprPtr x) { return x; })->String(), *text);
    EXPECT_EQ(ExprNames(*e).empty(), text == &calls) << "a call's nested arguments are not searched";
    EXPECT_EQ(walkNames(e->get()).empty(), text == &calls);
    // The result is dropped, since the check is that evaluation returns at this depth. Only a has
    // a value.
    ValuerEval{&values}.Eval(*e);
    EXPECT_FALSE(Reduce(*e, nullptr)->String().empty());
  }
}

// Random trees of every kind that reads back print the same text after a
// parse.
class treeGen {
 public:
  explicit treeGen(uint32_t seed) : rng_(seed) {}

  // Builds a random tree of at most depth levels above its leaves. One time in four it stops early
  // with a leaf; otherwise one in five is a parenthesis, one in five a call and the rest binary
  // operators. Every recursive call lowers depth, which guarantees an end.
  ExprPtr expr(int depth) {
    if (depth <= 0 || pick(4) == 0) return leaf();
    switch (pick(5)) {
      case 0: return std::make_shared<ParenExpr>(expr(depth - 1));
      case 1: {
        std::vector<ExprPtr> args;
        const int n = int(pick(4));
        // Patterns appear only as call arguments and to the right of a regex operator, the places
        // where the parser accepts them inside an expression, so leaf() never produces one.
        for (int i = 0; i < n; ++i) args.push_back(pick(5) == 0 ? regex() : expr(depth - 1));
        // A keyword and a name with a space are included because they need quoting to read back.
        // The bound in pick(7) must match the number of names.
        static const char* names[] = {"mean", "count", "f", "select", "top", "distinct", "a b"};
        return std::make_shared<Call>(names[pick(7)], std::move(args));
      }
      default: {
        static const Token ops[] = {Token::ADD, Token::SUB, Token::MUL, Token::DIV, Token::MOD,
                                    Token::BITWISE_AND, Token::BITWISE_OR, Token::BITWISE_XOR, Token::AND,
                                    Token::OR, Token::EQ, Token::NEQ, Token::EQREGEX, Token::NEQREGEX,
                                    Token::LT, Token::LTE, Token::GT, Token::GTE};
        const Token op = ops[pick(std::size(ops))];
        // A regex operator must get a pattern on its right, because the parser rejects anything
        // else there: host =~ 'a' fails with "expected regex".
        ExprPtr rhs = IsRegexOp(op) ? regex() : expr(depth - 1);
        return std::make_shared<BinaryExpr>(op, expr(depth - 1), std::move(rhs));
      }
    }
  }

 private:
  // Gives an index from 0 to n - 1. The distribution includes both ends, and n must be at least 1,
  // as n - 1 would otherwise wrap around to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  ExprPtr regex() {
    static const char* patterns[] = {"^a$", "a/b", "x.*", "[0-9]+", "(a|b)"};
    // The result is dereferenced unchecked, so every pattern in the list has to compile. The one
    // with a slash exercises escaping, since a slash also ends a pattern.
    return std::make_shared<RegexLiteral>(*CompileRegex(patterns[pick(std::size(patterns))]));
  }

  ExprPtr leaf() {
    static const char* names[] = {"a", "value", "cpu.load", "select", "", "with space", "quote\"d", "back\\slash"};
    static const DataType types[] = {DataType::Unknown, DataType::Float, DataType::Integer, DataType::String,
                                     DataType::Boolean, DataType::Tag, DataType::AnyField, DataType::Unsigned};
    // The third entry holds a backslash followed by the letter n, the fourth a real line break;
    // the two must stay distinct through quoting.
    static const char* strings[] = {"", "it's", "a\\nb", "line\nbreak", "2000-01-01T00:00:00Z"};
    switch (pick(11)) {
      case 0: return std::make_shared<VarRef>(names[pick(std::size(names))], types[pick(std::size(types))]);
      // Each draw is 32 bits wide, so values run from about -4 * 2^32 to 2^32, covering both signs
      // and going past 32 bits.
      case 1: return std::make_shared<IntegerLiteral>(int64_t(rng_()) - int64_t(rng_()) * 4);
      // The shift drops the top bit of the draw and leaves multiples of 2^33 up to 2^64 - 2^33, on
      // both sides of the signed limit.
      case 2: return std::make_shared<UnsignedLiteral>(uint64_t(rng_()) << 33);
      case 3: return std::make_shared<NumberLiteral>(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
      case 4: return std::make_shared<BooleanLiteral>(pick(2) == 0);
      case 5: return std::make_shared<StringLiteral>(strings[pick(std::size(strings))]);
      // Whole minutes from -1000 to 999, in nanoseconds.
      case 6: return std::make_shared<DurationLiteral>((int64_t(pick(2000)) - 1000) * 60000000000);
      case 7: return std::make_shared<Wildcard>(pick(2) ? Token::FIELD : Token::TAG);
      case 8: return std::make_shared<Distinct>(names[pick(std::size(names))]);
      // A 32-bit draw shifted by 20 stays below 2^52 nanoseconds, so times fall within about 52
      // days after the start of 1970.
      case 9: return std::make_shared<TimeLiteral>(timeutil::Instant::FromUnixNano(int64_t(rng_()) << 20));
      default: return std::make_shared<NilLiteral>();
    }
  }

  // Every draw advances this one generator, so adding or removing a draw anywhere changes all the
  // trees after it.
  std::mt19937 rng_;
};

TEST(ParseExpr, RandomTreesReadBack) {
  treeGen gen(20240601);
  for (int i = 0; i < 2000; ++i) {
    ExprPtr e = gen.expr(5);
    const std::string printed = e->String();
    auto back = ParseExpr(printed);
    ASSERT_TRUE(back.has_value()) << printed << ": " << back.error().message();
    // Text is compared, not trees, because a node may come back as another kind: an unsigned
    // literal below 2^63 reads back as an Integer.
    EXPECT_EQ((*back)->String(), printed);
  }
}

}  // namespace
}  // namespace vorn::vornql
