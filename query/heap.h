// A binary min-heap over a growable array, with fixed build, push, pop and
// sift rules, so that the order among items that compare equal is fixed by
// the operations alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/panic.h"

namespace vorn::query {

// Items of type T ordered by Less(a, b). The children of index k are at
// 2k + 1 and 2k + 2. Build sifts down every inner index from count/2 - 1
// back to 0; Push appends and sifts the new item up; Pop swaps the first
// item with the last, sifts the first down over all but the last, and
// removes and returns the last. Sift-down takes the right child only when it
// is less than the left one and swaps while the child is less than the
// item; sift-up swaps while the item is less than its parent.
template <typename T, typename LessFn>
class Heap {
 public:
  explicit Heap(LessFn less) : less_(std::move(less)) {}

  std::vector<T>& items() { return items_; }
  const std::vector<T>& items() const { return items_; }
  size_t Len() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  bool Less(size_t i, size_t j) const { return less_(items_[i], items_[j]); }
  void Swap(size_t i, size_t j) {
    if (i >= items_.size() || j >= items_.size()) {
      Panic("heap: swap of " + std::to_string(i) + " and " + std::to_string(j) + " in a heap of " +
            std::to_string(items_.size()));
    }
    std::swap(items_[i], items_[j]);
  }

  // Puts the items in heap order.
  void Init() {
    const size_t n = items_.size();
    for (size_t i = n / 2; i-- > 0;) down(i, n);
  }
  void Push(T x) {
    items_.push_back(std::move(x));
    up(items_.size() - 1);
  }
  // Removes and returns the least item; the heap must not be empty.
  T Pop() {
    if (items_.empty()) Panic("heap: pop of an empty heap");
    const size_t n = items_.size() - 1;
    Swap(0, n);
    down(0, n);
    T x = std::move(items_.back());
    items_.pop_back();
    return x;
  }

 private:
  void down(size_t i, size_t n) {
    for (;;) {
      const size_t left = 2 * i + 1;
      if (left >= n) return;
      size_t j = left;
      if (const size_t right = left + 1; right < n && Less(right, left)) j = right;
      if (!Less(j, i)) return;
      std::swap(items_[i], items_[j]);
      i = j;
    }
  }
  void up(size_t j) {
    while (j > 0) {
      const size_t i = (j - 1) / 2;
      if (!Less(j, i)) return;
      std::swap(items_[i], items_[j]);
      j = i;
    }
  }

  LessFn less_;
  std::vector<T> items_;
};

}  // namespace vorn::query
