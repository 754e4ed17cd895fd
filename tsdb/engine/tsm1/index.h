// The index of one open TSM file (layout in file_format.h).
//
// indirectIndex keeps the index bytes where they lie (a view into the mapped
// file) and one 4-byte position per live key, over which it searches by
// binary search. It answers lookups by key and by position and records
// deletions: whole keys leave the position table, partial time ranges are
// remembered per key.
//
// The index bytes must outlive the index and every key it hands out: keys
// returned by Key, KeyAt and KeyRange are views into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/file_format.h"

namespace vorn::tsm1 {

// The index section of a whole TSM file: the bytes from the index start
// (read from the footer) to the footer. Fails, naming the offset, when the
// file cannot hold a header and footer or when the index start lies outside
// the file.
Result<std::span<const uint8_t>> indexSection(std::span<const uint8_t> file);

// Thread-safe: any number of readers at once; UnmarshalBinary and Delete
// take the write lock. DeleteRange must not run at the same time as another
// Delete or DeleteRange of the same index.
class indirectIndex {
 public:
  indirectIndex() = default;
  indirectIndex(const indirectIndex&) = delete;
  indirectIndex& operator=(const indirectIndex&) = delete;

  // Parses the index bytes and keeps b. Malformed records are refused with
  // an error naming their offset within b. With releasePages (b must then
  // lie in a read-only mapping of a file) the pages of b leave the
  // process's resident set as they are parsed; they are read again from
  // the file when next touched.
  Error UnmarshalBinary(std::span<const uint8_t> b, bool releasePages = false);
  // The index bytes.
  std::span<const uint8_t> MarshalBinary() const;
  // Does nothing: the bytes belong to the caller.
  Error Close() { return Error(); }

  // The key has at least one entry.
  bool Contains(std::string_view key) const;
  // minKey <= key <= maxKey: a range test, not a membership test.
  bool ContainsKey(std::string_view key) const;
  // Some entry holds t and no recorded range of the key does.
  bool ContainsValue(std::string_view key, int64_t t) const;

  // The key's entries in *entries (its storage is reused); empty when the key
  // is absent.
  void ReadEntries(std::string_view key, std::vector<IndexEntry>* entries) const;
  std::vector<IndexEntry> Entries(std::string_view key) const;
  // The first entry holding t.
  std::optional<IndexEntry> Entry(std::string_view key, int64_t t) const;

  // The key, block type and entries (into *entries) at a position; an empty
  // key, type 0 and no entries outside 0..KeyCount()-1.
  std::pair<std::string_view, uint8_t> Key(int idx, std::vector<IndexEntry>* entries) const;
  // The key and block type at a position, without reading entries.
  std::pair<std::string_view, uint8_t> KeyAt(int idx) const;
  // The keys at positions begin to end - 1 (clamped to the live keys),
  // appended to *out under one hold of the lock.
  void KeysAt(int begin, int end, std::vector<std::string_view>* out) const;
  // Where the record of the key at a position starts in the index bytes;
  // the end of the bytes for KeyCount() and beyond.
  size_t RecordOffset(int idx) const;
  int KeyCount() const;
  // The position of the first live key >= key; KeyCount() when none.
  int Seek(std::string_view key) const;
  // The block type of a key; "key does not exist: <key>" when absent.
  Result<uint8_t> Type(std::string_view key) const;

  // The first and last key of the file as parsed; deletes do not change them.
  std::pair<std::string_view, std::string_view> KeyRange() const { return {minKey_, maxKey_}; }
  bool OverlapsKeyRange(std::string_view min, std::string_view max) const {
    return minKey_ <= max && maxKey_ >= min;
  }
  // The smallest first MinTime and the largest last MaxTime (at least 0).
  std::pair<int64_t, int64_t> TimeRange() const { return {minTime_, maxTime_}; }
  bool OverlapsTimeRange(int64_t min, int64_t max) const { return minTime_ <= max && maxTime_ >= min; }
  // Length of the index bytes.
  uint32_t Size() const;

  // Removes the keys from the index. Sorts the caller's list.
  void Delete(std::vector<std::string>& keys);
  // Deletes [minTime, maxTime] of the keys: keys whose blocks the recorded
  // ranges cover are removed, the rest keep the range recorded. Sorts the
  // caller's list.
  void DeleteRange(std::vector<std::string>& keys, int64_t minTime, int64_t maxTime);
  // The recorded ranges of a key, sorted by Min, then Max.
  std::vector<tsm1::TimeRange> TombstoneRange(std::string_view key) const;

 private:
  struct Record {
    std::string_view key;
    uint8_t type = 0;
    std::span<const uint8_t> entries;  // count field and entries
  };
  Record recordAt(uint32_t pos) const;
  static void readEntries(const Record& r, std::vector<IndexEntry>* out);
  int searchOffsetLocked(std::string_view key) const;
  // Byte position of the key's record, or nullopt.
  std::optional<uint32_t> searchLocked(std::string_view key) const;
  int keyCountLocked() const { return int(offsets_.size()); }

  mutable std::shared_mutex mu_;
  std::span<const uint8_t> b_;
  std::vector<uint32_t> offsets_;
  std::string_view minKey_, maxKey_;
  int64_t minTime_ = 0;
  int64_t maxTime_ = 0;
  std::map<std::string, std::vector<tsm1::TimeRange>, std::less<>> tombstones_;
};

using TSMIndex = indirectIndex;

namespace detail {
// How an index is split among threads for parsing: indexes of at least
// minBytes are parsed in parts of at least partBytes, at most maxParts of
// them (0: one per processor, at most 8). Tests change it to split small
// indexes; it must not change while an index is parsed.
struct IndexSplit {
  size_t minBytes = size_t(8) << 20;
  size_t partBytes = size_t(4) << 20;
  size_t maxParts = 0;
  // A parse that releases pages does so after every releaseBytes parsed.
  size_t releaseBytes = size_t(4) << 20;
};
extern IndexSplit indexSplit;
}  // namespace detail

}  // namespace vorn::tsm1
