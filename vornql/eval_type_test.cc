/*
 * Checks the types given to expressions against an in-memory schema and a table of expected
 * results. fakeMapper plays the schema, parse and from turn query text into trees and sources, and
 * TypeValuerEval is run over them. Two tests sweep the operators from ADD to GTE, one over pairs
 * of typed references and one with an integer literal beside an unsigned field. The other two go
 * through single cases: casts, merging across sources, error texts, long chains, sub-queries and
 * the collection of fields and dimensions.
 */
#include "vornql/eval_type.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornql/parser.h"
#include "vornql/reduce.h"

namespace vorn::vornql {
namespace {

// A schema of the test's own: measurements with typed fields and tag keys,
// and call types (mean is float, count integer, fail fails).
class fakeMapper final : public FieldMapper, public CallTypeMapper {
 public:
  struct Schema {
    std::map<std::string, DataType> fields;
    std::vector<std::string> tags;
  };
  // Keyed by measurement name, which is the part of a Measurement that the lookups below use.
  std::map<std::string, Schema> measurements;
  // Counts calls of MapType, which is const, hence mutable. It lets a test prove that a cast is
  // typed without asking the mapper.
  mutable int mapCalls = 0;

  DataType MapType(const Measurement& m, std::string_view field) const override {
    ++mapCalls;
    auto it = measurements.find(m.Name);
    if (it == measurements.end()) return DataType::Unknown;
    // Fields are searched before tags, so a name that is both gets its field's type.
    if (auto f = it->second.fields.find(std::string(field)); f != it->second.fields.end()) return f->second;
    for (const auto& t : it->second.tags) {
      if (t == field) return DataType::Tag;
    }
    return DataType::Unknown;
  }
  Result<FieldsAndDimensions> FieldDimensions(const Measurement& m) const override {
    // The one measurement that fails. A name absent from the map is no error and gives empty sets.
    if (m.Name == "broken") return Failf("no schema for broken");
    FieldsAndDimensions out;
    auto it = measurements.find(m.Name);
    if (it == measurements.end()) return out;
    for (const auto& [k, v] : it->second.fields) out.fields.emplace(k, v);
    for (const auto& t : it->second.tags) out.dimensions.insert(t);
    return out;
  }
  Result<DataType> CallType(std::string_view name, std::span<const DataType> args) const override {
    if (name == "mean") return DataType::Float;
    if (name == "count") return DataType::Integer;
    if (name == "fail") return Failf("fail() takes nothing");
    // The result follows the first argument, which shows that argument types reach the mapper:
    // first(s) is a string when s is.
    if (name == "first" && !args.empty()) return args[0];
    return DataType::Unknown;
  }
};

// ASSERT needs a function that returns void, so a parse failure is recorded with EXPECT and a null
// expression is returned; EvalType gives Unknown for it.
ExprPtr parse(std::string_view text) {
  auto e = ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// On a parse failure the test is marked failed and goes on with empty sources.
Sources from(std::string_view text) {
  Parser p = NewParser(text);
  auto s = p.parseSources(true);
  EXPECT_TRUE(s.has_value()) << text;
  return s ? *s : Sources();
}

// Every kind, as a field of measurement m named after its type.
fakeMapper typedFields() {
  fakeMapper m;
  for (DataType t : {DataType::Float, DataType::Integer, DataType::Unsigned, DataType::String, DataType::Boolean,
                     DataType::Time, DataType::Duration, DataType::Tag, DataType::AnyField}) {
    // The name equals the type's text, so a sweep can make a reference of any type from
    // DataTypeString alone. Tag is stored as a field type here, not in the list of tags.
    m.measurements["m"].fields[std::string(DataTypeString(t))] = t;
  }
  return m;
}

enum class Outcome { Type, Error, Mixed };

// The result types of the operator classes for two known operand types,
// as the tables of the language give them; Mixed marks integer against
// unsigned, which two references may not combine without a cast whatever
// the operator (the tables' cells of integer against unsigned assume a
// literal on the integer side).
std::pair<Outcome, DataType> expected(Token op, DataType l, DataType r) {
  using D = DataType;
  // True when both operands are numeric; the same lambda is applied to l and to r.
  const bool number = [](D t) { return t == D::Float || t == D::Integer || t == D::Unsigned; }(l) &&
                      [](D t) { return t == D::Float || t == D::Integer || t == D::Unsigned; }(r);
  const bool mixed = (l == D::Integer && r == D::Unsigned) || (l == D::Unsigned && r == D::Integer);
  // Integer against unsigned is refused before any operator is looked at.
  if (mixed) return {Outcome::Mixed, D::Unknown};
  switch (op) {
    case Token::ADD:
    case Token::SUB:
    case Token::MUL:
    case Token::DIV:
    case Token::MOD:
      if (!number) return {Outcome::Error, D::Unknown};
      // A float on either side wins. After that l and r are the same kind, since integer against
      // unsigned has already returned, so l stands for both.
      if (l == D::Float || r == D::Float) return {Outcome::Type, D::Float};
      return {Outcome::Type, l};
    case Token::BITWISE_AND:
    case Token::BITWISE_OR:
    case Token::BITWISE_XOR:
      // A boolean on the left is enough, whatever the right side is. AnyField on the left counts
      // only beside a boolean, much as a missing side does in the evaluator.
      if (l == D::Boolean || (l == D::AnyField && r == D::Boolean)) return {Outcome::Type, D::Boolean};
      // Equal integer kinds keep their kind; a float on either side is an error, unlike in
      // arithmetic.
      if ((l == D::Integer || l == D::Unsigned) && l == r) return {Outcome::Type, l};
      return {Outcome::Error, D::Unknown};
    case Token::AND:
    case Token::OR:
      // Unlike the bitwise operators, AND and OR have no integer case, so integer AND integer is
      // an error.
      if (l == D::Boolean || (l == D::AnyField && r == D::Boolean)) return {Outcome::Type, D::Boolean};
      return {Outcome::Error, D::Unknown};
    case Token::EQREGEX:
    case Token::NEQREGEX:
      // The right type plays no part: matching a string against something that is no pattern
      // evaluates to false, which is still a boolean.
      if (l == D::String || l == D::Tag) return {Outcome::Type, D::Boolean};
      return {Outcome::Error, D::Unknown};
    // Unlike operands are no error here: string = integer evaluates to false, so its type is
    // boolean.
    default: return {Outcome::Type, D::Boolean};  // comparisons
  }
}

TEST(EvalType, ResultTypesOfEveryOperatorAndKnownTypes) {
  const fakeMapper mapper = typedFields();
  const Sources sources = from("m");
  const TypeValuerEval typer{&mapper, &sources};
  const DataType types[] = {DataType::Float, DataType::Integer, DataType::Unsigned, DataType::String, DataType::Boolean,
                            DataType::Time,  DataType::Duration, DataType::Tag,     DataType::AnyField};
  // Relies on the operators from ADD to GTE being consecutive in Token. Each of them is tried on 9
  // x 9 = 81 pairs of types.
  for (int op = int(Token::ADD); op <= int(Token::GTE); ++op) {
    for (DataType l : types) {
      for (DataType r : types) {
        const std::string text =
            fmt::format("{} {} {}", DataTypeString(l), String(Token(op)), DataTypeString(r));
        // The right side of a match is a reference here, not a pattern, so
        // that its type is known.
        auto e = std::make_shared<BinaryExpr>(Token(op), std::make_shared<VarRef>(std::string(DataTypeString(l))),
                                              std::make_shared<VarRef>(std::string(DataTypeString(r))));
        auto got = typer.EvalType(e);
        auto [outcome, want] = expected(Token(op), l, r);
        switch (outcome) {
          case Outcome::Type:
            // ASSERT because the next line dereferences got, which needs a value. It also ends the
            // test at the first failure, so later pairs do not run.
            ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
            EXPECT_EQ(*got, want) << text;
            break;
          case Outcome::Error:
            ASSERT_FALSE(got.has_value()) << text << " gave " << DataTypeString(*got);
            EXPECT_EQ(got.error().message(), fmt::format("type error: {}: incompatible types: {} and {}", e->String(),
                                                         DataTypeString(l), DataTypeString(r)));
            break;
          // Expected for AND and the match operators too, since the check comes before the
          // operator is considered.
          case Outcome::Mixed:
            ASSERT_FALSE(got.has_value()) << text;
            EXPECT_EQ(got.error().message(),
                      fmt::format("type error: {}: cannot use {} between an integer and unsigned, an explicit cast is "
                                  "required",
                                  e->String(), String(Token(op))));
            break;
        }
      }
    }
  }
}

// With a literal on the integer side, integer against unsigned is typed by
// the tables' (a) cells.
TEST(EvalType, IntegerLiteralAgainstUnsigned) {
  const fakeMapper mapper = typedFields();
  const Sources sources = from("m");
  const TypeValuerEval typer{&mapper, &sources};
  for (int op = int(Token::ADD); op <= int(Token::GTE); ++op) {
    const Token t = Token(op);
    // Stays empty for the operators that should fail: AND, OR and the two regex matches.
    std::optional<DataType> want;
    // Both conditions lean on the order of Token: arithmetic and bitwise operators run up to
    // BITWISE_XOR, comparisons start at EQ with the regex matches among them.
    if (t <= Token::BITWISE_XOR) want = DataType::Unsigned;
    if (t >= Token::EQ && t != Token::EQREGEX && t != Token::NEQREGEX) want = DataType::Boolean;
    // Both orders are tried because binaryType finds the integer side separately for left and
    // right.
    for (bool literalLeft : {true, false}) {
      ExprPtr lit = std::make_shared<IntegerLiteral>(1), ref = std::make_shared<VarRef>("unsigned");
      auto e = std::make_shared<BinaryExpr>(t, literalLeft ? lit : ref, literalLeft ? ref : lit);
      auto got = typer.EvalType(e);
      if (want) {
        ASSERT_TRUE(got.has_value()) << e->String() << ": " << got.error().message();
        EXPECT_EQ(*got, *want) << e->String();
      } else {
        ASSERT_FALSE(got.has_value()) << e->String();
        // The types are named in operand order, left first. Only the end is compared, as the
        // message begins with the text of the expression.
        EXPECT_TRUE(got.error().message().ends_with("incompatible types: " +
                                                    std::string(literalLeft ? "integer and unsigned" : "unsigned and integer")))
            << got.error().message();
      }
    }
  }
}

TEST(EvalType, EdgeCases) {
  fakeMapper mapper;
  // x, y and z each have different types in two measurements, for the merging checks; u, i and s
  // serve the operator checks within cpu.
  mapper.measurements["cpu"].fields = {{"u", DataType::Unsigned}, {"i", DataType::Integer}, {"s", DataType::String},
                                       {"x", DataType::Integer}};
  mapper.measurements["cpu"].tags = {"host"};
  mapper.measurements["mem"].fields = {{"x", DataType::Float}, {"y", DataType::Unsigned}, {"z", DataType::String}};
  mapper.measurements["disk"].fields = {{"y", DataType::Integer}, {"z", DataType::Unsigned}};
  const Sources cpu = from("cpu");
  const TypeValuerEval typer{&mapper, &cpu};
  // typer holds the address of mapper, so these calls count in mapper.mapCalls.
  auto type = [&](std::string_view text) { return typer.EvalType(parse(text)); };

  mapper.mapCalls = 0;
  EXPECT_EQ(*type("v::integer"), DataType::Integer);
  EXPECT_EQ(mapper.mapCalls, 0) << "a cast is the type";
  EXPECT_EQ(*type("host::field"), DataType::Tag) << "a cast to field is resolved like none";
  EXPECT_EQ(*type("nothing"), DataType::Unknown);
  // Without a mapper even a field that the schema knows is Unknown.
  EXPECT_EQ(*(TypeValuerEval{nullptr, &cpu}.EvalType(parse("u"))), DataType::Unknown);
  EXPECT_EQ(*type("1.5"), DataType::Float);
  // 2^63, one more than the largest signed 64-bit integer, so the parser makes it an unsigned
  // literal.
  EXPECT_EQ(*type("9223372036854775808"), DataType::Unsigned);
  EXPECT_EQ(*type("'a'"), DataType::String);
  EXPECT_EQ(*type("true"), DataType::Boolean);
  EXPECT_EQ(*type("(i)"), DataType::Integer);
  for (const char* t : {"1h", "*", "DISTINCT v"}) EXPECT_EQ(*type(t), DataType::Unknown) << t;
  EXPECT_EQ(*typer.EvalType(std::make_shared<RegexLiteral>(*CompileRegex("x"))), DataType::Unknown);

  // Types merged across measurements, in either order.
  for (const char* s : {"cpu, mem", "mem, cpu"}) {
    const Sources both = from(s);
    EXPECT_EQ(EvalType(parse("x"), both, &mapper), DataType::Float) << s;
  }
  // With the loop above this gives an order: float over integer, integer over unsigned, and
  // unsigned over string in the next line.
  EXPECT_EQ(EvalType(parse("y"), from("mem, disk"), &mapper), DataType::Integer);
  EXPECT_EQ(EvalType(parse("z"), from("mem, disk"), &mapper), DataType::Unsigned);

  EXPECT_EQ(*type("u + 1"), DataType::Unsigned);
  EXPECT_EQ(*type("1 + u"), DataType::Unsigned);
  // Pairs of expression and full message. In fail(u) > 1 the mapper's own error comes through
  // without the "type error" prefix, and in mean(s + 1) the argument's error wins although mean
  // ignores its argument types.
  const std::pair<const char*, const char*> errors[] = {
      {"i + 9223372036854775808", "type error: i + 9223372036854775808: cannot use + with an integer and unsigned literal"},
      {"i + u", "type error: i + u: cannot use + between an integer and unsigned, an explicit cast is required"},
      {"(1) + u", "type error: (1) + u: cannot use + between an integer and unsigned, an explicit cast is required"},
      {"s + 1", "type error: s + 1: incompatible types: string and integer"},
      {"'a' + 'b'", "type error: 'a' + 'b': incompatible types: string and string"},
      {"fail(u) > 1", "fail() takes nothing"},
      {"mean(s + 1)", "type error: s + 1: incompatible types: string and integer"},
  };
  for (const auto& [text, want] : errors) {
    auto got = type(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
  // The type error reads back its expression: the whole binary expression.
  const Error err = type("x AND s + 1 > 2").error();
  const TypeError* te = err.As<TypeError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Expr->String(), "s + 1");
  EXPECT_EQ(te->Message, "incompatible types: string and integer");
  EXPECT_EQ(EvalType(parse("s + 1"), cpu, &mapper), DataType::Unknown) << "the package-level form drops errors";

  EXPECT_EQ(*type("nothing = 1"), DataType::Integer) << "a side of unknown type takes the other's";
  // The pattern has no type, so the match takes the type of its left side, string, rather than
  // boolean.
  EXPECT_EQ(*type("s =~ /x/"), DataType::String);
  // mean gives float for the unsigned u, and float times integer stays float.
  EXPECT_EQ(*type("mean(u) * 2"), DataType::Float);
  EXPECT_EQ(*type("first(s)"), DataType::String);
  EXPECT_EQ(*type("other(s)"), DataType::Unknown);
  const nilTypeMapper none;
  EXPECT_EQ(*(TypeValuerEval{&none, &cpu}.EvalType(parse("mean(fail(1))"))), DataType::Unknown)
      << "a mapper that types no calls does not look at their arguments";

  // A long chain is typed in a loop.
  std::string chain = "i";
  // Each step adds a level on the left, so the tree is 5000 deep; typing that recursed once per
  // level could exhaust the stack.
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  EXPECT_EQ(*type(chain), DataType::Integer);
}

TEST(EvalType, SubQueriesAndFieldDimensions) {
  fakeMapper mapper;
  mapper.measurements["cpu"].fields = {{"v", DataType::Integer}, {"w", DataType::String}};
  mapper.measurements["cpu"].tags = {"host", "region"};
  mapper.measurements["mem"].fields = {{"host", DataType::Float}};
  // Three output fields: one named by AS, one passed through, and one that the schema lacks. host
  // is not selected and is visible only through GROUP BY.
  const Sources sub = from("(SELECT mean(v) AS m, v, unknown FROM cpu GROUP BY host)");
  EXPECT_EQ(EvalType(parse("m"), sub, &mapper), DataType::Float);
  EXPECT_EQ(EvalType(parse("v"), sub, &mapper), DataType::Integer);
  EXPECT_EQ(EvalType(parse("host"), sub, &mapper), DataType::Tag) << "a GROUP BY tag of the sub-query";
  EXPECT_EQ(EvalType(parse("host"), from("mem, (SELECT v FROM cpu GROUP BY host)"), &mapper), DataType::Float)
      << "unless an earlier source gave a type";
  EXPECT_EQ(EvalType(parse("host"), sub, nullptr), DataType::Tag) << "without a mapper, sub-query tags still count";
  // The field is a literal, so its type needs no mapper, and float + integer gives float.
  EXPECT_EQ(EvalType(parse("v + 1"), from("(SELECT 1.5 AS v FROM cpu)"), nullptr), DataType::Float);

  auto fd = FieldDimensions(from("cpu, (SELECT mean(v) AS m, unknown FROM cpu GROUP BY zone)"), &mapper);
  ASSERT_TRUE(fd.has_value());
  // v and w come from cpu, m and unknown from the sub-query.
  EXPECT_EQ(fd->fields.size(), 4u);
  EXPECT_EQ(fd->fields.at("v"), DataType::Integer);
  EXPECT_EQ(fd->fields.at("m"), DataType::Float);
  EXPECT_EQ(fd->fields.at("unknown"), DataType::Unknown) << "listed although its type is unknown";
  // zone is listed though cpu has no such tag, since a GROUP BY name is taken without asking the
  // schema. host and region come from cpu itself.
  EXPECT_EQ(stringSetSlice(&fd->dimensions), (std::vector<std::string>{"host", "region", "zone"}));
  // cpu is collected before broken fails, yet the result is just the error, with no partial set.
  auto bad = FieldDimensions(from("cpu, broken"), &mapper);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "no schema for broken");
}

}  // namespace
}  // namespace vorn::vornql
