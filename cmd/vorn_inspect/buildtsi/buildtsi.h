// The buildtsi command: rebuilds the TSI index of stopped shards from their
// TSM files and WAL segments, or with -compact-series-file compacts the
// series file of each database instead.
//
// A shard's index is built under "<shard>/.index" and renamed to
// "<shard>/index" only once it is compacted, closed and synced, so a shard
// holds either no index or a complete one. A shard that has an index is left
// alone. TSM and WAL files are only read.
//
// Series-file compaction rewrites each segment of a partition beside it
// ("<segment>.tmp", synced), removes the partition's index file, puts the
// copies in place and then rebuilds every partition's index from the
// rewritten segments. A stop at any point leaves segments that are either
// the old or the rewritten ones, each complete; a partition left without an
// index file rebuilds it from its segments when next opened.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "pkg/errors/error.h"
#include "pkg/limiter/fixed.h"
#include "tsdb/index.h"
#include "tsdb/series_file.h"

namespace vorn::buildtsi {

// The default number of series handed to the index at once.
inline constexpr int defaultBatchSize = 10000;

// How much of the machine the rebuild of one shard may use: its workers,
// the calling thread among them, and the tokens (none: no bound) that bound
// the work of all the shards rebuilt at once, one token per running task.
struct ShardWorkers {
  size_t workers = 1;
  limiter::Fixed* tokens = nullptr;
  // Held while a shard's WAL is read beside its TSM files (none: no
  // bound): one read at a time, since each holds a decoded frame.
  std::mutex* walReads = nullptr;
};

// The name of the user running the process, or nothing when it cannot be
// told.
std::optional<std::string> CurrentUserName();

struct Command {
  std::ostream* Stderr = nullptr;  // the log; must outlive Run
  // The root warning and question, the flag parser's output and the
  // compaction's progress lines; must outlive Run.
  std::ostream* Stdout = nullptr;
  std::istream* Stdin = nullptr;  // the answer to the root question; must outlive Run
  bool Verbose = false;
  // Discards everything until Run has parsed the flags.
  logger::Logger Logger;

  // Who runs the command and how many processors it may use; replaceable
  // for tests.
  std::function<std::optional<std::string>()> CurrentUser = CurrentUserName;
  std::function<int()> Processors;
  // What rebuilds one shard: IndexShard unless replaced.
  std::function<Error(tsdb::SeriesFile*, const std::string&, const std::string&, int64_t, uint64_t, int,
                      const logger::Logger&, bool, ShardWorkers)>
      IndexShardFunc;
  // What moves a rewritten segment over the old one: file::RenameFile
  // unless replaced.
  std::function<Error(const std::string& from, const std::string& to)> RenameSegmentFunc;

  // Parses the flags (a bad flag or -h ends the process with status 2) and,
  // when -datadir and -waldir are given and no argument is left over, runs
  // the command; otherwise prints the usage listing and succeeds.
  Error Run(const std::vector<std::string>& args);

  // Compacts the series file of the database directory path.
  Error compactDatabaseSeriesFile(const std::string& dbName, const std::string& path);
  // The partition directories of the series file at path, in partition
  // order (opening it creates it when missing).
  Result<std::vector<std::string>> seriesFilePartitionPaths(const std::string& path);
  // Rewrites the segments of the partition in directory path without the
  // entries of deleted series and removes the partition's index file.
  Error compactSeriesFilePartition(const std::string& path);

  // The tasks of work split inside one database: concurrency, at least
  // one and at most one per processor.
  size_t databaseWorkers() const;

  int concurrency = 1;
  std::string databaseFilter;
  std::string retentionFilter;
  std::string shardFilter;
  bool compactSeriesFile = false;
  int64_t maxLogFileSize = 1 << 20;
  uint64_t maxCacheSize = uint64_t(1) << 30;
  int batchSize = defaultBatchSize;

 private:
  Error run(const std::string& dataDir, const std::string& walDir);
  Error isRoot();
  Error processDatabase(const std::string& dbName, const std::string& dataDir, const std::string& walDir);
  Error processRetentionPolicy(tsdb::SeriesFile* sfile, const std::string& dbName, const std::string& rpName,
                               const std::string& dataDir, const std::string& walDir);
  // The threads work inside one shard (or one series file) may run on:
  // concurrency, and no more than there are processors.
  size_t threads() const;
  // Writes text to Stdout whole, whichever worker calls.
  void print(std::string_view text);

  std::shared_ptr<logger::Output> logOut_;
  std::unique_ptr<std::mutex> outMu_ = std::make_unique<std::mutex>();
};

// A command on the process's standard streams, with the default batch size
// and one worker per processor.
Command NewCommand();

// The size of the index's log-file write buffer for a batch size: 12 bytes
// per series, computed in 64 bits and held within 4096 to 131072 bytes.
int LogFileBufferSize(int batchSize);

// Builds the TSI index of the shard in dataDir (WAL segments in walDir) over
// the open series file of its database, unless the shard has one already.
Error IndexShard(tsdb::SeriesFile* sfile, const std::string& dataDir, const std::string& walDir,
                 int64_t maxLogFileSize, uint64_t maxCacheSize, int batchSize, const logger::Logger& log,
                 bool verboseLogging, ShardWorkers workers = {});

// Adds the series of the TSM file at path to an open index in batches of
// batchSize.
Error IndexTSMFile(tsdb::Index* index, const std::string& path, int batchSize, const logger::Logger& log,
                   bool verboseLogging);

// The ".tsm" files directly in path, in ascending name order.
Result<std::vector<std::string>> collectTSMFiles(const std::string& path);
// The ".wal" files directly in path, in ascending name order; a missing (or
// empty) path fails with file::ErrNotExist.
Result<std::vector<std::string>> collectWALFiles(const std::string& path);

}  // namespace vorn::buildtsi
