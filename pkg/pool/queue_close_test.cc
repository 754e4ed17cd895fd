/*
 * Checks how closing a BlockingQueue affects items and waiters. Items queued before the close can
 * still be popped, later pushes are refused, and threads blocked in Push or Pop return. Consumers
 * use this to end their loops: Pop gives none once the queue is closed and drained.
 */
#include "pkg/pool/queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::pool {
namespace {

TEST(BlockingQueueTest, OrderAndClose) {
  BlockingQueue<int> q(3);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Push(3));  // closed: not taken
  EXPECT_EQ(q.Pop(), 2);    // what was queued is still taken
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(BlockingQueue<int>(0).capacity(), 1u);
}

TEST(BlockingQueueTest, ProducerAndConsumers) {
  BlockingQueue<int> q(4);
  constexpr int kItems = 10000;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (std::optional<int> v = q.Pop()) {
        sum += *v;
        ++taken;
      }
    });
  }
  for (int i = 1; i <= kItems; ++i) ASSERT_TRUE(q.Push(i));
  // Without the close the consumers would wait in Pop forever and the joins would hang.
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken, kItems);
  EXPECT_EQ(sum, long(kItems) * (kItems + 1) / 2);
}

TEST(BlockingQueueTest, CloseWakesWaiters) {
  BlockingQueue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  // Starts true, so the false checked at the end must come from Push.
  std::atomic<bool> pushed{true};
  std::thread producer([&] { pushed = full.Push(2); });  // waits for room
  BlockingQueue<int> empty(1);
  std::optional<int> got = 7;
  std::thread consumer([&] { got = empty.Pop(); });  // waits for an item
  // Close may come before or after the thread starts to wait; the result is the same either way.
  full.Close();
  empty.Close();
  producer.join();
  consumer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(full.Pop(), 1);
}

}  // namespace
}  // namespace vorn::pool
