// Pools that recycle objects between tasks. Neither pool ever waits: taking
// from an empty pool makes a new object and giving to a full pool drops the
// object. Recycled objects are not cleared. Both are safe for use by any
// number of tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace vorn::pool {

// A thread-safe queue of at most `capacity` items whose operations never wait.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // The front item, or none when the queue is empty.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Appends v unless the queue is full; false when v was not taken.
  bool TryPush(T&& v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    return true;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
};

// Keeps byte buffers whose capacity is below a size limit.
class LimitedBytes {
 public:
  using Buffer = std::vector<uint8_t>;

  // Keeps at most `capacity` buffers, each of capacity below maxSize.
  LimitedBytes(size_t capacity, int64_t maxSize) : maxSize_(maxSize), pool_(capacity) {}

  // A buffer of length sz: a pooled one when its capacity suffices (its old
  // contents kept), else a new zero-filled one. A pooled buffer that is too
  // small is dropped.
  Buffer Get(size_t sz);
  // Offers c back to the pool; it is dropped when its capacity is maxSize or
  // more, or when the pool is full.
  void Put(Buffer c);

  // Number of buffers kept now.
  size_t Len() const { return pool_.size(); }

 private:
  const int64_t maxSize_;
  BoundedQueue<Buffer> pool_;
};

inline LimitedBytes::Buffer LimitedBytes::Get(size_t sz) {
  if (std::optional<Buffer> b = pool_.TryPop(); b && b->capacity() >= sz) {
    b->resize(sz);
    return std::move(*b);
  }
  return Buffer(sz);
}

inline void LimitedBytes::Put(Buffer c) {
  if (maxSize_ <= 0 || c.capacity() >= uint64_t(maxSize_)) return;
  pool_.TryPush(std::move(c));
}

// Keeps objects made by a constructor that takes a requested size.
template <typename T>
class Generic {
 public:
  Generic(size_t max, std::function<T(int)> fn) : pool_(max), fn_(std::move(fn)) {}

  // A pooled object, whatever size it was made for, or fn(sz) when none is
  // pooled. Callers that need a minimum size check it themselves.
  T Get(int sz) {
    if (std::optional<T> v = pool_.TryPop()) return std::move(*v);
    return fn_(sz);
  }
  // Offers c back; a full pool drops it.
  void Put(T c) { pool_.TryPush(std::move(c)); }

 private:
  BoundedQueue<T> pool_;
  std::function<T(int)> fn_;
};

}  // namespace vorn::pool
