// A wait group: a count of running tasks that other tasks wait to see fall
// to zero. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pkg/errors/panic.h"

namespace vorn::pool {

class WaitGroup {
 public:
  explicit WaitGroup(int64_t n = 0) : n_(n) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds delta to the count; a count below zero is a programming error.
  void Add(int64_t delta) {
    std::lock_guard<std::mutex> lock(mu_);
    n_ += delta;
    if (n_ < 0) Panic("negative wait group counter");
    if (n_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // Returns once the count is zero.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_;
};

}  // namespace vorn::pool
