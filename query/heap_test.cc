#include "query/heap.h"

#include <gtest/gtest.h>

namespace vorn::query {
namespace {

struct ByKey {
  bool operator()(const std::pair<int, int>& a, const std::pair<int, int>& b) const { return a.first < b.first; }
};

TEST(HeapTest, OrderAndTies) {
  Heap<std::pair<int, int>, ByKey> h(ByKey{});
  for (int i = 0; i < 6; ++i) h.items().push_back({i % 3, i});
  h.Init();
  h.Push({0, 6});
  std::vector<std::pair<int, int>> got;
  while (!h.empty()) got.push_back(h.Pop());
  // Keys come out ascending; among equal keys the build, push and pop rules
  // decide (the order traced by hand through those rules).
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {0, 3}, {0, 6}, {1, 4}, {1, 1}, {2, 5}, {2, 2}}));
}

TEST(HeapDeathTest, OutsideTheHeapStops) {
  Heap<int, std::less<int>> h(std::less<int>{});
  h.items().push_back(1);
  EXPECT_DEATH(h.Swap(0, 1), "panic: heap: swap of 0 and 1 in a heap of 1");
  h.Pop();
  EXPECT_DEATH(h.Pop(), "panic: heap: pop of an empty heap");
}

}  // namespace
}  // namespace vorn::query
