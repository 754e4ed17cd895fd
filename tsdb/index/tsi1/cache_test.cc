#include "tsdb/index/tsi1/cache.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::tsi1 {
namespace {

std::shared_ptr<tsdb::SeriesIDSet> Set(std::initializer_list<uint64_t> ids) { return tsdb::NewSeriesIDSet(ids); }

std::vector<uint64_t> IDs(const std::shared_ptr<tsdb::SeriesIDSet>& s) { return s ? s->Slice() : std::vector<uint64_t>{}; }

TEST(TagValueSeriesIDCache, EvictsTheLeastRecentlyUsed) {
  TagValueSeriesIDCache c(100);
  for (int i = 0; i < 100; ++i) c.Put("m", "k", std::to_string(i), Set({uint64_t(i)}).get());
  EXPECT_EQ(c.size(), 100u);

  // A hit on the oldest entry makes it the most recent: the 101st Put then
  // evicts the second oldest.
  EXPECT_EQ(IDs(c.Get("m", "k", "0")), std::vector<uint64_t>{0});
  c.Put("m", "k", "100", Set({100}).get());
  EXPECT_EQ(c.size(), 100u);
  EXPECT_TRUE(c.exists("m", "k", "0"));
  EXPECT_FALSE(c.exists("m", "k", "1"));
  EXPECT_TRUE(c.exists("m", "k", "100"));

  // Without hits, the next Put evicts the oldest remaining.
  c.Put("m", "k", "101", nullptr);
  EXPECT_FALSE(c.exists("m", "k", "2"));
}

TEST(TagValueSeriesIDCache, PutOfACachedTripleKeepsSetAndPlace) {
  TagValueSeriesIDCache c(2);
  c.Put("m", "k", "a", Set({1}).get());
  c.Put("m", "k", "b", Set({2}).get());
  c.Put("m", "k", "a", Set({9}).get());  // no change, and "a" stays the oldest
  EXPECT_EQ(IDs(c.Get("m", "k", "a")), std::vector<uint64_t>{1});
  c.Put("m", "k", "c", nullptr);
  // The Get above made "a" the most recent, so "b" went.
  EXPECT_TRUE(c.exists("m", "k", "a"));
  EXPECT_FALSE(c.exists("m", "k", "b"));
}

TEST(TagValueSeriesIDCache, StoresACopy) {
  TagValueSeriesIDCache c(10);
  auto s = Set({1, 2});
  c.Put("m", "k", "v", s.get());
  s->Add(3);
  EXPECT_EQ(IDs(c.Get("m", "k", "v")), (std::vector<uint64_t>{1, 2}));
}

TEST(TagValueSeriesIDCache, CapacityZeroOrLessKeepsNothing) {
  for (int cap : {0, -3}) {
    TagValueSeriesIDCache c(cap);
    c.Put("m", "k", "v", Set({1}).get());
    EXPECT_EQ(c.size(), 0u);
    EXPECT_FALSE(c.measurementContainsSets("m"));
    EXPECT_EQ(c.Get("m", "k", "v"), nullptr);
  }
}

TEST(TagValueSeriesIDCache, EvictingAMeasurementsLastEntryRemovesItsMaps) {
  TagValueSeriesIDCache c(2);
  c.Put("cpu", "host", "a", Set({1}).get());
  c.Put("mem", "host", "a", Set({2}).get());
  EXPECT_TRUE(c.measurementContainsSets("cpu"));
  c.Put("mem", "region", "west", Set({3}).get());
  EXPECT_FALSE(c.measurementContainsSets("cpu"));
  EXPECT_TRUE(c.measurementContainsSets("mem"));
  // The key map of "host" under "mem" stays while it holds an entry.
  c.Put("disk", "x", "y", nullptr);
  EXPECT_TRUE(c.exists("mem", "region", "west"));
  EXPECT_FALSE(c.exists("mem", "host", "a"));
}

TEST(TagValueSeriesIDCache, AddAndDeleteChangeCachedSetsOnly) {
  TagValueSeriesIDCache c(10);
  // Uncached triples are left alone.
  c.addToSet("m", "k", "v", 1);
  c.Delete("m", "k", "v", 1);
  EXPECT_EQ(c.size(), 0u);

  // An entry without a set answers none, and gets one from addToSet.
  c.Put("m", "k", "v", nullptr);
  EXPECT_TRUE(c.exists("m", "k", "v"));
  EXPECT_EQ(c.Get("m", "k", "v"), nullptr);
  c.remove("m", "k", "v", 1);
  EXPECT_EQ(c.Get("m", "k", "v"), nullptr);
  c.addToSet("m", "k", "v", 7);
  EXPECT_EQ(IDs(c.Get("m", "k", "v")), std::vector<uint64_t>{7});

  // Removing the last ID leaves an empty set, which is a hit.
  c.Delete("m", "k", "v", 7);
  auto got = c.Get("m", "k", "v");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Cardinality(), 0u);
}

TEST(TagValueSeriesIDCache, AddToSetKeepsThePlace) {
  TagValueSeriesIDCache c(2);
  c.Put("m", "k", "a", Set({}).get());
  c.Put("m", "k", "b", Set({}).get());
  c.addToSet("m", "k", "a", 1);
  c.Delete("m", "k", "a", 1);
  c.Put("m", "k", "c", nullptr);
  EXPECT_FALSE(c.exists("m", "k", "a"));
}

// Eight holders of the shared lock give one entry its first set at once; no
// ID is lost.
TEST(TagValueSeriesIDCache, ConcurrentFirstSetLosesNoID) {
  for (int round = 0; round < 20; ++round) {
    TagValueSeriesIDCache c(10);
    c.Put("m", "k", "v", nullptr);
    std::vector<std::thread> threads;
    for (uint64_t t = 1; t <= 8; ++t) {
      threads.emplace_back([&c, t] {
        c.RLock();
        for (uint64_t i = 0; i < 50; ++i) {
          if (c.measurementContainsSets("m")) c.addToSet("m", "k", "v", t * 1000 + i);
        }
        c.RUnlock();
      });
    }
    for (auto& th : threads) th.join();
    auto got = c.Get("m", "k", "v");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Cardinality(), 400u);
  }
}

}  // namespace
}  // namespace vorn::tsi1
