/*
 * Runs tasks on worker threads that pop from one bounded queue, and lets a thread waiting for its
 * group pop from that same queue. A task goes from Go through Submit to a worker, a waiter or,
 * when the queue refuses it, the submitting thread. The group's tasks share its pending count and
 * first error through a shared_ptr.
 */
#include "pkg/pool/task.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>
#include <utility>

namespace vorn::pool {

size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(size_t workers, size_t queueCapacity)
    : queue_(queueCapacity != 0 ? queueCapacity : 64 * std::max<size_t>(workers, 1)) {
  workers = std::max<size_t>(workers, 1);
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] {
        while (std::optional<Task> t = queue_.Pop()) (*t)();
      });
    } catch (const std::system_error& e) {
      std::string text = e.code().message();
      if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
      startErr_ = Errorf("cannot start worker thread: {}", text);
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  queue_.Close();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Submit(Task task) {
  // A refused TryPush has to leave task intact, because it is called right after.
  if (!queue_.TryPush(task)) task();
}

WorkerPool& WorkerPool::Default() {
  static WorkerPool pool(Processors());
  return pool;
}

void TaskGroup::Go(std::function<Error()> fn) {
  // Counted before Submit, which may run the task to its end before it returns.
  state_->pending.fetch_add(1);
  pool_.Submit([st = state_, fn = std::move(fn), q = &pool_.queue_] {
    if (Error err = fn()) {
      std::lock_guard<std::mutex> lock(st->mu);
      if (!st->first) st->first = std::move(err);
    }
    // Comes after the error is stored: a waiter that sees 0 may take the error and destroy the
    // group, so from here on the task uses only its own captures.
    st->pending.fetch_sub(1);
    // A waiter of the group may sleep in the queue.
    q->Wake();
  });
}

Error TaskGroup::Wait() {
  BlockingQueue<WorkerPool::Task>& q = pool_.queue_;
  State* st = state_.get();
  while (st->pending.load() > 0) {
    // Help with whatever is queued instead of sleeping beside it: the
    // group's own tasks may be among it, or tasks they wait for.
    if (std::optional<WorkerPool::Task> t = q.PopUnless([st] { return st->pending.load() == 0; })) {
      (*t)();
    } else if (q.Closed()) {
      // The pool is shutting down; its workers finish what is queued.
      std::this_thread::yield();
    }
  }
  std::lock_guard<std::mutex> lock(st->mu);
  return std::exchange(st->first, Error());
}

Error ForEachIndex(size_t n, size_t workers, const std::function<Error(size_t)>& fn) {
  workers = std::clamp<size_t>(workers, 1, std::max<size_t>(n, 1));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  size_t firstIndex = n;
  Error first;
  auto work = [&] {
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      if (Error err = fn(i)) {
        failed.store(true);
        std::lock_guard<std::mutex> lock(mu);
        // If index 12 fails first and 9, already running, fails later, 9 replaces 12.
        if (i < firstIndex) {
          firstIndex = i;
          first = std::move(err);
        }
      }
    }
  };
  // Declared last so that its destructor waits for the tasks before the locals they refer to are
  // gone.
  TaskGroup group;
  for (size_t w = 1; w < workers; ++w) {
    group.Go([&work] {
      work();
      return Error();
    });
  }
  work();
  (void)group.Wait();
  return first;
}

}  // namespace vorn::pool
