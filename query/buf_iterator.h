// A typed iterator with a one-point pushback.
#pragma once

#include "query/iterator.h"

namespace vorn::query {

// Wraps an input so that a reader can look at the next point without taking
// it, and stop at the edge of a time window without losing the point beyond
// it. It refers to the input, which must outlive it, and owns nothing: its
// Close is the input's. A held point is the input's own point object, valid
// until the input is read again.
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
    return itr_->Next();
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

  IteratorStats Stats() const { return itr_->Stats(); }
  Error Close() { return itr_->Close(); }

 private:
  TypedIterator<P>* itr_;
  P* buf_ = nullptr;
};

using bufFloatIterator = bufIterator<FloatPoint>;
using bufIntegerIterator = bufIterator<IntegerPoint>;
using bufUnsignedIterator = bufIterator<UnsignedPoint>;
using bufStringIterator = bufIterator<StringPoint>;
using bufBooleanIterator = bufIterator<BooleanPoint>;

}  // namespace vorn::query
