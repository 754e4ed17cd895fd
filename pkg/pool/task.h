// Running functions in parallel: a persistent pool of worker threads over a
// bounded queue of tasks, and task groups that run functions on a pool, wait
// for all of them and report the first failure in time.
//
// A thread that waits for its group runs queued tasks of the pool itself
// meanwhile, so groups may be nested (a task waiting for a group of its own)
// on a pool of any size without running out of workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/pool/queue.h"

namespace vorn::pool {

// The number of processors this process may run on (at least 1).
size_t Processors();

// The workers worth starting for `items` pieces of work that workers take
// one at a time: the count asked for, at least 1, and at most one per piece.
inline size_t BoundedWorkers(int64_t asked, size_t items) {
  const size_t most = items == 0 ? 1 : items;
  return asked < 1 ? 1 : uint64_t(asked) < most ? size_t(asked) : most;
}

// A fixed set of worker threads taking tasks from one bounded queue.
class WorkerPool {
 public:
  using Task = std::function<void()>;

  // `workers` threads (at least 1) over a queue of `queueCapacity` tasks
  // (0: 64 per worker). When the system refuses a thread, no further one is
  // started: the pool keeps the workers it has (perhaps none) and
  // StartError tells why. Tasks queued on a pool without workers run only
  // in the waits of task groups.
  explicit WorkerPool(size_t workers, size_t queueCapacity = 0);
  // Closes the queue, lets the workers finish every queued task, and joins
  // them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; a full or closed queue runs it on the calling thread
  // instead, so Submit never waits.
  void Submit(Task task);

  // The pool of the process: one worker per processor, made on first use.
  // Its users work alongside it (task groups run queued tasks while they
  // wait), so it serves also with fewer workers than asked for.
  static WorkerPool& Default();

  size_t Workers() const { return threads_.size(); }
  // "cannot start worker thread: <system text>" when fewer workers than
  // asked for could be started; empty otherwise.
  Error StartError() const { return startErr_; }

 private:
  friend class TaskGroup;
  BlockingQueue<Task> queue_;
  std::vector<std::thread> threads_;
  Error startErr_;
};

// Runs functions on a pool and waits for them. Go and Wait may be called
// from one task at a time; the functions run on any thread. A group may be
// used again after Wait.
class TaskGroup {
 public:
  // The pool must outlive the group.
  explicit TaskGroup(WorkerPool& pool = WorkerPool::Default()) : pool_(pool), state_(std::make_shared<State>()) {}
  // Waits for the functions still running.
  ~TaskGroup() { (void)Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on the pool.
  void Go(std::function<Error()> fn);
  // Returns once every function started by Go has returned, with the first
  // failure to be returned in time (success when none failed), and resets
  // the failure for the next round. Runs queued tasks of the pool while it
  // waits.
  Error Wait();

 private:
  struct State {
    std::atomic<size_t> pending{0};
    std::mutex mu;
    Error first;
  };
  WorkerPool& pool_;
  std::shared_ptr<State> state_;
};

// Runs fn(i) for every i below n on min(workers, n) tasks (at least one):
// the calling thread and, beyond one, tasks of the default pool. Each takes
// the next index in ascending order; once a call has failed no index is
// taken anew, and the calls already running finish. Returns the failure of
// the lowest index that failed: the failure a loop over the indexes in
// order stops at, since every lower index was taken before it. With one
// worker it is that loop, on the calling thread.
Error ForEachIndex(size_t n, size_t workers, const std::function<Error(size_t i)>& fn);

}  // namespace vorn::pool
