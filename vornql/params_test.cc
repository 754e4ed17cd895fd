/*
 * Follows parameters from JSON text or native values to the tokens the parser hands out. The
 * BindValue tests compare token and literal as one string, the DecodeParams test covers whole
 * documents and their errors, and the parser test places bound values in a query. A value that
 * cannot be bound counts as a normal result here: it appears as BOUNDPARAM with the reason as its
 * text, while decoding itself succeeds.
 */
#include "vornql/params.h"

#include <string>

#include <gtest/gtest.h>

#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// BOUNDPARAM and INTEGER are spelled out so that the expected texts do not depend on what String()
// returns for them.
std::string tokenName(Token tok) {
  switch (tok) {
    case Token::BOUNDPARAM: return "BOUNDPARAM";
    case Token::INTEGER: return "INTEGER";
    default: return std::string(String(tok));
  }
}

// The separating space stays even when the literal is empty, which is why booleans are expected as
// "TRUE " and "FALSE ".
std::string show(const BoundValuePtr& b) { return tokenName(b->TokenType()) + " " + b->Value(); }

TEST(BindValue, JSONValues) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Neighbouring rows mark the borders: 5 is an INTEGER but 5.0 a NUMBER that prints as 5, and
  // -2.50 loses its trailing zero. In the rows for "regex" and "string" the inner array or object
  // has been reduced to its kind, which is enough for the string check to refuse it.
  const Case cases[] = {
      {"5", "INTEGER 5"},
      {"-3", "INTEGER -3"},
      {"5.0", "NUMBER 5"},
      {"0.1", "NUMBER 0.1"},
      {"-2.50", "NUMBER -2.5"},
      {"1e5", R"(BOUNDPARAM "1e5" is not a decimal integer)"},
      {"99999999999999999999", "BOUNDPARAM integer 99999999999999999999 is out of the signed 64-bit range"},
      {R"("cpu")", "STRING cpu"},
      {"true", "TRUE "},
      {"false", "FALSE "},
      {"null", "BOUNDPARAM unable to bind parameter with type <nil>"},
      {"[1, {}]", "BOUNDPARAM unable to bind parameter with type array"},
      // Objects that name the kind.
      {R"({"number": 3})", "NUMBER 3"},
      {R"({"float": 2.5})", "NUMBER 2.5"},
      {R"({"number": "3"})", "BOUNDPARAM number literal must be a float value"},
      {R"({"int": 3})", "INTEGER 3"},
      {R"({"integer": -7})", "INTEGER -7"},
      {R"({"int": 3.5})", "BOUNDPARAM integer literal must be an integer value"},
      {R"({"int": 1e5})", R"(BOUNDPARAM "1e5" is not a decimal integer)"},
      {R"({"nonsense": 1e5})", R"(BOUNDPARAM "1e5" is not a decimal integer)"},
      {R"({"duration": 3600000000000})", "DURATIONVAL 1h"},
      {R"({"duration": "90m"})", "DURATIONVAL 90m"},
      {R"({"duration": 1.5})", "BOUNDPARAM duration literal must be a string or integer value"},
      {R"({"ident": "cpu"})", "IDENT cpu"},
      {R"({"identifier": "a b"})", "IDENT a b"},
      {R"({"ident": 1})", "BOUNDPARAM identifier must be a string value"},
      {R"({"regex": "^a\\d"})", R"(REGEX ^a\d)"},
      {R"({"regex": ["x"]})", "BOUNDPARAM regex literal must be a string value"},
      {R"({"string": "x"})", "STRING x"},
      {R"({"string": {"a": "b"}})", "BOUNDPARAM string literal must be a string value"},
      {"{}", "BOUNDPARAM bound object parameter value must have exactly one entry"},
      {R"({"int": 1, "float": 2})", "BOUNDPARAM bound object parameter value must have exactly one entry"},
      {R"({"bool": true})", "BOUNDPARAM unknown bind object type: bool"},
      {R"({"Int": 1})", "BOUNDPARAM unknown bind object type: Int"},
  };
  for (const Case& c : cases) {
    auto params = DecodeParams(R"({"p": )" + c.json + "}");
    // Holds for the failing rows as well: 1e5 and the 20-digit integer decode, and are refused
    // only by BindValue below.
    ASSERT_TRUE(params.has_value()) << c.json << ": " << params.error().message();
    ASSERT_EQ(params->size(), 1u) << c.json;
    EXPECT_EQ(show(BindValue(params->at("p"))), c.want) << c.json;
  }
}

TEST(BindValue, NativeValues) {
  EXPECT_EQ(show(BindValue(Value::Float(2.0))), "NUMBER 2");
  EXPECT_EQ(show(BindValue(Value::Float(0.1))), "NUMBER 0.1");
  EXPECT_EQ(show(BindValue(Value::Float(1e21))), "NUMBER 1000000000000000000000");
  EXPECT_EQ(show(BindValue(Value::Float(-1e-7))), "NUMBER -0.0000001");
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  EXPECT_EQ(show(BindValue(Value::Integer(-9223372036854775807 - 1))), "INTEGER -9223372036854775808");
  EXPECT_EQ(show(BindValue(Value::String("x y"))), "STRING x y");
  EXPECT_EQ(show(BindValue(Value::Boolean(true))), "TRUE ");
  EXPECT_EQ(show(BindValue(Value())), "BOUNDPARAM unable to bind parameter with type <nil>");
  // Refused for its kind, although 1 would fit a signed integer. The Duration below is refused
  // likewise; a duration is bound through a ParamObject with the key "duration".
  EXPECT_EQ(show(BindValue(Value::Unsigned(1))), "BOUNDPARAM unable to bind parameter with type unsigned");
  EXPECT_EQ(show(BindValue(Value::Duration(1))), "BOUNDPARAM unable to bind parameter with type duration");
}

TEST(DecodeParams, Documents) {
  auto params = DecodeParams(R"({"a": 1, "b": {"ident": "x"}, "a": "again"})");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->size(), 2u);
  // Two names remain from three members, and the later "a" replaces the value even though its type
  // differs.
  EXPECT_EQ(show(BindValue(params->at("a"))), "STRING again");  // the last of a repeated name
  EXPECT_EQ(show(BindValue(params->at("b"))), "IDENT x");
  EXPECT_TRUE(DecodeParams("{}")->empty());

  EXPECT_EQ(DecodeParams("[1]").error().message(), "bound parameters: not a JSON object");
  EXPECT_EQ(DecodeParams("5").error().message(), "bound parameters: not a JSON object");
  // Input after the closing brace is an error. Offsets count bytes from zero, which puts the x at
  // 9.
  EXPECT_EQ(DecodeParams(R"({"a": 1} x)").error().message(),
            "bound parameters: The document root must not be followed by other values. at offset 9");
  EXPECT_FALSE(DecodeParams(R"({"a": )").has_value());
  // Texts are UTF-8: an invalid byte in a value or a name fails.
  EXPECT_EQ(DecodeParams("{\"a\": \"x\xfb\"}").error().message(),
            "bound parameters: Invalid encoding in string. at offset 8");
  EXPECT_FALSE(DecodeParams("{\"\xc3\": 1}").has_value());
  // A valid two-byte character passes through unchanged, so the encoding check rejects malformed
  // bytes and not non-ASCII text.
  EXPECT_EQ(BindValue(DecodeParams("{\"a\": \"\xc3\xa9\"}")->at("a"))->Value(), "\xc3\xa9");

  // Deep nesting is read without recursion and kept only as its kind.
  std::string deep = R"({"p": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The innermost arrays close with other arrays still open, so their values are dropped; the
  // outermost closes directly inside the document's object and becomes the value of "p".
  auto nested = DecodeParams(deep);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(show(BindValue(nested->at("p"))), "BOUNDPARAM unable to bind parameter with type array");
}

// Every kind of bound value as the parser reads it in a placeholder's place.
TEST(Parser, SubstitutesBoundParameters) {
  auto params = DecodeParams(R"({"s": "text", "id": {"ident": "my cpu"}, "n": 5, "bad": {"int": 3.5},
                                  "": "empty", "t": true})");
  ASSERT_TRUE(params.has_value());
  // Covers plain and quoted placeholder names, a value that failed to bind, a bare "$" and a name
  // with no value. The bare "$" stays as written although the table has an entry under the empty
  // name.
  Parser p = NewParser(R"(x $s $"id" $n $bad $ $unbound $t)");
  p.SetParams(*params);

  std::vector<std::string> got;
  for (Lexeme l = p.ScanIgnoreWhitespace(); l.tok != Token::EOF_; l = p.ScanIgnoreWhitespace()) {
    // The position is that of the placeholder in the query, whatever the length of the value: "my
    // cpu" is reported at 5, where $"id" starts, and $n still at 11. The value also stays one
    // token despite its space.
    got.push_back(fmt::format("{} {} {}", tokenName(l.tok), l.pos.Char, l.lit));
  }
  const std::vector<std::string> want = {
      "IDENT 0 x",
      "STRING 2 text",
      "IDENT 5 my cpu",
      "INTEGER 11 5",
      "BOUNDPARAM 14 integer literal must be an integer value",
      "BOUNDPARAM 19 $",
      "BOUNDPARAM 21 $unbound",
      "TRUE 30 ",
  };
  EXPECT_EQ(got, want);

  // A token read again after being taken back is substituted again.
  Parser again = NewParser("$s");
  again.SetParams(*params);
  EXPECT_EQ(again.Scan().lit, "text");
  // Stepping back must not leave the raw "$s" to be read next, so the second Scan has to give
  // STRING again.
  again.Unscan();
  EXPECT_EQ(again.Scan().tok, Token::STRING);

  // SetParams replaces the whole table.
  Parser replaced = NewParser("$s $n");
  replaced.SetParams(*params);
  replaced.SetParams(Params{{"n", Value::Integer(7)}});
  // The second table has no "s", so the placeholder comes back as its own text, and "n" gives 7
  // where the first table held 5.
  EXPECT_EQ(replaced.ScanIgnoreWhitespace().lit, "$s");
  EXPECT_EQ(replaced.ScanIgnoreWhitespace().lit, "7");
}

}  // namespace
}  // namespace vorn::vornql
