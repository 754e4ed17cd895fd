// Work done in parallel whose results are used in the order it was handed
// out: a fixed set of worker threads runs the jobs, and the thread that
// submits them consumes each result in submission order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::ordered {

// Runs jobs on `workers` threads and hands each result to `consume` on the
// submitting thread, in the order the jobs were submitted. At most `window`
// jobs are submitted and not yet consumed: Submit first consumes the oldest
// result (waiting for it) when the window is full, which bounds the memory
// that finished results hold. With fewer than two workers no thread is
// started and every job runs inside Submit, followed by its consumption, so
// the sequential form is the same code.
//
// Submit and Finish are called from one thread, which is also the thread
// that consumes. Jobs run concurrently with each other and with the
// consumer; whatever they share must be safe for that. A job and its
// captures must stay valid until its result has been consumed.
template <typename R>
class Pipeline {
 public:
  using Job = std::function<R()>;
  using Consumer = std::function<void(R&)>;

  Pipeline(unsigned workers, size_t window, Consumer consume)
      : workers_(workers < 2 ? 0 : workers), window_(std::max<size_t>(window, 1)), consume_(std::move(consume)) {
    threads_.reserve(workers_);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Consumes what is still pending, then stops the workers.
  ~Pipeline() {
    Finish();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Submit(Job job) {
    if (workers_ == 0) {
      R r = job();
      consume_(r);
      return;
    }
    std::unique_lock lock(mu_);
    while (slots_.size() >= window_) consumeFront(lock);
    slots_.push_back(Slot{std::move(job), std::nullopt});
    ++submitted_;
    // Workers start as the work needs them, so a short run starts few.
    if (idle_ == 0 && threads_.size() < workers_) threads_.emplace_back([this] { work(); });
    lock.unlock();
    work_cv_.notify_one();
  }

  // Consumes every pending result, in order.
  void Finish() {
    if (workers_ == 0) return;
    std::unique_lock lock(mu_);
    while (!slots_.empty()) consumeFront(lock);
  }

 private:
  struct Slot {
    Job job;
    std::optional<R> result;
  };

  // Waits for the oldest result, removes it and consumes it outside the lock.
  void consumeFront(std::unique_lock<std::mutex>& lock) {
    done_cv_.wait(lock, [this] { return slots_.front().result.has_value(); });
    R r = std::move(*slots_.front().result);
    slots_.pop_front();
    ++head_;
    lock.unlock();
    consume_(r);
    lock.lock();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_cv_.wait(lock, [this] { return closing_ || next_ < submitted_; });
      --idle_;
      if (next_ == submitted_) return;  // closing, nothing left to run
      // A slot is removed only after its result is consumed, and deque
      // elements keep their place while others are added or removed at the
      // ends, so the reference stays valid while the job runs.
      Slot& slot = slots_[size_t(next_++ - head_)];
      Job job = std::move(slot.job);
      lock.unlock();
      R r = job();
      job = nullptr;  // the captures go before the result is handed over
      lock.lock();
      slot.result.emplace(std::move(r));
      done_cv_.notify_all();
    }
  }

  const unsigned workers_;  // 0: jobs run inside Submit
  const size_t window_;
  Consumer consume_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Slot> slots_;  // submitted, not consumed; the front is job head_
  uint64_t head_ = 0;       // sequence number of slots_.front()
  uint64_t next_ = 0;       // sequence number of the next job to start
  uint64_t submitted_ = 0;
  bool closing_ = false;
  unsigned idle_ = 0;  // workers waiting for a job
  std::vector<std::thread> threads_;
};

}  // namespace vorn::ordered
