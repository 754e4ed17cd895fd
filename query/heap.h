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

  // Items changed through items() take effect at the next Init.
  std::vector<T>& items() {
    pathKeeps_ = -1;
    return items_;
  }
  const std::vector<T>& items() const { return items_; }
  size_t Len() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  bool Less(size_t i, size_t j) const { return less_(items_[i], items_[j]); }
  void Swap(size_t i, size_t j) {
    if (i >= items_.size() || j >= items_.size()) {
      Panic("heap: swap of " + std::to_string(i) + " and " + std::to_string(j) + " in a heap of " +
            std::to_string(items_.size()));
    }
    pathKeeps_ = -1;
    std::swap(items_[i], items_[j]);
  }

  // Puts the items in heap order.
  void Init() {
    pathKeeps_ = -1;
    const size_t n = items_.size();
    for (size_t i = n / 2; i-- > 0;) down(i, n);
  }
  void Push(T x) {
    pathKeeps_ = -1;
    items_.push_back(std::move(x));
    up(items_.size() - 1);
  }
  // Removes and returns the least item; the heap must not be empty.
  T Pop() {
    if (items_.empty()) Panic("heap: pop of an empty heap");
    const size_t n = items_.size() - 1;
    Swap(0, n);  // which forgets what KeepsLesser kept
    down(0, n);
    T x = std::move(items_.back());
    items_.pop_back();
    return x;
  }

  // The least item; the heap must not be empty.
  const T& Top() const {
    if (items_.empty()) Panic("heap: top of an empty heap");
    return items_[0];
  }

  // Whether Push(x) and then Pop() would give back x and leave every item
  // where it is, so that a caller may keep x out of the heap instead: with
  // ties, any other outcome of the pair moves items, and the order in which
  // equal items come out later depends on where they lie.
  //
  // x comes back exactly when the heap is empty or x is less than the first
  // item (then it is less than every item and rises to the root). What
  // happens to the items then is the same for every such x: KeepsLesser.
  bool PushPopKeeps(const T& x) const { return items_.empty() || (less_(x, items_[0]) && KeepsLesser()); }

  // Whether Push(x) and then Pop() would give back x and leave every item
  // where it is for every x less than the first item; true for an empty
  // heap. The Pop moves the last item of x's path up to the root and sifts
  // it down that same path, where the Push had moved each item one step
  // down; every item returns to its place exactly when, at each step, the
  // sift picks the item that came from the path over its sibling (always,
  // for a left child; for a right child only when it is less than its left
  // sibling) and that item is less than the one being sifted (true at every
  // step when the one above the parent of x's place is less than that
  // parent, the items of a path never decreasing from the root). The answer
  // depends on the items alone and is kept until the heap changes.
  bool KeepsLesser() const {
    if (pathKeeps_ < 0) pathKeeps_ = pathKeeps();
    return pathKeeps_ != 0;
  }

 private:
  bool pathKeeps() const {
    if (items_.empty()) return true;
    size_t c = (items_.size() - 1) / 2;  // the parent of x's place
    if (c > 0 && !Less((c - 1) / 2, c)) return false;
    for (; c > 0; c = (c - 1) / 2) {
      if (c % 2 == 0 && !Less((c - 1) / 2, c - 1)) return false;
    }
    return true;
  }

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
  mutable int pathKeeps_ = -1;  // KeepsLesser() of the items as they are; -1 until asked
};

}  // namespace vorn::query
