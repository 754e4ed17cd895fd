/*
 * Drives the SHOW parsers one at a time, past the statement table that would normally choose them.
 * A showParser pairs a parser with the keywords that must be read before it is called;
 * parseAfterOpening consumes those and hands over the same Parser, so positions and leftovers
 * refer to the whole text. parse and mustParse build on that for tests that need just the result.
 * The tests then check the fields filled, the error wording, the clauses left unread, and that
 * printed text parses back to itself.
 */
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// A SHOW parser with the opening keywords after which it is called.
struct showParser {
  // Upper-case keywords separated by spaces. They are compared with the names of the tokens, not
  // with the source text, so the text itself may be in lower case.
  std::string_view opening;
  // Called with the parser just past the opening; what it leaves unread is still there for the
  // caller.
  std::function<Result<StatementPtr>(Parser&)> parse;
};

// Turns a parser's result for one statement type into the common StatementPtr that
// showParser::parse returns; an error passes through as it is. The series and tag-value parsers
// need no such step, since each can give one of two statement types and returns a StatementPtr
// already.
template <typename S>
Result<StatementPtr> up(Result<std::shared_ptr<S>> r) {
  if (!r) return Fail(r.error());
  return StatementPtr(*r);
}

// Serves both the plain statement and its cardinality count: the parser itself looks for EXACT and
// CARDINALITY after these two words.
const showParser kSeries{"SHOW SERIES", [](Parser& p) { return p.parseShowSeriesStatement(); }};
// The true must agree with the EXACT in the opening, because the parser does not see that word. It
// still has to find CARDINALITY next.
const showParser kMeasurementExact{"SHOW MEASUREMENT EXACT",
                                   [](Parser& p) { return up(p.parseShowMeasurementCardinalityStatement(true)); }};
// Here CARDINALITY belongs to the opening, so with false the parser goes straight to the clauses.
const showParser kMeasurementCardinality{
    "SHOW MEASUREMENT CARDINALITY", [](Parser& p) { return up(p.parseShowMeasurementCardinalityStatement(false)); }};
const showParser kMeasurements{"SHOW MEASUREMENTS", [](Parser& p) { return up(p.parseShowMeasurementsStatement()); }};
const showParser kRetentionPolicies{"SHOW RETENTION POLICIES",
                                    [](Parser& p) { return up(p.parseShowRetentionPoliciesStatement()); }};
// Unlike the measurement counts, this parser reads the optional EXACT and the required CARDINALITY
// itself, so one entry covers both forms. The same holds for SHOW FIELD KEY.
const showParser kTagKey{"SHOW TAG KEY", [](Parser& p) { return up(p.parseShowTagKeyCardinalityStatement()); }};
const showParser kTagKeys{"SHOW TAG KEYS", [](Parser& p) { return up(p.parseShowTagKeysStatement()); }};
// May give the plain statement or the count, depending on whether EXACT or CARDINALITY comes next.
const showParser kTagValues{"SHOW TAG VALUES", [](Parser& p) { return p.parseShowTagValuesStatement(); }};
const showParser kFieldKey{"SHOW FIELD KEY", [](Parser& p) { return up(p.parseShowFieldKeyCardinalityStatement()); }};
const showParser kFieldKeys{"SHOW FIELD KEYS", [](Parser& p) { return up(p.parseShowFieldKeysStatement()); }};
// FOR is part of the opening; the parser reads just the user's name.
const showParser kGrants{"SHOW GRANTS FOR", [](Parser& p) { return up(p.parseGrantsForUserStatement()); }};
const showParser kStats{"SHOW STATS", [](Parser& p) { return up(p.parseShowStatsStatement()); }};
const showParser kDiagnostics{"SHOW DIAGNOSTICS", [](Parser& p) { return up(p.parseShowDiagnosticsStatement()); }};

// Reads the opening keywords of `text` as the statement table would, then
// calls the parser; positions count from the start of the whole text.
Result<StatementPtr> parseAfterOpening(Parser& p, const showParser& sp, std::string_view text) {
  // The stream splits the opening at its spaces, one token per word.
  std::istringstream words{std::string(sp.opening)};
  for (std::string w; words >> w;) {
    const Lexeme l = p.ScanIgnoreWhitespace();
    // A mismatch is recorded but does not stop the parse, so a wrong opening in a table shows up
    // here, with the text, as well as in the result.
    EXPECT_EQ(String(l.tok), w) << text;
  }
  return sp.parse(p);
}

Result<StatementPtr> parse(const showParser& sp, std::string_view text, const Params& params = {}) {
  Parser p = NewParser(text);
  // Must come before the first scan that could meet a bound parameter.
  p.SetParams(params);
  return parseAfterOpening(p, sp, text);
}

// Checks both that the text parses and that the statement is of type S. It returns null if either
// fails, since a fatal assertion cannot be used in a function with a return value; callers
// therefore test the pointer with ASSERT_NE before using it.
template <typename S>
std::shared_ptr<S> mustParse(const showParser& sp, std::string_view text, const Params& params = {}) {
  auto r = parse(sp, text, params);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  if (!r) return nullptr;
  // Null when the statement is of another kind, for instance a plain SHOW SERIES where the count
  // was wanted.
  auto s = AsPtr<S>(*r);
  EXPECT_NE(s, nullptr) << text << " gave " << KindName((*r)->kind());
  return s;
}

// Gives null when source i is not a measurement.
const Measurement* measurement(const Sources& s, size_t i) { return As<Measurement>(s.at(i).get()); }

TEST(ParseShow, FieldsFilled) {
  auto series = mustParse<ShowSeriesStatement>(kSeries, "SHOW SERIES");
  ASSERT_NE(series, nullptr);
  // A clause that is not written leaves its field at the default: an empty name or list, a null
  // condition, a count of zero.
  EXPECT_EQ(series->Database, "");
  EXPECT_TRUE(series->Sources.empty());
  EXPECT_EQ(series->Condition, nullptr);
  EXPECT_TRUE(series->SortFields.empty());
  EXPECT_EQ(series->Limit + series->Offset, 0);

  // The same entry now gives a different statement type, chosen by the word CARDINALITY alone.
  auto card = mustParse<ShowSeriesCardinalityStatement>(kSeries, "SHOW SERIES CARDINALITY");
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(card->Exact);
  card = mustParse<ShowSeriesCardinalityStatement>(kSeries, "SHOW SERIES EXACT CARDINALITY ON db");
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->Exact);
  EXPECT_EQ(card->Database, "db");

  // An EXACT without CARDINALITY is dropped.
  series = mustParse<ShowSeriesStatement>(kSeries, "SHOW SERIES EXACT FROM cpu");
  ASSERT_NE(series, nullptr);
  // After the dropped EXACT the clauses are read as usual, so FROM is not lost.
  ASSERT_EQ(series->Sources.size(), 1u);
  EXPECT_EQ(measurement(series->Sources, 0)->Name, "cpu");

  auto values = mustParse<ShowTagValuesStatement>(
      kTagValues, "SHOW TAG VALUES FROM cpu WITH KEY IN (host, region) WHERE region = 'west'");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->Op, Token::IN);
  // The type of the key expression follows the operator: IN gives a ListLiteral, = and != a
  // StringLiteral, =~ and !~ a RegexLiteral. Op has to be looked at along with it, since = and !=
  // give the same type.
  const auto* list = As<ListLiteral>(values->TagKeyExpr.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Vals, (std::vector<std::string>{"host", "region"}));
  ASSERT_NE(values->Condition, nullptr);
  EXPECT_EQ(values->Condition->String(), "region = 'west'");

  values = mustParse<ShowTagValuesStatement>(kTagValues, "SHOW TAG VALUES WITH KEY != host");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->Op, Token::NEQ);
  // The key is written as an identifier but kept as a string literal; writing it as 'host' is an
  // error, as the table below shows.
  const auto* key = As<StringLiteral>(values->TagKeyExpr.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Val, "host");

  auto valuesCard =
      mustParse<ShowTagValuesCardinalityStatement>(kTagValues, "SHOW TAG VALUES EXACT CARDINALITY WITH KEY !~ /ho.*/");
  ASSERT_NE(valuesCard, nullptr);
  EXPECT_TRUE(valuesCard->Exact);
  // EXACT and CARDINALITY are both read before the key selection, which the count requires just as
  // the plain statement does.
  EXPECT_EQ(valuesCard->Op, Token::NEQREGEX);
  const auto* re = As<RegexLiteral>(valuesCard->TagKeyExpr.get());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Val->pattern(), "ho.*");
  // A pattern bound as a parameter serves as well as a written one.
  auto params = DecodeParams(R"({"re": {"regex": "h.*"}})");
  // Checked first because *params is used in the next call.
  ASSERT_TRUE(params.has_value());
  valuesCard =
      mustParse<ShowTagValuesCardinalityStatement>(kTagValues, "SHOW TAG VALUES CARDINALITY WITH KEY =~ $re", *params);
  ASSERT_NE(valuesCard, nullptr);
  EXPECT_FALSE(valuesCard->Exact);
  re = As<RegexLiteral>(valuesCard->TagKeyExpr.get());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Val->pattern(), "h.*");

  // Each clause is optional on its own, so SLIMIT and SOFFSET may follow directly with no LIMIT or
  // OFFSET before them.
  auto keys = mustParse<ShowTagKeysStatement>(kTagKeys, "SHOW TAG KEYS SLIMIT 2 SOFFSET 1");
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->SLimit, 2);
  EXPECT_EQ(keys->SOffset, 1);

  auto policies = mustParse<ShowRetentionPoliciesStatement>(kRetentionPolicies, "SHOW RETENTION POLICIES ON \"my db\"");
  ASSERT_NE(policies, nullptr);
  // The quotes are not part of the name; the printer puts them back because of the space.
  EXPECT_EQ(policies->Database, "my db");

  auto stats = mustParse<ShowStatsStatement>(kStats, "SHOW STATS FOR 'shard'");
  ASSERT_NE(stats, nullptr);
  // The module is a quoted string, not an identifier. Without FOR, as in the next statement, the
  // parser puts the token back and leaves the module empty.
  EXPECT_EQ(stats->Module, "shard");
  auto diag = mustParse<ShowDiagnosticsStatement>(kDiagnostics, "SHOW DIAGNOSTICS");
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->Module, "");

  // Whichever operator is written, the source decides between a name and
  // a pattern.
  auto ms = mustParse<ShowMeasurementsStatement>(kMeasurements, "SHOW MEASUREMENTS WITH MEASUREMENT = /cpu.*/");
  ASSERT_NE(ms, nullptr);
  const auto* m = As<Measurement>(ms->Source.get());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->Regex, nullptr);
  EXPECT_EQ(m->Regex->Val->pattern(), "cpu.*");
  // The reverse case: =~ followed by a plain name gives a name and no pattern. The operator is
  // checked to be one of the two and then forgotten.
  ms = mustParse<ShowMeasurementsStatement>(kMeasurements, "SHOW MEASUREMENTS WITH MEASUREMENT =~ cpu");
  ASSERT_NE(ms, nullptr);
  m = As<Measurement>(ms->Source.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Name, "cpu");
  EXPECT_EQ(m->Regex, nullptr);

  // The opening has consumed EXACT, so this shows the true passed by kMeasurementExact reaching
  // the statement.
  auto mc = mustParse<ShowMeasurementCardinalityStatement>(kMeasurementExact, "SHOW MEASUREMENT EXACT CARDINALITY");
  ASSERT_NE(mc, nullptr);
  EXPECT_TRUE(mc->Exact);
  mc = mustParse<ShowMeasurementCardinalityStatement>(kMeasurementCardinality, "SHOW MEASUREMENT CARDINALITY ON db");
  ASSERT_NE(mc, nullptr);
  EXPECT_FALSE(mc->Exact);
  EXPECT_EQ(mc->Database, "db");

  auto tk = mustParse<ShowTagKeyCardinalityStatement>(kTagKey, "SHOW TAG KEY EXACT CARDINALITY");
  ASSERT_NE(tk, nullptr);
  // Here the flag comes from the parser, which has read EXACT itself.
  EXPECT_TRUE(tk->Exact);
  auto fk = mustParse<ShowFieldKeyCardinalityStatement>(kFieldKey, "SHOW FIELD KEY CARDINALITY");
  ASSERT_NE(fk, nullptr);
  EXPECT_FALSE(fk->Exact);

  // An empty name in quotes counts as a name; leaving the name out altogether is an error, listed
  // below.
  auto grants = mustParse<ShowGrantsForUserStatement>(kGrants, "SHOW GRANTS FOR \"\"");
  ASSERT_NE(grants, nullptr);
  EXPECT_EQ(grants->Name, "");
}

// Positions count from the S of SHOW, since the opening is read from the same text. End of input
// is reported two past the last character: "SHOW GRANTS FOR" has 15 and gives char 17. For the key
// counts, the words listed as expected depend on how far the parser got: EXACT and CARDINALITY at
// first, CARDINALITY alone once EXACT has been read.
TEST(ParseShow, Errors) {
  struct Case {
    // A reference to one of the constants above, which outlive the table.
    const showParser& sp;
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {kMeasurementExact, "SHOW MEASUREMENT EXACT FROM cpu", "found FROM, expected CARDINALITY at line 1, char 24"},
      {kTagValues, "SHOW TAG VALUES EXACT FROM cpu", "found FROM, expected CARDINALITY at line 1, char 23"},
      {kTagKey, "SHOW TAG KEY FROM cpu", "found FROM, expected EXACT, CARDINALITY at line 1, char 14"},
      {kTagKey, "SHOW TAG KEY EXACT FROM cpu", "found FROM, expected CARDINALITY at line 1, char 20"},
      {kFieldKey, "SHOW FIELD KEY", "found EOF, expected EXACT, CARDINALITY at line 1, char 16"},
      {kFieldKey, "SHOW FIELD KEY EXACT x", "found x, expected CARDINALITY at line 1, char 22"},
      {kMeasurements, "SHOW MEASUREMENTS WITH x", "found x, expected MEASUREMENT at line 1, char 24"},
      {kMeasurements, "SHOW MEASUREMENTS WITH MEASUREMENT cpu", "found cpu, expected =, =~ at line 1, char 36"},
      {kMeasurements, "SHOW MEASUREMENTS WITH MEASUREMENT != cpu", "found !=, expected =, =~ at line 1, char 36"},
      {kMeasurements, "SHOW MEASUREMENTS WITH MEASUREMENT = (SELECT x FROM cpu)",
       "found (, expected identifier at line 1, char 38"},
      {kTagValues, "SHOW TAG VALUES FROM cpu", "found EOF, expected WITH at line 1, char 26"},
      {kTagValues, "SHOW TAG VALUES CARDINALITY ON db", "found EOF, expected WITH at line 1, char 35"},
      {kTagValues, "SHOW TAG VALUES WITH host", "found host, expected KEY at line 1, char 22"},
      {kTagValues, "SHOW TAG VALUES WITH KEY host", "found host, expected IN, =, =~ at line 1, char 26"},
      {kTagValues, "SHOW TAG VALUES WITH KEY < host", "found <, expected IN, =, =~ at line 1, char 26"},
      {kTagValues, "SHOW TAG VALUES WITH KEY =~ host", "found host, expected regex at line 1, char 29"},
      {kTagValues, "SHOW TAG VALUES EXACT CARDINALITY WITH KEY !~", "found EOF, expected regex at line 1, char 47"},
      {kTagValues, "SHOW TAG VALUES WITH KEY = 'host'", "found host, expected identifier at line 1, char 27"},
      {kTagValues, "SHOW TAG VALUES WITH KEY IN host", "found host, expected ( at line 1, char 29"},
      {kTagValues, "SHOW TAG VALUES WITH KEY IN (host", "found EOF, expected ) at line 1, char 35"},
      {kTagValues, "SHOW TAG VALUES WITH KEY IN (host region)", "found region, expected ) at line 1, char 35"},
      {kTagValues, "SHOW TAG VALUES WITH KEY IN ()", "found ), expected identifier at line 1, char 30"},
      {kGrants, "SHOW GRANTS FOR", "found EOF, expected identifier at line 1, char 17"},
      {kGrants, "SHOW GRANTS FOR 'bob'", "found bob, expected identifier at line 1, char 16"},
      {kStats, "SHOW STATS FOR indexes", "found indexes, expected string at line 1, char 16"},
      // A keyword carries no literal, so its token's text is what was found.
      {kStats, "SHOW STATS FOR shard", "found SHARD, expected string at line 1, char 16"},
      {kDiagnostics, "SHOW DIAGNOSTICS FOR", "found EOF, expected string at line 1, char 22"},
      // The shared clause readers fail as they do in SELECT; FROM takes no
      // sub-queries here.
      {kSeries, "SHOW SERIES ON", "found EOF, expected identifier at line 1, char 16"},
      {kSeries, "SHOW SERIES FROM (SELECT x FROM cpu)", "found (, expected identifier at line 1, char 18"},
      {kSeries, "SHOW SERIES FROM a.b.c.d", "too many segments in \"a\".\"b\".\"c\".d at line 1, char 1"},
      {kSeries, "SHOW SERIES ORDER BY host", "only ORDER BY time supported at this time"},
      {kSeries, "SHOW SERIES CARDINALITY GROUP host", "found host, expected BY at line 1, char 31"},
      {kTagKeys, "SHOW TAG KEYS SOFFSET x", "found x, expected integer at line 1, char 23"},
      {kFieldKeys, "SHOW FIELD KEYS LIMIT -1", "found -, expected integer at line 1, char 23"},
      {kRetentionPolicies, "SHOW RETENTION POLICIES ON 1", "found 1, expected identifier at line 1, char 28"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.sp, c.text);
    // The streamed text is evaluated only if the parse succeeded, so there is a statement to
    // print.
    ASSERT_FALSE(r.has_value()) << c.text << " gave " << (*r)->String();
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

// Each clause is read at most once and only in its place; what a parser
// does not read stays for the caller.
TEST(ParseShow, ClausesOutOfOrderStayUnread) {
  struct Case {
    const showParser& sp;
    std::string_view text;
    // Text of the first token the parser did not take, as tokstr gives it: the keyword's name, or
    // the literal if the token has one.
    std::string left;
  };
  // In "SHOW SERIES LIMIT 1 FROM cpu" the FROM step finds LIMIT and reads nothing, LIMIT takes 1,
  // and FROM is left because its turn has passed. Other rows use a clause the statement does not
  // have at all: plain SHOW SERIES leaves GROUP, while its count reads GROUP BY but leaves ORDER.
  const Case cases[] = {
      {kFieldKeys, "SHOW FIELD KEYS FROM cpu WHERE x = 1", "WHERE"},
      {kSeries, "SHOW SERIES SLIMIT 2", "SLIMIT"},
      {kSeries, "SHOW SERIES LIMIT 1 FROM cpu", "FROM"},
      {kSeries, "SHOW SERIES GROUP BY host", "GROUP"},
      {kSeries, "SHOW SERIES CARDINALITY ORDER BY time", "ORDER"},
      {kSeries, "SHOW SERIES OFFSET 1 LIMIT 2", "LIMIT"},
      {kTagKeys, "SHOW TAG KEYS SOFFSET 1 SLIMIT 2", "SLIMIT"},
      {kTagValues, "SHOW TAG VALUES WITH KEY = k ON db", "ON"},
      {kMeasurements, "SHOW MEASUREMENTS FROM cpu", "FROM"},
      {kRetentionPolicies, "SHOW RETENTION POLICIES FROM cpu", "FROM"},
      {kStats, "SHOW STATS 'x'", "x"},
      {kGrants, "SHOW GRANTS FOR bob ON db", "ON"},
  };
  for (const Case& c : cases) {
    Parser p = NewParser(c.text);
    // Calls parseAfterOpening directly, because parse would destroy the parser and with it the
    // unread token.
    auto r = parseAfterOpening(p, c.sp, c.text);
    // An unread clause is not an error at this level; the parser succeeds with what it has.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    const Lexeme l = p.ScanIgnoreWhitespace();
    EXPECT_EQ(tokstr(l.tok, l.lit), c.left) << c.text;
  }

  // A query then stops at the leftover clause.
  Parser p = NewParser("SHOW FIELD KEYS FROM cpu WHERE x = 1");
  // Goes through the whole query path instead of a single parser. FIELD KEYS has no WHERE, so the
  // statement ends after cpu, and the query, wanting a semicolon between statements, refuses the
  // WHERE at char 26.
  auto q = p.ParseQuery();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "found WHERE, expected ; at line 1, char 26");
}

// Every statement prints its canonical text, which the same parser, after
// the same opening keywords, reads back to the same text.
TEST(ParseShow, PrintsBackTheSameText) {
  struct Case {
    const showParser& sp;
    std::string_view text;
    // The canonical text, which may differ from the input: keywords become upper case, a dropped
    // EXACT disappears, a count too large for int64_t is clamped to 9223372036854775807, and ORDER
    // BY time gains ASC. For WITH MEASUREMENT the printer picks = for a name and =~ for a pattern,
    // whichever was written. Names keep their quotes where they need them, as with a keyword, a
    // space or an empty name.
    std::string want;
  };
  const Case cases[] = {
      {kSeries, "show series on mydb from cpu where host = 'a' order by time desc limit 10 offset 5",
       "SHOW SERIES ON mydb FROM cpu WHERE host = 'a' ORDER BY time DESC LIMIT 10 OFFSET 5"},
      {kSeries, "SHOW SERIES EXACT FROM cpu", "SHOW SERIES FROM cpu"},
      {kSeries, "SHOW SERIES LIMIT 99999999999999999999", "SHOW SERIES LIMIT 9223372036854775807"},
      {kSeries,
       "SHOW SERIES EXACT CARDINALITY ON \"my db\" FROM db..cpu, rp./m.*/ WHERE a = 1 GROUP BY time(1m), host LIMIT 3 "
       "OFFSET 1",
       "SHOW SERIES EXACT CARDINALITY ON \"my db\" FROM db..cpu, rp./m.*/ WHERE a = 1 GROUP BY time(1m), host LIMIT 3 "
       "OFFSET 1"},
      {kSeries, "SHOW SERIES CARDINALITY", "SHOW SERIES CARDINALITY"},
      {kMeasurementExact, "SHOW MEASUREMENT EXACT CARDINALITY ON db FROM /c/ LIMIT 2",
       "SHOW MEASUREMENT EXACT CARDINALITY ON db FROM /c/ LIMIT 2"},
      {kMeasurementCardinality, "SHOW MEASUREMENT CARDINALITY FROM rp.cpu GROUP BY host OFFSET 4",
       "SHOW MEASUREMENT CARDINALITY FROM rp.cpu GROUP BY host OFFSET 4"},
      {kMeasurements,
       "SHOW MEASUREMENTS ON \"db; DROP DATABASE x\" WITH MEASUREMENT = /cpu.*/ WHERE a = 'b' ORDER BY DESC LIMIT 1 "
       "OFFSET 2",
       "SHOW MEASUREMENTS ON \"db; DROP DATABASE x\" WITH MEASUREMENT =~ /cpu.*/ WHERE a = 'b' ORDER BY DESC LIMIT 1 "
       "OFFSET 2"},
      {kMeasurements, "SHOW MEASUREMENTS WITH MEASUREMENT =~ db.rp.\"my cpu\"",
       "SHOW MEASUREMENTS WITH MEASUREMENT = db.rp.\"my cpu\""},
      {kRetentionPolicies, "SHOW RETENTION POLICIES ON \"my db\"", "SHOW RETENTION POLICIES ON \"my db\""},
      {kRetentionPolicies, "SHOW RETENTION POLICIES", "SHOW RETENTION POLICIES"},
      {kTagKey, "SHOW TAG KEY EXACT CARDINALITY ON db FROM cpu WHERE host =~ /a/ GROUP BY region",
       "SHOW TAG KEY EXACT CARDINALITY ON db FROM cpu WHERE host =~ /a/ GROUP BY region"},
      {kTagKey, "SHOW TAG KEY CARDINALITY", "SHOW TAG KEY CARDINALITY"},
      {kTagKeys, "SHOW TAG KEYS ON db FROM cpu WHERE a = 'b' ORDER BY ASC LIMIT 1 OFFSET 2 SLIMIT 3 SOFFSET 4",
       "SHOW TAG KEYS ON db FROM cpu WHERE a = 'b' ORDER BY ASC LIMIT 1 OFFSET 2 SLIMIT 3 SOFFSET 4"},
      {kTagValues, "SHOW TAG VALUES FROM cpu WITH KEY IN (host, \"select\", \"a b\") WHERE region = 'west'",
       "SHOW TAG VALUES FROM cpu WITH KEY IN (host, \"select\", \"a b\") WHERE region = 'west'"},
      {kTagValues, "SHOW TAG VALUES WITH KEY = \"select\"", "SHOW TAG VALUES WITH KEY = \"select\""},
      {kTagValues, "SHOW TAG VALUES WITH KEY IN (\"a\\nb\", \"c\\\"d\", \"é\")",
       "SHOW TAG VALUES WITH KEY IN (\"a\\nb\", \"c\\\"d\", \"é\")"},
      {kTagValues, "SHOW TAG VALUES WITH KEY !~ /a\\/b/ LIMIT 1", "SHOW TAG VALUES WITH KEY !~ /a\\/b/ LIMIT 1"},
      {kTagValues, "SHOW TAG VALUES ON db WITH KEY=~/h.*/ ORDER BY time",
       "SHOW TAG VALUES ON db WITH KEY =~ /h.*/ ORDER BY time ASC"},
      {kTagValues, "SHOW TAG VALUES EXACT CARDINALITY WITH KEY != host GROUP BY host",
       "SHOW TAG VALUES EXACT CARDINALITY WITH KEY != host GROUP BY host"},
      {kTagValues, "SHOW TAG VALUES CARDINALITY ON db FROM cpu WITH KEY IN (a) WHERE x = 1 LIMIT 5",
       "SHOW TAG VALUES CARDINALITY ON db FROM cpu WITH KEY IN (a) WHERE x = 1 LIMIT 5"},
      {kFieldKey, "SHOW FIELD KEY CARDINALITY ON db FROM cpu", "SHOW FIELD KEY CARDINALITY ON db FROM cpu"},
      {kFieldKey, "SHOW FIELD KEY EXACT CARDINALITY WHERE a = 1", "SHOW FIELD KEY EXACT CARDINALITY WHERE a = 1"},
      {kFieldKeys, "SHOW FIELD KEYS ON db FROM cpu, /m/ ORDER BY time DESC LIMIT 5",
       "SHOW FIELD KEYS ON db FROM cpu, /m/ ORDER BY time DESC LIMIT 5"},
      {kGrants, "SHOW GRANTS FOR \"\"", "SHOW GRANTS FOR \"\""},
      {kGrants, "SHOW GRANTS FOR \"my \\\"user\\\"\"", "SHOW GRANTS FOR \"my \\\"user\\\"\""},
      {kGrants, "show grants for bob", "SHOW GRANTS FOR bob"},
      {kStats, "SHOW STATS FOR 'it\\'s\\na\\\\b'", "SHOW STATS FOR 'it\\'s\\na\\\\b'"},
      {kStats, "SHOW STATS", "SHOW STATS"},
      {kDiagnostics, "SHOW DIAGNOSTICS FOR 'build'", "SHOW DIAGNOSTICS FOR 'build'"},
  };
  // A failed parse ends the test at that row, since there is nothing to print; a wrong text is
  // recorded and the loop goes on.
  for (const Case& c : cases) {
    auto first = parse(c.sp, c.text);
    ASSERT_TRUE(first.has_value()) << c.text << ": " << first.error().message();
    const std::string printed = (*first)->String();
    EXPECT_EQ(printed, c.want) << c.text;
    // Uses the same entry, so the printed text must begin with the same opening keywords or
    // parseAfterOpening reports it.
    auto again = parse(c.sp, printed);
    ASSERT_TRUE(again.has_value()) << printed << ": " << again.error().message();
    // Checked besides the text so that a statement printed in the words of another kind would be
    // noticed.
    EXPECT_EQ((*again)->kind(), (*first)->kind()) << printed;
    // Printing must settle after one round: the second text equals the first printed one, even
    // where that differs from the input.
    EXPECT_EQ((*again)->String(), printed);
  }
}

}  // namespace
}  // namespace vorn::vornql
