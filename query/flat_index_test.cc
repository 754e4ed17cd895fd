#include "query/flat_index.h"

#include <vector>

#include <gtest/gtest.h>

namespace vorn::query {
namespace {

TEST(FlatIndexTest, FindsWhatWasStoredUntilCleared) {
  FlatIndex idx;
  std::vector<int> entries;
  // Few distinct hashes, so that entries collide and probe; positions are
  // told apart by the entries themselves.
  auto hash = [](int e) { return uint64_t(e % 7); };
  auto find = [&](int e) { return idx.Find(hash(e), [&](uint32_t pos) { return entries[pos] == e; }); };
  EXPECT_EQ(find(1), FlatIndex::kNone);
  // A few entries (kept in the index itself), growth into the table, a
  // smaller fill of the grown table, and a few again.
  const int sizes[] = {3, 1000, 20, 4, 5};
  for (int round = 0; round < 5; ++round) {
    const int n = sizes[round];
    entries.clear();
    idx.Clear();
    for (int e = 0; e < n; ++e) {
      EXPECT_EQ(find(e + round), FlatIndex::kNone);
      entries.push_back(e + round);
      idx.Insert(hash(e + round), uint32_t(entries.size() - 1));
    }
    for (int e = 0; e < n; ++e) ASSERT_EQ(find(e + round), uint32_t(e)) << round;
    EXPECT_EQ(find(n + round), FlatIndex::kNone);
  }
  idx.Clear();
  EXPECT_EQ(find(2), FlatIndex::kNone);
}

}  // namespace
}  // namespace vorn::query
