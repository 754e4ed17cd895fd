#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/pool/signal.h"
#include "tsdb/index/inmem/inmem_test_util.h"
#include "tsdb/index/inmem/meta.h"
#include "tsdb/meta.h"
#include "tsdb/series_set.h"

namespace vorn::inmem {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A group as text: its key, then each series key with its filter.
std::vector<std::string> describe(const std::vector<query::TagSet>& sets) {
  std::vector<std::string> out;
  for (const query::TagSet& t : sets) {
    std::string s = "[" + t.Key + "]";
    EXPECT_EQ(t.SeriesKeys.size(), t.Filters.size());
    for (size_t i = 0; i < t.SeriesKeys.size(); ++i) {
      s += " " + t.SeriesKeys[i];
      if (t.Filters[i]) s += " {" + t.Filters[i]->String() + "}";
    }
    out.push_back(s);
  }
  return out;
}

class TagSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Added in an order that differs from the key order.
    for (auto [id, key] : {std::pair<uint64_t, const char*>{1, "cpu,host=b,region=x"},
                           {2, "cpu,host=a"},
                           {3, "cpu,zone=1"},
                           {4, "cpu,host=a,region=x,zone=2"},
                           {5, "cpu,host=a,region=x"},
                           {6, "cpu"}}) {
      m->AddSeries(newTestSeries(id, key));
    }
    m->SetFieldName("value");
  }

  Result<std::vector<query::TagSet>> tagSets(const query::IteratorOptions& opt) { return m->TagSets(*shard, opt); }

  measurementPtr m = newMeasurement("db", "cpu");
  std::shared_ptr<tsdb::SeriesIDSet> shard = tsdb::NewSeriesIDSet({1, 2, 3, 4, 5, 6});
};

TEST_F(TagSetsTest, WithoutDimensionsOneGroup) {
  auto r = tagSets({});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(describe(*r), ElementsAre("[] cpu cpu,host=a cpu,host=a,region=x cpu,host=a,region=x,zone=2 "
                                        "cpu,host=b,region=x cpu,zone=1"));
}

TEST_F(TagSetsTest, GroupsByTheSortedDimensions) {
  query::IteratorOptions opt;
  opt.Dimensions = {"region", "host"};
  opt.Condition = parse("host = 'a' OR value > 1");
  auto r = tagSets(opt);
  ASSERT_TRUE(r.has_value());
  // Groups in key byte order, the empty key first; each filter beside its
  // series key after the sort.
  EXPECT_THAT(describe(*r), ElementsAre("[] cpu {value > 1} cpu,zone=1 {value > 1}",
                                        "[host|a] cpu,host=a",
                                        "[host|region|a|x] cpu,host=a,region=x cpu,host=a,region=x,zone=2",
                                        "[host|region|b|x] cpu,host=b,region=x {value > 1}"));
  // The options are not changed.
  EXPECT_THAT(opt.Dimensions, ElementsAre("region", "host"));
}

TEST_F(TagSetsTest, OutsideTheShardDeletedOrRefusedIsNeitherGroupedNorCounted) {
  shard = tsdb::NewSeriesIDSet({1, 3, 4, 5, 6});  // not 2
  m->SeriesByID(3)->Delete();
  auto refuseB = std::make_shared<testAuthorizer>([](const models::Tags& t) { return t.GetString("host") != "b"; });
  query::IteratorOptions opt;
  opt.Authorizer = refuseB;
  // Three series are left, the last candidate among them: with a limit of
  // 2 they pass, as one series beyond the limit is still grouped when no
  // candidate follows.
  opt.MaxSeriesN = 2;
  auto r = tagSets(opt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(describe(*r), ElementsAre("[] cpu cpu,host=a,region=x cpu,host=a,region=x,zone=2"));
  EXPECT_EQ(refuseB->lastDatabase(), "db");
  EXPECT_EQ(refuseB->lastMeasurement(), "cpu");
}

TEST_F(TagSetsTest, SeriesLimit) {
  query::IteratorOptions opt;
  opt.MaxSeriesN = 2;
  // Three candidates: all three are grouped.
  opt.Condition = parse("host = 'a'");
  auto r = tagSets(opt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].SeriesKeys.size(), 3u);
  // A fourth candidate finds three grouped.
  opt.Condition = parse("host = 'a' OR host = 'b'");
  r = tagSets(opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "max-select-series limit exceeded: (3/2)");
  // No limit at 0 or below.
  opt.MaxSeriesN = -1;
  EXPECT_TRUE(tagSets(opt).has_value());
}

TEST_F(TagSetsTest, Interrupted) {
  auto closed = std::make_shared<pool::Signal>();
  closed->Fire();
  query::IteratorOptions opt;
  opt.InterruptCh = closed;
  opt.Condition = parse("host = 'b'");
  auto r = tagSets(opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), query::ErrQueryInterrupted);
  opt.Condition = parse("host = 'zzz'");
  r = tagSets(opt);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, IsEmpty());
}

// A model of grouping over random fixtures: every matching, live, permitted
// series of the shard lands in the group of its key, groups and series in
// order.
TEST(TagSetsModelTest, AgreesWithAModel) {
  std::mt19937_64 rng(690);
  const std::vector<std::string> keys{"a", "b", "c"};
  for (int round = 0; round < 50; ++round) {
    auto m = newMeasurement("db", "cpu");
    std::vector<uint64_t> inShard;
    std::map<uint64_t, std::string> keyByID;
    std::map<uint64_t, models::Tags> tagsByID;
    for (uint64_t id = 1; id <= 30; ++id) {
      std::string key = "cpu";
      for (const std::string& k : keys) {
        if (rng() % 3 == 0) continue;
        key += "," + k + "=" + std::string(1, char('x' + rng() % 3));
      }
      auto s = newTestSeries(id, key);
      if (!m->AddSeries(s)) continue;
      if (rng() % 5 == 0) s->Delete();
      if (rng() % 4) inShard.push_back(id);
      keyByID[id] = key;
      tagsByID[id] = s->Tags;
    }
    auto shard = tsdb::NewSeriesIDSet(std::span<const uint64_t>(inShard));
    query::IteratorOptions opt;
    for (const std::string& k : keys) {
      if (rng() % 2) opt.Dimensions.push_back(k);
    }
    std::shuffle(opt.Dimensions.begin(), opt.Dimensions.end(), rng);
    const std::string want = std::string(1, char('x' + rng() % 3));
    opt.Condition = parse("a != '" + want + "'");

    std::vector<std::string> dims = opt.Dimensions;
    std::sort(dims.begin(), dims.end());
    std::map<std::string, std::vector<std::string>> model;
    for (const auto& [id, key] : keyByID) {
      auto s = m->SeriesByID(id);
      if (s->Deleted() || !shard->Contains(id) || s->Tags.GetString("a") == want) continue;
      model[tsdb::MakeTagsKey(dims, s->Tags)].push_back(key);
    }
    auto r = m->TagSets(*shard, opt);
    ASSERT_TRUE(r.has_value());
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& t : *r) got.emplace_back(t.Key, t.SeriesKeys);
    std::vector<std::pair<std::string, std::vector<std::string>>> wantGroups;
    for (auto& [k, v] : model) {
      std::sort(v.begin(), v.end());
      wantGroups.emplace_back(k, v);
    }
    EXPECT_EQ(got, wantGroups);
  }
}

}  // namespace
}  // namespace vorn::inmem
