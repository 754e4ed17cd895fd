// A bounded queue whose producers wait while it is full and whose consumers
// wait while it is empty, and which can be closed: it stands in for a
// buffered channel. Safe for use by any number of tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn::pool {

template <typename T>
class BlockingQueue {
 public:
  // A queue holding at most `capacity` items (at least 1).
  explicit BlockingQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends v, waiting while the queue is full. False, with v dropped, when
  // the queue is closed (also while waiting).
  bool Push(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Appends v unless the queue is full or closed; never waits. When false,
  // v is left as it was.
  bool TryPush(T& v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The front item, waiting while the queue is empty and open. None once
  // the queue is closed and every item has been taken.
  std::optional<T> Pop() {
    return PopUnless([] { return false; });
  }

  // The front item without waiting; none when the queue is empty.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    return take();
  }

  // Pop that also gives up (with none) once stop() is true. stop is called
  // under the queue's lock, so it must not use the queue; whoever makes it
  // true calls Wake afterwards so that waiting consumers test it again.
  std::optional<T> PopUnless(const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (std::optional<T> v = take()) return v;
      if (closed_ || stop()) return std::nullopt;
      cv_.wait(lock);
    }
  }

  // Wakes every waiting producer and consumer to test their conditions.
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  // Refuses further pushes and wakes every waiter. Items already queued can
  // still be taken. Closing twice does nothing more.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  // Called under the lock.
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();  // a producer may wait for the room
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vorn::pool
