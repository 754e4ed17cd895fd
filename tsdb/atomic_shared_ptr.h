// A shared pointer that writers replace while readers copy it.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace vorn::tsdb {

// Readers and writers hold a one-word flag only while the pointer itself is
// copied or swapped (one reference-count change), never while the pointee is
// in use; a replaced value is released after the flag is cleared. The
// standard library's atomic shared pointer of this toolchain follows the same
// design, but releases its flag after a load without release ordering, so
// the copy of the pointer is not ordered before a writer's swap.
template <typename T>
class AtomicSharedPtr {
 public:
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    Acquire();
    std::shared_ptr<T> copy = p_;
    busy_.clear(std::memory_order_release);
    return copy;
  }

  void store(std::shared_ptr<T> p) {
    Acquire();
    p_.swap(p);
    busy_.clear(std::memory_order_release);
  }

 private:
  void Acquire() const {
    while (busy_.test_and_set(std::memory_order_acquire)) {
      while (busy_.test(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }

  mutable std::atomic_flag busy_;
  std::shared_ptr<T> p_;
};

}  // namespace vorn::tsdb
