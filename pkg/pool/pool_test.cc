/*
 * Checks which objects the two pools keep, hand out again or drop. The byte pool tests tell a
 * reused buffer from a new one by its fill value and its capacity. The Generic tests count
 * constructor calls or share one pool between threads.
 */
#include "pkg/pool/pool.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::pool {
namespace {

LimitedBytes::Buffer WithCapacity(size_t cap, uint8_t fill = 0) {
  LimitedBytes::Buffer b;
  b.reserve(cap);
  // Fills the room reserved above without reallocating, so the capacity stays at the size the
  // tests compare with.
  b.assign(cap, fill);
  return b;
}

TEST(LimitedBytesTest, KeepsAtMostCapacity) {
  LimitedBytes p(2, 1024);
  for (uint8_t i = 1; i <= 3; ++i) p.Put(WithCapacity(16, i));
  EXPECT_EQ(p.Len(), 2u);  // the third was dropped
  EXPECT_EQ(p.Get(4)[0], 1);
  EXPECT_EQ(p.Get(4)[0], 2);
  // Both pooled buffers were taken and not returned, so this one is new: zero-filled, with
  // capacity 4 and not 16.
  LimitedBytes::Buffer fresh = p.Get(4);
  EXPECT_EQ(fresh, LimitedBytes::Buffer(4, 0));
  EXPECT_EQ(fresh.capacity(), 4u);
}

TEST(LimitedBytesTest, GetReusesOrReplaces) {
  LimitedBytes p(4, 1024);
  p.Put(WithCapacity(64, 7));
  LimitedBytes::Buffer small = p.Get(10);
  EXPECT_EQ(small.size(), 10u);
  EXPECT_EQ(small.capacity(), 64u);
  EXPECT_EQ(small[9], 7);  // old contents in place

  p.Put(WithCapacity(64, 7));
  LimitedBytes::Buffer big = p.Get(100);
  EXPECT_EQ(big.size(), 100u);
  EXPECT_EQ(big.capacity(), 100u);
  EXPECT_EQ(big[0], 0);
  EXPECT_EQ(p.Len(), 0u);  // the too-small buffer was dropped
}

TEST(LimitedBytesTest, MaxSizeIsExclusive) {
  LimitedBytes p(4, 64);
  // A capacity of 64 equals the limit and is refused; 63 below is kept.
  p.Put(WithCapacity(64));
  EXPECT_EQ(p.Len(), 0u);
  p.Put(WithCapacity(63));
  EXPECT_EQ(p.Len(), 1u);
}

TEST(GenericTest, ReturnsPooledWhateverItsSize) {
  int made = 0;
  Generic<std::unique_ptr<std::vector<int>>> p(1, [&made](int sz) {
    ++made;
    return std::make_unique<std::vector<int>>(size_t(sz));
  });
  auto a = p.Get(10);
  EXPECT_EQ(a->size(), 10u);
  p.Put(std::move(a));
  p.Put(std::make_unique<std::vector<int>>(3));  // pool full: dropped
  EXPECT_EQ(p.Get(1000)->size(), 10u);
  EXPECT_EQ(p.Get(5)->size(), 5u);
  // Get(10) and Get(5) called the constructor; Get(1000) received the pooled object of size 10.
  EXPECT_EQ(made, 2);
}

TEST(GenericTest, ConcurrentUse) {
  Generic<std::unique_ptr<int>> p(4, [](int) { return std::make_unique<int>(0); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p] {
      for (int i = 0; i < 1000; ++i) {
        auto v = p.Get(0);
        // An object belongs to one thread between Get and Put, so the increment needs no lock.
        ++*v;
        p.Put(std::move(v));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vorn::pool
