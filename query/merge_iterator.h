// The merge iterator: several inputs of one kind joined so that the points
// of one group (name and grouping tags) and one time window come out
// together, as one input's run after another.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "query/buf_iterator.h"
#include "query/heap.h"
#include "query/iterator.h"

namespace vorn::query {

// Reads one input for as long as its points stay in the name, group and
// window of the point that made it current; then the least input by (name,
// group identity, window start), all reversed for a descending query, takes
// over. Points within a window are not sorted by time. The group identity
// of a point is the identity of its tags narrowed to the options'
// Dimensions.
//
// The iterator owns its inputs and closes them all in Close. Returned
// points are the inputs' own. Close may come from another thread than the
// reader: Next holds a shared lock for its whole run and Close an exclusive
// one, so Close waits for a running Next, and every Next after Close
// returns the end. Stats is not called while Close runs.
template <typename P>
class mergeIterator final : public TypedIterator<P> {
 public:
  mergeIterator(std::vector<TypedIteratorPtr<P>> inputs, const IteratorOptions& opt)
      : inputs_(std::move(inputs)), opt_(opt), heap_(Less{this}) {
    items_.reserve(inputs_.size());
    heap_.items().reserve(inputs_.size());
    for (TypedIteratorPtr<P>& in : inputs_) items_.push_back(Item{bufIterator<P>(in.get()), {}});
    for (Item& it : items_) heap_.items().push_back(&it);
  }
  ~mergeIterator() override { (void)Close(); }
  mergeIterator(const mergeIterator&) = delete;
  mergeIterator& operator=(const mergeIterator&) = delete;

  Result<P*> Next() override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (closed_) return nullptr;
    if (err_) return Fail(err_);
    Result<P*> r = next();
    if (!r) err_ = r.error();
    return r;
  }

  Error Close() override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    for (TypedIteratorPtr<P>& in : inputs_) (void)in->Close();
    curr_ = nullptr;
    heap_.items().clear();
    items_.clear();
    inputs_.clear();
    closed_ = true;
    return Error();
  }

  IteratorStats Stats() const override { return SumStats(inputs_); }

  const std::vector<TypedIteratorPtr<P>>& inputs() const { return inputs_; }

 private:
  // One input with the group of the tags record it yielded last.
  struct Item {
    bufIterator<P> buf;
    SubsetCache group;
  };

  struct Less {
    const mergeIterator* m;
    bool operator()(const Item* a, const Item* b) const { return m->less(*a, *b); }
  };

  // The group of p, through the item's cache.
  const Tags& group(const Item& it, const P& p) const { return it.group.Get(p.Tags, opt_.Dimensions); }

  bool less(const Item& a, const Item& b) const {
    const P& x = *a.buf.buffered();
    const P& y = *b.buf.buffered();
    const bool asc = opt_.Ascending;
    if (x.Name != y.Name) return asc ? x.Name < y.Name : x.Name > y.Name;
    const Tags& xg = group(a, x);
    const Tags& yg = group(b, y);
    if (!xg.SameRecord(yg) && xg.ID() != yg.ID()) return asc ? xg.ID() < yg.ID() : xg.ID() > yg.ID();
    const int64_t xs = opt_.Window(x.Time).first;
    const int64_t ys = opt_.Window(y.Time).first;
    return asc ? xs < ys : xs > ys;
  }

  Result<P*> next() {
    if (!init_) {
      std::vector<Item*> old = std::move(heap_.items());
      heap_.items().clear();
      heap_.items().reserve(old.size());
      for (Item* it : old) {
        Result<P*> r = it->buf.peek();
        if (!r) return r;
        if (*r != nullptr) heap_.items().push_back(it);
      }
      heap_.Init();
      init_ = true;
    }

    while (curr_ != nullptr) {
      Result<P*> r = curr_->buf.Next();
      if (!r) return r;
      P* p = *r;
      if (p == nullptr) {
        curr_ = nullptr;
        break;
      }
      const bool inTime = opt_.Ascending ? p->Time < window_.end : p->Time >= window_.start;
      if (p->Name == window_.name && inTime && group(*curr_, *p).ID() == window_.tags.ID()) return p;
      curr_->buf.unread(p);
      heap_.Push(curr_);
      curr_ = nullptr;
    }

    if (heap_.empty()) return nullptr;
    curr_ = heap_.Pop();
    Result<P*> r = curr_->buf.Next();
    if (!r || *r == nullptr) return r;
    P* p = *r;
    window_.name = p->Name;
    window_.tags = group(*curr_, *p);
    std::tie(window_.start, window_.end) = opt_.Window(p->Time);
    return p;
  }

  std::vector<TypedIteratorPtr<P>> inputs_;
  std::vector<Item> items_;  // one per input, never reallocated
  const IteratorOptions opt_;
  Heap<Item*, Less> heap_;
  bool init_ = false;
  bool closed_ = false;
  Error err_;
  std::shared_mutex mu_;
  Item* curr_ = nullptr;
  struct {
    SharedBytes name;
    Tags tags;
    int64_t start = 0;
    int64_t end = 0;
  } window_;
};

template <typename P>
std::unique_ptr<mergeIterator<P>> newMergeIterator(std::vector<TypedIteratorPtr<P>> inputs,
                                                   const IteratorOptions& opt) {
  return std::make_unique<mergeIterator<P>>(std::move(inputs), opt);
}

using floatMergeIterator = mergeIterator<FloatPoint>;
using integerMergeIterator = mergeIterator<IntegerPoint>;
using unsignedMergeIterator = mergeIterator<UnsignedPoint>;
using stringMergeIterator = mergeIterator<StringPoint>;
using booleanMergeIterator = mergeIterator<BooleanPoint>;

}  // namespace vorn::query
