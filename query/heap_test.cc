#include "query/heap.h"

#include <random>
#include <utility>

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

// PushPopKeeps against the pair it stands for, over heaps of many equal
// keys changed by the heap's own operations between the questions: it must
// hold exactly when Push and Pop give the item back and leave every item in
// its place, and what it keeps of one answer must not outlive a change.
TEST(HeapTest, PushPopKeepsExactlyWhenThePairChangesNothing) {
  std::mt19937 rng(5);
  int kept = 0, moved = 0;
  for (int round = 0; round < 2000; ++round) {
    const int keys = 1 + int(rng() % 6);
    Heap<std::pair<int, int>, ByKey> h(ByKey{});
    const size_t n = rng() % 40;
    int id = 0;
    for (size_t i = 0; i < n; ++i) h.items().push_back({int(rng() % keys), id++});
    h.Init();
    for (int step = 0; step < 12; ++step) {
      const std::pair<int, int> x{int(rng() % keys) - 1, id++};
      Heap<std::pair<int, int>, ByKey> pair = h;
      pair.Push(x);
      const bool same = pair.Pop() == x && pair.items() == std::as_const(h).items();
      ASSERT_EQ(h.PushPopKeeps(x), same) << "round " << round << " step " << step;
      (same ? kept : moved)++;
      switch (rng() % 4) {
        case 0:
          if (!h.empty()) h.Pop();
          break;
        case 1:
          h.Push({int(rng() % keys), id++});
          break;
        case 2:  // the pair itself, which changes nothing when it keeps x
          h = pair;
          break;
        default:  // asked again unchanged
          break;
      }
    }
  }
  // Both outcomes are common, with and without ties.
  EXPECT_GT(kept, 2000);
  EXPECT_GT(moved, 2000);
}

TEST(HeapDeathTest, OutsideTheHeapStops) {
  Heap<int, std::less<int>> h(std::less<int>{});
  h.items().push_back(1);
  EXPECT_DEATH(h.Swap(0, 1), "panic: heap: swap of 0 and 1 in a heap of 1");
  h.Pop();
  EXPECT_DEATH(h.Pop(), "panic: heap: pop of an empty heap");
  EXPECT_DEATH(h.Top(), "panic: heap: top of an empty heap");
}

}  // namespace
}  // namespace vorn::query
