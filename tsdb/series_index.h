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

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/tags.h"
#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/flatmap/flat_map.h"
#include "pkg/mmap/mmap.h"
#include "pkg/pool/signal.h"
#include "pkg/rhh/rhh.h"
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

// What an index knows by ID of the entries after its file: the offset of
// an ID's insert entry and whether a tombstone of it was seen. The IDs a
// partition issues step by 8 from its first, so they are kept in a dense
// array indexed by ID / 8 (8 bytes each, ascending IDs side by side); an ID
// of another residue, or one far beyond those held (as damage may bring),
// goes to an open-addressing table instead. Filling, probing, copying and
// dropping either costs a few large allocations however many series it
// holds. Not safe for concurrent use.
class SeriesIDTable {
 public:
  // The offset of the ID's insert entry, 0 for none.
  int64_t Offset(uint64_t id) const { return int64_t(mark(id) & ~kDeleted); }
  bool Deleted(uint64_t id) const { return (mark(id) & kDeleted) != 0; }
  // Records an insert entry; offsets are below 2^48.
  void SetOffset(uint64_t id, int64_t offset);
  void SetDeleted(uint64_t id);
  // The IDs holding an offset.
  size_t Inserted() const { return inserted_; }
  void Clear();

 private:
  // Bit 63 of a mark: a tombstone was seen; the rest: the offset. A mark of
  // 0 is an ID the table does not hold.
  static constexpr uint64_t kDeleted = uint64_t(1) << 63;
  struct Slot {
    uint64_t id = 0;  // 0: empty
    uint64_t mark = 0;
  };
  uint64_t mark(uint64_t id) const {
    if ((id & 7) == residue_ && (id >> 3) < dense_.size()) {
      if (const uint64_t m = dense_[id >> 3]; m != 0 || sparseN_ == 0) return m;
    }
    return sparseMark(id);
  }
  uint64_t sparseMark(uint64_t id) const;
  // The mark of id, made when absent.
  uint64_t& markFor(uint64_t id);
  uint64_t& sparseSlot(uint64_t id);
  void growSparse();

  // The residue of ID / 8 of the dense array, taken from the first ID.
  uint64_t residue_ = 8;
  std::vector<uint64_t> dense_;
  size_t denseN_ = 0;
  std::vector<Slot> sparse_;
  size_t sparseN_ = 0;
  size_t inserted_ = 0;
  // ID 0 cannot take a slot, being the empty mark; a damaged segment may
  // still hold entries of it.
  uint64_t zero_ = 0;
};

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
  uint64_t InMemCount() const { return uint64_t(ids_.Inserted()); }
  uint64_t MaxSeriesID() const { return maxSeriesID_; }
  int64_t MaxOffset() const { return maxOffset_; }
  const std::string& Path() const { return path_; }

  // Records an insert entry and a tombstone entry. The key is kept as a
  // view: it must be the entry's key in the mapped segments.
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
  // The file's answer for an ID, 0 without a file.
  int64_t fileOffsetByID(uint64_t id) const;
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

  // The entries after the file, by ID.
  SeriesIDTable ids_;
  // MaxOffset of the file (0 without one), and the offset of the last
  // entry Recover applied (0 for none).
  int64_t fileMaxOffset_ = 0;
  int64_t recoveredTo_ = 0;

  // The entries after the file by key: each key, a view of the mapped
  // segments, maps to the ID of its latest insert entry. Reading a series
  // file and compacting one never look a key up, so the table is made on
  // the first lookup by key, under keysMu_, from the inserts Recover
  // applied (which have been read whole before) and those recorded since.
  const flatmap::ViewMap<uint64_t>& keys(SeriesSegments segments) const;
  mutable std::mutex keysMu_;
  mutable std::atomic<bool> keysMade_{false};
  mutable flatmap::ViewMap<uint64_t> keys_;
  // Inserts recorded before the table was made, in order.
  mutable std::vector<std::pair<std::string_view, uint64_t>> pendingKeys_;
  // A clone answers no key lookups.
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
