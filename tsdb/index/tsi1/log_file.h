// The log file: the newest, mutable file of a partition. It owns one ".tsl"
// file of entries (log_entry.h) and keeps in memory an index of everything
// logged in it: measurements, their tag keys, the keys' tag values, the
// series IDs of each measurement and tag value, tombstone marks, and the
// sets of series added and removed.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "models/tags.h"
#include "pkg/errors/error.h"
#include "pkg/bloom/bloom.h"
#include "pkg/bufio/bufio.h"
#include "pkg/mmap/mmap.h"
#include "pkg/pool/signal.h"
#include "tsdb/index.h"
#include "tsdb/index/tsi1/log_entry.h"
#include "tsdb/index/tsi1/log_records.h"
#include "tsdb/index/tsi1/tsi1.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"

namespace vorn::tsi1 {

// What writes to a log file opened with OpenReadOnly wrap.
inline const Error ErrLogFileReadOnly = NewError("tsi1: log file is open for reading only");

// The series IDs of a measurement or tag value: a short list while small,
// a series-ID set from the 26th ID on (and for good after that). The set
// form is changed without its own lock, under the log file's. One ID is
// held inline; a longer list takes its storage from the resource given to
// add (a log file's arena), which must outlive the collection.
class logSeriesIDs {
 public:
  logSeriesIDs() = default;
  // The form logRecords makes its records in; the resource is given to add.
  explicit logSeriesIDs(std::pmr::memory_resource*) {}
  ~logSeriesIDs() { freeList(); }
  logSeriesIDs(const logSeriesIDs&) = delete;
  logSeriesIDs& operator=(const logSeriesIDs&) = delete;

  void add(uint64_t id, std::pmr::memory_resource* r = std::pmr::get_default_resource());
  void remove(uint64_t id);
  uint64_t cardinality() const;
  // The IDs ascending.
  std::vector<uint64_t> ids() const;
  // A new set of the IDs.
  std::shared_ptr<tsdb::SeriesIDSet> copy() const;
  bool isSet() const { return set_ != nullptr; }
  const tsdb::SeriesIDSet* set() const { return set_.get(); }
  // The IDs while there is no set, in no order.
  std::span<const uint64_t> small() const { return {cap_ == 0 ? &one_ : many_ + 1, n_}; }
  void clear() {
    freeList();
    set_.reset();
  }

 private:
  // Gives a list's storage back to the resource in its first word.
  void freeList();

  // The ID while there is one and no list; else the list: its resource,
  // then cap_ IDs.
  union {
    uint64_t one_ = 0;
    uint64_t* many_;
  };
  uint32_t n_ = 0;
  uint32_t cap_ = 0;
  std::unique_ptr<tsdb::SeriesIDSet> set_;
};

// The records of a log file's in-memory index. Their maps, lists and names
// take their storage from the log file's arena, which outlives them; a tag
// value's name is its key in its map.
struct logTagValue {
  explicit logTagValue(std::pmr::memory_resource*) {}
  bool deleted = false;
  logSeriesIDs series;
};

struct logTagKey {
  explicit logTagKey(std::pmr::memory_resource* r) : tagValues(r) {}
  std::string_view name;
  bool deleted = false;
  logRecords<logTagValue> tagValues;
};

struct logMeasurement {
  explicit logMeasurement(std::pmr::memory_resource* r) : tagSet(r) {}
  std::string_view name;
  logRecords<logTagKey> tagSet;
  // The tombstone mark, which a new series of the measurement clears.
  bool deleted = false;
  // Set by a tombstone and never cleared: what older files hold under the
  // name stays hidden once the measurement is listed here again.
  bool dropped = false;
  logSeriesIDs series;
};

// Snapshots handed out by reads: they view names that stay valid while the
// log file is open, and copy everything else, so they can be read after
// the lock is released.
class logMeasurementElem final : public MeasurementElem {
 public:
  explicit logMeasurementElem(const logMeasurement& m) : name_(m.name), deleted_(m.deleted), dropped_(m.dropped) {}
  bool Deleted() const override { return deleted_; }
  std::string_view Name() const override { return name_; }
  bool HidesOlder() const override { return deleted_ || dropped_; }

 private:
  std::string_view name_;
  bool deleted_;
  bool dropped_;
};

class logTagValueElem final : public TagValueElem {
 public:
  logTagValueElem(std::string_view name, bool deleted) : name_(name), deleted_(deleted) {}
  bool Deleted() const override { return deleted_; }
  std::string_view Value() const override { return name_; }

 private:
  std::string_view name_;
  bool deleted_;
};

class logTagKeyElem final : public TagKeyElem {
 public:
  // A copy of the key record's name, mark and values.
  explicit logTagKeyElem(const logTagKey& k);
  bool Deleted() const override { return deleted_; }
  std::string_view Key() const override { return name_; }
  // The values as they were when the snapshot was made, ascending.
  std::unique_ptr<tsi1::TagValueIterator> TagValueIterator() const override;

 private:
  std::string_view name_;
  bool deleted_;
  std::shared_ptr<const std::vector<logTagValueElem>> values_;
};

// Safe for concurrent use: writes take the exclusive lock, reads the shared
// one. The series file must outlive the log file. Names of the elements and
// lists it hands out stay valid until Close.
class LogFile final : public File {
 public:
  // An unopened log file at path; sfile is not owned.
  LogFile(tsdb::SeriesFile* sfile, std::string path);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Before Open: the buffer of the writer (0 or less: 4096) and whether
  // flush-and-sync does nothing.
  void SetBufferSize(int n) { bufferSize_ = n; }
  void SetNoSync(bool v) { nosync_ = v; }
  // Before Open: AddSeriesList runs the series file's partitions on the
  // calling thread.
  void SetInlineSeriesFile(bool v) { inlineSeriesFile_ = v; }

  // Opens or creates the file for writing and replays it. A tail that
  // replay ignored (cut or damaged) is cut off, so appends continue at the
  // last whole entry; Replayed tells where and how much. On failure the
  // log file is closed and the error returned.
  Error Open();
  // Opens an existing file for reading only: nothing is created, cut or
  // written, and writes fail with ErrLogFileReadOnly.
  Error OpenReadOnly();
  // Waits until every reference is released, then drops the writer, the
  // mapping and the in-memory index. The series sets are kept. Never fails.
  Error Close() override;
  void Retain() override { refs_.Retain(); }
  void Release() override { refs_.Release(); }
  Error FlushAndSync();

  // Whether the last open was OpenReadOnly.
  bool ReadOnly() const { return readOnly_; }
  // What the last open replayed: the offset reached and the bytes after it
  // that were dropped.
  LogReplay Replayed() const { return replayed_; }

  int64_t ID() const override { return id_; }
  int Level() const override { return 0; }
  // A log file has no membership filter: always null.
  const bloom::Filter* Filter() const { return nullptr; }
  std::string Path() const override { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  int64_t Size() const override;
  // The size and the modification time (nanoseconds since the epoch).
  std::pair<int64_t, int64_t> Stat() const;
  int64_t bytes() const override;

  // ---- Writes ----
  // Creates the series in the series file and logs those that seriesSet
  // (the partition's set of every series it holds, read and extended here)
  // does not hold yet. The result has one ID per input: the series' ID when
  // this call logged it, else 0. known, when given, holds the series' IDs
  // found in the series file before (0: none found).
  Result<std::vector<uint64_t>> AddSeriesList(tsdb::SeriesIDSet* seriesSet, std::span<const std::string_view> names,
                                              std::span<const models::Tags> tagsSlice,
                                              std::span<const uint64_t> known = {});
  Error DeleteMeasurement(std::string_view name);
  Error DeleteTagKey(std::string_view name, std::string_view key);
  Error DeleteTagValue(std::string_view name, std::string_view key, std::string_view value);
  Error DeleteSeriesID(uint64_t id);
  Error DeleteSeriesIDList(std::span<const uint64_t> ids);
  // True once a failed write has made the log refuse every later write.
  bool RefusesWrites() const;
  // Logs and applies the entries, without flush and sync.
  Error ExecEntries(std::span<LogEntry> entries);
  // ExecEntries, then flush and sync.
  Error Writes(std::span<LogEntry> entries);

  // ---- Reads ----
  std::unique_ptr<MeasurementElem> Measurement(std::string_view name) const override;
  // Every measurement name, deleted ones included, ascending.
  std::vector<std::string_view> MeasurementNames() const;
  std::unique_ptr<tsi1::MeasurementIterator> MeasurementIterator() const override;
  bool MeasurementHasSeries(const tsdb::SeriesIDSet& ss, std::string_view name) const override;
  tsdb::SeriesIDIteratorPtr MeasurementSeriesIDIterator(std::string_view name) const override;
  Result<Sketches> MeasurementsSketches() const override;
  std::unique_ptr<TagKeyElem> TagKey(std::string_view name, std::string_view key) const override;
  std::unique_ptr<tsi1::TagKeyIterator> TagKeyIterator(std::string_view name) const override;
  Result<tsdb::SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name, std::string_view key) const override;
  std::unique_ptr<TagValueElem> TagValue(std::string_view name, std::string_view key,
                                         std::string_view value) const override;
  std::unique_ptr<tsi1::TagValueIterator> TagValueIterator(std::string_view name,
                                                           std::string_view key) const override;
  Result<std::shared_ptr<tsdb::SeriesIDSet>> TagValueSeriesIDSet(std::string_view name, std::string_view key,
                                                                 std::string_view value) const override;
  // The live sets, not copies.
  Result<std::shared_ptr<tsdb::SeriesIDSet>> SeriesIDSet() const override { return seriesIDSet_; }
  Result<std::shared_ptr<tsdb::SeriesIDSet>> TombstoneSeriesIDSet() const override { return tombstoneSeriesIDSet_; }
  // The union of every measurement's IDs; never null.
  tsdb::SeriesIDIteratorPtr SeriesIDIterator() const;
  Result<Sketches> SeriesSketches() const override;
  uint64_t MeasurementN() const;
  uint64_t TagKeyN() const;
  uint64_t TagValueN() const;
  uint64_t SeriesN() const;

  // ---- Compaction ----
  // Writes the whole in-memory index to w as an index file, in one pass
  // under the shared lock: the magic, one tag block per measurement in
  // ascending name order, the measurement block, both series sets, both
  // series sketches and the trailer. *n counts the bytes written, also on
  // failure. A fired cancel (tested at the start, at each measurement, after
  // every 1000th tag value of a measurement and before the measurement
  // block) ends it with ErrCompactionInterrupted, leaving what is still
  // buffered unwritten. m and k are accepted and not used.
  //
  // The index file holds what this log shows beside the files older than
  // it, older (newest first; the caller keeps them retained for the call):
  // a measurement dropped here and listed again is written live with what
  // came after the drop, and what older holds under it (down to its own
  // newest drop) is written as deleted keys and values without series, so
  // that it stays hidden once the index file takes the log's place.
  Error CompactTo(bufio::WriteSink* w, uint64_t m, uint64_t k, const pool::Signal* cancel, int64_t* n,
                  const Files& older = {}) const;

 private:
  using Measurements = logRecords<logMeasurement>;

  Error open(bool readOnly);
  // The shared lock of a read. A log file opened read-only takes none:
  // nothing changes it between its open and Close, which waits for every
  // reference, so the readers of many threads do not contend for it.
  std::shared_lock<std::shared_mutex> readLock() const {
    if (readOnly_) return std::shared_lock<std::shared_mutex>(mu_, std::defer_lock);
    return std::shared_lock<std::shared_mutex>(mu_);
  }
  // Why writes are refused now, or success.
  Error writable() const;
  // Appends and applies entries, with a flush and sync when sync is set.
  // With nosync off everything is appended (and flushed) before anything is
  // applied, and a failure cuts the file back to its size before the call;
  // with nosync on each entry applies as it is appended, and a failure
  // makes the log refuse every later write.
  Error write(std::span<LogEntry> entries, bool sync);
  // Refuses every later write, and returns err.
  Error failed(Error err);
  // Cuts the file back to start after a failed write, and returns err.
  Error rollback(int64_t start, Error err);

  void execEntry(LogEntry& e, bool replay);
  void execSeriesEntry(LogEntry& e);
  // The measurement record of name, made when absent; a new record's name
  // is kept (copied unless it views the log's own mapping).
  logMeasurement& measurement(std::string_view name, bool replay);
  logTagKey& tagKey(logMeasurement& m, std::string_view key, bool replay);
  logTagValue& tagValue(logTagKey& k, std::string_view value, bool replay);
  std::string_view keep(std::string_view s, bool replay);
  // The record of name in map, made (with its name kept) when absent.
  template <typename V>
  V& record(logRecords<V>& map, std::string_view name, bool replay);

  std::vector<std::string_view> measurementNames() const;
  // Writes the tag block of m at *n, adding its size to *n; older as for
  // CompactTo.
  Error compactTagBlock(bufio::WriteSink& w, const logMeasurement& m, const Files& older, const pool::Signal* cancel,
                        int64_t* n) const;

  const logMeasurement* find(std::string_view name) const;
  const logTagKey* find(std::string_view name, std::string_view key) const;
  // The tag value's kept name and record.
  const std::pair<const std::string_view, logTagValue>* find(std::string_view name, std::string_view key,
                                                            std::string_view value) const;
  Result<Sketches> seriesSketches(const tsdb::SeriesIDSet& added, const tsdb::SeriesIDSet& removed) const;

  mutable std::shared_mutex mu_;
  FileRefs refs_;
  int64_t id_ = 0;
  mmap::Mapping data_;
  std::unique_ptr<LogFileWriter> w_;
  int bufferSize_ = 0;
  bool nosync_ = false;
  bool inlineSeriesFile_ = false;
  bool readOnly_ = false;
  // The failure after which writes are refused.
  Error writeErr_;
  tsdb::SeriesFile* sfile_;
  int64_t size_ = 0;
  int64_t modTime_ = 0;
  LogReplay replayed_;
  std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet_ = tsdb::NewSeriesIDSet();
  std::shared_ptr<tsdb::SeriesIDSet> tombstoneSeriesIDSet_ = tsdb::NewSeriesIDSet();
  // Holds the in-memory index: its records and the copies of the names of
  // records made while running, which stay until Close, also when their
  // records are dropped. Nothing is given back before Close: a log file
  // only grows until it is compacted.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_ =
      std::make_unique<std::pmr::monotonic_buffer_resource>(size_t(64) << 10, logArenaBlocks());
  std::unique_ptr<Measurements> mms_ = std::make_unique<Measurements>(arena_.get());
  // Bytes of the names copied into the arena.
  int64_t keptBytes_ = 0;
  std::string path_;
};

}  // namespace vorn::tsi1
