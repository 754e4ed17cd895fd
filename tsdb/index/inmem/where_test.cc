/*
 * Checks which series a WHERE condition selects and which residual filter each one keeps. Tables
 * of conditions run against a five-series fixture, and the two merge functions are also called
 * directly with hand-made filters. Random tag conditions are compared with the expression
 * evaluator, which serves as an independent model of the index walk. The last test mixes writers
 * with readers to exercise locking. Results pass through two small helpers that turn ID lists and
 * filter maps into plain values that can be compared.
 */
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tsdb/index/inmem/inmem_test_util.h"
#include "tsdb/index/inmem/meta.h"
#include "tsdb/series_set.h"
#include "vornql/eval.h"

namespace vorn::inmem {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<uint64_t> vec(const seriesIDs& ids) { return {ids.begin(), ids.end()}; }

// Filters are compared by their text, since two equal expressions may be different nodes. A null
// filter is shown as such, which keeps it apart from an ID that has no entry.
std::map<uint64_t, std::string> texts(const FilterExprs& f) {
  std::map<uint64_t, std::string> out;
  for (const auto& [id, e] : f) out[id] = e ? e->String() : "<null>";
  return out;
}

// cpu with host a (IDs 1, 3) and b (ID 2), ID 4 with region x only, ID 5
// without tags, and the field value.
measurementPtr conditionFixture() {
  auto m = newMeasurement("db", "cpu");
  for (auto [id, key] : {std::pair<uint64_t, const char*>{1, "cpu,host=a"},
                         {2, "cpu,host=b"},
                         {3, "cpu,host=a"},
                         {4, "cpu,region=x"},
                         {5, "cpu"}}) {
    m->AddSeries(newTestSeries(id, key));
  }
  // Makes the untyped reference value a field, so comparisons with it become residuals.
  m->SetFieldName("value");
  return m;
}

TEST(WalkWhereTest, Conditions) {
  // A number literal is printed with three decimals, so 10.0 in a condition comes back as 10.000.
  const std::string v10 = "value > 10.000";
  struct Case {
    std::string cond;
    std::vector<uint64_t> ids;
    // An ID that is selected but absent here must have no residual.
    std::map<uint64_t, std::string> filters;
  };
  // In the case with parentheses, ID 2 satisfies host = 'b', so the OR drops its residual and the
  // AND leaves it with value < 5 alone. The other IDs keep both comparisons.
  const std::vector<Case> cases = {
      {"host = 'a'", {1, 3}, {}},
      {"'a' = host", {1, 3}, {}},
      {"host::tag = 'a'", {1, 3}, {}},
      {"host != 'a'", {2, 4, 5}, {}},
      {"host = ''", {4, 5}, {}},
      {"host != ''", {1, 2, 3}, {}},
      {"host = 'zzz'", {}, {}},
      {"host != 'zzz'", {1, 2, 3, 4, 5}, {}},
      {"dc = 'x'", {}, {}},
      {"dc != 'x'", {1, 2, 3, 4, 5}, {}},
      {"dc = ''", {1, 2, 3, 4, 5}, {}},
      {"dc != ''", {}, {}},
      {"host < 'a'", {}, {}},
      // Fields, and references typed as fields.
      {"value > 10.0", {1, 2, 3, 4, 5}, {{1, v10}, {2, v10}, {3, v10}, {4, v10}, {5, v10}}},
      {"host::field = 'a'",
       {1, 2, 3, 4, 5},
       {{1, "host::field = 'a'"}, {2, "host::field = 'a'"}, {3, "host::field = 'a'"}, {4, "host::field = 'a'"},
        {5, "host::field = 'a'"}}},
      {"host = 'a' AND value > 10.0", {1, 3}, {{1, v10}, {3, v10}}},
      {"host = 'a' OR value > 10.0", {1, 2, 3, 4, 5}, {{2, v10}, {4, v10}, {5, v10}}},
      {"value > 10.0 AND value < 20", {1, 2, 3, 4, 5},
       {{1, v10 + " AND value < 20"}, {2, v10 + " AND value < 20"}, {3, v10 + " AND value < 20"},
        {4, v10 + " AND value < 20"}, {5, v10 + " AND value < 20"}}},
      {"(value > 10.0 OR host = 'b') AND value < 5",
       {1, 2, 3, 4, 5},
       {{1, v10 + " AND value < 5"}, {2, "value < 5"}, {3, v10 + " AND value < 5"}, {4, v10 + " AND value < 5"},
        {5, v10 + " AND value < 5"}}},
      {"host = 'b' AND value > 10.0 OR host = 'a'", {1, 2, 3}, {{2, v10}}},
      // Regular expressions, unanchored unless anchored.
      {"host =~ /^a/", {1, 3}, {}},
      {"host =~ /a|b/", {1, 2, 3}, {}},
      {"host !~ /^a/", {2, 4, 5}, {}},
      {"host =~ /.*/", {1, 2, 3, 4, 5}, {}},
      {"host !~ /.*/", {}, {}},
      {"host =~ /^$/", {4, 5}, {}},
      {"host !~ /^$/", {1, 2, 3}, {}},
      {"host =~ /x?/", {1, 2, 3, 4, 5}, {}},
      // The measurement name.
      {"_name = 'cpu'", {1, 2, 3, 4, 5}, {}},
      {"_name != 'cpu'", {}, {}},
      {"_name = 'mem'", {}, {}},
      {"_name =~ /c/", {1, 2, 3, 4, 5}, {}},
      {"_name !~ /c/", {}, {}},
      {"_name !~ /m/", {1, 2, 3, 4, 5}, {}},
      {"_name =~ /c/ AND value > 10.0", {1, 2, 3, 4, 5}, {{1, v10}, {2, v10}, {3, v10}, {4, v10}, {5, v10}}},
      {"_name::tag = 'cpu'", {1, 2, 3, 4, 5}, {}},
      // What the index cannot read goes on as a residual for every series.
      {"host = 1", {1, 2, 3, 4, 5},
       {{1, "host = 1"}, {2, "host = 1"}, {3, "host = 1"}, {4, "host = 1"}, {5, "host = 1"}}},
      {"host = 'a' + 'b'", {1, 2, 3, 4, 5},
       {{1, "host = 'a' + 'b'"}, {2, "host = 'a' + 'b'"}, {3, "host = 'a' + 'b'"}, {4, "host = 'a' + 'b'"},
        {5, "host = 'a' + 'b'"}}},
      // An arithmetic operator keeps the IDs and drops the residual.
      {"host + 1", {1, 2, 3, 4, 5}, {}},
      {"false", {}, {}},
      {"true", {1, 2, 3, 4, 5}, {}},
      {"host", {}, {}},
      {"'a'", {}, {}},
      {"(host = 'a')", {1, 3}, {}},
      // A tag compared with a tag.
      {"host = host", {1, 2, 3}, {}},
      {"host != host", {4, 5}, {}},
      {"host = region", {}, {}},
      {"host != region", {1, 2, 3, 4, 5}, {}},
      {"host = dc", {}, {}},
      {"host < host", {}, {}},
  };
  auto m = conditionFixture();
  for (const Case& c : cases) {
    auto r = m->WalkWhereForSeriesIds(parse(c.cond));
    ASSERT_TRUE(r.has_value()) << c.cond;
    EXPECT_EQ(vec(r->ids), c.ids) << c.cond;
    EXPECT_EQ(texts(r->filters), c.filters) << c.cond;
  }
}

// ID 4 has no b tag. It is not equal to anything, so it appears under != and not under =.
TEST(WalkWhereTest, TagsEqualAcrossKeys) {
  auto m = newMeasurement("db", "cpu");
  m->AddSeries(newTestSeries(1, "cpu,a=x,b=x"));
  m->AddSeries(newTestSeries(2, "cpu,a=x,b=y"));
  m->AddSeries(newTestSeries(3, "cpu,a=y,b=y"));
  m->AddSeries(newTestSeries(4, "cpu,a=y"));
  // Both orders are tried because the walk treats the operands differently: it ranges over the
  // values of the left key and looks each one up under the right key.
  for (auto [cond, want] : {std::pair<const char*, std::vector<uint64_t>>{"a = b", {1, 3}},
                            {"b = a", {1, 3}},
                            {"a != b", {2, 4}},
                            {"b != a", {2, 4}}}) {
    auto r = m->WalkWhereForSeriesIds(parse(cond));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(vec(r->ids), want) << cond;
  }
}

TEST(WalkWhereTest, DroppedSeriesUntilTheRebuild) {
  auto m = conditionFixture();
  // Fetched before the drop, because the same object is both marked as deleted and passed to
  // DropSeries.
  auto s3 = m->SeriesByID(3);
  s3->Delete();
  m->DropSeries(*s3);
  const auto ids = [&](const measurementPtr& mm, const char* cond) {
    auto r = mm->WalkWhereForSeriesIds(parse(cond));
    EXPECT_TRUE(r.has_value());
    return vec(r->ids);
  };
  // Equality reads the list of the value, which still holds ID 3 after the drop.
  EXPECT_THAT(ids(m, "host = 'a'"), ElementsAre(1, 3));
  EXPECT_THAT(ids(m, "host = ''"), ElementsAre(4, 5));
  // Inequality starts from the measurement's list of all series, which has already lost ID 3. Thus
  // = and != disagree about a dropped series until the rebuild.
  EXPECT_THAT(ids(m, "host != 'b'"), ElementsAre(1, 4, 5));
  auto r = m->Rebuild();
  EXPECT_THAT(ids(r, "host = 'a'"), ElementsAre(1));
  EXPECT_THAT(ids(r, "host = ''"), ElementsAre(4, 5));
}

// A chain nests to the left and is walked in a loop, from its leftmost term.
TEST(WalkWhereTest, LongChains) {
  auto m = conditionFixture();
  std::string cond = "host = 'a'";
  // AND binds tighter than OR, so the text becomes 500 groups of host = 'a' AND host != 'b' and a
  // final host = 'a', joined by 500 ORs. Each of these selects 1 and 3.
  for (int i = 0; i < 1000; ++i) cond += i % 2 ? " OR host = 'a'" : " AND host != 'b'";
  auto r = m->WalkWhereForSeriesIds(parse(cond));
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(vec(r->ids), ElementsAre(1, 3));
}

TEST(SeriesIDsByTest, KeysValuesAndAllOrByExpr) {
  auto m = conditionFixture();
  EXPECT_THAT(vec(m->SeriesIDsByTagKey("host")), ElementsAre(1, 2, 3));
  EXPECT_THAT(vec(m->SeriesIDsByTagKey("dc")), IsEmpty());
  EXPECT_THAT(vec(m->SeriesIDsByTagValue("host", "a")), ElementsAre(1, 3));
  EXPECT_THAT(vec(m->SeriesIDsByTagValue("dc", "a")), IsEmpty());
  // The index cannot narrow a field comparison, so all the series come back.
  EXPECT_THAT(vec(m->IDsForExpr(vornql::AsPtr<vornql::BinaryExpr>(parse("value > 1")))), ElementsAre(1, 2, 3, 4, 5));

  EXPECT_THAT(vec(*m->SeriesIDsAllOrByExpr(nullptr)), ElementsAre(1, 2, 3, 4, 5));
  // ID 2 matches by tag and the others depend on value, but this call returns no filters and so
  // cannot tell them apart.
  EXPECT_THAT(vec(*m->SeriesIDsAllOrByExpr(parse("host = 'b' OR value > 1"))), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(vec(*newMeasurement("db", "x")->SeriesIDsAllOrByExpr(parse("true"))), IsEmpty());

  auto f = m->filters(nullptr);
  ASSERT_TRUE(f.has_value());
  EXPECT_THAT(vec(f->ids), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(f->filters.Len(), 0u);
  f = m->filters(parse("host = 'b' AND value > 1"));
  ASSERT_TRUE(f.has_value());
  EXPECT_THAT(vec(f->ids), ElementsAre(2));
  // The one entry belongs to ID 2, the sole series left by the tag side.
  EXPECT_EQ(f->filters.Len(), 1u);
}

// The lists and the filter maps are chosen separately, so an ID can have a filter on both sides,
// on one side or on none.
TEST(SeriesFiltersTest, MergesAndTrueLiterals) {
  const auto lit = std::make_shared<vornql::BooleanLiteral>(true);
  const auto fa = parse("a > 1"), fb = parse("b > 1");
  FilterExprs l{{1, fa}, {2, fa}}, r{{2, fb}, {3, fb}, {4, lit}};
  // ID 3 is in both lists but has a filter on the right alone, and keeps it unchanged. ID 2 has
  // one on each side and gets the two joined.
  auto i = intersectSeriesFilters({1, 2, 3}, {2, 3, 4}, l, r);
  EXPECT_THAT(vec(i.ids), ElementsAre(2, 3));
  EXPECT_EQ(texts(i.filters), (std::map<uint64_t, std::string>{{2, "a > 1 AND b > 1"}, {3, "b > 1"}}));
  // ID 4 comes from the right alone and keeps its literal true, because the union copies a
  // one-sided filter without looking at it. ID 5 has no filter and gets no entry.
  auto u = unionSeriesFilters({1, 2, 5}, {2, 3, 4}, l, r);
  EXPECT_THAT(vec(u.ids), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(texts(u.filters),
            (std::map<uint64_t, std::string>{{1, "a > 1"}, {2, "a > 1 OR b > 1"}, {3, "b > 1"}, {4, "true"}}));
  u.filters.DeleteBoolLiteralTrues();
  // Three entries remain of four: 1, 2 and 3.
  EXPECT_EQ(u.filters.Len(), 3u);
  EXPECT_EQ(u.filters.count(4), 0u);
  // Folding: a true side of AND gives the other side.
  FilterExprs t{{7, lit}}, o{{7, fa}};
  EXPECT_EQ(texts(intersectSeriesFilters({7}, {7}, t, o).filters), (std::map<uint64_t, std::string>{{7, "a > 1"}}));
  // Under OR a true side makes the whole residual true, and the merge stores that literal instead
  // of leaving the entry out.
  EXPECT_EQ(texts(unionSeriesFilters({7}, {7}, t, o).filters), (std::map<uint64_t, std::string>{{7, "true"}}));
}

// Random measurements and conditions of tags and "_name" against literals:
// the walk selects exactly the series that the evaluator accepts with an
// absent key read as the empty text, and leaves no filters.
TEST(WalkWhereTest, AgreesWithTheEvaluator) {
  // The seed is fixed, so a failing round can be repeated.
  std::mt19937_64 rng(69);
  const std::vector<std::string> keys{"k0", "k1", "k2"};
  const std::vector<std::string> values{"a", "b", "ab", "c"};
  // Some patterns accept the empty text, such as ^$, .* and ^(ab)?$, and others do not. The walk
  // takes a different path for each kind, as series without the key match the first kind.
  const std::vector<std::string> patterns{"^a", "b", "^$", ".*", "x", "a|c", "^(ab)?$"};
  const auto pick = [&](const auto& v) { return v[rng() % v.size()]; };

  std::function<std::string(int)> cond = [&](int depth) -> std::string {
    const int r = int(rng() % 10);
    // At depth 3 a comparison is always produced, so a condition has at most 8 of them. Below that
    // depth, r from 0 to 3 joins two conditions: 0 and 1 with parentheses, 2 and 3 without, odd
    // values with AND and even ones with OR.
    if (depth < 3 && r < 4) {
      // Two separate initialisers run from left to right, so the random numbers are drawn in a
      // fixed order.
      const std::string l = cond(depth + 1), rr = cond(depth + 1);
      const std::string op = r % 2 ? " AND " : " OR ";
      return r < 2 ? "(" + l + op + rr + ")" : l + op + rr;
    }
    const std::string ref = rng() % 6 == 0 ? "_name" : pick(keys);
    switch (rng() % 4) {
      // One literal in five is empty, which asks for series without the key. Now and then it is
      // cpu, so that a comparison with _name can also hold.
      case 0: return ref + " = '" + (rng() % 5 == 0 ? std::string() : (rng() % 7 == 0 ? "cpu" : pick(values))) + "'";
      case 1: return ref + " != '" + (rng() % 5 == 0 ? std::string() : (rng() % 7 == 0 ? "cpu" : pick(values))) + "'";
      case 2: return ref + " =~ /" + pick(patterns) + "/";
      default: return ref + " !~ /" + pick(patterns) + "/";
    }
  };

  for (int round = 0; round < 60; ++round) {
    auto m = newMeasurement("db", "cpu");
    m->SetFieldName("f");
    std::map<uint64_t, std::map<std::string, std::string>> tagsByID;
    const int n = 1 + int(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = 1 + rng() % 100;
      // An ID drawn twice is skipped, so a round may hold fewer than n series. IDs also arrive out
      // of order, which tests that the lists are still ascending.
      if (tagsByID.count(id)) continue;
      std::string key = "cpu";
      for (const std::string& k : keys) {
        if (rng() % 3 == 0) continue;
        const std::string v = pick(values);
        tagsByID[id][k] = v;
        key += "," + k + "=" + v;
      }
      // Creates the entry even when no key was chosen. Without it a series without tags would be
      // in the measurement but not in the model.
      tagsByID[id];
      m->AddSeries(newTestSeries(id, key));
    }
    for (int q = 0; q < 20; ++q) {
      const std::string text = cond(0);
      auto expr = parse(text);
      std::vector<uint64_t> want;
      for (const auto& [id, tags] : tagsByID) {
        vornql::MapValuer mv;
        mv.emplace("_name", vornql::Value::String("cpu"));
        for (const std::string& k : keys) {
          auto it = tags.find(k);
          // An absent key is given to the evaluator as empty text, matching how the walk treats
          // it.
          mv.emplace(k, vornql::Value::String(it == tags.end() ? "" : it->second));
        }
        // The map is read in ascending ID order, so want can be compared with the walk's list
        // without sorting.
        if (vornql::EvalBool(expr, mv)) want.push_back(id);
      }
      auto r = m->WalkWhereForSeriesIds(expr);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(vec(r->ids), want) << text;
      // The conditions name tags and _name but never the field f, so the index decides them
      // completely.
      EXPECT_EQ(r->filters.Len(), 0u) << text;
    }
  }
}

// Writers add series while readers compare tags with tags in both orders
// and with the same key on both sides, list tag values through an
// authorizer, read tag keys and build tag sets of a shard whose set grows:
// no lock order is broken.
TEST(ConditionConcurrencyTest, ReadersAndWriters) {
  auto m = newMeasurement("db", "cpu");
  m->SetFieldName("value");
  // Shared by the workers; the atomic increment gives each added series an ID of its own.
  std::atomic<uint64_t> next{1};
  const testAuthorizer onlyA([](const models::Tags& t) { return t.GetString("host") == "a"; });
  const auto authorizer = std::make_shared<testAuthorizer>([](const models::Tags&) { return true; });
  const auto shard = tsdb::NewSeriesIDSet();
  const auto hostRegion = parse("host = region"), regionHost = parse("region != host");
  const auto sameKey = parse("host = host AND value > 1"), regex = parse("host =~ /a/ OR region = ''");
  runWithDeadlockTimeout(4, [&](int worker) {
    for (int i = 0; i < 200; ++i) {
      // The worker number shifts the choice, so workers at the same step tend to do different
      // jobs. Over 200 steps a worker does each of the four jobs 50 times.
      switch ((worker + i) % 4) {
        case 0: {
          const uint64_t id = next.fetch_add(1);
          // Odd IDs get equal host and region values, even IDs different ones. The check after the
          // run relies on this.
          m->AddSeries(newTestSeries(id, id % 2 ? "cpu,host=a,region=a" : "cpu,host=b,region=x"));
          break;
        }
        case 1:
          EXPECT_TRUE(m->WalkWhereForSeriesIds(hostRegion).has_value());
          EXPECT_TRUE(m->WalkWhereForSeriesIds(regionHost).has_value());
          break;
        case 2:
          // With one key on both sides, the walk ranges over the host values and then looks them
          // up in the same index.
          EXPECT_TRUE(m->WalkWhereForSeriesIds(sameKey).has_value());
          m->TagValues(&onlyA, "host");
          break;
        default: {
          EXPECT_TRUE(m->WalkWhereForSeriesIds(regex).has_value());
          m->TagKeysByExpr(nullptr);
          query::IteratorOptions opt;
          opt.Dimensions = {"host"};
          opt.Condition = regex;
          opt.Authorizer = authorizer;
          EXPECT_TRUE(m->TagSets(*shard, opt).has_value());
          // Changes the set that other workers may be reading inside TagSets at the same moment.
          shard->Add(uint64_t(i));
          break;
        }
      }
    }
  });
  auto r = m->WalkWhereForSeriesIds(hostRegion);
  ASSERT_TRUE(r.has_value());
  // Equal tags occur on odd IDs alone, so an even ID here would mean that a list was mixed up
  // during the concurrent writes.
  for (uint64_t id : r->ids) EXPECT_EQ(id % 2, 1u);
}

}  // namespace
}  // namespace vorn::inmem
