// A cursor over the blocks of one TSM key across the files of a store.
//
// The cursor gathers every block of the key that can hold a value at or
// after its seek time (ascending) or at or before it (descending), orders
// them, and hands out runs of values in ascending time order, merged and
// deduplicated across files and free of deleted points. Where several files
// hold a timestamp, the value of the file whose path sorts last wins.
//
// Use: create; a typed read; then repeatedly Next and a typed read until a
// read returns no values; Close (also run on destruction).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/metrics/metrics.h"
#include "tsdb/cursors/arrays.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// One block of the key in one file, and the span of it already consumed.
// The span [readMin, readMax] is empty when readMin > readMax.
struct location {
  std::shared_ptr<TSMFile> r;
  IndexEntry entry;
  int64_t readMin = std::numeric_limits<int64_t>::max();
  int64_t readMax = std::numeric_limits<int64_t>::min();

  // The consumed span covers the whole block.
  bool read() const { return readMin <= entry.MinTime && readMax >= entry.MaxTime; }
  // Widens the consumed span to the hull of itself and [min, max].
  void markRead(int64_t min, int64_t max) {
    if (min < readMin) readMin = min;
    if (max > readMax) readMax = max;
  }
};

// The locations of key in files (ascending path order) that may hold values
// from t on in the direction. Blocks wholly inside one tombstone range are
// left out. Every file must stay open during the call.
std::vector<location> locations(std::span<const std::shared_ptr<TSMFile>> files, std::string_view key, int64_t t,
                                bool ascending);

// Orders locations for the cursor: ascending in time, and blocks of
// different files that overlap in time (directly or through a chain of
// overlapping blocks) in ascending path order. Groups of overlapping blocks
// follow each other in time; within a group blocks stand by path, then by
// MinTime (ascending) or MaxTime (descending). When groups is given, it
// receives the group number of each sorted location (ascending from 0).
void sortLocations(std::vector<location>& locs, bool ascending, std::vector<uint32_t>* groups = nullptr);

// Removes every range of t from values.
template <typename V>
void excludeTombstones(const std::vector<TimeRange>& t, std::vector<V>& values) {
  for (const TimeRange& r : t) Exclude(values, r.Min, r.Max);
}
template <typename T>
void excludeTombstones(const std::vector<TimeRange>& t, cursors::Array<T>& values) {
  for (const TimeRange& r : t) values.Exclude(r.Min, r.Max);
}

// The cursor. It keeps its own copy of the key, so the caller may reuse its
// key buffer at once. It holds one reference per location on the location's
// file from creation to Close. One task at a time; nothing is locked.
class KeyCursor {
 public:
  KeyCursor(const context::Context& ctx, std::string_view key, std::vector<location> seeks, int64_t t,
            bool ascending);
  ~KeyCursor() { Close(); }
  KeyCursor(const KeyCursor&) = delete;
  KeyCursor& operator=(const KeyCursor&) = delete;

  // Moves to the next unread location once the first one is fully read;
  // does nothing before that.
  void Next();
  // Releases the file references; a second call does nothing.
  void Close();

  // The next run of values; empty at the end. The run takes over buf's
  // storage: pass it back as buf on the next call to reuse that storage.
  Result<FloatValues> ReadFloatBlock(FloatValues* buf) { return readBlock(buf); }
  Result<IntegerValues> ReadIntegerBlock(IntegerValues* buf) { return readBlock(buf); }
  Result<UnsignedValues> ReadUnsignedBlock(UnsignedValues* buf) { return readBlock(buf); }
  Result<StringValues> ReadStringBlock(StringValues* buf) { return readBlock(buf); }
  Result<BooleanValues> ReadBooleanBlock(BooleanValues* buf) { return readBlock(buf); }

  // The next run of values into *values, which is returned; emptied at the
  // end.
  Result<cursors::FloatArray*> ReadFloatArrayBlock(cursors::FloatArray* values) { return readArrayBlock(values); }
  Result<cursors::IntegerArray*> ReadIntegerArrayBlock(cursors::IntegerArray* values) {
    return readArrayBlock(values);
  }
  Result<cursors::UnsignedArray*> ReadUnsignedArrayBlock(cursors::UnsignedArray* values) {
    return readArrayBlock(values);
  }
  Result<cursors::StringArray*> ReadStringArrayBlock(cursors::StringArray* values) {
    return readArrayBlock(values);
  }
  Result<cursors::BooleanArray*> ReadBooleanArrayBlock(cursors::BooleanArray* values) {
    return readArrayBlock(values);
  }

  // Inspection, for tests: the ordered locations, the current set and the
  // index of the first current location in seeks.
  const std::vector<location>& seeks() const { return seeks_; }
  std::vector<location*> current() const {
    return std::vector<location*>(current_.begin() + long(head_), current_.end());
  }
  int pos() const { return pos_; }

 private:
  void seek(int64_t t);
  template <typename T>
  void count(const IndexEntry& e) const;
  template <typename V>
  Result<std::vector<V>> readBlock(std::vector<V>* buf);
  template <typename T>
  Result<cursors::Array<T>*> readArrayBlock(cursors::Array<T>* values);
  // The window of a run whose own values span [*minT, *maxT], widened over
  // the other current locations of the first one's group.
  void widen(int64_t* minT, int64_t* maxT) const;
  // One past the last position of current_ from head_ on whose location is
  // in the first one's group.
  size_t groupEnd() const;

  std::string key_;
  std::vector<location> seeks_;
  // The group number of each location of seeks_. Only the locations of one
  // group overlap one another in time, so a read of the first location
  // looks at its group alone, and what it consumes lies in that group.
  std::vector<uint32_t> group_;
  // The current set is current_ from head_ on: the first location, then
  // every later unread one in walking order. The locations that later
  // groups hold stay unread until their group comes first, so Next drops
  // the read locations of the first group alone.
  std::vector<location*> current_;
  size_t head_ = 0;
  context::Context ctx_;
  metrics::Group* col_ = nullptr;
  int pos_ = 0;
  bool ascending_ = true;
};

// A cursor over key in files (ascending path order), which must stay open
// and unchanged during the call (the store's read lock, or references).
std::unique_ptr<KeyCursor> newKeyCursor(const context::Context& ctx, std::span<const std::shared_ptr<TSMFile>> files,
                                        std::string_view key, int64_t t, bool ascending);

// The typed names of the two forms of excludeTombstones: the list forms
// return the trimmed list, the array forms trim in place.
template <typename V>
std::vector<V> excludeTombstonesValues(const std::vector<TimeRange>& t, std::vector<V> values) {
  excludeTombstones(t, values);
  return values;
}
template <typename T>
void excludeTombstonesArray(const std::vector<TimeRange>& t, cursors::Array<T>* values) {
  excludeTombstones(t, *values);
}
inline constexpr auto* excludeTombstonesFloatValues = &excludeTombstonesValues<FloatValue>;
inline constexpr auto* excludeTombstonesIntegerValues = &excludeTombstonesValues<IntegerValue>;
inline constexpr auto* excludeTombstonesUnsignedValues = &excludeTombstonesValues<UnsignedValue>;
inline constexpr auto* excludeTombstonesStringValues = &excludeTombstonesValues<StringValue>;
inline constexpr auto* excludeTombstonesBooleanValues = &excludeTombstonesValues<BooleanValue>;
inline constexpr auto* excludeTombstonesFloatArray = &excludeTombstonesArray<double>;
inline constexpr auto* excludeTombstonesIntegerArray = &excludeTombstonesArray<int64_t>;
inline constexpr auto* excludeTombstonesUnsignedArray = &excludeTombstonesArray<uint64_t>;
inline constexpr auto* excludeTombstonesStringArray = &excludeTombstonesArray<std::string>;
inline constexpr auto* excludeTombstonesBooleanArray = &excludeTombstonesArray<bool>;

}  // namespace vorn::tsm1
