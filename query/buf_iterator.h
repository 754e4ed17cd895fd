// A typed iterator with a one-point pushback.
#pragma once

#include <span>

#include "query/iterator.h"

namespace vorn::query {

// Wraps an input so that a reader can look at the next point without taking
// it, and stop at the edge of a time window without losing the point beyond
// it. It refers to the input, which must outlive it, and owns nothing: its
// Close is the input's. A held point is the input's own point object, valid
// until the input is read again.
//
// The input is read a batch at a time (NextBatch, one point a call for an
// input without a batch form of its own); Next then takes the batch's
// points one by one without calling the input, and a reader that scans many
// points at once can take them from Pending. Either way the points come in
// the input's order.
template <typename P>
class bufIterator {
 public:
  explicit bufIterator(TypedIterator<P>* itr) : itr_(itr) {}

  // The held point if there is one, else the input's next.
  Result<P*> Next() {
    if (buf_ != nullptr) {
      P* p = buf_;
      buf_ = nullptr;
      return p;
    }
    if (pos_ < batch_.size()) return &batch_[pos_++];
    return nextBatch();
  }

  // The next point without taking it. At the end nothing is held, and the
  // next call asks the input again; on an error nothing is held.
  Result<P*> peek() {
    Result<P*> r = Next();
    if (!r) return r;
    unread(*r);
    return r;
  }

  // Puts p back, replacing whatever was held.
  void unread(P* p) { buf_ = p; }

  // The next point when start <= its time < end; otherwise the point is put
  // back (before the window as after it) and null is returned, as at the
  // end of the input.
  Result<P*> NextInWindow(int64_t start, int64_t end) {
    Result<P*> r = Next();
    if (!r || *r == nullptr) return r;
    P* p = *r;
    if (p->Time >= start && p->Time < end) return p;
    unread(p);
    return nullptr;
  }

  // The held point, or null.
  P* buffered() const { return buf_; }

  // The points that the following Next calls return without reading the
  // input: the rest of the current batch. Empty while a point is held.
  // Skip(n) takes the first n of them.
  std::span<P> Pending() const { return buf_ != nullptr ? std::span<P>() : batch_.subspan(pos_); }
  void Skip(size_t n) { pos_ += n; }

  // Reads the input's next batch, taking none of its points, once nothing
  // is held or pending: true when Pending then holds points, false at the
  // end.
  Result<bool> Fill() {
    Result<P*> r = nextBatch();
    if (!r) return Fail(r.error());
    if (*r == nullptr) return false;
    pos_ = 0;
    return true;
  }

  IteratorStats Stats() const { return itr_->Stats(); }
  // The input's Close; the rest of the current batch goes with it, as the
  // input may release it.
  Error Close() {
    batch_ = {};
    pos_ = 0;
    return itr_->Close();
  }

 private:
  Result<P*> nextBatch() {
    Result<std::span<P>> r = itr_->NextBatch();
    batch_ = {};
    pos_ = 0;
    if (!r) return Fail(r.error());
    if (r->empty()) return nullptr;
    batch_ = *r;
    pos_ = 1;
    return &batch_[0];
  }

  TypedIterator<P>* itr_;
  std::span<P> batch_;
  size_t pos_ = 0;
  P* buf_ = nullptr;
};

using bufFloatIterator = bufIterator<FloatPoint>;
using bufIntegerIterator = bufIterator<IntegerPoint>;
using bufUnsignedIterator = bufIterator<UnsignedPoint>;
using bufStringIterator = bufIterator<StringPoint>;
using bufBooleanIterator = bufIterator<BooleanPoint>;

}  // namespace vorn::query
