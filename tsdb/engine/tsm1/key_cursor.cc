#include "tsdb/engine/tsm1/key_cursor.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "tsdb/engine/tsm1/metrics.h"

namespace vorn::tsm1 {

namespace {

constexpr int64_t minInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t maxInt64 = std::numeric_limits<int64_t>::max();

// Per value type: the file's decoding calls and the counters of decoded
// blocks and their bytes.
template <typename T>
struct blockReads;
template <>
struct blockReads<double> {
  static constexpr auto list = &TSMFile::ReadFloatBlockAt;
  static constexpr auto array = &TSMFile::ReadFloatArrayBlockAt;
  static metrics::ID decoded() { return floatBlocksDecodedCounter; }
  static metrics::ID size() { return floatBlocksSizeCounter; }
};
template <>
struct blockReads<int64_t> {
  static constexpr auto list = &TSMFile::ReadIntegerBlockAt;
  static constexpr auto array = &TSMFile::ReadIntegerArrayBlockAt;
  static metrics::ID decoded() { return integerBlocksDecodedCounter; }
  static metrics::ID size() { return integerBlocksSizeCounter; }
};
template <>
struct blockReads<uint64_t> {
  static constexpr auto list = &TSMFile::ReadUnsignedBlockAt;
  static constexpr auto array = &TSMFile::ReadUnsignedArrayBlockAt;
  static metrics::ID decoded() { return unsignedBlocksDecodedCounter; }
  static metrics::ID size() { return unsignedBlocksSizeCounter; }
};
template <>
struct blockReads<std::string> {
  static constexpr auto list = &TSMFile::ReadStringBlockAt;
  static constexpr auto array = &TSMFile::ReadStringArrayBlockAt;
  static metrics::ID decoded() { return stringBlocksDecodedCounter; }
  static metrics::ID size() { return stringBlocksSizeCounter; }
};
template <>
struct blockReads<bool> {
  static constexpr auto list = &TSMFile::ReadBooleanBlockAt;
  static constexpr auto array = &TSMFile::ReadBooleanArrayBlockAt;
  static metrics::ID decoded() { return booleanBlocksDecodedCounter; }
  static metrics::ID size() { return booleanBlocksSizeCounter; }
};

// The list and array forms of the operations a typed read needs, so one
// read algorithm serves both.
template <typename V>
struct listForm {
  using Buf = std::vector<V>;
  using T = typename V::value_type;
  static Error decode(TSMFile& f, const IndexEntry& e, Buf* out) { return (f.*blockReads<T>::list)(e, out); }
  static bool empty(const Buf& b) { return b.empty(); }
  static int64_t first(const Buf& b) { return b.front().UnixNano(); }
  static int64_t last(const Buf& b) { return b.back().UnixNano(); }
  static void exclude(Buf& b, int64_t min, int64_t max) { Exclude(b, min, max); }
  static void include(Buf& b, int64_t min, int64_t max) { Include(b, min, max); }
  // a merged with b, b winning equal times, into a.
  static void merge(Buf& a, Buf&& b) { a = Merge(std::move(a), std::move(b)); }
};

template <typename T>
struct arrayForm {
  using Buf = cursors::Array<T>;
  static Error decode(TSMFile& f, const IndexEntry& e, Buf* out) { return (f.*blockReads<T>::array)(e, out); }
  static bool empty(const Buf& b) { return b.Len() == 0; }
  static int64_t first(const Buf& b) { return b.MinTime(); }
  static int64_t last(const Buf& b) { return b.MaxTime(); }
  static void exclude(Buf& b, int64_t min, int64_t max) { b.Exclude(min, max); }
  static void include(Buf& b, int64_t min, int64_t max) { b.Include(min, max); }
  static void merge(Buf& a, Buf&& b) { a.Merge(std::move(b)); }
};

}  // namespace

// ---- Gathering and ordering -------------------------------------------------------

std::vector<location> locations(std::span<const std::shared_ptr<TSMFile>> files, std::string_view key, int64_t t,
                                bool ascending) {
  std::vector<location> locs;
  locs.reserve(files.size());
  std::vector<IndexEntry> entries;
  for (const auto& f : files) {
    auto [min, max] = f->TimeRange();
    if ((ascending && max < t) || (!ascending && min > t)) continue;
    const std::vector<TimeRange> tombstones = f->TombstoneRange(key);
    f->ReadEntries(key, &entries);
    for (const IndexEntry& e : entries) {
      const bool deleted = std::any_of(tombstones.begin(), tombstones.end(), [&](const TimeRange& r) {
        return r.Min <= e.MinTime && r.Max >= e.MaxTime;
      });
      if (deleted) continue;
      if ((ascending && e.MaxTime < t) || (!ascending && e.MinTime > t)) continue;
      location l;
      l.r = f;
      l.entry = e;
      // The span before t (ascending) or after it (descending) counts as
      // consumed. At the extreme times nothing lies beyond t and the span
      // stays empty, rather than wrapping round to cover all time.
      if (ascending && t != minInt64) {
        l.readMin = minInt64;
        l.readMax = t - 1;
      } else if (!ascending && t != maxInt64) {
        l.readMin = t + 1;
        l.readMax = maxInt64;
      }
      locs.push_back(std::move(l));
    }
  }
  return locs;
}

void sortLocations(std::vector<location>& locs, bool ascending, std::vector<uint32_t>* groups) {
  const size_t n = locs.size();
  if (groups) groups->assign(n, 0);
  if (n < 2) return;
  // Number the groups of blocks that overlap directly or through a chain
  // of overlaps, in time order: a sweep by MinTime that starts a new group
  // whenever a block begins after every block before it has ended.
  std::vector<size_t> byMin(n);
  std::iota(byMin.begin(), byMin.end(), size_t(0));
  std::sort(byMin.begin(), byMin.end(), [&](size_t a, size_t b) {
    return locs[a].entry.MinTime < locs[b].entry.MinTime;
  });
  struct sortKey {
    size_t group;
    std::string path;
    int64_t time;
    int64_t offset;
  };
  std::vector<sortKey> keys(n);
  size_t group = 0;
  int64_t end = locs[byMin[0]].entry.MaxTime;
  for (size_t k = 0; k < n; ++k) {
    const location& l = locs[byMin[k]];
    if (k > 0 && l.entry.MinTime > end) {
      ++group;
      end = l.entry.MaxTime;
    }
    end = std::max(end, l.entry.MaxTime);
    keys[byMin[k]] = sortKey{group, l.r->Path(), ascending ? l.entry.MinTime : l.entry.MaxTime, l.entry.Offset};
  }
  // Lexicographic over (group, path, time, offset): a strict weak order,
  // ascending in time, with overlapping blocks of different files in path
  // order.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const sortKey& x = keys[a];
    const sortKey& y = keys[b];
    if (x.group != y.group) return x.group < y.group;
    if (x.path != y.path) return x.path < y.path;
    if (x.time != y.time) return x.time < y.time;
    return x.offset < y.offset;
  });
  std::vector<location> sorted;
  sorted.reserve(n);
  for (size_t i : order) sorted.push_back(std::move(locs[i]));
  locs = std::move(sorted);
  if (groups) {
    for (size_t k = 0; k < n; ++k) (*groups)[k] = uint32_t(keys[order[k]].group);
  }
}

// ---- Cursor -----------------------------------------------------------------------

KeyCursor::KeyCursor(const context::Context& ctx, std::string_view key, std::vector<location> seeks, int64_t t,
                     bool ascending)
    : key_(key), seeks_(std::move(seeks)), ctx_(ctx), col_(metrics::GroupFromContext(ctx)), ascending_(ascending) {
  sortLocations(seeks_, ascending_, &group_);
  // One reference per location: a file with k blocks of the key gets k.
  for (location& l : seeks_) l.r->Ref();
  seek(t);
}

std::unique_ptr<KeyCursor> newKeyCursor(const context::Context& ctx, std::span<const std::shared_ptr<TSMFile>> files,
                                        std::string_view key, int64_t t, bool ascending) {
  return std::make_unique<KeyCursor>(ctx, key, locations(files, key, t, ascending), t, ascending);
}

void KeyCursor::seek(int64_t t) {
  if (seeks_.empty()) return;
  current_.clear();
  head_ = 0;
  auto select = [&](int i) {
    if (current_.empty()) pos_ = i;
    current_.push_back(&seeks_[size_t(i)]);
  };
  if (ascending_) {
    for (int i = 0; i < int(seeks_.size()); ++i) {
      const IndexEntry& e = seeks_[size_t(i)].entry;
      if (t < e.MinTime || e.Contains(t)) select(i);
    }
  } else {
    for (int i = int(seeks_.size()) - 1; i >= 0; --i) {
      const IndexEntry& e = seeks_[size_t(i)].entry;
      if (t > e.MaxTime || e.Contains(t)) select(i);
    }
  }
}

size_t KeyCursor::groupEnd() const {
  if (head_ >= current_.size()) return head_;
  const uint32_t g = group_[size_t(current_[head_] - seeks_.data())];
  size_t end = head_ + 1;
  while (end < current_.size() && group_[size_t(current_[end] - seeks_.data())] == g) ++end;
  return end;
}

void KeyCursor::Next() {
  if (head_ >= current_.size()) return;
  if (!current_[head_]->read()) return;
  // Every later unread location is in the set already: the set loses the
  // first group's read locations, keeping the walking order.
  while (head_ < current_.size() && current_[head_]->read()) {
    const size_t end = groupEnd();
    size_t w = end;
    for (size_t i = end; i-- > head_;) {
      if (!current_[i]->read()) current_[--w] = current_[i];
    }
    head_ = w;
  }
  if (head_ < current_.size()) {
    pos_ = int(current_[head_] - seeks_.data());
  } else {
    pos_ = ascending_ ? int(seeks_.size()) : -1;
  }
}

void KeyCursor::Close() {
  for (location& l : seeks_) l.r->Unref();
  seeks_.clear();
  group_.clear();
  current_.clear();
  head_ = 0;
}

template <typename T>
void KeyCursor::count(const IndexEntry& e) const {
  if (col_ == nullptr) return;
  col_->GetCounter(blockReads<T>::decoded()).Add(1);
  col_->GetCounter(blockReads<T>::size()).Add(int64_t(e.Size));
}

void KeyCursor::widen(int64_t* minT, int64_t* maxT) const {
  const size_t end = groupEnd();
  if (ascending_) {
    for (size_t i = head_ + 1; i < end; ++i) {
      const location* cur = current_[i];
      if (cur->entry.MinTime < *minT && !cur->read()) *minT = cur->entry.MinTime;
    }
    for (size_t i = head_ + 1; i < end; ++i) {
      const location* cur = current_[i];
      if (cur->entry.OverlapsTimeRange(*minT, *maxT) && !cur->read()) {
        *maxT = std::max(*maxT, cur->entry.MaxTime);
        break;
      }
    }
  } else {
    for (size_t i = head_ + 1; i < end; ++i) {
      const location* cur = current_[i];
      if (cur->entry.MaxTime > *maxT && !cur->read()) *maxT = cur->entry.MaxTime;
    }
    for (size_t i = head_ + 1; i < end; ++i) {
      const location* cur = current_[i];
      if (cur->entry.OverlapsTimeRange(*minT, *maxT) && !cur->read()) {
        *minT = std::min(*minT, cur->entry.MinTime);
        break;
      }
    }
  }
}

namespace {

// One typed read over the cursor's current set (current from head on), in
// either form. The first block is decoded into *values and the run is left
// there. False when no location has anything left. groupEnd() gives the end
// of the first location's group in current: no location beyond it overlaps
// the run, so only the group takes part and is marked.
template <typename Form, typename Count, typename Widen, typename GroupEnd>
Result<bool> readRun(std::vector<location*>& current, size_t& head, std::string_view key, bool ascending,
                     typename Form::Buf* values, const Count& count, const Widen& widen, const GroupEnd& groupEnd) {
  using Buf = typename Form::Buf;
  location* first = nullptr;
  for (;;) {
    if (head >= current.size()) return false;
    first = current[head];
    if (Error err = Form::decode(*first->r, first->entry, values)) return Fail(err);
    count(first->entry);
    Form::exclude(*values, first->readMin, first->readMax);
    excludeTombstones(first->r->TombstoneRange(key), *values);
    if (!Form::empty(*values)) break;
    ++head;
  }
  const size_t end = groupEnd();
  if (end - head == 1) {
    first->markRead(Form::first(*values), Form::last(*values));
    return true;
  }
  int64_t minT = Form::first(*values);
  int64_t maxT = Form::last(*values);
  widen(&minT, &maxT);
  for (size_t i = head + 1; i < end; ++i) {
    location* cur = current[i];
    if (cur->entry.OverlapsTimeRange(minT, maxT) && !cur->read()) {
      Buf v;
      if (Error err = Form::decode(*cur->r, cur->entry, &v)) return Fail(err);
      count(cur->entry);
      excludeTombstones(cur->r->TombstoneRange(key), v);
      Form::exclude(v, cur->readMin, cur->readMax);
      if (!Form::empty(v)) {
        Form::include(v, minT, maxT);
        if (ascending) {
          // The later location, the newer file, wins equal times.
          Form::merge(*values, std::move(v));
        } else {
          // What was gathered so far, the first location above all, wins.
          Form::merge(v, std::move(*values));
          *values = std::move(v);
        }
      }
    }
    cur->markRead(minT, maxT);
  }
  first->markRead(minT, maxT);
  return true;
}

}  // namespace

template <typename V>
Result<std::vector<V>> KeyCursor::readBlock(std::vector<V>* buf) {
  using T = typename V::value_type;
  buf->clear();
  auto got = readRun<listForm<V>>(
      current_, head_, key_, ascending_, buf, [this](const IndexEntry& e) { count<T>(e); },
      [this](int64_t* a, int64_t* b) { widen(a, b); }, [this] { return groupEnd(); });
  if (!got) return Fail(got.error());
  std::vector<V> out = std::move(*buf);
  if (!*got) out.clear();
  return out;
}

template <typename T>
Result<cursors::Array<T>*> KeyCursor::readArrayBlock(cursors::Array<T>* values) {
  auto got = readRun<arrayForm<T>>(
      current_, head_, key_, ascending_, values, [this](const IndexEntry& e) { count<T>(e); },
      [this](int64_t* a, int64_t* b) { widen(a, b); }, [this] { return groupEnd(); });
  if (!got) return Fail(got.error());
  if (!*got) {
    values->Timestamps.clear();
    values->Values.clear();
  }
  return values;
}

template Result<FloatValues> KeyCursor::readBlock(FloatValues*);
template Result<IntegerValues> KeyCursor::readBlock(IntegerValues*);
template Result<UnsignedValues> KeyCursor::readBlock(UnsignedValues*);
template Result<StringValues> KeyCursor::readBlock(StringValues*);
template Result<BooleanValues> KeyCursor::readBlock(BooleanValues*);
template Result<cursors::FloatArray*> KeyCursor::readArrayBlock(cursors::FloatArray*);
template Result<cursors::IntegerArray*> KeyCursor::readArrayBlock(cursors::IntegerArray*);
template Result<cursors::UnsignedArray*> KeyCursor::readArrayBlock(cursors::UnsignedArray*);
template Result<cursors::StringArray*> KeyCursor::readArrayBlock(cursors::StringArray*);
template Result<cursors::BooleanArray*> KeyCursor::readArrayBlock(cursors::BooleanArray*);

}  // namespace vorn::tsm1
