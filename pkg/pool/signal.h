// A one-shot signal: fired once by any task, tested without waiting or
// waited for by any number of others. It stands in for a channel that is
// closed to cancel: closing, done and interrupt signals. Safe for concurrent
// use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorn::pool {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; later calls do nothing.
  void Fire() {
    std::lock_guard<std::mutex> lock(mu_);
    fired_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  // True once Fire has run.
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Returns once the signal has fired.
  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return Fired(); });
  }
  // Returns once the signal has fired or the deadline has passed; true when
  // it has fired.
  template <typename Clock, typename Duration>
  bool WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return Fired(); });
  }

 private:
  std::atomic<bool> fired_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace vorn::pool
