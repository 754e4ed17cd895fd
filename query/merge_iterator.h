// The merge iterator: several inputs of one kind joined so that the points
// of one group (name and grouping tags) and one time window come out
// together, as one input's run after another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "query/buf_iterator.h"
#include "query/heap.h"
#include "query/iterator.h"
#include "query/read_gate.h"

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
// reader: it waits for a running Next, and every Next after Close returns
// the end. One thread at a time reads; Stats is not called while Close runs.
template <typename P>
class mergeIterator final : public TypedIterator<P> {
 public:
  mergeIterator(std::vector<TypedIteratorPtr<P>> inputs, const IteratorOptions& opt)
      : inputs_(std::move(inputs)), opt_(opt), heap_(Less{this}) {
    items_.reserve(inputs_.size());
    heap_.items().reserve(inputs_.size());
    for (TypedIteratorPtr<P>& in : inputs_) items_.emplace_back(in.get());
    for (Item& it : items_) heap_.items().push_back(&it);
  }
  ~mergeIterator() override { (void)Close(); }
  mergeIterator(const mergeIterator&) = delete;
  mergeIterator& operator=(const mergeIterator&) = delete;

  Result<P*> Next() override {
    Leave leave{gate_};
    if (!gate_.Enter()) return nullptr;
    // Most points continue the run from the input's current batch.
    if (runNext_ != runEnd_) return runNext_++;
    if (err_) return Fail(err_);
    return nextChecked();
  }

  // The points that the current input's batch holds and that come out next
  // (the rest of the run, or of the input's name and group while it leads
  // whatever the window), as one batch; otherwise the next point alone.
  Result<std::span<P>> NextBatch() override {
    Leave leave{gate_};
    if (!gate_.Enter()) return std::span<P>();
    if (runNext_ != runEnd_) {
      const std::span<P> run(runNext_, runEnd_);
      runNext_ = runEnd_;
      return run;
    }
    if (err_) return Fail(err_);
    return this->OnePoint(nextChecked());
  }

  Error Close() override {
    gate_.Shut();  // a running Next finishes first
    std::lock_guard<std::mutex> lock(closeMu_);
    for (TypedIteratorPtr<P>& in : inputs_) (void)in->Close();
    curr_ = nullptr;
    runNext_ = runEnd_ = nullptr;
    heap_.items().clear();
    items_.clear();
    inputs_.clear();
    return Error();
  }

  IteratorStats Stats() const override { return SumStats(inputs_); }

  const std::vector<TypedIteratorPtr<P>>& inputs() const { return inputs_; }

 private:
  // A byte string to order by, with its first 24 bytes as three big-endian
  // words (zeros after the end), which decide most comparisons without
  // reading the string: names and tag identities mostly differ early.
  struct OrderKey {
    static constexpr size_t kWords = 3;
    std::string_view bytes;
    uint64_t words[kWords] = {};

    void Set(std::string_view b) {
      bytes = b;
      unsigned char head[8 * kWords] = {};
      if (!b.empty()) std::memcpy(head, b.data(), std::min(b.size(), sizeof head));
      for (size_t k = 0; k < kWords; ++k) {
        uint64_t v;
        std::memcpy(&v, head + 8 * k, 8);
        words[k] = __builtin_bswap64(v);
      }
    }
    // Like CompareBytes(a.bytes, b.bytes). Once the words hold every byte of
    // both strings, or all of the shorter one, and agree, the lengths decide
    // (a proper prefix first); only two longer strings go on to their bytes.
    static int Compare(const OrderKey& a, const OrderKey& b) {
      const size_t longer = std::max(a.bytes.size(), b.bytes.size());
      for (size_t k = 0; k < kWords; ++k) {
        if (a.words[k] != b.words[k]) return a.words[k] < b.words[k] ? -1 : 1;
        if (longer <= 8 * (k + 1)) return lengths(a, b);
      }
      const size_t n = 8 * kWords;
      if (std::min(a.bytes.size(), b.bytes.size()) < n) return lengths(a, b);
      if (a.bytes.data() == b.bytes.data() && a.bytes.size() == b.bytes.size()) return 0;
      return CompareBytes(a.bytes.substr(n), b.bytes.substr(n));
    }
    static int lengths(const OrderKey& a, const OrderKey& b) {
      return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
    }
  };

  // One input with the group of the tags record it yielded last, and the
  // name, tags, group and window of its held point, set when the point is
  // held, as the item goes into the heap or stays current for a new run
  // (the point cannot change in the heap: only the merge reads the input).
  // They stay while the item is current, as the run's own; the records are
  // assigned again only when the point's differ, which for a series is
  // never.
  struct Item {
    explicit Item(TypedIterator<P>* in) : buf(in) {}

    bufIterator<P> buf;
    SubsetCache group;
    SharedBytes name;
    Tags src;                    // the held point's tags
    Tags tags;                   // the group
    OrderKey nameKey, idKey;     // over name and tags
    int64_t start = 0, end = 0;  // the window
  };

  struct Less {
    const mergeIterator* m;
    bool operator()(const Item* a, const Item* b) const { return m->less(*a, *b); }
  };

  // The group of p, through the item's cache.
  const Tags& group(const Item& it, const P& p) const { return it.group.Get(p.Tags, opt_.Dimensions); }

  static bool sameGroup(const Tags& a, const Tags& b) { return a.SameRecord(b) || EqualBytes(a.ID(), b.ID()); }

  // Sets the ordering keys of the item's held point.
  void hold(Item& it) {
    const P& p = *it.buf.buffered();
    if (!it.name.SameRecord(p.Name)) {
      it.name = p.Name;
      it.nameKey.Set(it.name);
    }
    if (!it.src.SameRecord(p.Tags)) it.src = p.Tags;
    if (const Tags& g = group(it, p); !it.tags.SameRecord(g)) {
      it.tags = g;
      it.idKey.Set(it.tags.ID());
    }
    std::tie(it.start, it.end) = opt_.Window(p.Time);
  }

  // Leaves the gate on every way out of a read.
  struct Leave {
    ReadGate& gate;
    ~Leave() { gate.Leave(); }
  };

  // next, keeping its error for the calls after it.
  Result<P*> nextChecked() {
    Result<P*> r = next();
    if (!r) err_ = r.error();
    return r;
  }

  // Whether p, read from the current input it, comes out next: it is in
  // the run's name and group, and in its window (only the bound ahead is
  // tested) unless the input leads whatever the window. A point with the
  // held point's name and tags records is in the name and group without a
  // look at the bytes.
  [[gnu::always_inline]] bool continues(const Item& it, const P& p) const {
    const bool inTime = anyWindow_ || (opt_.Ascending ? p.Time < it.end : p.Time >= it.start);
    if (p.Name.SameRecord(it.name) && p.Tags.SameRecord(it.src)) return inTime;
    return inTime && p.Name == it.name && sameGroup(group(it, p), it.tags);
  }

  // The heap's order: a's name and group against b's, then the windows'
  // starts, all reversed for a descending query.
  bool less(const Item& a, const Item& b) const {
    if (const int c = compareGroups(a, b); c != 0) return c < 0;
    return opt_.Ascending ? a.start < b.start : a.start > b.start;
  }
  int compareGroups(const Item& a, const Item& b) const {
    int c = OrderKey::Compare(a.nameKey, b.nameKey);
    if (c == 0) c = OrderKey::Compare(a.idKey, b.idKey);
    return opt_.Ascending ? c : -c;
  }

  Result<P*> next() {
    if (!init_) {
      std::vector<Item*> old = std::move(heap_.items());
      heap_.items().clear();
      heap_.items().reserve(old.size());
      for (Item* it : old) {
        Result<P*> r = it->buf.peek();
        if (!r) return r;
        if (*r == nullptr) continue;
        hold(*it);
        heap_.items().push_back(it);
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
      if (continues(*curr_, *p)) {
        takeRun();
        return p;
      }
      curr_->buf.unread(p);
      hold(*curr_);
      // Where pushing the item and popping the least would give it back
      // with the heap as it was, it stays current for its next run.
      if (heap_.PushPopKeeps(curr_)) return beginRun();
      heap_.Push(curr_);
      curr_ = nullptr;
    }

    if (heap_.empty()) return nullptr;
    curr_ = heap_.Pop();
    return beginRun();
  }

  // The first point of the current item's run: its held point (no read, so
  // no error), whose keys were set when the item was held.
  //
  // Where the item's name and group come before those of the heap's least,
  // and the heap keeps its place for every item less than its least, the
  // item stays current at every new window of the same name and group, as
  // each such window's keys are less than the least's: so its points come
  // out as they come until the name or group changes, with no test of the
  // windows. Nothing of the heap changes meanwhile.
  P* beginRun() {
    anyWindow_ = heap_.empty() || (compareGroups(*curr_, *heap_.Top()) < 0 && heap_.KeepsLesser());
    P* p = *curr_->buf.Next();
    takeRun();
    return p;
  }

  // Takes the points of the current input's batch that come out next, for
  // Next and NextBatch to hand out without a test each. They stay valid
  // until the input is read again, which waits until they are gone.
  void takeRun() {
    const Item& it = *curr_;
    const std::span<P> pending = curr_->buf.Pending();
    size_t n = 0;
    while (n < pending.size() && continues(it, pending[n])) ++n;
    curr_->buf.Skip(n);
    runNext_ = pending.data();
    runEnd_ = runNext_ + n;
  }

  std::vector<TypedIteratorPtr<P>> inputs_;
  std::vector<Item> items_;  // one per input, never reallocated
  const IteratorOptions opt_;
  Heap<Item*, Less> heap_;
  bool init_ = false;
  Error err_;
  ReadGate gate_;
  std::mutex closeMu_;  // two Close calls from two threads take turns
  Item* curr_ = nullptr;  // its name, group and window are the run's
  bool anyWindow_ = false;  // the current item leads whatever its window
  // The points of the run taken from the current input's batch and not yet
  // handed out.
  P* runNext_ = nullptr;
  P* runEnd_ = nullptr;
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
