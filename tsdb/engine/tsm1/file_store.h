// The TSM files of one shard directory, presented as one store.
//
// The store opens every TSM file of its directory, answers key walks, type
// lookups, point reads, cost estimates and per-file statistics across the
// files, applies deletes to every file, installs the files that snapshots and
// compactions write and retires the files they replace, and makes hard-link
// snapshots of the directory. A retired file that is still referenced is
// moved aside under its path plus ".tmp" and closed and deleted by the
// store's purger once its last reference is released.
//
// File names in the directory:
//   000000001-000000002.tsm      generation 1, sequence 2
//   <name>.tsm.tmp               a file being written; replace renames it
//   <path>.tmp                   a retired file waiting for the purger
//   <path>.bad                   a file that could not be opened
//   <n>.tmp (a directory)        a snapshot of hard links
//
// Thread-safe. Lock order: the store's lock, then the purger's, then the
// readers' own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "models/statistic.h"
#include "pkg/errors/error.h"
#include "pkg/limiter/fixed.h"
#include "query/iterator_cost.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/file_store_observer.h"

namespace vorn::tsm1 {

// File name extensions.
inline constexpr std::string_view TSMFileExtension = "tsm";
inline constexpr std::string_view TmpTSMFileExtension = "tmp";
inline constexpr std::string_view BadTSMFileExtension = "bad";

// A list of files, shared by whoever holds it and never changed once
// installed.
using TSMFiles = std::vector<std::shared_ptr<TSMFile>>;

// Generation and sequence of a TSM file name.
struct FileNameParts {
  int64_t generation = 0;
  int64_t sequence = 0;
  bool operator==(const FileNameParts&) const = default;
};

using ParseFileNameFunc = std::function<Result<FileNameParts>(const std::string& path)>;
using FormatFileNameFunc = std::function<std::string(int64_t generation, int64_t sequence)>;

// "%09d-%09d": generation and sequence, each zero-padded to 9 digits.
std::string DefaultFormatFileName(int64_t generation, int64_t sequence);
// Generation and sequence from the base name of path: the part before its
// first "." holds two unsigned 32-bit decimal numbers joined by "-".
// Anything else fails with "file <path> is named incorrectly".
Result<FileNameParts> DefaultParseFileName(const std::string& path);

// Counters of a store, read and written atomically.
struct FileStoreStatistics {
  std::atomic<int64_t> DiskBytes{0};  // TSM files plus their tombstone files
  std::atomic<int64_t> FileCount{0};  // TSM files
};

// Closes and deletes retired files once nobody references them, retrying
// every second in a background task that runs while files wait. The task
// ends when the table empties or the purger is destroyed; files still
// waiting then stay on disk under their temporary names.
class purger {
 public:
  explicit purger(logger::Logger log) : logger_(std::move(log)) {}
  ~purger();
  purger(const purger&) = delete;
  purger& operator=(const purger&) = delete;

  // Enters each file under its current path, then starts the task if none
  // runs.
  void add(const TSMFiles& files);
  void setLogger(logger::Logger log);

 private:
  void purge();
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<TSMFile>> files_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread task_;
  logger::Logger logger_;
};

class FileStore {
 public:
  // A store over dir; nothing is read until Open.
  explicit FileStore(std::string dir);
  // Stops the purge task; the files are not closed (use Close).
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // ---- Settings, before Open ----

  // The observer must outlive the store. Null restores the one that does
  // nothing.
  void WithObserver(tsdb::FileStoreObserver* obs);
  void WithParseFileNameFunc(ParseFileNameFunc fn);
  // Logs through log with service=filestore; the purger too.
  void WithLogger(const logger::Logger& log);
  void enableTraceLogging(bool enabled);
  Result<FileNameParts> ParseFileName(const std::string& path) const { return parseFileName_(path); }

  // Bounds how many files are opened at once; may be shared by several
  // stores. Open fails without one.
  std::shared_ptr<limiter::Fixed> openLimiter;
  // Handed to every reader the store opens (WithMadviseWillNeed).
  bool tsmMMAPWillNeed = false;

  // ---- Queries ----

  int Count() const;
  // The current list (shared, not copied): it is never changed, a later
  // change installs a new list. Its files are not referenced for the caller.
  std::shared_ptr<const TSMFiles> Files() const;
  int64_t CurrentGeneration() const;
  // Adds 1 to the generation counter and returns the new value.
  int64_t NextGeneration();
  // Nanoseconds since the Unix epoch of the last change of the files or
  // their tombstones.
  int64_t LastModified() const;
  int64_t DiskSizeBytes() const { return stats_.DiskBytes.load(); }
  // One record "tsm1_filestore" with "diskBytes" and "numFiles".
  std::vector<models::Statistic> Statistics(const std::map<std::string, std::string>& tags) const;
  // The statistics of every file, computed once per change of the files and
  // shared by all callers until the next change.
  std::shared_ptr<const std::vector<FileStat>> Stats();
  // The block type of key in the first file that holds it; "unknown type
  // for [<bytes>]" when none does.
  Result<uint8_t> Type(std::string_view key) const;
  // The values of the block of key that covers t, from the first file, in
  // list order, that has any; none and no error when no file has.
  Result<Values> Read(std::string_view key, int64_t t) const;
  // Calls fn(key, type) for every distinct key from seek on (every key when
  // seek is empty), ascending; returns fn's first failure. The files are
  // referenced during the walk; keys are valid during the call only.
  Error WalkKeys(std::string_view seek, const std::function<Error(std::string_view key, uint8_t typ)>& fn);
  // Every key with its block type; a failed walk gives its failure.
  Result<std::map<std::string, uint8_t>> Keys();
  // What reading key over [min, max] would touch.
  query::IteratorCost Cost(std::string_view key, int64_t min, int64_t max) const;
  // The reader with this path, referenced for the caller, who must Unref it;
  // null when there is none.
  std::shared_ptr<tsm1::TSMReader> TSMReader(const std::string& path) const;
  // The number of points of the idx-th block of the named file, counting
  // from 1; 0 for index 0 or a negative one, an unknown path, a position
  // past the last block, or an unreadable block.
  int BlockCount(const std::string& path, int idx) const;
  // Asks every file, in list order, to release idle memory; stops at the
  // first failure.
  Error Free();

  // ---- Changes ----

  // Loads the TSM files of the directory. A file that cannot be read is
  // renamed to its path plus ".bad" and fails the open.
  Error Open();
  // Empties the store and closes every file (waiting for their references);
  // returns the first failure.
  Error Close();
  Error Delete(const std::vector<std::string>& keys);
  // Removes the values of keys (ascending) in [min, max] from every file:
  // all files record the delete, or, when one fails, every file not yet
  // committed is rolled back.
  Error DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max);
  // Runs fn once for every file, concurrently (at most one task per
  // processor), with the file referenced; returns the last failure.
  Error Apply(const std::function<Error(TSMFile&)>& fn);
  // Installs newFiles (names ending in "tsm.tmp" are renamed to drop
  // ".tmp") and retires the files whose paths are in oldFiles.
  Error Replace(const std::vector<std::string>& oldFiles, const std::vector<std::string>& newFiles);
  // Replace, calling updatedFn with the new readers before they are
  // installed (without the store lock).
  Error ReplaceWithCallback(const std::vector<std::string>& oldFiles, const std::vector<std::string>& newFiles,
                            const std::function<void(const TSMFiles&)>& updatedFn);
  // Hard-links every file into a new directory "<n>.tmp" of dir and returns
  // its path.
  Result<std::string> CreateSnapshot();
  // Hard-links the files and their tombstone files into destPath.
  static Error MakeSnapshotLinks(const std::string& destPath, const TSMFiles& files);

 private:
  Error replace(const std::vector<std::string>& oldFiles, const std::vector<std::string>& newFiles,
                const std::function<void(const TSMFiles&)>& updatedFn);
  // The files that the open tasks produced, collected into the list.
  Error openFiles(std::vector<std::pair<std::string, OSFile>>& pending, TSMFiles* files, int64_t* maxLM);
  void setFilesLocked(TSMFiles files);
  // Size of f plus its tombstone file.
  static int64_t diskBytes(TSMFile& f);

  mutable std::shared_mutex mu_;
  int64_t lastModified_ = 0;
  std::shared_ptr<const std::vector<FileStat>> lastFileStats_;
  int64_t currentGeneration_ = 0;
  std::string dir_;
  std::shared_ptr<const TSMFiles> files_;
  logger::Logger logger_;
  logger::Logger traceLogger_;
  bool traceLogging_ = false;
  FileStoreStatistics stats_;
  int64_t currentTempDirID_ = 0;
  ParseFileNameFunc parseFileName_;
  tsdb::noFileStoreObserver noObserver_;
  tsdb::FileStoreObserver* obs_;
  std::unique_ptr<purger> purger_;
};

// A new store over dir with the defaults: a silent logger, an open limiter
// of one token per processor, the observer that does nothing and
// DefaultParseFileName.
std::unique_ptr<FileStore> NewFileStore(std::string dir);

}  // namespace vorn::tsm1
