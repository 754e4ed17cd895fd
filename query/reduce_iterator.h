// The reduce iterators: the aggregation step of the engine.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/buf_iterator.h"
#include "query/functions.h"
#include "query/iterator.h"

namespace vorn::query {

// Reads a stream of In points and cuts it into runs: maximal sequences of
// consecutive points of one name and one tag group (the tags narrowed to the
// options' Dimensions) within one interval window. Each point of a run goes
// to the reducer of its finer group (the tags narrowed to GetDimensions),
// made by create when the group first appears; at the end of the run every
// group's emitted points are stamped with the group's name and tags, and
// with the window start where the reducer left ZeroTime, then handed out:
// groups in byte order of their identity (reversed for a descending
// query), each group's points in the order emitted; with Ordered, and when
// some point kept its own time, the run is instead ordered by time (stable,
// descending for a descending query).
//
// Null points are dropped and never end a run unless they lie outside its
// window. A run whose first point lies outside the window computed from its
// own time (a point outside the query range with no interval, or at the
// ends of the time range) cannot form a group: that point is dropped and the
// next run is read. An input error is returned once, with the run it
// interrupted dropped.
//
// The iterator owns its input. Returned points are records of the current
// batch, never written again, valid until the next call.
template <typename In, typename Out>
class reduceIterator final : public TypedIterator<Out> {
 public:
  using CreateFn = std::function<std::unique_ptr<Reducer<In, Out>>()>;

  reduceIterator(TypedIteratorPtr<In> input, const IteratorOptions& opt, CreateFn create)
      : owned_(std::move(input)),
        input_(owned_.get()),
        create_(std::move(create)),
        dims_(opt.GetDimensions()),
        opt_(opt) {}

  Result<Out*> Next() override {
    if (pos_ == points_.size()) {
      points_.clear();
      pos_ = 0;
      if (Error err = reduce()) return Fail(std::move(err));
      if (points_.empty()) return nullptr;
    }
    return &points_[pos_++];
  }

  Error Close() override { return input_.Close(); }
  IteratorStats Stats() const override { return input_.Stats(); }

 private:
  struct Group {
    SharedBytes name;
    Tags tags;
    std::unique_ptr<Reducer<In, Out>> reducer;
  };
  // What each tags record of a run gave: records never change, and the
  // points of a series share one, so the subsets are computed once per
  // record. The entries hold their records, so an address is never reused
  // during the run.
  struct Seen {
    Tags record;
    bool inRun = false;
    Group* group = nullptr;
  };

  // Reads the next run into points_ in delivery order.
  Error reduce() {
    // The first point of the run: not null, and inside its own window.
    In* first = nullptr;
    int64_t start = 0, end = 0;
    while (first == nullptr) {
      Result<In*> r = input_.Next();
      if (!r) return r.error();
      if (*r == nullptr) return Error();
      if ((*r)->Nil) continue;
      std::tie(start, end) = opt_.Window((*r)->Time);
      if ((*r)->Time >= start && (*r)->Time < end) first = *r;
    }
    input_.unread(first);

    const SharedBytes runName = first->Name;
    const std::string runTags = first->Tags.Subset(opt_.Dimensions).ID();
    // The maps are members only so that their storage is reused from run
    // to run; they are emptied when the run's batch is built.
    auto& groups = groups_;
    auto& seen = seen_;
    groups.clear();  // a run that an error cut short leaves its groups
    seen.clear();
    Seen empty;  // for points without tags, computed at each point
    Seen* last = nullptr;

    for (;;) {
      Result<In*> r = input_.NextInWindow(start, end);
      if (!r) return r.error();
      In* curr = *r;
      if (curr == nullptr) break;
      if (curr->Nil) continue;
      if (last == nullptr || !curr->Tags.SameRecord(last->record) || curr->Tags.empty()) {
        Seen* s = nullptr;
        if (!curr->Tags.empty()) {
          auto it = seen.find(curr->Tags.Record());
          if (it != seen.end()) s = &it->second;
        }
        if (s == nullptr) {
          Seen fresh{curr->Tags, curr->Tags.Subset(opt_.Dimensions).ID() == runTags, nullptr};
          if (curr->Tags.empty()) {
            empty = std::move(fresh);
            s = &empty;
          } else {
            s = &seen.emplace(curr->Tags.Record(), std::move(fresh)).first->second;
          }
        }
        last = s;
      }
      if (curr->Name != runName || !last->inRun) {
        input_.unread(curr);
        break;
      }
      if (last->group == nullptr) {
        Tags g = curr->Tags.Subset(dims_);
        auto [it, added] = groups.try_emplace(g.ID());
        if (added) it->second = Group{curr->Name, std::move(g), create_()};
        last->group = &it->second;
      }
      last->group->reducer->Aggregate(curr);
    }

    using Key = std::pair<const std::string*, Group*>;
    std::vector<Key>& keys = keys_;
    keys.clear();
    for (auto& [k, g] : groups) keys.emplace_back(&k, &g);
    std::sort(keys.begin(), keys.end(), [asc = opt_.Ascending](const Key& a, const Key& b) {
      const std::string& x = *std::get<0>(a);
      const std::string& y = *std::get<0>(b);
      return asc ? x < y : x > y;
    });

    points_.reserve(groups.size());
    bool sortedByTime = true;
    for (auto& [k, gp] : keys) {
      Group& g = *gp;
      for (Out& p : g.reducer->Emit()) {
        p.Name = g.name;
        p.Tags = g.tags;
        if (p.Time == ZeroTime) {
          p.Time = start;
        } else {
          sortedByTime = false;
        }
        points_.push_back(std::move(p));
      }
    }
    if (!sortedByTime && opt_.Ordered) StableSortByTime(points_, !opt_.Ascending);
    keys.clear();
    seen.clear();
    groups.clear();
    return Error();
  }

  TypedIteratorPtr<In> owned_;
  bufIterator<In> input_;
  CreateFn create_;
  const std::vector<std::string> dims_;
  const IteratorOptions opt_;
  std::vector<Out> points_;
  size_t pos_ = 0;
  std::unordered_map<std::string, Group> groups_;
  std::unordered_map<const void*, Seen> seen_;
  std::vector<std::pair<const std::string*, Group*>> keys_;
};

template <typename In, typename Out>
std::unique_ptr<reduceIterator<In, Out>> newReduceIterator(TypedIteratorPtr<In> input, const IteratorOptions& opt,
                                                           typename reduceIterator<In, Out>::CreateFn create) {
  return std::make_unique<reduceIterator<In, Out>>(std::move(input), opt, std::move(create));
}

using floatReduceFloatIterator = reduceIterator<FloatPoint, FloatPoint>;
using floatReduceIntegerIterator = reduceIterator<FloatPoint, IntegerPoint>;
using integerReduceFloatIterator = reduceIterator<IntegerPoint, FloatPoint>;
using integerReduceIntegerIterator = reduceIterator<IntegerPoint, IntegerPoint>;
using unsignedReduceFloatIterator = reduceIterator<UnsignedPoint, FloatPoint>;
using unsignedReduceIntegerIterator = reduceIterator<UnsignedPoint, IntegerPoint>;
using unsignedReduceUnsignedIterator = reduceIterator<UnsignedPoint, UnsignedPoint>;
using stringReduceIntegerIterator = reduceIterator<StringPoint, IntegerPoint>;
using stringReduceStringIterator = reduceIterator<StringPoint, StringPoint>;
using booleanReduceIntegerIterator = reduceIterator<BooleanPoint, IntegerPoint>;
using booleanReduceBooleanIterator = reduceIterator<BooleanPoint, BooleanPoint>;

}  // namespace vorn::query
