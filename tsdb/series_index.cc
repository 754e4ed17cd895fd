/*
 * Maps series keys to IDs and IDs to entry offsets, from two hash tables in a memory mapped file
 * plus tables in memory for what was logged after that file was written. Open maps and checks the
 * file, and Recover must follow to replay the segment entries past fileMaxOffset_; Insert and
 * Delete then add to the memory part. Lookups ask memory first and the file second. To renew the
 * file, BuildSeriesIndex scans the segments up to the MaxOffset of a Clone, leaves out deleted
 * series and writes the header and tables in the layout that Open reads.
 */
#include "tsdb/series_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <xxhash.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/panic.h"
#include "pkg/file/file.h"
#include "tsdb/series_key.h"

namespace vorn::tsdb {

namespace {

using binaryutil::PutUint64BE;
using binaryutil::Uint64BE;

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The two tables of a file being built. Beside each table the hash of
// every slot's resident is kept, so that a displacement needs neither the
// resident's key from the segments nor a new hash.
class tableBuilder {
 public:
  tableBuilder(int64_t capacity, const std::string& path)
      : capacity_(capacity),
        mask_(capacity - 1),
        keyIDs_(size_t(capacity * SeriesIndexElemSize), '\0'),
        idOffsets_(size_t(capacity * SeriesIndexElemSize), '\0'),
        keyHashes_(size_t(capacity), 0),
        idHashes_(size_t(capacity), 0),
        path_(path) {}

  // Robin Hood insertion of {offset, id} by the hash of key.
  Error InsertKey(std::string_view key, int64_t offset, uint64_t id) {
    return insert(keyIDs_, keyHashes_, rhh::HashKey(key), uint64_t(offset), id, 0, "key/id");
  }

  // Robin Hood insertion of {id, offset} by the hash of id.
  Error InsertID(uint64_t id, int64_t offset) {
    return insert(idOffsets_, idHashes_, rhh::HashUint64(id), id, uint64_t(offset), 1, "id/offset");
  }

  const std::string& keyIDs() const { return keyIDs_; }
  const std::string& idOffsets() const { return idOffsets_; }

 private:
  uint8_t* slot(std::string& table, int64_t i) {
    return reinterpret_cast<uint8_t*>(table.data()) + size_t(i * SeriesIndexElemSize);
  }

  // Places the slot {a, b} by hash; the field at offsetField (0 or 1) is the
  // entry offset, which is never 0 in a used slot and names one entry.
  Error insert(std::string& table, std::vector<int64_t>& hashes, int64_t hash, uint64_t a, uint64_t b,
               int offsetField, std::string_view name) {
    int64_t pos = hash & mask_;
    int64_t dist = 0;
    for (int64_t i = 0; i <= capacity_; ++i) {
      uint8_t* e = slot(table, pos);
      const uint64_t elemOffset = Uint64BE(e + 8 * offsetField);
      // Either the slot is free or it already holds this very entry, in which case writing it
      // again changes nothing else in the table.
      if (elemOffset == 0 || elemOffset == (offsetField == 0 ? a : b)) {
        put(e, a, b);
        hashes[size_t(pos)] = hash;
        return Error();
      }
      const int64_t elemHash = hashes[size_t(pos)];
      const int64_t d = rhh::Dist(elemHash, pos, capacity_);
      // The resident is closer to its home than the new slot is to its own, so the two trade
      // places and the loop goes on to place the resident. With capacity 8, an entry of home 2
      // that reaches slot 4 has dist 2; a resident there of home 3 has d 1 and is moved on, to try
      // slot 5 at distance 2. The lookups rely on this order to stop early.
      if (d < dist) {
        const uint64_t elemA = Uint64BE(e), elemB = Uint64BE(e + 8);
        put(e, a, b);
        hashes[size_t(pos)] = hash;
        a = elemA;
        b = elemB;
        hash = elemHash;
        dist = d;
      }
      pos = (pos + 1) & mask_;
      ++dist;
    }
    // After a displacement a and b belong to the slot that was moved last, so the offset reported
    // can be that of an earlier entry and not of the one passed in.
    return full(name, int64_t(offsetField == 0 ? a : b));
  }
  static void put(uint8_t* e, uint64_t a, uint64_t b) {
    PutUint64BE(e, a);
    PutUint64BE(e + 8, b);
  }
  // More series than the file was sized for: the count it was given or the
  // entries of the segments do not hold together.
  Error full(std::string_view table, int64_t offset) const {
    return Wrapf(ErrSeriesDataMalformed, "series index {}: {} map full at entry offset {}", path_, table, offset);
  }

  int64_t capacity_;
  int64_t mask_;
  std::string keyIDs_;
  std::string idOffsets_;
  std::vector<int64_t> keyHashes_;
  std::vector<int64_t> idHashes_;
  // Only a reference is kept, so the string given to the constructor must outlive the builder.
  const std::string& path_;
};

Error writeAll(bufio::FileSink& f, std::string_view b) { return f.Write({bytesOf(b), b.size()}); }

}  // namespace

// ---- Header -----------------------------------------------------------------

Result<int64_t> SeriesIndexHeader::WriteTo(bufio::WriteSink& w) const {
  std::string b(SeriesIndexMagic);
  b.push_back(char(Version));
  // The order is the file format and must match ReadSeriesIndexHeader. After the magic of 4 bytes
  // and the version byte, the eight fields start at 5, 13, 21 and so on to 61, which makes 69
  // bytes in all.
  for (uint64_t v : {MaxSeriesID, uint64_t(MaxOffset), Count, uint64_t(Capacity), uint64_t(KeyIDMap.Offset),
                     uint64_t(KeyIDMap.Size), uint64_t(IDOffsetMap.Offset), uint64_t(IDOffsetMap.Size)}) {
    binaryutil::AppendUint64BE(&b, v);
  }
  if (Error err = w.Write({bytesOf(b), b.size()})) return Fail(err);
  return int64_t(b.size());
}

// Decodes the fixed header from the start of data and tells short input apart: nothing at all, or
// the magic alone, is ErrEOF, and a cut inside the magic or the fields is ErrUnexpectedEOF. Wrong
// magic is reported before a short field area. The values are not checked against the file size
// here; Open does that.
Result<SeriesIndexHeader> ReadSeriesIndexHeader(std::string_view data) {
  if (data.empty()) return Fail(ErrEOF);
  if (data.size() < SeriesIndexMagic.size()) return Fail(ErrUnexpectedEOF);
  if (data.substr(0, SeriesIndexMagic.size()) != SeriesIndexMagic) return Fail(ErrInvalidSeriesIndex);
  if (data.size() == SeriesIndexMagic.size()) return Fail(ErrEOF);
  if (data.size() < size_t(SeriesIndexHeaderSize)) return Fail(ErrUnexpectedEOF);
  const uint8_t* p = bytesOf(data);
  SeriesIndexHeader h;
  h.Version = p[4];
  h.MaxSeriesID = Uint64BE(p + 5);
  h.MaxOffset = int64_t(Uint64BE(p + 13));
  h.Count = Uint64BE(p + 21);
  h.Capacity = int64_t(Uint64BE(p + 29));
  h.KeyIDMap = {int64_t(Uint64BE(p + 37)), int64_t(Uint64BE(p + 45))};
  h.IDOffsetMap = {int64_t(Uint64BE(p + 53)), int64_t(Uint64BE(p + 61))};
  return h;
}

std::optional<int64_t> SeriesIndexCapacity(uint64_t n) {
  // Keeps the multiplication by 100 below from overflowing.
  if (n > uint64_t(std::numeric_limits<int64_t>::max() / 100)) return std::nullopt;
  const int64_t v = int64_t(n) * 100 / SeriesIndexLoadFactor;
  if (v > rhh::kMaxCapacity) return std::nullopt;
  // The smallest power of two that is at least v, and at least 2, the minimum Open accepts. A v of
  // 5 gives 8, a v of 8 stays 8, and n = 0 gives 2.
  int64_t c = 2;
  while (c < v) c <<= 1;
  return c;
}

// ---- SeriesIndex ------------------------------------------------------------

SeriesIndex::SeriesIndex(std::string path) : path_(std::move(path)) {}

SeriesIndex::~SeriesIndex() { (void)Close(); }

// Drops everything held in memory for entries past the file. The fields read from the header and
// the mapped tables are left alone, because Recover calls this on an index whose file is open.
void SeriesIndex::reset() {
  idOffsets_.clear();
  tombstones_.clear();
  recoveredTo_ = 0;
  recoveredInserts_ = 0;
  keyIDs_.clear();
  pendingKeys_.clear();
  keysMade_.store(false);
}

Error SeriesIndex::OpenWithoutFile() {
  (void)Close();
  // Close leaves these numbers as they were, so they are cleared here; otherwise a reopened index
  // would start from the old maximums.
  count_ = 0;
  capacity_ = mask_ = 0;
  maxSeriesID_ = 0;
  maxOffset_ = 0;
  reset();
  return Error();
}

// Maps the index file and checks the header against the file's real size before any field is set,
// so a failed Open leaves an empty index. A missing file is no error: the index is then empty and
// Recover fills it from all segments.
Error SeriesIndex::Open() {
  VORN_RETURN_IF_ERROR(OpenWithoutFile());
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return file::PathError("stat", path_, errno);
  }
  auto m = mmap::Mapping::FromPath(path_);
  if (!m) return m.error();
  const std::string_view data(reinterpret_cast<const char*>(m->data()), m->size());

  auto invalid = [this](std::string what) {
    (void)Close();
    return Wrapf(ErrSeriesIndexUnusable, "series index {}: {}", path_, what);
  };
  auto hdr = ReadSeriesIndexHeader(data);
  if (!hdr) {
    (void)Close();
    return Wrapf(hdr.error(), "series index {}", path_);
  }
  const int64_t cap = hdr->Capacity;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. Probing
  // depends on it, as mask_ is cap - 1.
  if (cap < 2 || cap > rhh::kMaxCapacity || (cap & (cap - 1)) != 0) {
    return invalid(fmt::format("Capacity {} is not a power of two of at least 2", cap));
  }
  if (hdr->Count > uint64_t(cap)) return invalid(fmt::format("Count {} exceeds Capacity {}", hdr->Count, cap));
  // Both tables must fit in the file; checked before the multiplication so a
  // damaged capacity cannot overflow the table size.
  if (cap > int64_t(data.size()) / SeriesIndexElemSize) {
    return invalid(fmt::format("Capacity {} needs tables larger than the file of {} bytes", cap, data.size()));
  }
  const int64_t tableSize = cap * SeriesIndexElemSize;
  for (auto [name, r] : {std::pair{"KeyIDMap", hdr->KeyIDMap}, std::pair{"IDOffsetMap", hdr->IDOffsetMap}}) {
    // Offset is compared with the file size before it is subtracted, and subtracting instead of
    // adding Offset and Size avoids an overflow. In a file of 1000 bytes, a table of 128 bytes at
    // offset 900 is refused, since only 100 bytes are left.
    if (r.Size != tableSize || r.Offset < SeriesIndexHeaderSize || r.Offset > int64_t(data.size()) ||
        r.Size > int64_t(data.size()) - r.Offset) {
      return invalid(fmt::format("{} of {} bytes at {} is not a table of Capacity {} inside the file of {} bytes",
                                 name, r.Size, r.Offset, cap, data.size()));
    }
  }
  count_ = hdr->Count;
  capacity_ = cap;
  mask_ = cap - 1;
  maxSeriesID_ = hdr->MaxSeriesID;
  // fileMaxOffset_ stays the border between file and memory: entries up to it are covered by the
  // tables of the file, later ones by Recover. maxOffset_ starts at the same value but rises with
  // every later insert.
  maxOffset_ = fileMaxOffset_ = hdr->MaxOffset;
  keyIDData_ = data.substr(size_t(hdr->KeyIDMap.Offset), size_t(tableSize));
  idOffsetData_ = data.substr(size_t(hdr->IDOffsetMap.Offset), size_t(tableSize));
  // The two views above already point into the mapped bytes, which therefore must keep their
  // address through this move.
  data_ = std::make_shared<const mmap::Mapping>(std::move(*m));
  return Error();
}

Error SeriesIndex::Close() {
  // The views go first, because they may dangle once the mapping is released below.
  keyIDData_ = idOffsetData_ = {};
  reset();
  fileMaxOffset_ = 0;
  // A clone may share the mapping; it is released with its last holder.
  data_.reset();
  return Error();
}

void SeriesIndex::apply(uint8_t flag, uint64_t id, int64_t offset) {
  switch (flag) {
    case SeriesEntryInsertFlag:
      idOffsets_.Put(id, offset);
      if (id > maxSeriesID_) maxSeriesID_ = id;
      if (offset > maxOffset_) maxOffset_ = offset;
      return;
    case SeriesEntryTombstoneFlag:
      // The offset of the ID is kept, so FindOffsetByID still answers for a deleted series. Only
      // IsDeleted and the lookups by key look at the tombstones.
      tombstones_.insert(id);
      return;
    default:
      Panic("unreachable");
  }
}

// Until the key table exists, new keys only queue in pendingKeys_, and keys() adds them when it
// builds the table. No lock is taken here, so the caller must not let this run beside a lookup,
// which may be emptying that queue.
void SeriesIndex::Insert(std::string_view key, uint64_t id, int64_t offset) {
  apply(SeriesEntryInsertFlag, id, offset);
  if (keysMade_.load(std::memory_order_acquire)) {
    keyIDs_.Put(key, XXH64(key.data(), key.size(), 0), id);
  } else {
    pendingKeys_.emplace_back(key, id);
  }
}

void SeriesIndex::Delete(uint64_t id) { apply(SeriesEntryTombstoneFlag, id, 0); }

// An ID without an offset counts as deleted too. This covers IDs that were not issued, and series
// left out of the file by BuildSeriesIndex, whose tombstones are then no longer needed.
bool SeriesIndex::IsDeleted(uint64_t id) const { return tombstones_.count(id) > 0 || FindOffsetByID(id) == 0; }

// Rebuilds the memory part from the entries past fileMaxOffset_, skipping whole segments before
// the one that holds this offset. Without a file the border is 0 and every entry is replayed.
// Segments must come in ascending order, as recoveredTo_ takes the offset of the last entry
// applied. An error ends the replay and leaves what was applied so far. Keys are not stored here
// but read again by keys() when first needed.
Error SeriesIndex::Recover(SeriesSegments segments) {
  reset();
  const uint16_t first = SplitSeriesOffset(fileMaxOffset_).first;
  // The inserts are counted first, so that the tables are made once at
  // their size.
  size_t inserts = 0;
  for (const auto& s : segments) {
    if (s->ID() < first) continue;
    VORN_RETURN_IF_ERROR(s->ForEachEntry([&](uint8_t flag, uint64_t, int64_t offset, std::string_view) {
      if (offset > fileMaxOffset_ && flag == SeriesEntryInsertFlag) ++inserts;
      return Error();
    }));
  }
  idOffsets_.Reserve(inserts);
  recoveredInserts_ = inserts;
  for (const auto& s : segments) {
    if (s->ID() < first) continue;
    VORN_RETURN_IF_ERROR(s->ForEachEntry([this](uint8_t flag, uint64_t id, int64_t offset, std::string_view) {
      // The first segment read can begin with entries that the file already covers.
      if (offset <= fileMaxOffset_) return Error();
      apply(flag, id, offset);
      recoveredTo_ = offset;
      return Error();
    }));
  }
  return Error();
}

// Returns the table from keys to IDs, building it on the first call so that an index asked only by
// ID does not pay for it. Recovered entries are put first and pending ones after them, which keeps
// the order in which they were logged. Concurrent callers wait on keysMu_ for the one that builds.
const SeriesKeyIDTable& SeriesIndex::keys(SeriesSegments segments) const {
  if (keysMade_.load(std::memory_order_acquire)) return keyIDs_;
  std::lock_guard lock(keysMu_);
  // Another thread may have built the table while this one waited. A relaxed load is enough, since
  // the flag is set to true under the same lock.
  if (keysMade_.load(std::memory_order_relaxed)) return keyIDs_;
  keyIDs_.Reserve(recoveredInserts_ + pendingKeys_.size());
  const uint16_t first = SplitSeriesOffset(fileMaxOffset_).first;
  // 0 means that Recover applied nothing, so no segment has to be read.
  if (recoveredTo_ > 0) {
    for (const auto& s : segments) {
      if (s->ID() < first) continue;
      // Only entries that Recover read whole are read again, up to the last
      // it applied: what lies after may be in the middle of an append.
      Error err = s->ForEachEntry(
          [this](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) {
            if (offset > fileMaxOffset_ && flag == SeriesEntryInsertFlag) {
              keyIDs_.Put(key, XXH64(key.data(), key.size(), 0), id);
            }
            return Error();
          },
          recoveredTo_);
      // Recover has decoded these same entries before, and this method has no way to return an
      // error.
      if (err) {
        Panic(fmt::format("series index {}: segment entries read before no longer decode: {}", path_, err.message()));
      }
    }
  }
  for (const auto& [key, id] : pendingKeys_) keyIDs_.Put(key, XXH64(key.data(), key.size(), 0), id);
  pendingKeys_ = {};
  // Set last, with release: a thread that reads true with acquire is then sure to see the filled
  // table without taking the lock.
  keysMade_.store(true, std::memory_order_release);
  return keyIDs_;
}

uint64_t SeriesIndex::slot(std::string_view table, int64_t i, int field) const {
  return Uint64BE(bytesOf(table) + size_t(i * SeriesIndexElemSize) + size_t(field * 8));
}

uint64_t SeriesIndex::FindIDBySeriesKey(SeriesSegments segments, std::string_view key) const {
  const uint64_t raw = XXH64(key.data(), key.size(), 0);
  // A clone has no key table, so by key it answers from the file alone.
  if (!keyless_) {
    // An ID the key table holds has its offset in memory too (both come
    // from the same entry), so only a tombstone can make it deleted.
    if (const uint64_t* id = keys(segments).Get(key, raw);
        id != nullptr && *id != 0 && (tombstones_.empty() || tombstones_.count(*id) == 0)) {
      return *id;
    }
  }
  if (!hasFile()) return 0;
  const int64_t hash = rhh::HashFromXXH64(raw);
  int64_t pos = hash & mask_;
  // The bound ends the probe even in a table without an empty slot.
  for (int64_t d = 0; d < capacity_; ++d) {
    const int64_t offset = int64_t(slot(keyIDData_, pos, 0));
    // An insert would have used this empty slot, so the key cannot lie further on.
    if (offset == 0) return 0;
    // The slot stores where the entry starts; its key follows the entry header.
    auto elemKey = ReadSeriesKeyFromSegments(segments, offset + int64_t(SeriesEntryHeaderSize));
    if (!elemKey) return 0;  // a slot pointing at damaged data ends the probe
    const int64_t elemHash = rhh::HashKey(*elemKey);
    // A resident nearer to its home than the probe has come would have been displaced by the key
    // on insertion. At d = 2 a resident with distance 1 therefore proves that the key is absent.
    if (d > rhh::Dist(elemHash, pos, capacity_)) return 0;
    if (elemHash == hash && *elemKey == key) {
      const uint64_t id = slot(keyIDData_, pos, 1);
      // The file can list a series that was deleted after it was written.
      return IsDeleted(id) ? 0 : id;
    }
    pos = (pos + 1) & mask_;
  }
  return 0;
}

uint64_t SeriesIndex::FindIDByNameTags(SeriesSegments segments, std::string_view name, const models::Tags& tags,
                                       std::string* buf) const {
  buf->clear();
  *buf = AppendSeriesKey(std::move(*buf), name, tags);
  const uint64_t id = FindIDBySeriesKey(segments, *buf);
  return tombstones_.count(id) > 0 ? 0 : id;
}

std::pair<std::vector<uint64_t>, bool> SeriesIndex::FindIDListByNameTags(SeriesSegments segments,
                                                                         std::span<const std::string_view> names,
                                                                         std::span<const models::Tags> tags,
                                                                         std::string* buf) const {
  // IDs stand at the positions of their names, with 0 where a series is missing or deleted, and
  // the flag is true only if none is 0. No names give an empty list and true. tags must be at
  // least as long as names.
  std::vector<uint64_t> ids(names.size(), 0);
  bool ok = true;
  for (size_t i = 0; i < names.size(); ++i) {
    ids[i] = FindIDByNameTags(segments, names[i], tags[i], buf);
    if (ids[i] == 0) ok = false;
  }
  return {std::move(ids), ok};
}

int64_t SeriesIndex::FindOffsetByID(uint64_t id) const {
  if (const int64_t* offset = idOffsets_.Get(id); offset != nullptr && *offset != 0) return *offset;
  if (!hasFile()) return 0;
  int64_t pos = rhh::HashUint64(id) & mask_;
  for (int64_t d = 0; d < capacity_; ++d) {
    const uint64_t elemID = slot(idOffsetData_, pos, 0);
    // Compared before the test for an empty slot. This also suits id 0, which matches an empty
    // slot and gets its offset 0.
    if (elemID == id) return int64_t(slot(idOffsetData_, pos, 1));
    if (elemID == 0 || d > rhh::Dist(rhh::HashUint64(elemID), pos, capacity_)) return 0;
    pos = (pos + 1) & mask_;
  }
  return 0;
}

// Makes the view of the index that BuildSeriesIndex works from: it shares the mapped file and
// takes over the offsets and tombstones. The pending keys and recoveredInserts_ are left out,
// since they serve only to build the key table, which keyless_ turns off.
std::unique_ptr<SeriesIndex> SeriesIndex::Clone() const {
  auto c = std::make_unique<SeriesIndex>(path_);
  c->count_ = count_;
  c->capacity_ = capacity_;
  c->mask_ = mask_;
  c->maxSeriesID_ = maxSeriesID_;
  c->maxOffset_ = maxOffset_;
  c->data_ = data_;
  c->keyIDData_ = keyIDData_;
  c->idOffsetData_ = idOffsetData_;
  c->idOffsets_ = idOffsets_;
  c->tombstones_ = tombstones_;
  c->fileMaxOffset_ = fileMaxOffset_;
  c->recoveredTo_ = recoveredTo_;
  c->keyless_ = true;
  return c;
}

// ---- Building a file --------------------------------------------------------

Error BuildSeriesIndex(const SeriesIndex& clone, uint64_t n, SeriesSegments segments, const std::string& path,
                       const pool::Signal* cancel) {
  // n sizes the tables and is written as Count without being checked against the scan. It must
  // cover the series still alive up to the clone's MaxOffset; if the tables run full, the insert
  // fails and so does the build.
  const std::optional<int64_t> capacity = SeriesIndexCapacity(n);
  if (!capacity) {
    return Wrapf(ErrSeriesDataMalformed, "series index {}: no table can hold {} series", path, n);
  }
  SeriesIndexHeader hdr;
  hdr.Count = n;
  hdr.Capacity = *capacity;
  tableBuilder tables(*capacity, path);

  const int64_t maxOffset = clone.MaxOffset();
  uint64_t entries = 0;
  for (const auto& s : segments) {
    Error err = s->ForEachEntry(
        [&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) -> Error {
          // Entries are counted across all segments, tombstones included, and the signal is looked
          // at once per 1000. The output is opened only after the scan, so a cancelled build has
          // not touched path.
          if (++entries % 1000 == 0 && cancel != nullptr && cancel->Fired()) {
            return ErrSeriesPartitionCompactionCancelled;
          }
          if (flag != SeriesEntryInsertFlag) return Error();
          // Set before the check for deletion, so that a deleted series still counts. If the last
          // one, say 14, is deleted, the header must still record 14 as issued, and Recover must
          // not replay its entry.
          hdr.MaxSeriesID = id;
          hdr.MaxOffset = offset;
          if (clone.IsDeleted(id)) return Error();
          VORN_RETURN_IF_ERROR(tables.InsertID(id, offset));
          return tables.InsertKey(key, offset, id);
        },
        maxOffset);
    if (err) return err;
    // This segment holds the clone's last insert; those after it have only newer entries, which
    // Recover will replay.
    if (SplitSeriesOffset(maxOffset).first <= s->ID()) break;
  }

  const int64_t tableSize = *capacity * SeriesIndexElemSize;
  // The tables follow the header without a gap, in the order they are written below. With capacity
  // 8 each has 128 bytes, so they start at 69 and 197.
  hdr.KeyIDMap = {SeriesIndexHeaderSize, tableSize};
  hdr.IDOffsetMap = {SeriesIndexHeaderSize + tableSize, tableSize};
  auto f = bufio::FileSink::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f) return f.error();
  bufio::FileSink& file = **f;
  if (auto w = hdr.WriteTo(file); !w) return w.error();
  VORN_RETURN_IF_ERROR(writeAll(file, tables.keyIDs()));
  VORN_RETURN_IF_ERROR(writeAll(file, tables.idOffsets()));
  // Flushes the data before success is reported, so that the caller can put the file to use
  // afterwards.
  VORN_RETURN_IF_ERROR(file.Sync());
  return file.Close();
}

}  // namespace vorn::tsdb
