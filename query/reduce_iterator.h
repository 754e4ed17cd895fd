// The reduce iterators: the aggregation step of the engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "query/buf_iterator.h"
#include "query/flat_index.h"
#include "query/functions.h"
#include "query/iterator.h"

namespace vorn::query {

// The reduce iterator from In points to Out points: the family member that
// the call iterators build for one pair of kinds, whatever its reducer.
template <typename In, typename Out>
class reduceIterator : public TypedIterator<Out> {};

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
// R is the reducer type, held by value (create returns one; a default one
// stands in while no group's is at hand): it has Aggregate(const In*) and
// EmitTo(std::vector<Out>&), which appends what Emit would return. The
// groups, the tags records seen in a run and the batch's records stay from
// run to run and are written again, so that a run allocates only when it
// holds more groups or records than any run before it (they keep the
// records they last held until then). The input is scanned a batch at a
// time, with one test a point.
//
// The iterator owns its input. Returned points are records of the current
// batch, not written again until the call that finds the batch used up.
template <typename In, typename Out, typename R>
class reduceIteratorOf final : public reduceIterator<In, Out> {
 public:
  using CreateFn = R (*)();

  reduceIteratorOf(TypedIteratorPtr<In> input, const IteratorOptions& opt, CreateFn create)
      : owned_(std::move(input)),
        input_(owned_.get()),
        create_(create),
        dims_(opt.GetDimensions()),
        opt_(opt) {}

  Result<Out*> Next() override {
    if (pos_ == points_.size()) {
      pos_ = 0;
      if (Error err = reduce()) {
        points_.clear();
        return Fail(std::move(err));
      }
      if (points_.empty()) return nullptr;
    }
    return &points_[pos_++];
  }

  Error Close() override { return input_.Close(); }
  IteratorStats Stats() const override { return input_.Stats(); }

 private:
  static constexpr uint32_t kNone = FlatIndex::kNone;

  struct Group {
    SharedBytes name;
    Tags tags;
    R reducer;
  };
  // What a tags record of the run gave: records never change, and the points
  // of a series share one, so the subsets are computed once per record. The
  // entries hold their records, so an address is never reused during the
  // run; the empty Tags (no record) has an entry of its own.
  struct Seen {
    Tags record;
    bool inRun = false;
    uint32_t group = kNone;  // in groups_, once a point of the record was taken
  };

  static uint64_t recordHash(const void* record) { return uint64_t(reinterpret_cast<uintptr_t>(record)); }
  static bool sameGroup(const Tags& a, const Tags& b) { return a.SameRecord(b) || EqualBytes(a.ID(), b.ID()); }

  // Reads the next run into points_ in delivery order.
  Error reduce() {
    // The first point of the run: not null, and inside the window computed
    // from its own time. It stays pending, to be taken with the run.
    Result<bool> found = scan([this](std::span<In> pts) {
      size_t k = 0;
      for (; k < pts.size(); ++k) {
        const In& p = pts[k];
        if (p.Nil) continue;
        std::tie(start_, end_) = opt_.Window(p.Time);
        if (p.Time >= start_ && p.Time < end_) break;
      }
      return k;
    });
    if (!found) return found.error();
    if (!*found) {
      points_.clear();
      return Error();
    }

    const In& first = input_.Pending()[0];
    runName_ = first.Name;
    if (!(sameName_ == runName_)) sameName_ = runName_;
    runTags_ = first.Tags.Subset(opt_.Dimensions);
    clearRun();  // a run that an error cut short leaves its groups
    // The run's points, up to the point that opens the next run, which
    // stays pending.
    if (Result<bool> r = scan([this](std::span<In> pts) { return take(pts); }); !r) return r.error();

    keys_.clear();
    for (uint32_t i = 0; i < groupsN_; ++i) keys_.push_back(i);
    std::sort(keys_.begin(), keys_.end(), [this](uint32_t a, uint32_t b) {
      const int c = CompareBytes(groups_[a].tags.ID(), groups_[b].tags.ID());
      return opt_.Ascending ? c < 0 : c > 0;
    });

    // The batch's records are those of the batch before, written again:
    // their name and tags are mostly the same records as before.
    size_t n = 0;
    bool sortedByTime = true;
    for (uint32_t i : keys_) {
      Group& g = groups_[i];
      emitted_.clear();
      g.reducer.EmitTo(emitted_);
      for (Out& e : emitted_) {
        Out& p = n < points_.size() ? points_[n] : points_.emplace_back();
        ++n;
        if (!p.Name.SameRecord(g.name)) p.Name = g.name;
        if (!p.Tags.SameRecord(g.tags)) p.Tags = g.tags;
        if (e.Time == ZeroTime) {
          p.Time = start_;
        } else {
          p.Time = e.Time;
          sortedByTime = false;
        }
        p.Value = std::move(e.Value);
        p.Aux = std::move(e.Aux);
        p.Aggregated = e.Aggregated;
        p.Nil = e.Nil;
      }
    }
    points_.resize(n);
    if (!sortedByTime && opt_.Ordered) StableSortByTime(points_, !opt_.Ascending);
    clearRun();
    return Error();
  }

  // Hands the input's pending points, batch after batch, to f, which
  // returns how many of them it took: true once f leaves one (which stays
  // pending), false at the end of the input, or the input's error.
  template <typename F>
  [[gnu::always_inline]] Result<bool> scan(F f) {
    for (;;) {
      const std::span<In> pending = input_.Pending();
      const size_t k = f(pending);
      input_.Skip(k);
      if (k < pending.size()) return true;
      Result<bool> more = input_.Fill();
      if (!more) return Fail(more.error());
      if (!*more) return false;
    }
  }

  // Hands the first points of pts that belong to the run to their groups'
  // reducers and returns how many it took, stopping at the first point of
  // another window, name or tag group. A null point inside the window is
  // taken and dropped.
  //
  // A point with the tags record of the point before it, and a name record
  // known to be the run's (compared by address), goes to the same reducer
  // without a look-up; another tags record goes through regroup, another
  // name record is compared by its bytes. The bounds, the records and the
  // reducer (moved out of its group while its records' points come, and
  // back before another record's group is looked up) are locals, which the
  // compiler keeps in registers.
  [[gnu::always_inline]] size_t take(std::span<In> pts) {
    const int64_t start = start_, end = end_;
    const void* record = lastRecord_;
    const void* name = runName_.shared().get();
    const void* same = sameName_.shared().get();
    R r = lastReducer_ != nullptr ? std::move(*lastReducer_) : R();  // R(): no group's yet
    size_t j = 0;
    for (; j < pts.size(); ++j) {
      const In& p = pts[j];
      if (p.Time < start || p.Time >= end) break;
      if (p.Nil) continue;
      if (p.Tags.Record() != record) [[unlikely]] {
        // Another tags record, maybe another group: the group's reducer
        // goes back before the look-up, which may make groups.
        if (lastReducer_ != nullptr) *lastReducer_ = std::move(r);
        if (!regroup(p)) return j;
        record = lastRecord_;
        same = sameName_.shared().get();
        r = std::move(*lastReducer_);
      } else if (const void* n = p.Name.shared().get(); n != name && n != same) [[unlikely]] {
        // Another name record of the same group: the name by its bytes.
        if (!runName(p.Name)) break;
        same = sameName_.shared().get();
      }
      r.Aggregate(&p);
    }
    if (lastReducer_ != nullptr) *lastReducer_ = std::move(r);
    return j;
  }

  // Makes p's tags record the last one seen and says whether p, not null
  // and inside the window, belongs to the run by its tag group and the
  // bytes of its name; if so its group becomes the last one (made when it
  // first appears).
  bool regroup(const In& p) {
    see(p);
    if (!lastInRun_ || !runName(p.Name)) return false;
    if (lastReducer_ == nullptr) addGroup(p);
    return true;
  }

  // Whether name is the run's. The record last found equal by its bytes is
  // kept, as a merge of many series gives runs of points whose names are
  // equal records of their own.
  bool runName(const SharedBytes& name) {
    if (name.SameRecord(runName_) || name.SameRecord(sameName_)) return true;
    if (!(name == runName_)) return false;
    sameName_ = name;
    return true;
  }

  // Makes curr's tags record the last one seen.
  void see(const In& curr) {
    const void* record = curr.Tags.Record();
    const uint64_t h = recordHash(record);
    uint32_t i = seenIndex_.Find(h, [&](uint32_t k) { return seen_[k].record.Record() == record; });
    if (i == kNone) {
      i = seenN_++;
      Seen& s = i < seen_.size() ? seen_[i] : seen_.emplace_back();
      if (!s.record.SameRecord(curr.Tags)) s.record = curr.Tags;
      s.inRun = sameGroup(curr.Tags.Subset(opt_.Dimensions), runTags_);
      s.group = kNone;
      seenIndex_.Insert(h, i);
    }
    const Seen& s = seen_[i];
    lastSeen_ = i;
    lastRecord_ = record;
    lastInRun_ = s.inRun;
    lastReducer_ = s.group == kNone ? nullptr : &groups_[s.group].reducer;
  }

  // Finds or makes the group of curr, of the last record seen.
  void addGroup(const In& curr) {
    Tags g = curr.Tags.Subset(dims_);
    const uint64_t h = std::hash<std::string_view>()(g.ID());
    uint32_t i = groupIndex_.Find(h, [&](uint32_t k) { return EqualBytes(groups_[k].tags.ID(), g.ID()); });
    if (i == kNone) {
      i = groupsN_++;
      if (i < groups_.size()) {
        Group& e = groups_[i];
        if (!e.name.SameRecord(curr.Name)) e.name = curr.Name;
        if (!e.tags.SameRecord(g)) e.tags = std::move(g);
        e.reducer = create_();
      } else {
        groups_.push_back(Group{curr.Name, std::move(g), create_()});
      }
      groupIndex_.Insert(h, i);
    }
    seen_[lastSeen_].group = i;
    lastReducer_ = &groups_[i].reducer;
  }

  // Empties the run's groups and records. The entries stay, to be written
  // again by the next run (which mostly writes the same records).
  void clearRun() {
    groupsN_ = 0;
    groupIndex_.Clear();
    seenN_ = 0;
    seenIndex_.Clear();
    lastRecord_ = &kNoRecord;
    lastReducer_ = nullptr;
  }

  static inline const char kNoRecord = 0;  // an address no tags record has

  TypedIteratorPtr<In> owned_;
  bufIterator<In> input_;
  CreateFn create_;
  const std::vector<std::string> dims_;
  const IteratorOptions opt_;
  std::vector<Out> points_;
  size_t pos_ = 0;

  // The run being read: its window, name and tag group.
  int64_t start_ = 0, end_ = 0;
  SharedBytes runName_;
  SharedBytes sameName_;  // another record of the run's name, or runName_
  Tags runTags_;
  std::vector<Group> groups_;  // the first groupsN_ are the run's
  uint32_t groupsN_ = 0;
  FlatIndex groupIndex_;       // by group identity
  std::vector<Seen> seen_;     // the first seenN_ are the run's
  uint32_t seenN_ = 0;
  FlatIndex seenIndex_;        // by record address
  std::vector<Out> emitted_;   // what one reducer emitted
  std::vector<uint32_t> keys_;
  // The record of the point taken last, what it gave, and its group's
  // reducer (null until its first point is taken).
  const void* lastRecord_ = &kNoRecord;
  uint32_t lastSeen_ = 0;
  bool lastInRun_ = false;
  R* lastReducer_ = nullptr;
};

// The reduce iterator over input whose reducers create makes (a function, or
// a lambda that captures nothing, returning a reducer by value).
template <typename In, typename Out, typename Create>
auto newReduceIterator(TypedIteratorPtr<In> input, const IteratorOptions& opt, Create create) {
  using R = std::invoke_result_t<Create>;
  return std::make_unique<reduceIteratorOf<In, Out, R>>(std::move(input), opt, static_cast<R (*)()>(create));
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
