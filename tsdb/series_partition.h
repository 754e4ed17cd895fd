// One partition of a series file: a directory of segment files and an
// index file. It issues the series IDs of its keys (partition p issues
// p + 1, p + 9, p + 17, ...), appends insert and tombstone entries, keeps its
// series index current and rebuilds the index file in the background once
// enough entries have piled up in memory.
//
// Files in the directory: segments "0000", "0001", ... (series_segment.h),
// "index" (series_index.h), "index.compacting" while a rebuild writes it, and
// a segment's name with ".initializing" while that segment is created.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "models/tags.h"
#include "pkg/errors/error.h"
#include "pkg/limiter/fixed.h"
#include "pkg/pool/signal.h"
#include "tsdb/series_index.h"
#include "tsdb/series_segment.h"

namespace vorn::tsdb {

// In-memory index entries at which a rebuild of the index file starts.
inline constexpr int DefaultSeriesPartitionCompactThreshold = 131072;

inline const Error ErrSeriesPartitionClosed = NewError("tsdb: series partition closed");
inline const Error ErrCannotReopenSeriesPartition = NewError("tsdb: cannot reopen series partition");
inline const Error ErrSeriesPartitionReadOnly = NewError("tsdb: series partition is read-only");

class SeriesPartition;

// Rebuilds a partition's index file.
class SeriesPartitionCompactor {
 public:
  // cancel, when given, stops a running build at its next check; it must
  // outlive the compactor.
  explicit SeriesPartitionCompactor(const pool::Signal* cancel = nullptr) : cancel_(cancel) {}

  // Build, then Swap.
  Error Compact(SeriesPartition* p);
  // Builds "index.compacting" from clones of the partition's segments and
  // index, without holding the partition's lock.
  Error Build(SeriesPartition* p);
  // Swaps the file Build wrote in under the write lock and replays what was
  // appended meanwhile.
  Error Swap(SeriesPartition* p);

 private:
  const pool::Signal* cancel_;
};

// Safe for use by any number of tasks: lookups take the read lock, writes
// the write lock. Keys and names it hands out are views of the mapped
// segments, valid until the partition closes.
class SeriesPartition {
 public:
  // An unopened partition. The limiter, shared by the partitions of a series
  // file and bounding their rebuilds, may be null: then no rebuild starts by
  // itself. It must outlive the partition.
  SeriesPartition(int id, std::string path, limiter::Fixed* compactionLimiter);
  ~SeriesPartition();
  SeriesPartition(const SeriesPartition&) = delete;
  SeriesPartition& operator=(const SeriesPartition&) = delete;

  // Before Open: open for reading only. Nothing is created or changed: a
  // missing directory is an empty partition, segments are mapped as they
  // are, no rebuild starts, and every write fails with
  // ErrSeriesPartitionReadOnly.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  // Opens the segments (creating the directory and segment "0000" when
  // there are none), finds the next ID and brings the index up to date. On
  // failure the partition is closed. A closed partition cannot be opened.
  Error Open();
  // Stops a running rebuild, waits for it, and closes segments and index;
  // returns the first failure. A second Close does nothing.
  Error Close();

  int ID() const { return id_; }
  const std::string& Path() const { return path_; }
  std::string IndexPath() const;
  // Where a rebuild writes the new index file before it is swapped in.
  std::string CompactingIndexPath() const;
  // The index, null once closed or after an index swap that could not
  // recover. No lock: for callers that know nothing changes it.
  SeriesIndex* Index() const { return index_.get(); }
  // The open segments by ID; the last takes appends. No lock, as Index.
  SeriesSegments Segments() const { return segments_; }
  // The sum of the segment files' lengths.
  Result<int64_t> FileSize() const;

  // Fills ids[i] for every position whose keyPartitionIDs[i] is this
  // partition's number and whose ids[i] is 0: the key's ID, issued now for
  // a key it does not hold. Other positions are left as they are (an ID
  // there is taken as the key's). After a failure the positions filled
  // before it keep their IDs.
  Error CreateSeriesListIfNotExists(std::span<const std::string_view> keys, std::span<const int> keyPartitionIDs,
                                    std::span<uint64_t> ids);
  // Appends a tombstone for id unless the index already reports it deleted.
  Error DeleteSeriesID(uint64_t id);

  bool IsDeleted(uint64_t id) const;
  // The key of an ID, empty when there is none. A deleted series keeps its
  // key until a rebuild drops its offset.
  std::string_view SeriesKey(uint64_t id) const;
  // The name and tags of an ID's key; none when there is no key.
  std::optional<std::pair<std::string_view, models::Tags>> Series(uint64_t id) const;
  uint64_t FindIDBySeriesKey(std::string_view key) const;
  // Series created, deleted ones included.
  uint64_t SeriesCount() const;
  bool Compacting() const;

  void DisableCompactions();
  // Undoes one DisableCompactions; never below none outstanding.
  void EnableCompactions();

  // The IDs of every insert entry of every segment, in segment order,
  // deleted series included.
  Error AppendSeriesIDs(std::vector<uint64_t>* ids) const;

  // In-memory entries that start a rebuild; 0 never starts one.
  int CompactThreshold = DefaultSeriesPartitionCompactThreshold;
  logger::Logger Logger;
  // Called by the background rebuild at its stages: "build" before the new
  // file is built, "swap" before it is swapped in, "done" once the rebuild
  // has ended and given its limiter slot back; and "close" by Close once it
  // has told a running rebuild to stop, before waiting for it. For tests.
  std::function<void(std::string_view stage)> CompactionHook;

 private:
  friend class SeriesPartitionCompactor;

  Error open();
  Error openSegments();
  // The shared lock of a lookup. A read-only partition takes none: nothing
  // changes it between Open and Close, and no lookup may overlap those, so
  // the readers of many threads do not contend for the lock's cache line.
  std::shared_lock<std::shared_mutex> readLock() const;
  // Sets seq_ above every ID the newest segments show.
  Error setSeq();
  Result<std::pair<uint64_t, int64_t>> insert(std::string_view key);
  Result<int64_t> writeLogEntry(std::string_view entry);
  Result<SeriesSegment*> createSegment(size_t entrySize);
  std::string_view seriesKeyByOffset(int64_t offset) const;
  bool compactionsEnabled() const { return compactionLimiter_ != nullptr && compactionsDisabled_ == 0; }
  // Error for a write: closed, read-only, or refused after a failure.
  Error writable() const;
  void maybeStartCompaction();
  void hook(std::string_view stage) const {
    if (CompactionHook) CompactionHook(stage);
  }
  // Swaps in the file built at tmp; on failure falls back to an index
  // recovered from the segments alone.
  Error swapIndex(const std::string& tmp);

  mutable std::shared_mutex mu_;
  std::thread compaction_;
  const int id_;
  const std::string path_;
  bool readOnly_ = false;
  bool closed_ = false;
  pool::Signal closing_;
  std::vector<std::unique_ptr<SeriesSegment>> segments_;
  std::unique_ptr<SeriesIndex> index_;
  uint64_t seq_;
  bool compacting_ = false;
  limiter::Fixed* compactionLimiter_;
  int compactionsDisabled_ = 0;
  // Set when a failure left what was appended unknown: writes are refused
  // until the partition is opened anew.
  Error writeErr_;
};

}  // namespace vorn::tsdb
