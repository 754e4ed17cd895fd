// A bounded queue whose operations wait: the hand-over between a producing
// task and its consumers, which stands in for a buffered channel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vorn::pool {

// At most `capacity` items (at least 1) in first-in first-out order. Push
// waits for room and Pop for an item. Close ends the queue: pending and
// later Push calls fail at once (closing wins over room), while the items
// already queued can still be taken; once they are gone Pop returns none.
// Safe for use by any number of tasks at once.
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends v once there is room; false, with v dropped, when the queue is
  // or becomes closed first.
  bool Push(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // The front item once there is one; none when the queue is closed and
  // empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return take();
  }

  // The front item, or none when the queue is empty; never waits.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    return take();
  }

  // Closes the queue and wakes every waiting task; later calls change
  // nothing.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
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
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vorn::pool
