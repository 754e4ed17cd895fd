/*
 * Tests three tools for coordinating threads: the queue, the one-shot Signal and the WaitGroup
 * counter. Most tests start threads that may block, release them from the test thread and join
 * them before reading plain results. They use no sleeps, so a thread may reach its wait before or
 * after the release, and the expected result holds in both orders.
 */
#include "pkg/pool/queue.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/pool/signal.h"
#include "pkg/pool/wait_group.h"

namespace vorn::pool {
namespace {

TEST(BlockingQueue, KeepsOrderAndRefusesWhenFullWithoutWaiting) {
  BlockingQueue<std::string> q(2);
  EXPECT_TRUE(q.Push("a"));
  // TryPush takes a reference to a variable, which lets the test look at c after the refusal.
  std::string b = "b", c = "c";
  EXPECT_TRUE(q.TryPush(b));
  EXPECT_FALSE(q.TryPush(c));
  EXPECT_EQ(c, "c");  // left as it was
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.TryPop(), "b");
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(BlockingQueue<int>(0).capacity(), 1u);
}

TEST(BlockingQueue, CloseDrainsThenEnds) {
  BlockingQueue<int> q(4);
  q.Push(1);
  q.Push(2);
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Push(3));
  int four = 4;
  EXPECT_FALSE(q.TryPush(four));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// A producer waits for room, a consumer for an item, and Close releases
// both kinds of waiter.
TEST(BlockingQueue, WaitersAreReleased) {
  BlockingQueue<int> q(1);
  q.Push(1);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    pushed = q.Push(2);  // waits: the queue is full
  });
  // Whether or not the producer is waiting yet, 1 is at the front, so this Pop returns 1 and frees
  // the only place.
  EXPECT_EQ(q.Pop(), 1);  // makes room
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.Pop(), 2);

  std::optional<int> got = 99;
  std::thread consumer([&] { got = q.Pop(); });  // waits: the queue is empty
  q.Push(7);
  consumer.join();
  EXPECT_EQ(got, 7);

  q.Push(1);
  // pushed is still true from the first producer, so the false below shows that this Push was
  // refused.
  std::thread blocked([&] { pushed = q.Push(8); });  // full: waits until the close
  q.Close();
  blocked.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(), 1);
  // The queue is closed and drained by now, so this Pop returns without waiting.
  std::thread late([&] { got = q.Pop(); });
  late.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BlockingQueue, PopUnlessGivesUpOnceWoken) {
  BlockingQueue<int> q(1);
  std::atomic<bool> stop{false};
  std::optional<int> got = 1;
  std::thread waiter([&] { got = q.PopUnless([&] { return stop.load(); }); });
  // The flag is set before Wake, so a waiter that is woken finds it true; one that starts later
  // sees it on its first test.
  stop = true;
  q.Wake();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  // An item is taken before the stop condition is tested.
  q.Push(5);
  EXPECT_EQ(q.PopUnless([] { return true; }), 5);
}

TEST(BlockingQueue, ManyProducersAndConsumers) {
  BlockingQueue<int64_t> q(3);
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (std::optional<int64_t> v = q.Pop()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer p pushes p * 2000 + 1 to (p + 1) * 2000, so together they push 1 to 8000, once
      // each.
      for (int i = 1; i <= kEach; ++i) q.Push(int64_t(p) * kEach + i);
    });
  }
  for (auto& t : producers) t.join();
  // Closed only after the producers are joined, since a push after the close would be refused and
  // its item lost.
  q.Close();
  for (auto& t : consumers) t.join();
  const int64_t n = int64_t(kProducers) * kEach;
  EXPECT_EQ(count, n);
  // The sum of 1 to 8000 is 8000 * 8001 / 2 = 32004000; a lost or repeated item would normally
  // change the count above.
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

TEST(Signal, FiresOnceForEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      s.Wait();
      ++woken;
    });
  }
  s.Fire();
  s.Fire();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(s.Fired());
  s.Wait();  // returns at once
}

TEST(Signal, WaitUntilEndsAtTheDeadlineOrTheFire) {
  Signal s;
  // A deadline already passed: no wait, not fired.
  EXPECT_FALSE(s.WaitUntil(std::chrono::steady_clock::now()));
  std::thread firer([&] { s.Fire(); });
  // The hour is only an upper bound; the wait ends as soon as the other thread fires.
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  firer.join();
  // This deadline is long past, yet the result is true: a fired signal wins over the deadline.
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::time_point{}));
}

TEST(WaitGroup, WaitReturnsWhenTheCountIsZero) {
  WaitGroup wg(1);
  std::atomic<int> done{0};
  // 1 + 2 = 3, one for each worker. Counting before the threads start keeps Wait from seeing zero
  // too early.
  wg.Add(2);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      // Raised before Done, so the total is complete when Wait returns, even though the threads
      // are not joined yet.
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 3);
  for (auto& t : workers) t.join();
  wg.Wait();  // zero: returns at once
}

TEST(WaitGroupDeathTest, ANegativeCountStops) {
  WaitGroup wg;
  // The count starts at 0, so one Done makes it negative. The statement runs in a child process,
  // which must die with this text on standard error.
  EXPECT_DEATH(wg.Done(), "negative wait group counter");
}

}  // namespace
}  // namespace vorn::pool
