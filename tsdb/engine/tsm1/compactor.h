// The compactor: writes cache snapshots and groups of TSM files of one shard
// into new TSM files under temporary names ("<generation>-<sequence>.tsm.tmp"
// in the shard directory). It never renames its outputs nor touches its
// inputs; the storage engine installs the one and retires the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/limiter/writer.h"
#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/compact_iterators.h"
#include "tsdb/engine/tsm1/compact_planner.h"
#include "tsdb/engine/tsm1/file_store.h"

namespace vorn::tsm1 {

// "compaction in progress": an input is claimed by another compaction, or an
// output path exists already. compactionInProgress(cause) reads
// "compaction in progress: <cause>"; both are recognised by
// isCompactionInProgress.
inline const Error errCompactionInProgress = NewError("compaction in progress");
Error compactionInProgress(Error cause);
bool isCompactionInProgress(const Error& err);

inline const Error errSnapshotsDisabled = NewError("snapshots disabled");
inline const Error errCompactionsDisabled = NewError("compactions disabled");
// A file reached the size limit; writing goes on in the next file.
inline const Error errMaxFileExceeded = NewError("max file exceeded");

// The points per block of compacted files when the compactor sets none.
inline constexpr int defaultCompactionBlockSize = 1000;
// Cache key counts from which a snapshot is written by four writers,
// unthrottled.
inline constexpr size_t snapshotParallelKeys = 3'000'000;
// The output index is spooled to disk when the iterator estimates more.
inline constexpr int64_t maxIndexInMemory = 64 * 1024 * 1024;

// What the compactor uses of the shard's file store.
class compactorFileStore {
 public:
  virtual ~compactorFileStore() = default;
  virtual int64_t NextGeneration() = 0;
  // The reader with this path, referenced for the caller, who must Unref
  // it; null when the store does not hold the file.
  virtual std::shared_ptr<tsm1::TSMReader> TSMReader(const std::string& path) = 0;
};

// The compactor's view of a FileStore, which must outlive it.
std::shared_ptr<compactorFileStore> CompactorFileStore(FileStore* store);

// How a snapshot of a cache with `keys` keys is written: the number of
// parallel writers and whether their writes are throttled, given the mean
// duration of the recent snapshots.
struct snapshotShape {
  int writers = 1;
  bool throttle = true;
};
snapshotShape planSnapshot(size_t keys, std::chrono::nanoseconds avgLatency);

// The temporary paths of the files a run wrote, and its failure.
struct CompactionOutput {
  std::vector<std::string> files;
  Error err;
};

// Writes new TSM files for one shard. Safe for concurrent use: snapshot
// writes and compactions of disjoint file groups run at the same time. The
// file store and the rate limit must outlive the compactor.
class Compactor {
 public:
  Compactor() = default;
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;

  std::string Dir;
  // Points per block of compactions; 0 or less means 1000.
  int Size = 0;
  std::shared_ptr<compactorFileStore> FileStore;
  limiter::Rate* RateLimit = nullptr;
  // The size from which a file is complete and writing goes on in the next
  // one; tests lower it.
  uint64_t maxFileSize = maxTSMFileSize;
  // The key count that decides how a snapshot is written (the cache's
  // Count); tests replace it instead of filling millions of keys.
  std::function<size_t(Cache&)> keyCount = [](Cache& c) { return c.Count(); };

  void WithFormatFileNameFunc(FormatFileNameFunc fn) { formatFileName = std::move(fn); }
  void WithParseFileNameFunc(ParseFileNameFunc fn) { parseFileName = std::move(fn); }

  // Enables snapshots and compactions.
  void Open();
  // Disables both and stops the running work.
  void Close();
  void DisableSnapshots();
  void EnableSnapshots();
  void DisableCompactions();
  void EnableCompactions();

  // Writes the cache into files of new generations. Returns the paths of
  // the writers that succeeded, with the error of the last one that failed.
  CompactionOutput WriteSnapshot(const std::shared_ptr<Cache>& cache);
  // Compactions return no files with a failure.
  // Merges the files, combining small clean blocks.
  CompactionOutput CompactFull(const std::vector<std::string>& tsmFiles);
  // Merges the files, copying every clean block unchanged.
  CompactionOutput CompactFast(const std::vector<std::string>& tsmFiles);

  // Writes the blocks of iter into files of the generation, sequences after
  // `sequence`. Returns their paths.
  CompactionOutput writeNewFiles(int64_t generation, int64_t sequence, KeyIterator& iter,
                                                 bool throttle);
  // Writes one file from iter.
  Error write(const std::string& path, KeyIterator& iter, bool throttle);
  // Claims the files for a compaction, or none when any is claimed.
  bool add(const std::vector<std::string>& files);
  void remove(const std::vector<std::string>& files);

 private:
  CompactionOutput compactGroup(bool fast, const std::vector<std::string>& tsmFiles);
  CompactionOutput compact(bool fast, const std::vector<std::string>& tsmFiles);
  bool enabled() const;

  FormatFileNameFunc formatFileName = DefaultFormatFileName;
  ParseFileNameFunc parseFileName = DefaultParseFileName;

  mutable std::shared_mutex mu;  // guards the fields below
  bool snapshotsEnabled = false;
  bool compactionsEnabled = false;
  latencies snapshotLatencies{4};
  std::shared_ptr<pool::Signal> snapshotsInterrupt;
  std::shared_ptr<pool::Signal> compactionsInterrupt;
  std::set<std::string> files;
};

// Removes the files in order; the first failure ends it with
// "error removing temp compaction file: <failure>".
Error removeTmpFiles(const std::vector<std::string>& paths);

}  // namespace vorn::tsm1
