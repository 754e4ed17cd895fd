/*
 * Checks how a measurement lists its tag keys and tag values, and how it turns a condition on
 * _tagKey into a set of keys. The tests start from one small fixture of three series, then either
 * read the lists directly, drop or mark series and read again, or pass parsed and hand-built
 * expressions to TagKeysByExpr. Its result has two layers: an error, or an optional set that may
 * itself be absent, so the tests check the outer layer before reading the inner one.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tsdb/index/inmem/inmem_test_util.h"
#include "tsdb/index/inmem/meta.h"

namespace vorn::inmem {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Series 3 is the sole carrier of hw and series 2 the sole carrier of host=b, so dropping one of
// them leaves a key or a value without series.
measurementPtr tagFixture() {
  auto m = newMeasurement("db", "cpu");
  m->AddSeries(newTestSeries(1, "cpu,host=a,region=x"));
  m->AddSeries(newTestSeries(2, "cpu,host=b"));
  m->AddSeries(newTestSeries(3, "cpu,hw=z"));
  return m;
}

TEST(TagKeysTest, AscendingAndKeptUntilTheRebuild) {
  auto m = tagFixture();
  EXPECT_THAT(m->TagKeys(), ElementsAre("host", "hw", "region"));
  auto s = m->SeriesByID(3);
  // DropSeries leaves the key list as it was: hw stays until Rebuild, whose returned measurement
  // no longer has it.
  m->DropSeries(*s);
  EXPECT_THAT(m->TagKeys(), ElementsAre("host", "hw", "region"));
  EXPECT_THAT(m->Rebuild()->TagKeys(), ElementsAre("host", "region"));
}

TEST(TagValuesTest, Authorizers) {
  auto m = tagFixture();
  const testAuthorizer refuse([](const models::Tags&) { return false; });
  const testAuthorizer onlyB([](const models::Tags& t) { return t.GetString("host") == "b"; });
  EXPECT_THAT(m->TagValues(nullptr, "host"), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(m->TagValues(&query::OpenAuthorizer, "host"), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(m->TagValues(&refuse, "host"), IsEmpty());
  // Value a rests on series 1 alone, which is refused; value b passes through series 2.
  EXPECT_THAT(m->TagValues(&onlyB, "host"), ElementsAre("b"));
  EXPECT_EQ(onlyB.lastDatabase(), "db");
  EXPECT_EQ(onlyB.lastMeasurement(), "cpu");
  EXPECT_THAT(m->TagValues(nullptr, "dc"), IsEmpty());

  // A value whose series were all dropped is still listed for an open
  // authorizer, and never for one that must see a series.
  const testAuthorizer all([](const models::Tags&) { return true; });
  m->DropSeries(*m->SeriesByID(2));
  EXPECT_THAT(m->TagValues(nullptr, "host"), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(m->TagValues(&all, "host"), ElementsAre("a"));
  // The deleted mark is not consulted.
  m->SeriesByID(1)->Delete();
  EXPECT_THAT(m->TagValues(&all, "host"), ElementsAre("a"));
}

TEST(TagKeysByExprTest, Sets) {
  auto m = tagFixture();
  struct Case {
    std::string cond;  // empty: no expression
    // False means that the condition says nothing about tag keys. That differs from an empty set,
    // which _tagKey = 'dc' gives.
    bool isSet;
    std::vector<std::string> keys;
  };
  // A side without a set is neutral under both AND and OR: region = 'x' OR _tagKey = 'hw' gives
  // hw, not all the keys. Two sets are intersected by AND and united by OR.
  const std::vector<Case> cases = {
      {"", true, {"host", "hw", "region"}},
      {"_tagKey = 'host'", true, {"host"}},
      {"_tagKey = 'dc'", true, {}},
      {"_tagKey != 'host'", true, {"hw", "region"}},
      {"_tagKey =~ /^h/", true, {"host", "hw"}},
      {"_tagKey !~ /^h/", true, {"region"}},
      {"_tagKey =~ /o/", true, {"host", "region"}},
      {"(_tagKey = 'host')", true, {"host"}},
      {"_tagKey = 'host' AND region = 'x'", true, {"host"}},
      {"region = 'x' OR _tagKey = 'hw'", true, {"hw"}},
      {"_tagKey =~ /^h/ AND _tagKey =~ /w/", true, {"hw"}},
      {"_tagKey = 'host' OR _tagKey = 'region'", true, {"host", "region"}},
      {"_tagKey = 'host' AND _tagKey = 'region'", true, {}},
      {"region = 'x'", false, {}},
      {"region = 'x' AND host = 'a'", false, {}},
  };
  for (const Case& c : cases) {
    auto r = m->TagKeysByExpr(c.cond.empty() ? nullptr : parse(c.cond));
    ASSERT_TRUE(r.has_value()) << c.cond << ": " << r.error().message();
    // This has to stop the test on a mismatch, because the inner optional is dereferenced below.
    ASSERT_EQ(r->has_value(), c.isSet) << c.cond;
    if (c.isSet) {
      // The vectors are compared element by element, so the ascending order of the list is checked
      // too.
      EXPECT_EQ((*r)->list(), c.keys) << c.cond;
    }
  }
}

TEST(TagKeysByExprTest, Errors) {
  using vornql::Token;
  auto m = tagFixture();
  // The parser takes regular expressions only after =~ and !~, and nothing
  // else there: the mismatched sides are built by hand.
  auto re = vornql::CompileRegex("h");
  ASSERT_TRUE(re.has_value());
  const auto tagKey = std::make_shared<vornql::VarRef>("_tagKey");
  const auto regex = std::make_shared<vornql::RegexLiteral>(*re);
  const auto text = std::make_shared<vornql::StringLiteral>("h");
  const auto bin = [](Token op, vornql::ExprPtr l, vornql::ExprPtr r) {
    return std::make_shared<vornql::BinaryExpr>(op, std::move(l), std::move(r));
  };
  struct Case {
    vornql::ExprPtr expr;
    std::string err;
  };
  // The message names the operator and the side at fault. In the last case host = 'a' is accepted
  // on the left, so the walk goes on and the error comes from the right.
  const std::vector<Case> cases = {
      {bin(Token::EQ, tagKey, regex), "right side of '=' must be a tag value string"},
      {parse("_tagKey != 1"), "right side of '!=' must be a tag value string"},
      {bin(Token::EQREGEX, tagKey, text), "right side of '=~' must be a regular expression"},
      {bin(Token::NEQREGEX, tagKey, text), "right side of '!~' must be a regular expression"},
      {parse("'h' = _tagKey"), "left side of '=' must be a tag key"},
      {parse("'h' =~ /x/"), "left side of '=~' must be a tag key"},
      {parse("_tagKey < 'h'"), "invalid operator"},
      {parse("_tagKey + 1"), "invalid operator"},
      // The first failing side ends the walk.
      {parse("_tagKey < 'h' OR 'h' = _tagKey"), "invalid operator"},
      {parse("host = 'a' AND 'h' = _tagKey"), "left side of '=' must be a tag key"},
  };
  for (const Case& c : cases) {
    auto r = m->TagKeysByExpr(c.expr);
    ASSERT_FALSE(r.has_value()) << c.expr->String();
    EXPECT_EQ(r.error().message(), c.err) << c.expr->String();
  }

  // Any other expression is shown with its kind.
  auto r = m->TagKeysByExpr(parse("'host'"));
  ASSERT_FALSE(r.has_value());
  // Just the prefix is compared, which leaves the rest of the message open.
  EXPECT_THAT(r.error().message(), StartsWith("StringLiteral"));
  r = m->TagKeysByExpr(parse("_tagKey"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("VarRef"));
}

TEST(TagKeysByFilterTest, Operators) {
  auto m = tagFixture();
  EXPECT_THAT(m->tagKeysByFilter(vornql::Token::EQ, "hw", nullptr).list(), ElementsAre("hw"));
  EXPECT_THAT(m->tagKeysByFilter(vornql::Token::NEQ, "hw", nullptr).list(), ElementsAre("host", "region"));
  // Called directly, the filter answers an unsupported operator with an empty set, whereas
  // TagKeysByExpr reports it as an invalid operator.
  EXPECT_THAT(m->tagKeysByFilter(vornql::Token::LT, "hw", nullptr).list(), IsEmpty());
}

}  // namespace
}  // namespace vorn::inmem
