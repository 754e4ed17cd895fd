/*
 * Tests the SELECT rewrites mostly through text: a query is parsed, rewritten, and its printed
 * form compared with the expected query. A small in-memory mapper supplies field types and tag
 * keys for typing and wildcard expansion, and fails on purpose for one measurement. Rewrites that
 * return a copy are also checked to leave the parsed statement as it was, while in-place ones are
 * read back from that same statement. Where text cannot express a case, or would hide a
 * difference, the tests patch or inspect the tree directly.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornql/eval_type.h"
#include "vornql/parser.h"
#include "vornql/reduce.h"
#include "vornql/select.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// Measurements with typed fields and tag keys.
class schema final : public FieldMapper {
 public:
  // Both maps are keyed by measurement name; this one leads on to field name and type, the next to
  // a list of tag keys.
  std::map<std::string, std::map<std::string, DataType>> fields;
  std::map<std::string, std::vector<std::string>> tags;

  DataType MapType(const Measurement& m, std::string_view name) const override {
    // Fields are looked up before tags, so a name that is both counts as a field.
    if (auto f = fields.find(m.Name); f != fields.end()) {
      if (auto t = f->second.find(std::string(name)); t != f->second.end()) return t->second;
    }
    if (auto t = tags.find(m.Name); t != tags.end()) {
      for (const auto& k : t->second) {
        if (k == name) return DataType::Tag;
      }
    }
    // A missing measurement and a missing name look alike here: neither is an error, the reference
    // just ends up without a type.
    return DataType::Unknown;
  }
  Result<FieldsAndDimensions> FieldDimensions(const Measurement& m) const override {
    // Fails here but not in MapType, so the error appears when a wildcard needs the field list,
    // not when a reference is typed.
    if (m.Name == "broken") return Failf("cannot read broken");
    FieldsAndDimensions out;
    if (auto f = fields.find(m.Name); f != fields.end()) {
      for (const auto& [k, v] : f->second) out.fields.emplace(k, v);
    }
    if (auto t = tags.find(m.Name); t != tags.end()) out.dimensions.insert(t->second.begin(), t->second.end());
    // A measurement in neither map gives two empty sets, not an error.
    return out;
  }
};

schema cpuSchema() {
  schema s;
  s.fields["cpu"] = {{"usage_idle", DataType::Float}, {"host_name", DataType::String}};
  s.tags["cpu"] = {"host", "region"};
  // Covers five field types, four of them under names starting with u, plus the tag uhost. The
  // pattern /^u/ therefore shows which types a call accepts and whether tags are left out, while
  // value stays unmatched.
  s.fields["m"] = {{"u8", DataType::Unsigned}, {"up", DataType::Boolean}, {"uname", DataType::String},
                   {"used", DataType::Integer}, {"value", DataType::Float}};
  s.tags["m"] = {"host", "uhost"};
  // Has a tag key and no fields, for the rule that tags alone expand to no columns.
  s.tags["empty"] = {"host"};
  return s;
}

std::shared_ptr<SelectStatement> parse(std::string_view text) {
  Parser p = NewParser(text);
  // The statement parser starts after the keyword, so SELECT is consumed here first.
  EXPECT_EQ(p.ScanIgnoreWhitespace().tok, Token::SELECT) << text;
  auto s = p.parseSelectStatement(targetRequirement::targetNotRequired);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  // After a failed parse the caller gets an empty statement, so the test reports its failure and
  // goes on without touching a missing result.
  return s ? *s : std::make_shared<SelectStatement>();
}

TEST(RewriteFields, ExpandsWildcardsAndTypesReferences) {
  const schema m = cpuSchema();
  // The cases run from plain typing through * with and without casts, patterns and calls to a
  // sub-query. In the last one the outer * sees what the inner statement puts out: its GROUP BY
  // tag host and its column mv, not the fields of m.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"SELECT usage_idle, host, value::field FROM cpu WHERE host = 'a' AND usage_idle > 1",
       "SELECT usage_idle::float, host::tag, value FROM cpu WHERE host::tag = 'a' AND usage_idle::float > 1"},
      {"SELECT host::field FROM cpu", "SELECT host::field FROM cpu"},
      {"SELECT nothing FROM cpu", "SELECT nothing FROM cpu"},
      {"SELECT * FROM cpu", "SELECT host::tag, host_name::string, region::tag, usage_idle::float FROM cpu"},
      {"SELECT * FROM cpu GROUP BY host", "SELECT host_name::string, region::tag, usage_idle::float FROM cpu GROUP BY host"},
      {"SELECT *::tag FROM cpu", "SELECT host::tag, region::tag FROM cpu"},
      {"SELECT *::field FROM cpu GROUP BY *", "SELECT host_name::string, usage_idle::float FROM cpu GROUP BY host, region"},
      {"SELECT usage_idle FROM cpu GROUP BY /^r/", "SELECT usage_idle::float FROM cpu GROUP BY region"},
      {"SELECT mean(*) FROM cpu", "SELECT mean(usage_idle::float) AS mean_usage_idle FROM cpu"},
      {"SELECT count(*) AS c FROM cpu", "SELECT count(host_name::string) AS c_host_name, count(usage_idle::float) AS c_usage_idle FROM cpu"},
      {"SELECT max(/^u/) FROM m", "SELECT max(u8::unsigned) AS max_u8, max(up::boolean) AS max_up, max(used::integer) AS max_used FROM m"},
      {"SELECT holt_winters(*, 1, 2) FROM m GROUP BY time(1m)",
       "SELECT holt_winters(used::integer, 1, 2) AS holt_winters_used, holt_winters(value::float, 1, 2) AS "
       "holt_winters_value FROM m GROUP BY time(1m)"},
      // The innermost call's name decides the candidate types, the outer one the alias.
      {"SELECT derivative(first(/^u/)) FROM m GROUP BY time(1m)",
       "SELECT derivative(first(u8::unsigned)) AS derivative_u8, derivative(first(uname::string)) AS "
       "derivative_uname, derivative(first(up::boolean)) AS derivative_up, derivative(first(used::integer)) AS "
       "derivative_used FROM m GROUP BY time(1m)"},
      {"SELECT /^u/ FROM m", "SELECT u8::unsigned, uhost::tag, uname::string, up::boolean, used::integer FROM m"},
      {"SELECT mean(value) FROM m", "SELECT mean(value::float) FROM m"},
      {"SELECT * FROM empty", "SELECT  FROM empty"},
      {"SELECT * FROM empty GROUP BY *", "SELECT  FROM empty GROUP BY host"},
      {"SELECT value + 1 FROM m", "SELECT value::float + 1 FROM m"},
      {"SELECT * FROM (SELECT mean(value) AS mv FROM m GROUP BY host)",
       "SELECT host::tag, mv FROM (SELECT mean(value::float) AS mv FROM m GROUP BY host)"},
  };
  for (const Case& c : cases) {
    auto s = parse(c.in);
    // The text is taken before the rewrite, because RewriteFields must work on a copy; an edit
    // reaching the parsed tree would show up in the comparison below.
    const std::string before = s->String();
    auto got = s->RewriteFields(&m);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ((*got)->String(), c.want) << c.in;
    EXPECT_EQ(s->String(), before) << "the statement itself is unchanged";
  }

  // The third message prints value::float because typing runs before expansion. In the fourth, one
  // unreadable source fails the whole statement although m is fine. In the last, the outer query
  // has no wildcard; the error comes up from the sub-query.
  const std::pair<const char*, const char*> errors[] = {
      {"SELECT count(*::tag) FROM m", "unable to use tag wildcard in count()"},
      {"SELECT mean(*) + 1 FROM m", "unsupported expression with wildcard: mean(*) + 1"},
      {"SELECT value + * FROM m", "unsupported expression with wildcard: value::float + *"},
      {"SELECT * FROM m, broken", "cannot read broken"},
      {"SELECT v FROM (SELECT * FROM broken)", "cannot read broken"},
  };
  for (const auto& [text, want] : errors) {
    auto got = parse(text)->RewriteFields(&m);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
  // A pattern inside an operator cannot be written; built by hand.
  auto s = parse("SELECT value + 1 FROM m");
  // Replaces the 1 in value + 1, so the operator holds a pattern and no wildcard and reaches the
  // second of the two messages.
  As<BinaryExpr>(s->Fields[0]->Expr.get())->RHS = std::make_shared<RegexLiteral>(*CompileRegex("x"));
  auto got = s->RewriteFields(&m);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupported expression with regex field: value::float + /x/");
}

TEST(RewriteDistinctAndTimeFields, InPlace) {
  auto s = parse("SELECT DISTINCT value FROM cpu");
  // The flag starts out true, so the check after the rewrite shows that RewriteDistinct cleared
  // it.
  EXPECT_TRUE(s->IsRawQuery);
  s->RewriteDistinct();
  EXPECT_EQ(s->String(), "SELECT distinct(value) FROM cpu");
  EXPECT_FALSE(s->IsRawQuery);
  s = parse("SELECT count(DISTINCT value) FROM cpu");
  // Compared with itself later rather than with a fixed value: the point is that DISTINCT as an
  // argument leaves the flag alone.
  const bool raw = s->IsRawQuery;
  s->RewriteDistinct();
  EXPECT_EQ(s->String(), "SELECT count(distinct(value)) FROM cpu");
  EXPECT_EQ(s->IsRawQuery, raw);

  s = parse("SELECT time AS t, value, time::integer AS u FROM cpu");
  s->RewriteTimeFields();
  // Both time fields go, the one with a cast included, and value remains.
  EXPECT_EQ(s->String(), "SELECT value FROM cpu");
  EXPECT_EQ(s->TimeAlias, "u") << "the last time field's alias";
  s = parse("SELECT time, value FROM cpu");
  s->RewriteTimeFields();
  // The time field had no alias, so TimeAlias is empty and the column name falls back to "time".
  EXPECT_EQ(s->TimeAlias, "");
  EXPECT_EQ(s->TimeFieldName(), "time");
}

TEST(ColumnNames, UniqueNames) {
  // The alias mean_1 is claimed first although it stands last, so the second plain mean finds _1
  // taken and becomes mean_2.
  EXPECT_EQ(parse("SELECT mean(v), mean(v), mean(v) AS mean_1 FROM m")->ColumnNames(),
            (std::vector<std::string>{"time", "mean", "mean_2", "mean_1"}));
  EXPECT_EQ(parse("SELECT top(value, host, 3) FROM m")->ColumnNames(), (std::vector<std::string>{"time", "top", "host"}));
  // With INTO the reference host gets no column of its own.
  EXPECT_EQ(parse("SELECT top(value, host, 3) INTO out FROM m")->ColumnNames(), (std::vector<std::string>{"time", "top"}));
  // The second a becomes a_1, so the field really named a_1 collides with it and turns into a_1_1.
  // The last a resumes at suffix 2.
  EXPECT_EQ(parse("SELECT a, a, a_1, a FROM m")->ColumnNames(), (std::vector<std::string>{"time", "a", "a_1", "a_1_1", "a_2"}));
  // RewriteTimeFields has not run, so "time AS x" is an ordinary column that owns x, and the
  // reference x moves to x_1. The leading time column is there regardless.
  EXPECT_EQ(parse("SELECT time AS x, x FROM m")->ColumnNames(), (std::vector<std::string>{"time", "x", "x_1"}));
  auto s = parse("SELECT a, b FROM m");
  s->OmitTime = true;
  // Without the time column the names start at index 0, with no empty slot left in front.
  EXPECT_EQ(s->ColumnNames(), (std::vector<std::string>{"a", "b"}));
  s->OmitTime = false;
  s->TimeAlias = "ts";
  EXPECT_EQ(s->ColumnNames(), (std::vector<std::string>{"ts", "a", "b"}));
}

TEST(FieldExprByName, NamesAndTopArguments) {
  auto s = parse("SELECT mean(v) AS mv, w, top(x, host, region, 3) FROM m");
  // Found by alias; the call's own name, mean, is not its output name here.
  EXPECT_EQ(s->FieldExprByName("mv").first, 0);
  EXPECT_EQ(s->FieldExprByName("mv").second->String(), "mean(v)");
  EXPECT_EQ(s->FieldExprByName("w").first, 1);
  auto [pos, e] = s->FieldExprByName("region");
  // A match inside top's arguments reports the position of the top field, while the expression is
  // the argument itself.
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(e->String(), "region");
  EXPECT_EQ(s->FieldExprByName("top").first, 2);
  EXPECT_EQ(s->FieldExprByName("x").first, -1) << "the first argument is not searched";
  EXPECT_EQ(s->FieldExprByName("nope").second, nullptr);
}

TEST(SelectReduce, FoldsConditionAndDimensions) {
  class clock final : public CallValuer {
   public:
    // No name has a value, so v and x stay as references and only constants and now() can fold.
    std::optional<vornql::Value> Value(std::string_view) const override { return std::nullopt; }
    std::optional<vornql::Value> Call(std::string_view name, std::span<const vornql::Value>) const override {
      // Fixes now() at the start of the year 2000 in UTC, so that now() - 1h folds to
      // 1999-12-31T23:00:00Z.
      if (name == "now") return Value::Time(timeutil::Instant::FromUnixNano(946684800000000000));
      return std::nullopt;
    }
  } now;
  auto s = parse("SELECT 1 + 1, mean(v) FROM (SELECT v FROM m WHERE (x > 1 + 1)) WHERE (time > now() - 1h) GROUP BY time(1m * 2)");
  // One statement covers each place: the outer condition, the sub-query's condition and the GROUP
  // BY argument fold, both conditions lose their parentheses, and the selected 1 + 1 stays as
  // written.
  auto r = s->Reduce(&now);
  EXPECT_EQ(r->String(),
            "SELECT 1 + 1, mean(v) FROM (SELECT v FROM m WHERE x > 2) WHERE time > '1999-12-31T23:00:00Z' GROUP BY time(2m)");
  EXPECT_NE(s->String(), r->String()) << "the statement itself is unchanged";
}

TEST(GroupBy, IntervalAndOffset) {
  auto s = parse("SELECT mean(v) FROM m GROUP BY host, time(1h, 15m)");
  // The tag host comes first in GROUP BY, so the search has to pass over it to reach time().
  EXPECT_EQ(*s->GroupByInterval(), 3600000000000);
  EXPECT_EQ(*s->GroupByOffset(), 900000000000);
  // With the dimensions gone, the interval still comes from the cache, but the offset looks for
  // the time() call afresh and finds none.
  s->Dimensions.clear();
  EXPECT_EQ(*s->GroupByInterval(), 3600000000000) << "cached";
  EXPECT_EQ(*s->GroupByOffset(), 0);
  // The remainder keeps its sign here, and in the next check 75m is cut to 15m because a whole
  // hour is dropped.
  EXPECT_EQ(*parse("SELECT v FROM m GROUP BY time(1h, -15m)")->GroupByOffset(), -900000000000);
  EXPECT_EQ(*parse("SELECT v FROM m GROUP BY time(1h, 75m)")->GroupByOffset(), 900000000000);
  EXPECT_EQ(*parse("SELECT v FROM m GROUP BY time(1h)")->GroupByOffset(), 0);
  EXPECT_EQ(*parse("SELECT v FROM m GROUP BY host")->GroupByInterval(), 0);
  // A zero interval must give 0 and not divide by it.
  EXPECT_EQ(*parse("SELECT v FROM m GROUP BY time(0s, 5m)")->GroupByOffset(), 0);

  // A time offset counts from the first instant of year 1.
  auto t = parse("SELECT v FROM m GROUP BY time(1h, now())");
  // The now() in the text only makes the parser produce two arguments; it is replaced by time
  // literals, the form GroupByOffset accepts for an instant.
  auto* call = As<Call>(t->Dimensions[0]->Expr.get());
  call->Args[1] = std::make_shared<TimeLiteral>(timeutil::FromCivil(2000, 1, 1, 0, 20, 30, 5, timeutil::UTC()));
  // With 1h windows the last boundary is midnight, so 20m30s and 5 ns are left over.
  EXPECT_EQ(*t->GroupByOffset(), (20 * 60 + 30) * 1000000000LL + 5);
  call->Args[1] = std::make_shared<TimeLiteral>(timeutil::FromCivil(1, 1, 1, 0, 0, 0, 0, timeutil::UTC()));
  EXPECT_EQ(*t->GroupByOffset(), 0);
  call->Args[0] = std::make_shared<DurationLiteral>(7 * 24 * 3600000000000LL);
  call->Args[1] = std::make_shared<TimeLiteral>(timeutil::FromCivil(1, 1, 8, 1, 0, 0, 0, timeutil::UTC()));
  // A fresh statement is needed because t has already cached 1h. The copied dimensions share their
  // items with t, so the edited call comes along with them.
  auto weekly = parse("SELECT v FROM m");
  weekly->Dimensions = t->Dimensions;
  EXPECT_EQ(*weekly->GroupByOffset(), 3600000000000) << "a week after the first Monday of year 1, plus an hour";

  const std::pair<const char*, const char*> errors[] = {
      {"SELECT v FROM m GROUP BY time()", "time dimension expected 1 or 2 arguments"},
      {"SELECT v FROM m GROUP BY time(1h, 1m, 1s)", "time dimension expected 1 or 2 arguments"},
      {"SELECT v FROM m GROUP BY time(x)", "time dimension must have duration argument"},
      {"SELECT v FROM m GROUP BY time(1h, x)", "invalid time dimension offset: x"},
      {"SELECT v FROM m GROUP BY time(1h, 'x')", "invalid time dimension offset: 'x'"},
  };
  for (const auto& [text, want] : errors) {
    auto s2 = parse(text);
    // The first three queries fail on the interval; the last two have a valid interval and fail on
    // the offset. Trying one after the other catches both kinds.
    Result<int64_t> got = s2->GroupByInterval();
    if (got) got = s2->GroupByOffset();
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

TEST(SetTimeRange, TheRangeBoundsTheWholeCondition) {
  const timeutil::Instant start = timeutil::FromCivil(2000, 1, 1, 0, 0, 0, 0, timeutil::UTC());
  const timeutil::Instant end = timeutil::FromCivil(2000, 1, 2, 0, 0, 0, 500000000, timeutil::UTC());
  // The end has half a second so that the printed bound must keep its fraction.
  const std::string range = "time >= '2000-01-01T00:00:00Z' AND time < '2000-01-02T00:00:00.5Z'";

  auto s = parse("SELECT v FROM m WHERE time > now() - 1h AND host = 'a'");
  // The whole comparison goes, with its now() - 1h, and leaves a single true.
  EXPECT_EQ(s->rewriteWithoutTimeDimensions(), "true AND host = 'a'");
  EXPECT_EQ(s->Condition->String(), "time > now() - 1h AND host = 'a'") << "rewriteWithoutTimeDimensions changes nothing";
  // An Error tests true when it holds a failure, so false means success.
  ASSERT_FALSE(s->SetTimeRange(start, end));
  // The leading "true AND" has been folded away, and the old lower bound on time is gone with it.
  EXPECT_EQ(s->Condition->String(), "host = 'a' AND " + range);
  // The same tree as the text of the range, parsed and folded.
  ExprPtr fromText = Reduce(*ParseExpr("true AND host = 'a' AND " + range), nullptr);
  EXPECT_EQ(fromText->String(), s->Condition->String());
  // Lists the node kinds in walk order. Two trees can print the same text and still differ in
  // their nodes, which the text comparison above would miss.
  auto shape = [](const ExprPtr& e) {
    std::string out;
    WalkFunc(e.get(), [&](Node* n) { out += std::string(KindName(n->kind())) + " "; });
    return out;
  };
  EXPECT_EQ(shape(s->Condition), shape(fromText));

  s = parse("SELECT v FROM m");
  ASSERT_FALSE(s->SetTimeRange(start, end));
  // Without a condition the range stands alone, with no leftover true.
  EXPECT_EQ(s->Condition->String(), range);

  // An OR keeps both of its sides inside the range.
  s = parse("SELECT v FROM m WHERE a = 1 OR b = 2");
  ASSERT_FALSE(s->SetTimeRange(start, end));
  // Without the parentheses, rows with a = 1 would pass at any time, since AND binds tighter than
  // OR.
  EXPECT_EQ(s->Condition->String(), "(a = 1 OR b = 2) AND " + range);
  // Numbers keep their value (the text form would print 0.000).
  s = parse("SELECT v FROM m WHERE value > 0.00001");
  ASSERT_FALSE(s->SetTimeRange(start, end));
  // The tree is ((value > n AND time >= start) AND time < end), so two steps to the left lead to
  // the original comparison.
  const auto* gt = As<BinaryExpr>(As<BinaryExpr>(As<BinaryExpr>(s->Condition.get())->LHS.get())->LHS.get());
  ASSERT_NE(gt, nullptr);
  EXPECT_EQ(As<NumberLiteral>(gt->RHS.get())->Val, 0.00001);
  // A condition that was only about time leaves only the range.
  s = parse("SELECT v FROM m WHERE time > now() - 1h");
  EXPECT_EQ(s->rewriteWithoutTimeDimensions(), "true");
  ASSERT_FALSE(s->SetTimeRange(start, end));
  // The true left over from the stripped condition folds into the range.
  EXPECT_EQ(s->Condition->String(), range);
  // A cast time is not the time column.
  EXPECT_EQ(parse("SELECT v FROM m WHERE time::integer > 1")->rewriteWithoutTimeDimensions(), "time::integer > 1");
  // A statement without WHERE gives empty text, not "true".
  EXPECT_EQ(parse("SELECT v FROM m")->rewriteWithoutTimeDimensions(), "");
}

// The per-node steps of the rewrites, on their edge cases.
TEST(RewriteSteps, EdgeCases) {
  const schema m = cpuSchema();
  // Type resolver: a field cast that names a tag stays field, an unknown
  // name becomes Unknown, a bare tag becomes Tag, a cast stays.
  auto typed = *parse("SELECT host::field, nothing::field, host, usage_idle::integer FROM cpu")->RewriteFields(&m);
  // The cast usage_idle::integer survives although the schema says float: only untyped references
  // and ::field casts are looked up.
  EXPECT_EQ(typed->Fields.String(), "host::field, nothing, host::tag, usage_idle::integer");
  // Regex-condition rewrite, in the left-nested shape within parentheses.
  auto r = parse("SELECT v FROM m WHERE x = 1 AND host !~ /^(a|b|c)$/");
  r->RewriteRegexConditions();
  // A negated pattern must exclude each alternative, so the comparisons are joined by AND; with =~
  // they would be joined by OR.
  EXPECT_EQ(r->Condition->String(), "x = 1 AND (host != 'a' AND host != 'b' AND host != 'c')");
  const auto* paren = As<ParenExpr>(As<BinaryExpr>(r->Condition.get())->RHS.get());
  ASSERT_NE(paren, nullptr);
  const auto* top = As<BinaryExpr>(paren->Expr.get());
  // The last alternative is the right operand and the first two form the left one, a nesting that
  // the printed text does not show.
  EXPECT_EQ(top->RHS->String(), "host != 'c'");
  EXPECT_EQ(top->LHS->String(), "host != 'a' AND host != 'b'");
  // The anchored patterns can match just one string each, the empty one or server1. Without
  // anchors /server/ matches endlessly many strings, so it stays a pattern.
  for (auto [in, want] : {std::pair{"host =~ /^$/", "host = ''"}, std::pair{"host =~ /^server1$/", "host = 'server1'"},
                          std::pair{"host =~ /server/", "host =~ /server/"}}) {
    auto s = parse(std::string("SELECT v FROM m WHERE ") + in);
    s->RewriteRegexConditions();
    EXPECT_EQ(s->Condition->String(), want);
  }
  // Reference collector: a call's own reference arguments only.
  EXPECT_EQ(ExprNames(*ParseExpr("mean(a) + mean(a + b) + max(abs(c))")).Strings(), (std::vector<std::string>{"a"}));
}

TEST(HasFieldWildcard, EveryField) {
  EXPECT_TRUE(parse("SELECT mean(*) FROM m")->HasFieldWildcard());
  EXPECT_TRUE(parse("SELECT max(/val.*/) FROM m")->HasFieldWildcard());
  // The wildcard sits in the second field and below an operator, so neither the first field nor
  // the top node may end the search.
  EXPECT_TRUE(parse("SELECT a, b + * FROM m")->HasFieldWildcard());
  EXPECT_FALSE(parse("SELECT value + 1 FROM m")->HasFieldWildcard());
}

}  // namespace
}  // namespace vorn::vornql
