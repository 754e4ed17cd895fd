/*
 * Runs Parser::parseSelectStatement on text and checks the statement tree, the printed form, the
 * error wording and what is left unread. parseSelectStatement starts after the SELECT keyword, so
 * most texts omit it; tests whose text has it scan that token first. parseBare builds the parser
 * and returns the raw result, and mustParse adds a success check for tests that look at fields.
 * Tests that ask what remains after the statement keep their own Parser and scan its next token.
 * The last two tests cover the nesting cap and the order in which WalkFunc visits a parsed query.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/testutil/sanitizer.h"
#include "vornql/parser.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// A statement written without its leading SELECT.
Result<std::shared_ptr<SelectStatement>> parseBare(std::string_view text,
                                                   targetRequirement tr = targetRequirement::targetNotRequired) {
  // The parser starts at the first field, so an error position here counts from there: char 1 is
  // the start of the field list, not of a SELECT.
  Parser p = NewParser(text);
  return p.parseSelectStatement(tr);
}

std::shared_ptr<SelectStatement> mustParse(std::string_view text) {
  auto s = parseBare(text);
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // here and an empty statement is returned, which keeps the pointer non-null for callers.
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  return s ? *s : std::make_shared<SelectStatement>();
}

// Gives null when source i is of another kind, such as a sub-query.
const Measurement* source(const SelectStatement& s, size_t i) { return As<Measurement>(s.Sources.at(i).get()); }

TEST(ParseSelect, FieldsSourcesAndRawQueries) {
  auto s = mustParse("value FROM cpu");
  ASSERT_EQ(s->Fields.size(), 1u);
  ASSERT_EQ(s->Sources.size(), 1u);
  EXPECT_EQ(source(*s, 0)->Name, "cpu");
  EXPECT_EQ(s->Condition, nullptr);
  // With no fill() written the option is NullFill, the same value that fill(null) gives.
  EXPECT_EQ(s->Fill, FillOption::NullFill);
  // Zero stands for a clause that was not written, and the printed text below shows none of the
  // four.
  EXPECT_EQ(s->Limit + s->Offset + s->SLimit + s->SOffset, 0);
  EXPECT_TRUE(s->IsRawQuery);
  EXPECT_FALSE(s->Location.has_value());
  EXPECT_EQ(s->String(), "SELECT value FROM cpu");

  s = mustParse("mean(value) FROM cpu GROUP BY time(1m)");
  // A function call among the fields makes the query an aggregate one, so it is no longer raw.
  EXPECT_FALSE(s->IsRawQuery);
  EXPECT_EQ(s->Dimensions.size(), 1u);
  // DISTINCT written as a keyword before a field leaves the query raw, while a call buried in an
  // expression, as in value + count(x), is found and ends it.
  EXPECT_TRUE(mustParse("DISTINCT value FROM cpu")->IsRawQuery);
  EXPECT_FALSE(mustParse("value + count(x) FROM cpu")->IsRawQuery);

  // The space before the comma is dropped in print, and the alias keeps its quotes because select
  // is a keyword. The pattern field /^u/ is what makes HasFieldWildcard true.
  s = mustParse("a AS x, /^u/ , b::float AS \"select\" FROM cpu");
  EXPECT_EQ(s->String(), "SELECT a AS x, /^u/, b::float AS \"select\" FROM cpu");
  EXPECT_TRUE(s->HasFieldWildcard());

  s = mustParse("value FROM db.rp.cpu, db..cpu, rp.cpu, /cpu.*/, rp./c.*/, db.rp./c.*/, (SELECT value FROM cpu)");
  // Each entry is database|policy|name|pattern. Two segments mean policy and name, so rp.cpu has
  // no database; db..cpu skips the policy and leaves it empty.
  const std::vector<std::string> want = {"db|rp|cpu|", "db||cpu|", "|rp|cpu|", "|||cpu.*", "|rp||c.*", "db|rp||c.*"};
  // Stops after the six measurements; the seventh source is the sub-query, checked separately
  // below.
  for (size_t i = 0; i < want.size(); ++i) {
    const Measurement* m = source(*s, i);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Database + "|" + m->RetentionPolicy + "|" + m->Name + "|" + (m->Regex ? m->Regex->Val->pattern() : ""),
              want[i]);
    EXPECT_FALSE(m->IsTarget);
  }
  const auto* sub = As<SubQuery>(s->Sources[6].get());
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->Statement->String(), "SELECT value FROM cpu");
}

TEST(ParseSelect, TargetsLimitsAndOrder) {
  auto s = mustParse("value INTO db.rp.:MEASUREMENT FROM cpu");
  ASSERT_NE(s->Target, nullptr);
  const Measurement& t = *s->Target->Measurement;
  EXPECT_EQ(t.Database, "db");
  EXPECT_EQ(t.RetentionPolicy, "rp");
  // The :MEASUREMENT form leaves the name empty, and the printer turns the empty name of a target
  // back into :MEASUREMENT.
  EXPECT_EQ(t.Name, "");
  // IsTarget is what sets an INTO measurement apart from the FROM sources, where the previous test
  // expects false.
  EXPECT_TRUE(t.IsTarget);
  EXPECT_EQ(s->String(), "SELECT value INTO db.rp.:MEASUREMENT FROM cpu");
  EXPECT_EQ(mustParse("v INTO rp.:MEASUREMENT FROM cpu")->String(), "SELECT v INTO rp.:MEASUREMENT FROM cpu");
  EXPECT_EQ(mustParse("v INTO out FROM cpu")->Target->Measurement->Name, "out");
  EXPECT_EQ(mustParse("v INTO rp.out FROM cpu")->Target->Measurement->RetentionPolicy, "rp");

  s = mustParse("value FROM cpu LIMIT 10 OFFSET 5 SLIMIT 2 SOFFSET 1");
  EXPECT_EQ(s->Limit, 10);
  EXPECT_EQ(s->Offset, 5);
  EXPECT_EQ(s->SLimit, 2);
  EXPECT_EQ(s->SOffset, 1);
  // Twenty nines do not fit in an int64_t; the count is clamped to the largest value instead of
  // being refused.
  EXPECT_EQ(mustParse("value FROM cpu LIMIT 99999999999999999999")->Limit, INT64_MAX);

  // A clause out of order ends the statement before it.
  Parser p = NewParser("value FROM cpu OFFSET 5 LIMIT 10");
  auto early = p.parseSelectStatement(targetRequirement::targetNotRequired);
  ASSERT_TRUE(early.has_value());
  // LIMIT is looked for before OFFSET. It is not next here, so it is skipped and stays 0; OFFSET
  // then takes 5, and LIMIT 10 is left for whoever reads on.
  EXPECT_EQ((*early)->Offset, 5);
  EXPECT_EQ((*early)->Limit, 0);
  EXPECT_EQ(p.ScanIgnoreWhitespace().tok, Token::LIMIT);

  s = mustParse("value FROM cpu ORDER BY time DESC");
  ASSERT_EQ(s->SortFields.size(), 1u);
  EXPECT_EQ(s->SortFields[0]->Name, "time");
  EXPECT_FALSE(s->SortFields[0]->Ascending);
  // A direction with no field name still gives one sort field, with an empty name, and
  // TimeAscending goes by its direction.
  s = mustParse("value FROM cpu ORDER BY DESC");
  EXPECT_EQ(s->SortFields[0]->Name, "");
  EXPECT_FALSE(s->TimeAscending());
  EXPECT_TRUE(mustParse("value FROM cpu ORDER BY time")->SortFields[0]->Ascending);

  // A bound parameter can bring a negative limit.
  Parser bound = NewParser("value FROM cpu LIMIT $n");
  // The parameters must be set before parsing, since $n is resolved while the LIMIT is read. A
  // written -1 fails earlier, as its minus is a token of its own where an integer is expected; a
  // bound -1 arrives as one integer and reaches the range check.
  bound.SetParams(Params{{"n", Value::Integer(-1)}});
  auto neg = bound.parseSelectStatement(targetRequirement::targetNotRequired);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().message(), "LIMIT must be >= 0 at line 1, char 22");
}

TEST(ParseSelect, FillGroupByAndZones) {
  auto fill = [](std::string_view text) { return mustParse("mean(v) FROM cpu GROUP BY time(1m) " + std::string(text)); };
  auto s = fill("fill(0)");
  EXPECT_EQ(s->Fill, FillOption::NumberFill);
  // The number keeps its written type: 0 and -1 are integers, 1.5 is a float.
  EXPECT_EQ(s->FillValue, Value::Integer(0));
  EXPECT_EQ(fill("fill(1.5)")->FillValue, Value::Float(1.5));
  EXPECT_EQ(fill("fill(-1)")->FillValue, Value::Integer(-1));
  EXPECT_EQ(fill("fill(none)")->Fill, FillOption::NoFill);
  EXPECT_EQ(fill("fill(null)")->Fill, FillOption::NullFill);
  EXPECT_EQ(fill("fill(previous)")->Fill, FillOption::PreviousFill);
  // The function's name is matched in either case, but its argument is not: the error table
  // refuses fill(NULL).
  EXPECT_EQ(fill("FILL(linear)")->Fill, FillOption::LinearFill);

  s = mustParse("v FROM cpu GROUP BY a , b");
  EXPECT_EQ(s->Dimensions.size(), 2u);
  Parser p = NewParser("v FROM cpu GROUP BY /a/ , b");
  auto r = p.parseSelectStatement(targetRequirement::targetNotRequired);
  ASSERT_TRUE(r.has_value());
  // The statement still succeeds with the one dimension /a/; the comma and b stay unread. Between
  // plain names, as in the case above, the space does no harm.
  EXPECT_EQ((*r)->Dimensions.size(), 1u) << "a space after a pattern dimension ends the list";
  EXPECT_EQ(p.ScanIgnoreWhitespace().tok, Token::COMMA);
  EXPECT_EQ(mustParse("v FROM cpu GROUP BY *, time(1m, 15s)")->Dimensions.String(), "*, time(1m, 15s)");

  s = mustParse("value FROM cpu tz('America/Chicago')");
  ASSERT_TRUE(s->Location.has_value());
  EXPECT_EQ(s->Location->name(), "America/Chicago");
  // The clause may be written in lower case and is printed as TZ.
  EXPECT_EQ(s->String(), "SELECT value FROM cpu TZ('America/Chicago')");
  EXPECT_EQ(mustParse("value FROM cpu TZ('UTC')")->Location, timeutil::UTC());
}

// A bad field operator is reported at the start of its field, not at the operator: in "x, a + b >
// 1" that is char 4, where a stands. End of input is reported two past the last character, so the
// ten characters of "value FROM" give char 12. Path-like zone names get the same message as an
// unknown zone.
TEST(ParseSelect, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"value FROM cpu LIMIT -1", "found -, expected integer at line 1, char 22"},
      {"value FROM cpu ORDER BY host", "only ORDER BY time supported at this time"},
      {"value FROM cpu ORDER BY time, host", "only ORDER BY time supported at this time"},
      {"value FROM cpu ORDER BY TIME", "only ORDER BY time supported at this time"},
      {"value FROM cpu ORDER BY 1", "found 1, expected identifier, ASC, DESC at line 1, char 25"},
      {"value FROM cpu ORDER time", "found time, expected BY at line 1, char 22"},
      {"value FROM cpu GROUP time(1m)", "found time, expected BY at line 1, char 22"},
      {"v FROM cpu fill(NULL)", "expected number argument in fill()"},
      {"v FROM cpu fill('x')", "expected number argument in fill()"},
      {"v FROM cpu fill()", "fill requires an argument, e.g.: 0, null, none, previous, linear"},
      {"v FROM cpu fill(1, 2)", "fill requires an argument, e.g.: 0, null, none, previous, linear"},
      {"v FROM cpu fill (0)", "fill must be a function call"},
      {"a AND b FROM cpu", "invalid operator AND in SELECT clause at line 1, char 1; operator is intended for WHERE clause"},
      {"x, a + b > 1 FROM cpu",
       "invalid operator > in SELECT clause at line 1, char 4; operator is intended for WHERE clause"},
      {"f(a = 1 OR b = 2) FROM cpu",
       "invalid operator OR in SELECT clause at line 1, char 1; operator is intended for WHERE clause"},
      {"value FROM a.b.c.d", "too many segments in \"a\".\"b\".\"c\".d at line 1, char 1"},
      {"value cpu", "found cpu, expected FROM at line 1, char 7"},
      {"value FROM", "found EOF, expected identifier at line 1, char 12"},
      {"value FROM (value FROM cpu)", "found value, expected SELECT at line 1, char 13"},
      {"value FROM (SELECT value FROM cpu", "found EOF, expected ) at line 1, char 35"},
      {"v INTO db.rp.:MEAS FROM cpu", "found MEAS, expected MEASUREMENT at line 1, char 15"},
      {"value FROM cpu tz('Nowhere/Zone')", "unable to find time zone Nowhere/Zone"},
      {"value FROM cpu tz('/etc/localtime')", "unable to find time zone /etc/localtime"},
      {"value FROM cpu tz('file:/usr/share/zoneinfo/UTC')", "unable to find time zone file:/usr/share/zoneinfo/UTC"},
      {"value FROM cpu tz('../zoneinfo/UTC')", "unable to find time zone ../zoneinfo/UTC"},
      {"value FROM cpu tz(x)", "expected string argument in tz()"},
      {"value FROM cpu tz()", "tz requires exactly one argument"},
      {"value FROM cpu tz", "tz must be a function call"},
  };
  for (const Case& c : cases) {
    auto s = parseBare(c.in);
    // The streamed text is evaluated only when the assertion fails, which is when a statement
    // exists to be printed.
    ASSERT_FALSE(s.has_value()) << c.in << " gave " << (*s)->String();
    EXPECT_EQ(s.error().message(), c.want) << c.in;
  }
  // The position of a bad field operator counts from the whole statement.
  Parser p = NewParser("SELECT a = 1 FROM cpu");
  // Reads SELECT, which parseSelectStatement expects to be gone already.
  p.ScanIgnoreWhitespace();
  auto s = p.parseSelectStatement(targetRequirement::targetNotRequired);
  ASSERT_FALSE(s.has_value());
  // Char 8 is the field a, just after "SELECT "; the = itself is at char 10.
  EXPECT_EQ(s.error().message(),
            "invalid operator = in SELECT clause at line 1, char 8; operator is intended for WHERE clause");
  // The position is only part of the message, so a caller cannot recover it by asking for a
  // ParseError.
  EXPECT_EQ(s.error().As<ParseError>(), nullptr) << "a plain error";
  // A continuous query's body needs INTO.
  auto cq = parseBare("mean(v) FROM cpu GROUP BY time(1m)", targetRequirement::targetRequired);
  ASSERT_FALSE(cq.has_value());
  EXPECT_EQ(cq.error().message(), "found FROM, expected INTO at line 1, char 9");
  // The sub-query mode accepts an INTO as well; just the success is checked here.
  EXPECT_TRUE(parseBare("v INTO out FROM cpu", targetRequirement::targetSubquery).has_value());
}

TEST(ParseSelect, PrintedStatementsReadBack) {
  // Each text must already be in the printer's own form, because it serves as both the input and
  // the expected output.
  const char* texts[] = {
      "SELECT mean(value) AS mv FROM cpu WHERE host = 'a' GROUP BY time(1m), host fill(0) ORDER BY time DESC LIMIT "
      "10 OFFSET 5 SLIMIT 2 SOFFSET 1 TZ('UTC')",
      "SELECT * FROM db..cpu",
      "SELECT *::field, host::tag FROM \"my db\".autogen.\"cpu load\" WHERE time > now() - 1h",
      "SELECT top(value, host, 3) INTO db.rp.:MEASUREMENT FROM /^cpu/, rp./^mem/ GROUP BY * fill(linear)",
      "SELECT count(DISTINCT value) FROM (SELECT max(v) FROM (SELECT v FROM m) GROUP BY time(5m)) fill(none)",
      "SELECT a / b AS ratio FROM m WHERE (x = 1 OR y =~ /a\\/b/) AND z != 'it\\'s' fill(1.5)",
      "SELECT v FROM m fill(previous) ORDER BY ASC LIMIT 1 TZ('America/New_York')",
      "SELECT DISTINCT v FROM m GROUP BY /^h/",
  };
  for (const char* text : texts) {
    Parser p = NewParser(text);
    ASSERT_EQ(p.ScanIgnoreWhitespace().tok, Token::SELECT);
    auto s = p.parseSelectStatement(targetRequirement::targetNotRequired);
    ASSERT_TRUE(s.has_value()) << text << ": " << s.error().message();
    EXPECT_EQ((*s)->String(), text);
    EXPECT_EQ(p.ScanIgnoreWhitespace().tok, Token::EOF_) << text;
  }
}

TEST(ParseSelect, SubQueriesShareTheNestingCap) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  auto nested = [](int levels) {
    std::string s = "v FROM m";
    // Wraps from the inside out: two levels give "v FROM (SELECT v FROM (SELECT v FROM m))".
    for (int i = 0; i < levels; ++i) s = "v FROM (SELECT " + s + ")";
    return s;
  };
  // Exactly the cap is still accepted; one level more, below, is not.
  auto s = parseBare(nested(Parser::kMaxNesting));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(As<SubQuery>((*s)->Sources[0].get())->Statement->Sources.size(), 1u);
  // Copying, printing and walking must cope with the deepest tree the parser lets through, not
  // just parsing.
  auto copy = (*s)->Clone();
  EXPECT_EQ(copy->String(), (*s)->String());
  size_t nodes = 0;
  WalkFunc(copy.get(), [&](Node*) { ++nodes; });
  EXPECT_GT(nodes, 1000u);
  s = parseBare(nested(Parser::kMaxNesting + 1));
  ASSERT_FALSE(s.has_value());
  // Each wrapper adds the 15 characters "v FROM (SELECT ", with its parenthesis at the eighth. The
  // 1001st parenthesis is thus at 1000 * 15 + 8 = 15008.
  EXPECT_EQ(s.error().message(), "expression nested too deeply: more than 1000 levels at line 1, char 15008");
  // Parentheses inside a sub-query count toward the same limit.
  s = parseBare("v FROM (SELECT " + std::string(1000, '(') + "v" + std::string(1000, ')') + " FROM m)");
  // The sub-query uses one level and the parentheses the other 1000, which makes 1001, one over
  // the cap.
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("expression nested too deeply: more than 1000 levels"));
}

TEST(Walk, TheParsedStatementInItsOrder) {
  auto query = NewParser("SELECT a, b FROM cpu WHERE c > 1").ParseQuery();
  ASSERT_TRUE(query.has_value()) << query.error().message();
  std::vector<std::string> got;
  // The callback gets a null node for a missing INTO target, so it has to test n before asking for
  // its kind.
  WalkFunc(query->get(), [&](Node* n) { got.push_back(n ? std::string(KindName(n->kind())) : "absent target"); });
  // Parents come before their children. Empty lists such as Dimensions and SortFields are visited
  // too, and the condition comes after the sources.
  EXPECT_EQ(got, (std::vector<std::string>{"Query", "Statements", "SelectStatement", "Fields", "Field", "VarRef",
                                           "Field", "VarRef", "absent target", "Dimensions", "Sources", "Measurement",
                                           "BinaryExpr", "VarRef", "IntegerLiteral", "SortFields"}));
}

}  // namespace
}  // namespace vorn::vornql
