/*
 * Tests the ID lists and their merges, the eviction list, the text set and the tag-set order.
 * Fixed cases pin the edges, such as empty inputs and IDs outside a list. Random rounds compare
 * the merges with the standard set algorithms, and the eviction list with Reject over a Union. The
 * generators have constant seeds, so a failing round comes back on the next run.
 */
#include "tsdb/index/inmem/series_ids.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::inmem {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Copies a list into a vector for comparison; an empty list gives an empty range and so an empty
// vector.
std::vector<uint64_t> vec(const seriesIDs& ids) { return {ids.begin(), ids.end()}; }

// Intersect runs in both directions because it swaps its inputs by length. Reject depends on the
// order of its operands, so its column holds only a without b.
TEST(SeriesIDsTest, Merges) {
  struct Case {
    std::vector<uint64_t> a, b, intersect, union_, reject;
  };
  const Case cases[] = {
      {{1, 3, 5}, {3, 4, 5, 6}, {3, 5}, {1, 3, 4, 5, 6}, {1}},
      {{1, 3}, {2, 3, 9}, {3}, {1, 2, 3, 9}, {1}},
      {{1, 2, 3}, {2, 7}, {2}, {1, 2, 3, 7}, {1, 3}},
      {{1, 2, 3}, {}, {}, {1, 2, 3}, {1, 2, 3}},
      {{}, {4, 5}, {}, {4, 5}, {}},
      {{}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const seriesIDs a(c.a), b(c.b);
    EXPECT_EQ(vec(a.Intersect(b)), c.intersect);
    EXPECT_EQ(vec(b.Intersect(a)), c.intersect);
    EXPECT_EQ(vec(a.Union(b)), c.union_);
    EXPECT_EQ(vec(a.Reject(b)), c.reject);
  }
}

TEST(SeriesIDsTest, Equals) {
  EXPECT_FALSE((seriesIDs{1, 2}).Equals(seriesIDs{1, 2, 3}));
  EXPECT_FALSE((seriesIDs{1, 2}).Equals(seriesIDs{1, 3}));
  EXPECT_TRUE((seriesIDs{1, 2}).Equals(seriesIDs{1, 2}));
  EXPECT_TRUE(seriesIDs().Equals(seriesIDs()));
}

// Random ascending lists over a small range, so that they overlap.
std::vector<uint64_t> randomIDs(std::mt19937_64& rng, size_t maxLen, uint64_t range) {
  // The length is drawn from 0 to maxLen, so empty lists occur too; removing duplicates may
  // shorten it further.
  std::vector<uint64_t> v(rng() % (maxLen + 1));
  for (uint64_t& x : v) x = rng() % range;
  std::sort(v.begin(), v.end());
  // std::unique drops only adjacent repeats, hence the sort before it.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

TEST(SeriesIDsTest, MergesAgreeWithStandardAlgorithms) {
  std::mt19937_64 rng(68);
  for (int round = 0; round < 500; ++round) {
    const auto a = randomIDs(rng, 40, 60), b = randomIDs(rng, 40, 60);
    std::vector<uint64_t> want;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    EXPECT_EQ(vec(seriesIDs(a).Intersect(seriesIDs(b))), want);
    // back_inserter appends, so the previous expectation has to go first.
    want.clear();
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    EXPECT_EQ(vec(seriesIDs(a).Union(seriesIDs(b))), want);
    want.clear();
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    EXPECT_EQ(vec(seriesIDs(a).Reject(seriesIDs(b))), want);
  }
}

TEST(EvictSeriesIDsTest, MarkAndEvict) {
  evictSeriesIDs e = newEvictSeriesIDs({1, 2, 3, 4});
  EXPECT_EQ(e.sz, 4);
  e.mark({2, 4});
  // Marking 2 a second time must not lower sz again: 4 elements less 2 distinct marks leaves 2.
  e.mark({2});
  EXPECT_EQ(e.sz, 2);
  EXPECT_THAT(vec(e.evict()), ElementsAre(1, 3));

  e = newEvictSeriesIDs({1, 2, 3, 4});
  e.mark({1, 2, 3, 4});
  EXPECT_EQ(e.sz, 0);
  EXPECT_THAT(vec(e.evict()), IsEmpty());

  // Every element is below 9: the walk stops at once.
  e = newEvictSeriesIDs({1, 2, 3});
  e.mark({9});
  EXPECT_EQ(e.sz, 3);
  EXPECT_THAT(vec(e.evict()), ElementsAre(1, 2, 3));

  // IDs absent from the list, between and before its elements.
  e = newEvictSeriesIDs({10, 20, 30});
  // 5 leaves the window at 10, 15 moves it to 20, 20 is marked, and 25 finds only 30, which stays.
  e.mark({5, 15, 20, 25});
  EXPECT_THAT(vec(e.evict()), ElementsAre(10, 30));
}

TEST(EvictSeriesIDsTest, MarkThenEvictEqualsRejectOfTheUnion) {
  std::mt19937_64 rng(6868);
  for (int round = 0; round < 300; ++round) {
    const seriesIDs all(randomIDs(rng, 60, 80));
    evictSeriesIDs e = newEvictSeriesIDs(all);
    seriesIDs marked;
    const int lists = int(rng() % 5);
    for (int i = 0; i < lists; ++i) {
      // Marks range up to 99 while the list stops at 79, so some marks run past its last element.
      const seriesIDs m(randomIDs(rng, 20, 100));
      e.mark(m);
      marked = marked.Union(m);
    }
    // The union holds an ID once even if several lists marked it, so the check of sz below also
    // proves that repeated marks are counted once.
    const seriesIDs want = all.Reject(marked);
    EXPECT_EQ(vec(e.evict()), vec(want));
    EXPECT_EQ(e.sz, int64_t(want.size()));
  }
}

TEST(StringSetTest, ListUnionIntersect) {
  stringSet a;
  a.add("c", "a");
  a.add("b");
  a.add("a");
  EXPECT_THAT(a.list(), ElementsAre("a", "b", "c"));

  stringSet b;
  b.add("b", "d");
  EXPECT_THAT(a.union_(b).list(), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(a.intersect(b).list(), ElementsAre("b"));
  // a has three members and b two, so the two directions cover intersect with and without its
  // swap.
  EXPECT_THAT(b.intersect(a).list(), ElementsAre("b"));

  stringSet c;
  c.add("x");
  EXPECT_EQ(a.intersect(c).size(), 0u);
  EXPECT_EQ(stringSet().union_(c).list(), c.list());
}

TEST(ByTagKeyTest, SortsByKeyBytes) {
  std::vector<query::TagSet> sets(4);
  sets[0].Key = "host|b";
  sets[1].Key = "";
  // The explicit length covers the five characters of "host|" and the byte 0xff. That byte must
  // sort after the letters, which holds only if bytes compare as unsigned.
  sets[2].Key = std::string("host|\xff", 6);
  sets[3].Key = "host|a";
  byTagKey{&sets}.Sort();
  std::vector<std::string> keys;
  for (const auto& s : sets) keys.push_back(s.Key);
  EXPECT_THAT(keys, ElementsAreArray({std::string(), std::string("host|a"), std::string("host|b"),
                                      std::string("host|\xff", 6)}));
}

TEST(GrowingSeriesIDsTest, HandedOutListsKeepTheirStorage) {
  growingSeriesIDs g;
  std::vector<seriesIDs> lists;
  std::vector<const uint64_t*> data;
  // Storage starts at 16 IDs and doubles when full, so 200 appends move it several times, and the
  // lists end up spread over several vectors.
  for (uint64_t id = 1; id <= 200; ++id) {
    g.push_back(id);
    lists.push_back(g.list());
    data.push_back(lists.back().begin());
  }
  // Replacing and then emptying the contents drops the grower's own hold on its storage. The lists
  // must still have their recorded addresses and IDs afterwards.
  g.assign({500});
  g.clear();
  for (size_t i = 0; i < lists.size(); ++i) {
    ASSERT_EQ(lists[i].size(), i + 1);
    // An unchanged address shows that the list still reads the storage it was given, not a moved
    // copy.
    EXPECT_EQ(lists[i].begin(), data[i]);
    for (size_t j = 0; j <= i; ++j) ASSERT_EQ(lists[i][j], j + 1);
  }
}

}  // namespace
}  // namespace vorn::inmem
