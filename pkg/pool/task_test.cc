#include "pkg/pool/task.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/pool/signal.h"

namespace vorn::pool {
namespace {

// The count follows the CPU affinity of the calling thread, not the
// processors of the machine, so pools under taskset or a cpuset are sized
// for the processors the process may use.
TEST(Processors, FollowsTheAffinityMask) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  struct Restore {
    const cpu_set_t& set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{saved};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &saved)) cpus.push_back(c);
  }
  ASSERT_FALSE(cpus.empty());

  cpu_set_t mask;
  CPU_ZERO(&mask);
  CPU_SET(cpus[0], &mask);
  ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(Processors(), 1u);
  if (cpus.size() == 2) {
    CPU_SET(cpus[1], &mask);
    ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(Processors(), 2u);
  }
}

TEST(WorkerPool, RunsEveryTaskAndDrainsOnDestruction) {
  std::atomic<int> ran{0};
  std::set<std::thread::id> threads;
  std::mutex mu;
  {
    WorkerPool pool(3);
    EXPECT_EQ(pool.Workers(), 3u);
    for (int i = 0; i < 100; ++i) {
      pool.Submit([&] {
        ++ran;
        std::lock_guard<std::mutex> l(mu);
        threads.insert(std::this_thread::get_id());
      });
    }
  }
  EXPECT_EQ(ran, 100);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, BoundedWorkers) {
  struct Case {
    int64_t asked;
    size_t items, want;
  } cases[] = {{0, 8, 1}, {-5, 8, 1}, {1, 8, 1}, {8, 8, 8}, {100000, 8, 8}, {INT64_MAX, 8, 8},
               {3, 8, 3}, {4, 0, 1}, {0, 0, 1}, {INT64_MIN, 1, 1}};
  for (const Case& c : cases) EXPECT_EQ(BoundedWorkers(c.asked, c.items), c.want) << c.asked << " " << c.items;
}

TEST(WorkerPool, AFullQueueRunsTheTaskOnTheCaller) {
  WorkerPool pool(1, 1);
  Signal release, started;
  pool.Submit([&] {
    started.Fire();
    release.Wait();
  });
  started.Wait();
  pool.Submit([] {});  // fills the queue
  std::thread::id ranOn;
  pool.Submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  release.Fire();
}

TEST(TaskGroup, WaitsForAllAndKeepsTheFirstFailureInTime) {
  // One worker and room for one queued task: the worker holds "late", the
  // queue holds a filler, so "early" runs on the caller inside Go and ends
  // first although it was started last.
  WorkerPool pool(1, 1);
  TaskGroup g(pool);
  const Error late = NewError("late"), early = NewError("early");
  Signal started, release;
  std::atomic<int> ran{0};
  g.Go([&] {
    started.Fire();
    release.Wait();
    ++ran;
    return late;
  });
  started.Wait();
  g.Go([&] {
    ++ran;
    return Error();
  });
  g.Go([&] {
    ++ran;
    return early;
  });
  EXPECT_EQ(ran, 1);
  release.Fire();
  EXPECT_EQ(g.Wait(), early);
  EXPECT_EQ(ran, 3);
  // The group starts afresh.
  EXPECT_TRUE(g.Wait().ok());
  for (int i = 0; i < 20; ++i) g.Go([] { return Error(); });
  EXPECT_TRUE(g.Wait().ok());
}

// Every task of a one-worker pool waits for a group of its own: the waiting
// threads run the queued tasks themselves.
TEST(TaskGroup, NestedGroupsDoNotDeadlock) {
  WorkerPool pool(1);
  std::atomic<int> leaves{0};
  TaskGroup outer(pool);
  for (int i = 0; i < 8; ++i) {
    outer.Go([&] {
      TaskGroup inner(pool);
      for (int j = 0; j < 8; ++j) {
        inner.Go([&] {
          TaskGroup innermost(pool);
          innermost.Go([&] {
            ++leaves;
            return Error();
          });
          return innermost.Wait();
        });
      }
      return inner.Wait();
    });
  }
  EXPECT_TRUE(outer.Wait().ok());
  EXPECT_EQ(leaves, 64);
}

TEST(TaskGroup, RunsInParallelOnTheDefaultPool) {
  const size_t n = std::min<size_t>(Processors(), 4);
  if (WorkerPool::Default().Workers() < n || n < 2) GTEST_SKIP() << "one processor";
  // n tasks that each wait until all have started can only finish when they
  // run side by side (the waiting caller runs at most one of them).
  std::atomic<size_t> started{0};
  TaskGroup g;
  for (size_t i = 0; i < n; ++i) {
    g.Go([&] {
      ++started;
      while (started.load() < n) std::this_thread::yield();
      return Error();
    });
  }
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_GE(Processors(), 1u);
}

TEST(TaskGroup, DestructionWaits) {
  WorkerPool pool(2);
  std::atomic<int> ran{0};
  {
    TaskGroup g(pool);
    for (int i = 0; i < 10; ++i) {
      g.Go([&] {
        ++ran;
        return Error();
      });
    }
  }
  EXPECT_EQ(ran, 10);
}

// Every index runs once on at most the workers asked for; with failures the
// lowest failing index is reported, whichever failed first in time, and one
// worker stops exactly where a loop would.
TEST(ForEachIndex, RunsEachIndexOnceAndReportsTheLowestFailure) {
  for (size_t workers : {size_t(1), size_t(3), size_t(1000)}) {
    SCOPED_TRACE(workers);
    std::mutex mu;
    std::vector<int> runs(40, 0);
    std::set<std::thread::id> threads;
    EXPECT_TRUE(ForEachIndex(runs.size(), workers, [&](size_t i) {
                  std::lock_guard lock(mu);
                  ++runs[i];
                  threads.insert(std::this_thread::get_id());
                  return Error();
                }).ok());
    EXPECT_EQ(runs, std::vector<int>(40, 1));
    EXPECT_LE(threads.size(), std::min(workers, Processors() + 1));

    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<bool>> ran(40);
      Error err = ForEachIndex(ran.size(), workers, [&](size_t i) -> Error {
        ran[i] = true;
        // The later failure comes first in time.
        if (i == 9) std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        if (i == 9 || i == 12) return Errorf("failed at {}", i);
        return Error();
      });
      EXPECT_EQ(err.message(), "failed at 9");
      for (size_t i = 0; i <= 9; ++i) EXPECT_TRUE(ran[i]) << i;
      if (workers == 1) {
        for (size_t i = 10; i < ran.size(); ++i) EXPECT_FALSE(ran[i]) << i;
      }
    }
  }
  EXPECT_TRUE(ForEachIndex(0, 4, [](size_t) { return NewError("never called"); }).ok());
}

}  // namespace
}  // namespace vorn::pool
