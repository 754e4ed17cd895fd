// The run container's data, run routines, search, single-value edits,
// queries, iterators and offset.
#include "roaring/run_container.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"

namespace vorn::roaring {

namespace {

// The source-like form of a run in fatal texts.
std::string goString(const interval16& iv) {
  return fmt::format("roaring.interval16{{start:0x{:x}, length:0x{:x}}}", iv.start, iv.length);
}

}  // namespace

// ---- Runs -------------------------------------------------------------------

interval16 newInterval16Range(int64_t start, int64_t last) {
  if (last < start) Panic(fmt::format("last ({}) cannot be smaller than start ({})", last, start));
  return {uint16_t(start), uint16_t(last - start)};
}

interval16 mergeInterval16s(const interval16& a, const interval16& b) {
  if (!canMerge16(a, b)) Panic(fmt::format("cannot merge {} and {}", goString(a), goString(b)));
  return newInterval16Range(std::min(a.start, b.start), std::max(a.lastWide(), b.lastWide()));
}

std::pair<interval16, bool> intersectInterval16s(const interval16& a, const interval16& b) {
  if (!haveOverlap16(a, b)) return {interval16{}, true};
  return {newInterval16Range(std::max(a.start, b.start), std::min(a.lastWide(), b.lastWide())), false};
}

intersectWithLeftover intersectWithLeftover16(int64_t astart, int64_t alast, int64_t bstart, int64_t blast) {
  intersectWithLeftover r;
  if (!have4Overlap16(astart, alast, bstart, blast)) return r;
  r.isOverlap = true;
  r.intersection = newInterval16Range(std::max(astart, bstart), std::min(alast, blast));
  if (blast < alast) {
    r.isLeftoverA = true;
    r.leftoverstart = blast + 1;
  } else if (alast < blast) {
    r.isLeftoverB = true;
    r.leftoverstart = alast + 1;
  }
  return r;
}

std::vector<interval16> interval16::subtractInterval(const interval16& del) const {
  const interval16 isect = intersectInterval16s(*this, del).first;
  if (del.isSuperSetOf(*this)) return {};
  if (isect.start > start && isect.lastWide() < lastWide()) {
    return {newInterval16Range(start, int64_t(isect.start) - 1),
            newInterval16Range(isect.lastWide() + 1, lastWide())};
  }
  if (isect.start == start) return {newInterval16Range(isect.lastWide() + 1, lastWide())};
  return {newInterval16Range(start, int64_t(isect.start) - 1)};
}

std::string interval16::String() const { return fmt::format("[{}, {}]", start, length); }

std::string ivalString16(View<interval16> runs) {
  std::string s;
  for (int64_t i = 0; i < runs.size(); ++i) {
    const interval16 r = runs[i];
    fmt::format_to(std::back_inserter(s), "{}:[{}, {}], ", i, r.start, r.lastWide());
  }
  return s;
}

// ---- Construction -------------------------------------------------------------

Ref<runContainer16> newRunContainer16() { return makeRef<runContainer16>(); }

Ref<runContainer16> newRunContainer16Range(int64_t start, int64_t last) {
  Store<interval16> s = Store<interval16>::withCapacity(1);
  s.push_back(newInterval16Range(start, last));
  return makeRef<runContainer16>(std::move(s));
}

Ref<runContainer16> newRunContainer16TakeOwnership(std::vector<interval16> runs) {
  // The runs move into the container's own storage.
  Store<interval16> s = Store<interval16>::withCapacity(int64_t(runs.size()));
  for (const interval16& r : runs) s.push_back(r);
  return makeRef<runContainer16>(std::move(s));
}

Ref<runContainer16> newRunContainer16CopyIv(View<interval16> runs) {
  Store<interval16> s = Store<interval16>::withCapacity(runs.size());
  s.setSize(runs.size());
  moveBytes(s.data(), runs.bytes(), size_t(runs.size()) * sizeof(interval16));
  return makeRef<runContainer16>(std::move(s));
}

Ref<runContainer16> runContainer16::Clone() const { return newRunContainer16CopyIv(runs()); }

ContainerRef runContainer16::replaceWith(Ref<runContainer16> other) {
  iv = std::move(other->iv);
  card.store(other->cachedCardinality(), std::memory_order_relaxed);
  return self();
}

// ---- Search and queries -------------------------------------------------------

std::pair<int64_t, bool> runContainer16::search(int64_t key, const searchOptions* opts) const {
  const View<interval16> r = runs();
  const int64_t n = r.size();
  if (n == 0) return {-1, false};
  int64_t lo = opts ? opts->startIndex : 0;
  int64_t hi = opts && opts->endxIndex > 0 ? opts->endxIndex : n;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (key < r[mid].start) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const int64_t which = lo - 1;
  if (lo == n) return {which, key < r[n - 1].lastWide() + 1};
  if (lo > 0) {
    const interval16 w = r[lo - 1];
    return {which, w.start <= key && key < w.lastWide() + 1};
  }
  return {-1, false};
}

int64_t runContainer16::indexOfIntervalAtOrAfter(int64_t key, int64_t startIndex) const {
  const searchOptions opts{startIndex, 0};
  auto [w, present] = search(key, &opts);
  return present ? w : w + 1;
}

std::pair<int64_t, bool> runContainer16::findNextIntervalThatIntersectsStartingFrom(int64_t startIndex,
                                                                                     int64_t key) const {
  // The run at startIndex already lies beyond the key: the search would
  // answer it too.
  if (startIndex < iv.size() && key < iv[startIndex].start) return {startIndex, false};
  const searchOptions opts{startIndex, 0};
  const int64_t w = search(key, &opts).first;
  if (w >= startIndex) return {w, false};
  return {startIndex, startIndex == iv.size()};
}

int64_t runContainer16::cardinality() const {
  const View<interval16> r = runs();
  if (r.empty()) {
    card.store(0, std::memory_order_relaxed);
    return 0;
  }
  const int64_t cached = card.load(std::memory_order_relaxed);
  if (cached > 0) return cached;
  int64_t n = 0;
  for (int64_t i = 0; i < r.size(); ++i) n += r[i].runlen();
  card.store(n, std::memory_order_relaxed);
  return n;
}

bool runContainer16::isFull() const {
  if (iv.size() != 1) return false;
  const interval16 r = iv[0];
  return r.start == 0 && r.lastWide() == maxLowBit;
}

int64_t runContainer16::rank(uint16_t x) const {
  auto [w, present] = search(x);
  if (w < 0) return 0;
  if (!present && w == iv.size() - 1) return cardinality();
  const View<interval16> r = runs();
  int64_t n = 0;
  for (int64_t i = 0; i < w; ++i) n += r[i].runlen();
  if (present) return n + (int64_t(x) - r[w].start) + 1;
  return n + r[w].runlen();
}

int64_t runContainer16::selectInt16(uint16_t j) const {
  const int64_t n = cardinality();
  if (int64_t(j) > n) Panic(fmt::format("Cannot select {} since Cardinality is {}", j, n));
  const View<interval16> r = runs();
  int64_t offset = 0;
  for (int64_t i = 0; i < r.size(); ++i) {
    const int64_t next = offset + r[i].runlen();
    if (next > j) return int64_t(r[i].start) + (int64_t(j) - offset);
    offset = next;
  }
  Panic(fmt::format("Cannot select {} since Cardinality is {}", j, n));
}

bool runContainer16::equals(const container& o) const {
  if (o.containerType() == run16Contype) {
    if (&o == this) return true;
    const auto& other = static_cast<const runContainer16&>(o);
    if (other.iv.size() != iv.size()) return false;
    return equalBytes(iv.view().bytes(), other.iv.view().bytes(), size_t(iv.size()) * sizeof(interval16));
  }
  if (o.getCardinality() != cardinality()) return false;
  return equalByWalk(*this, o);
}

void runContainer16::fillLeastSignificant16bits(std::span<uint32_t> x, int64_t i, uint32_t mask) const {
  const View<interval16> r = runs();
  for (int64_t k = 0; k < r.size(); ++k) {
    const interval16 run = r[k];
    for (int64_t v = run.start; v <= run.lastWide(); ++v) x[size_t(i++)] = uint32_t(v) | mask;
  }
}

std::vector<uint16_t> runContainer16::AsSlice() const {
  std::vector<uint16_t> out;
  const View<interval16> r = runs();
  for (int64_t k = 0; k < r.size(); ++k) {
    const interval16 run = r[k];
    for (int64_t v = run.start; v <= run.lastWide(); ++v) out.push_back(uint16_t(v));
  }
  return out;
}

std::string runContainer16::String() const {
  if (iv.empty()) return "runContainer16{}";
  return "runContainer16{" + ivalString16(runs()) + "}";
}

// ---- Single-value edits -------------------------------------------------------

bool runContainer16::Add(uint16_t k) {
  auto [w, present] = search(k);
  if (present) return false;
  const int64_t cached = card.load(std::memory_order_relaxed);
  if (cached > 0) card.store(cached + 1, std::memory_order_relaxed);
  const int64_t n = iv.size();
  const int64_t key = k;
  if (w == -1) {
    if (n > 0 && iv[0].start == key + 1) {
      interval16& first = iv.data()[0];
      first.start = k;
      ++first.length;
    } else {
      iv.insert(0, interval16{k, 0});
    }
    return true;
  }
  if (w >= n - 1) {
    interval16& lastRun = iv.data()[n - 1];
    if (lastRun.lastWide() + 1 == key) {
      ++lastRun.length;
    } else {
      iv.push_back(interval16{k, 0});
    }
    return true;
  }
  interval16* d = iv.data();
  interval16& left = d[w];
  interval16& right = d[w + 1];
  if (left.lastWide() + 1 == key && right.start == key + 1) {
    left.length = uint16_t(right.lastWide() - left.start);
    iv.erase(w + 1, w + 2);
  } else if (left.lastWide() + 1 == key) {
    ++left.length;
  } else if (right.start == key + 1) {
    right.start = k;
    ++right.length;
  } else {
    iv.insert(w + 1, interval16{k, 0});
  }
  return true;
}

bool runContainer16::removeKey(uint16_t x) {
  auto [w, present] = search(x);
  if (!present) return false;
  int64_t index = w;
  uint16_t pos = uint16_t(x - iv[w].start);
  int64_t seq = 0;
  deleteAt(index, pos, seq);
  return true;
}

void runContainer16::deleteAt(int64_t& curIndex, uint16_t& curPosInIndex, int64_t& curSeq) {
  card.store(card.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  --curSeq;
  const int64_t ci = curIndex;
  interval16& r = iv.data()[ci];
  if (curPosInIndex == 0) {
    if (r.length == 0) {
      iv.erase(ci, ci + 1);
      curPosInIndex = 0;
    } else {
      ++r.start;
      --r.length;
    }
    return;
  }
  if (curPosInIndex == r.length) {
    --r.length;
    --curPosInIndex;
    return;
  }
  const interval16 old = r;
  const int64_t secondStart = int64_t(old.start) + curPosInIndex + 1;
  if (secondStart > maxLowBit) Panic("overflow?!?!");
  const interval16 pieces[2] = {newInterval16Range(old.start, int64_t(old.start) + curPosInIndex - 1),
                                newInterval16Range(secondStart, old.lastWide())};
  spliceRuns(ci, ci + 1, pieces);
  ++curIndex;
  curPosInIndex = 0;
}

void runContainer16::spliceRuns(int64_t from, int64_t to, std::span<const interval16> pieces) {
  const int64_t n = iv.size();
  const int64_t k = int64_t(pieces.size());
  const int64_t grown = n - (to - from) + k;
  if (grown > n) iv.resize(grown);
  interval16* d = iv.data();
  moveBytes(d + from + k, d + to, size_t(n - to) * sizeof(interval16));
  moveBytes(d + from, pieces.data(), size_t(k) * sizeof(interval16));
  if (grown < n) iv.setSize(grown);
}

ContainerRef runContainer16::iaddReturnMinimized(uint16_t x) {
  Add(x);
  return self();
}

ContainerRef runContainer16::iremoveReturnMinimized(uint16_t x) {
  removeKey(x);
  return self();
}

// ---- Iterators ----------------------------------------------------------------

namespace {

class runIterator16 final : public shortIterable {
 public:
  explicit runIterator16(Ref<const runContainer16> rc) : rc_(std::move(rc)) {}
  bool hasNext() override {
    if (rc_->iv.empty()) return false;
    if (curIndex_ == -1) return true;
    return curSeq_ + 1 < rc_->cardinality();
  }
  uint16_t next() override {
    if (!hasNext()) Panic("no Next available");
    if (curIndex_ >= rc_->iv.size()) Panic("runIterator.Next() going beyond what is available");
    if (curIndex_ == -1) {
      curIndex_ = 0;
    } else {
      ++curPosInIndex_;
      const interval16 r = rc_->iv[curIndex_];
      if (int64_t(r.start) + curPosInIndex_ == r.lastWide() + 1) {
        curPosInIndex_ = 0;
        // A cached count above the runs' values would walk off the list.
        if (++curIndex_ >= rc_->iv.size()) Panic("runIterator.Next() going beyond what is available");
      }
      ++curSeq_;
    }
    return uint16_t(rc_->iv[curIndex_].start + curPosInIndex_);
  }

 private:
  Ref<const runContainer16> rc_;
  int64_t curIndex_ = -1;
  uint16_t curPosInIndex_ = 0;
  int64_t curSeq_ = 0;
};

class runReverseIterator16 final : public shortIterable {
 public:
  explicit runReverseIterator16(Ref<const runContainer16> rc) : rc_(std::move(rc)) {}
  bool hasNext() override {
    if (rc_->iv.empty()) return false;
    if (curIndex_ == -2) return true;
    return rc_->cardinality() - curSeq_ > 1;
  }
  uint16_t next() override {
    if (!hasNext()) Panic("no next available");
    if (curIndex_ == -1) Panic("runReverseIterator.next() going beyond what is available");
    if (curIndex_ == -2) {
      curIndex_ = rc_->iv.size() - 1;
      curPosInIndex_ = rc_->iv[curIndex_].length;
    } else {
      if (curPosInIndex_ > 0) {
        --curPosInIndex_;
      } else {
        if (--curIndex_ < 0) Panic("runReverseIterator.next() going beyond what is available");
        curPosInIndex_ = rc_->iv[curIndex_].length;
      }
      ++curSeq_;
    }
    return uint16_t(rc_->iv[curIndex_].start + curPosInIndex_);
  }

 private:
  Ref<const runContainer16> rc_;
  int64_t curIndex_ = -2;
  uint16_t curPosInIndex_ = 0;
  int64_t curSeq_ = 0;
};

class manyRunIterator16 final : public manyIterable {
 public:
  explicit manyRunIterator16(Ref<const runContainer16> rc) : rc_(std::move(rc)) {}
  int64_t nextMany(uint32_t hs, std::span<uint32_t> buf) override {
    const View<interval16> r = rc_->runs();
    if (r.empty()) return 0;
    if (curIndex_ != -1 && curSeq_ + 1 >= rc_->cardinality()) return 0;
    if (curIndex_ >= r.size()) return 0;  // the runs ended before the cached count
    const int64_t len = int64_t(buf.size());
    int64_t n = 0;
    while (n < len) {
      if (curIndex_ != -1 && curPosInIndex_ != r[curIndex_].length) {
        const interval16 run = r[curIndex_];
        const int64_t k = std::min<int64_t>(int64_t(run.length) - curPosInIndex_, len - n);
        const uint32_t base = hs | (uint32_t(run.start) + curPosInIndex_ + 1);
        for (int64_t i = 0; i < k; ++i) buf[size_t(n + i)] = base + uint32_t(i);
        curPosInIndex_ = uint16_t(curPosInIndex_ + k);
        curSeq_ += k;
        n += k;
      } else {
        curPosInIndex_ = 0;
        ++curIndex_;
        if (curIndex_ == r.size()) break;
        buf[size_t(n++)] = hs | r[curIndex_].start;
        if (curIndex_ != 0) ++curSeq_;
      }
    }
    return n;
  }

 private:
  Ref<const runContainer16> rc_;
  int64_t curIndex_ = -1;
  uint16_t curPosInIndex_ = 0;
  int64_t curSeq_ = 0;
};

}  // namespace

std::unique_ptr<shortIterable> runContainer16::getShortIterator() const {
  return std::make_unique<runIterator16>(Ref<const runContainer16>(this));
}

std::unique_ptr<shortIterable> runContainer16::getReverseIterator() const {
  return std::make_unique<runReverseIterator16>(Ref<const runContainer16>(this));
}

std::unique_ptr<manyIterable> runContainer16::getManyIterator() const {
  return std::make_unique<manyRunIterator16>(Ref<const runContainer16>(this));
}

// ---- Offset -------------------------------------------------------------------

std::array<ContainerRef, 2> runContainer16::addOffset(uint16_t x) const {
  auto low = newRunContainer16();
  auto high = newRunContainer16();
  const View<interval16> r = runs();
  for (int64_t i = 0; i < r.size(); ++i) {
    const interval16 run = r[i];
    const int64_t s = int64_t(run.start) + x;
    if (s > maxLowBit) {
      high->iv.push_back(interval16{uint16_t(s - maxCapacity), run.length});
    } else if (s + run.length > maxLowBit) {
      low->iv.push_back(interval16{uint16_t(s), uint16_t(maxLowBit - s)});
      high->iv.push_back(interval16{0, uint16_t(s + run.length - maxCapacity)});
    } else {
      low->iv.push_back(interval16{uint16_t(s), run.length});
    }
  }
  return {low, high};
}

}  // namespace vorn::roaring
