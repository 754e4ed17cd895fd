// The sorted merge iterator: several inputs of one kind joined into one
// total order by name, group, time and string auxiliary values.
#pragma once

#include <memory>
#include <vector>

#include "query/heap.h"
#include "query/iterator.h"

namespace vorn::query {

// Each input is read one point ahead; every Next returns a copy of the
// least pending point and reads one more from its input. The order: name,
// then group identity (the tags narrowed to the options' Dimensions), then
// time, then, where both points have as many auxiliary values, the first
// position whose values are unequal strings (another kind stops the
// comparison); all reversed for a descending query. Points equal under all
// of this come out in the heap's order. The output is in order as far as
// every input yields its own points in that order.
//
// The iterator owns its inputs and closes them all in Close (then Next
// reports the end). An input error is returned by the Next that meets it
// (at the first read of the inputs, or by the call after the point the
// input last gave) and again by every later Next. One thread at a time.
template <typename P>
class sortedMergeIterator final : public TypedIterator<P> {
 public:
  sortedMergeIterator(std::vector<TypedIteratorPtr<P>> inputs, const IteratorOptions& opt)
      : inputs_(std::move(inputs)), opt_(opt), heap_(Less{this}) {
    items_.reserve(inputs_.size());
    heap_.items().reserve(inputs_.size());
    for (TypedIteratorPtr<P>& in : inputs_) items_.push_back(Item{in.get(), nullptr, {}});
    for (Item& it : items_) heap_.items().push_back(&it);
  }
  sortedMergeIterator(const sortedMergeIterator&) = delete;
  sortedMergeIterator& operator=(const sortedMergeIterator&) = delete;

  Result<P*> Next() override {
    if (closed_) return nullptr;
    if (err_) return Fail(err_);
    Result<P*> r = pop();
    if (!r) err_ = r.error();
    return r;
  }

  Error Close() override {
    for (TypedIteratorPtr<P>& in : inputs_) (void)in->Close();
    closed_ = true;
    return Error();
  }

  IteratorStats Stats() const override { return SumStats(inputs_); }

  const std::vector<TypedIteratorPtr<P>>& inputs() const { return inputs_; }

 private:
  // One input with its pending point, and the group of the tags record it
  // gave last.
  struct Item {
    TypedIterator<P>* itr;
    P* point;
    SubsetCache group;
  };

  struct Less {
    const sortedMergeIterator* m;
    bool operator()(const Item* a, const Item* b) const { return m->less(*a, *b); }
  };

  const Tags& group(const Item& it) const { return it.group.Get(it.point->Tags, opt_.Dimensions); }

  bool less(const Item& a, const Item& b) const {
    const P& x = *a.point;
    const P& y = *b.point;
    const bool asc = opt_.Ascending;
    if (x.Name != y.Name) return asc ? x.Name < y.Name : x.Name > y.Name;
    const Tags& xg = group(a);
    const Tags& yg = group(b);
    if (!xg.SameRecord(yg) && xg.ID() != yg.ID()) return asc ? xg.ID() < yg.ID() : xg.ID() > yg.ID();
    if (x.Time != y.Time) return asc ? x.Time < y.Time : x.Time > y.Time;
    if (!x.Aux || !y.Aux || x.Aux->empty() || x.Aux->size() != y.Aux->size()) return false;
    for (size_t k = 0; k < x.Aux->size(); ++k) {
      const vornql::Value& xv = (*x.Aux)[k];
      const vornql::Value& yv = (*y.Aux)[k];
      if (xv.kind() != vornql::Value::Kind::String || yv.kind() != vornql::Value::Kind::String) return false;
      if (xv.str() == yv.str()) continue;
      return asc ? xv.str() < yv.str() : xv.str() > yv.str();
    }
    return false;
  }

  Result<P*> pop() {
    if (!init_) {
      std::vector<Item*> old = std::move(heap_.items());
      heap_.items().clear();
      heap_.items().reserve(old.size());
      for (Item* it : old) {
        Result<P*> r = it->itr->Next();
        if (!r) return r;
        it->point = *r;
        if (it->point != nullptr) heap_.items().push_back(it);
      }
      heap_.Init();
      init_ = true;
    }
    if (pending_) {
      Error e = pending_;
      pending_ = Error();
      return Fail(e);
    }
    if (heap_.empty()) return nullptr;

    Item* it = heap_.Pop();
    out_ = it->point->Clone();
    Result<P*> r = it->itr->Next();
    if (!r) {
      // The input leaves the merge; its error comes out of the next call.
      it->point = nullptr;
      pending_ = r.error();
    } else if (*r != nullptr) {
      it->point = *r;
      heap_.Push(it);
    }
    return &out_;
  }

  std::vector<TypedIteratorPtr<P>> inputs_;
  std::vector<Item> items_;  // one per input, never reallocated
  const IteratorOptions opt_;
  Heap<Item*, Less> heap_;
  bool init_ = false;
  bool closed_ = false;
  Error err_;      // returned by every call once met
  Error pending_;  // met after the point returned last
  P out_;
};

template <typename P>
std::unique_ptr<sortedMergeIterator<P>> newSortedMergeIterator(std::vector<TypedIteratorPtr<P>> inputs,
                                                               const IteratorOptions& opt) {
  return std::make_unique<sortedMergeIterator<P>>(std::move(inputs), opt);
}

using floatSortedMergeIterator = sortedMergeIterator<FloatPoint>;
using integerSortedMergeIterator = sortedMergeIterator<IntegerPoint>;
using unsignedSortedMergeIterator = sortedMergeIterator<UnsignedPoint>;
using stringSortedMergeIterator = sortedMergeIterator<StringPoint>;
using booleanSortedMergeIterator = sortedMergeIterator<BooleanPoint>;

}  // namespace vorn::query
