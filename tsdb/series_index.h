// The series index of a series-file partition: from a binary series key to
// its ID, and from an ID to the offset of its insert entry in the segments.
//
// It answers from a read-only index file, "index", and from in-memory maps
// of what was appended to the segments after the file was written. The file
// (fixed-width integers big-endian) is a 69-byte header followed by two
// open-addressing hash tables of Capacity slots of 16 bytes each:
//
//   0   4  magic "SIDX"
//   4   1  version, 1 (not checked by readers)
//   5   8  MaxSeriesID: ID of the last insert entry the file covers
//   13  8  MaxOffset: offset of that entry; the file covers every entry at
//          or below it
//   21  8  Count: series inserts the file was built for
//   29  8  Capacity: slots per table, a power of two of at least 2
//   37  8  KeyIDMap.Offset (69)       45  8  KeyIDMap.Size (Capacity * 16)
//   53  8  IDOffsetMap.Offset         61  8  IDOffsetMap.Size (Capacity * 16)
//   key table: slots of {entry offset, series ID}, by rhh::HashKey of the key
//   ID table:  slots of {series ID, entry offset}, by rhh::HashUint64 of the ID
//
// An all-zero slot is empty. Both tables are filled by Robin Hood insertion
// (pkg/rhh's probing rules) and probed in place through a mapping. The file
// holds no keys: the key table's lookups read them from the mapped segments,
// which must stay open while the index is in use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "models/tags.h"
#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/mmap/mmap.h"
#include "pkg/pool/signal.h"
#include "pkg/rhh/rhh.h"
#include "tsdb/series_index_tables.h"
#include "tsdb/series_segment.h"

namespace vorn::tsdb {

inline constexpr std::string_view SeriesIndexMagic = "SIDX";
// Version written.
inline constexpr uint8_t SeriesIndexVersion = 1;
// Bytes of the header.
inline constexpr int64_t SeriesIndexHeaderSize = 69;
// Bytes of one table slot.
inline constexpr int64_t SeriesIndexElemSize = 16;
// Percent; sets the capacity of a built file.
inline constexpr int64_t SeriesIndexLoadFactor = 90;

inline const Error ErrInvalidSeriesIndex = NewError("invalid series index");
// What Open refuses a header with that the file cannot back (a Capacity
// that is not a power of two, more series than slots, tables outside the
// file): damage that would have the lookups read outside the mapping. It
// has the text of ErrInvalidSeriesIndex and wraps it.
inline const Error ErrSeriesIndexUnusable = Wrap(ErrInvalidSeriesIndex, ErrInvalidSeriesIndex.message());
inline const Error ErrSeriesPartitionCompactionCancelled = NewError("tsdb: series partition compaction cancelled");

// The segments of a partition, ordered by segment ID.
using SeriesSegments = std::span<const std::unique_ptr<SeriesSegment>>;

struct SeriesIndexHeader {
  struct Region {
    int64_t Offset = 0;
    int64_t Size = 0;
  };
  uint8_t Version = SeriesIndexVersion;
  uint64_t MaxSeriesID = 0;
  int64_t MaxOffset = 0;
  uint64_t Count = 0;
  int64_t Capacity = 0;
  Region KeyIDMap;
  Region IDOffsetMap;

  // Writes the 69 bytes in one write; returns the bytes written.
  Result<int64_t> WriteTo(bufio::WriteSink& w) const;
};

// Reads the header: ErrInvalidSeriesIndex for another magic, ErrEOF or
// ErrUnexpectedEOF when the bytes end first.
Result<SeriesIndexHeader> ReadSeriesIndexHeader(std::string_view data);

// The capacity of a file built for n series: the smallest power of two of
// at least n * 100 / 90 and 2; none above 2^61.
std::optional<int64_t> SeriesIndexCapacity(uint64_t n);

// Not safe for concurrent use with writes: its partition serialises
// writers against readers. Readers (the const methods) may run side by
// side. Views of keys it reads stay valid while the segments are open.
class SeriesIndex {
 public:
  explicit SeriesIndex(std::string path);
  ~SeriesIndex();
  SeriesIndex(const SeriesIndex&) = delete;
  SeriesIndex& operator=(const SeriesIndex&) = delete;

  // Maps the file when it exists and starts empty in-memory maps; without a
  // file the index answers from memory alone. A file whose header does not
  // start with "SIDX", or whose Capacity or tables do not fit the layout
  // and the file, is refused with an error wrapping ErrInvalidSeriesIndex
  // (for the Capacity and tables, through ErrSeriesIndexUnusable) that names
  // the file and the field; the index is closed then.
  Error Open();
  // Opens without the file even when one exists, answering from memory.
  Error OpenWithoutFile();
  // Releases the mapping and drops the in-memory maps. The index may be
  // opened again.
  Error Close();

  // Rebuilds the in-memory maps from the entries after MaxOffset.
  Error Recover(SeriesSegments segments);

  uint64_t Count() const { return count_ + InMemCount(); }
  uint64_t OnDiskCount() const { return count_; }
  uint64_t InMemCount() const { return uint64_t(idOffsets_.size()); }
  uint64_t MaxSeriesID() const { return maxSeriesID_; }
  int64_t MaxOffset() const { return maxOffset_; }
  const std::string& Path() const { return path_; }

  // Records an insert entry and a tombstone entry. The key must view the
  // entry's bytes in the mapped segments: the index keeps the view.
  void Insert(std::string_view key, uint64_t id, int64_t offset);
  void Delete(uint64_t id);
  // True when the ID has a known tombstone or no offset.
  bool IsDeleted(uint64_t id) const;

  // The ID of a key, 0 when absent or deleted.
  uint64_t FindIDBySeriesKey(SeriesSegments segments, std::string_view key) const;
  // Encodes the key of name and tags into *buf from its start, then looks
  // it up.
  uint64_t FindIDByNameTags(SeriesSegments segments, std::string_view name, const models::Tags& tags,
                            std::string* buf) const;
  // FindIDByNameTags of each pair; 0 for each missing series; ok is true
  // when no ID is 0.
  std::pair<std::vector<uint64_t>, bool> FindIDListByNameTags(SeriesSegments segments,
                                                              std::span<const std::string_view> names,
                                                              std::span<const models::Tags> tags,
                                                              std::string* buf) const;
  // The offset of an ID's insert entry, 0 when absent.
  int64_t FindOffsetByID(uint64_t id) const;

  // A copy for building a new file: the same header values, sharing the
  // mapping, with copies of the ID-to-offset map and the tombstones and no
  // key map. It answers IsDeleted, FindOffsetByID and MaxOffset only.
  std::unique_ptr<SeriesIndex> Clone() const;

 private:
  void reset();
  void apply(uint8_t flag, uint64_t id, int64_t offset);
  bool hasFile() const { return data_ != nullptr; }
  uint64_t slot(std::string_view table, int64_t i, int field) const;

  std::string path_;
  uint64_t count_ = 0;
  int64_t capacity_ = 0;
  int64_t mask_ = 0;
  uint64_t maxSeriesID_ = 0;
  int64_t maxOffset_ = 0;

  std::shared_ptr<const mmap::Mapping> data_;
  std::string_view keyIDData_;
  std::string_view idOffsetData_;

  // What was appended after the file's MaxOffset.
  SeriesIDOffsetTable idOffsets_;
  std::unordered_set<uint64_t> tombstones_;
  // MaxOffset of the file (0 without one), and the offset of the last
  // entry Recover applied (0 for none) with the inserts it counted.
  int64_t fileMaxOffset_ = 0;
  int64_t recoveredTo_ = 0;
  size_t recoveredInserts_ = 0;

  // The same entries by key. Reading a series file and compacting one
  // never look a key up, so the table is made on the first lookup by key,
  // under keysMu_, from the inserts Recover applied (which have been read
  // whole before) and those recorded since; a clone has none.
  const SeriesKeyIDTable& keys(SeriesSegments segments) const;
  mutable std::mutex keysMu_;
  mutable std::atomic<bool> keysMade_{false};
  mutable SeriesKeyIDTable keyIDs_;
  // Inserts recorded before the table was made, in order.
  mutable std::vector<std::pair<std::string_view, uint64_t>> pendingKeys_;
  bool keyless_ = false;
};

// Builds a new index file at path for the entries of segments up to the
// clone's MaxOffset, sized for n series, leaving out the series the clone
// reports deleted. cancel, when given, is checked every 1000 entries and
// ends the build with ErrSeriesPartitionCompactionCancelled. Tables that
// overflow (damaged counts or duplicate IDs) give an error naming the file
// and the entry's offset.
Error BuildSeriesIndex(const SeriesIndex& clone, uint64_t n, SeriesSegments segments, const std::string& path,
                       const pool::Signal* cancel);

}  // namespace vorn::tsdb
