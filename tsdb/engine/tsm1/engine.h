// The storage engine of one shard: it binds the shard's write-ahead log,
// cache, TSM files, compactor and compaction planner with the shard's index
// and the database's series file.
//
// The shard's owner builds an engine (NewEngine, or the registry entry
// "tsm1"), may give it a logger and file-name hooks, then opens it, uses it
// from any number of threads and closes it. The index and the series file
// stay the owner's: the engine never opens or closes them, and they must
// outlive it.
//
// An open engine runs two background tasks, each woken once a second: the
// cache-flush task, which writes the cache into TSM files when it is large
// or no longer written to, and the compaction task, which plans compactions
// of the TSM files and starts at most one per tick, each on a thread of its
// own within the bounds of the shared compaction limiter.
//
// Locks: `mu` is held shared by writes and exclusively by Close, by the
// taking of a cache snapshot and by the task switches; the components lock
// themselves and are called with `mu` held or not as each operation says.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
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
#include "models/statistic.h"
#include "pkg/errors/error.h"
#include "pkg/limiter/fixed.h"
#include "pkg/limiter/writer.h"
#include "pkg/pool/signal.h"
#include "pkg/pool/wait_group.h"
#include "pkg/radix/tree.h"
#include "pkg/tar/reader.h"
#include "pkg/tar/stream.h"
#include "tsdb/engine.h"
#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/compact_planner.h"
#include "tsdb/engine/tsm1/compactor.h"
#include "tsdb/engine/tsm1/engine_clock.h"
#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/point_values.h"
#include "tsdb/engine/tsm1/wal.h"
#include "tsdb/file_store_observer.h"
#include "tsdb/index.h"
#include "tsdb/shard.h"

namespace vorn::tsdb {
class SeriesFile;
}
namespace vorn::query {
struct TagSet;
}

namespace vorn::tsm1 {

// The environment variable that turns the series type check of writes on
// when it holds any text at all.
inline constexpr const char* seriesTypeCheckEnv = "DOVIVE_SERIES_TYPE_CHECK_ENABLED";
// A file or directory of this name in the shard directory stops compaction
// planning while it exists.
inline constexpr std::string_view doNotCompactFile = "do_not_compact";
// How often the compaction task repeats its warning about that marker.
inline constexpr std::chrono::seconds compactionDisabledWarnEvery{900};
// The period of both background tasks, and the pause of a failed
// compaction.
inline constexpr std::chrono::seconds backgroundTick{1};
inline constexpr std::chrono::seconds compactionErrorPause{1};

// Counters of an engine's cache snapshots and TSM compactions, read and
// changed atomically. The active counters are the CompactionActivity that
// the compaction scheduler weighs. The arrays hold levels 1 to 3 at
// positions 0 to 2.
struct EngineStatistics : CompactionActivity {
  std::atomic<int64_t> CacheCompactions{0};
  std::atomic<int64_t> CacheCompactionsActive{0};
  std::atomic<int64_t> CacheCompactionErrors{0};
  std::atomic<int64_t> CacheCompactionDuration{0};  // nanoseconds

  std::array<std::atomic<int64_t>, 3> TSMCompactions{};
  // TSMCompactionsActive: CompactionActivity.
  std::array<std::atomic<int64_t>, 3> TSMCompactionErrors{};
  std::array<std::atomic<int64_t>, 3> TSMCompactionDuration{};
  std::array<std::atomic<int64_t>, 3> TSMCompactionsQueue{};

  std::atomic<int64_t> TSMOptimizeCompactions{0};
  // TSMOptimizeCompactionsActive: CompactionActivity.
  std::atomic<int64_t> TSMOptimizeCompactionErrors{0};
  std::atomic<int64_t> TSMOptimizeCompactionDuration{0};
  std::atomic<int64_t> TSMOptimizeCompactionsQueue{0};

  std::atomic<int64_t> TSMFullCompactions{0};
  // TSMFullCompactionsActive: CompactionActivity.
  std::atomic<int64_t> TSMFullCompactionErrors{0};
  std::atomic<int64_t> TSMFullCompactionDuration{0};
  std::atomic<int64_t> TSMFullCompactionsQueue{0};
};

class Engine;
class cursor;
template <typename T>
class typedCursor;

// One planned compaction: the files, the kind of compaction, and the
// counters and logger of its outcome. The engine must outlive it.
struct compactionStrategy {
  CompactionGroup group;
  bool fast = false;
  int level = 0;  // 1 to 3 for level compactions, 4 for full ones

  std::atomic<int64_t>* durationStat = nullptr;
  std::atomic<int64_t>* activeStat = nullptr;  // kept by the runner
  std::atomic<int64_t>* successStat = nullptr;
  std::atomic<int64_t>* errorStat = nullptr;

  logger::Logger logger;
  tsm1::Compactor* compactor = nullptr;
  tsm1::FileStore* fileStore = nullptr;
  Engine* engine = nullptr;

  // Runs the compaction and adds its duration to durationStat. Failures
  // are logged and counted, never returned.
  void Apply();
  void compactGroup();
};

class Engine final : public tsdb::Engine {
 public:
  // Builds a closed engine (see NewEngine); nothing is created on disk.
  Engine(uint64_t id, std::shared_ptr<tsdb::Index> idx, std::string path, const std::string& walPath,
         tsdb::SeriesFile* sfile, const tsdb::EngineOptions& opt);
  // Stops the background work of an engine that was not closed.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Settings, before Open ----

  // The names of new TSM files: the compactor's and those the engine
  // makes itself.
  void WithFormatFileNameFunc(FormatFileNameFunc fn);
  // How file names are read: the file store's and the compactor's.
  void WithParseFileNameFunc(ParseFileNameFunc fn);
  // The clock of the background tasks, their pauses and the snapshot
  // retries; the system clock unless replaced.
  void WithClock(std::shared_ptr<EngineClock> clock) { clock_ = std::move(clock); }

  const std::string& Path() const { return path_; }

  // ---- The shard engine interface ----

  Error Open() override;
  Error Close() override;
  void WithLogger(const logger::Logger& log) override;

  std::pair<bool, std::string> IsIdle() override;
  tsdb::Clock::time_point LastModified() override;
  int64_t DiskSize() override;
  Error Free() override;
  std::vector<models::Statistic> Statistics(const std::map<std::string, std::string>& tags) override;

  Result<std::string> CreateSnapshot(bool skipCacheOk) override;
  Error ScheduleFullCompaction() override;
  void SetCompactionsEnabled(bool enabled) override;
  void SetEnabled(bool enabled) override;

  // Passed on to the index unchanged.
  Error CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) override;
  Error CreateSeriesListIfNotExists(std::span<const std::string_view> keys, std::span<const std::string_view> names,
                                    std::span<const models::Tags> tagsSlice) override;
  Error ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) override;
  Result<bool> HasTagKey(std::string_view name, std::string_view key) override;
  Result<bool> MeasurementExists(std::string_view name) override;
  Result<std::vector<std::string>> MeasurementNamesByRegex(const vornql::Regex& re) override;
  Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name, const vornql::ExprPtr& expr) override;
  Result<tsdb::SketchPair> MeasurementsSketches() override;
  int64_t SeriesN() override;
  Result<tsdb::SketchPair> SeriesSketches() override;
  int TagKeyCardinality(std::string_view name, std::string_view key) override;
  void SetFieldName(std::string_view measurement, std::string_view name);

  std::shared_ptr<tsdb::MeasurementFieldSet> MeasurementFieldSet() override;
  // The measurement's fields, created empty (and kept in the field set)
  // when missing.
  std::shared_ptr<tsdb::MeasurementFields> MeasurementFields(std::string_view measurement) override;

  // One iterator over the measurement's series for opt: the merge of one
  // iterator per tag set, each an aggregate call over the series, a
  // one-point read per series (first or last without an interval) or the
  // series' raw values; null for an unknown measurement or when no series
  // yields values. A request whose context carries a trace span gets a
  // child span "create_iterator" and a metrics group "tsm1" that count the
  // work; the span is finished when the iterator is closed.
  Result<query::IteratorPtr> CreateIterator(const context::Context& ctx, std::string_view measurement,
                                            const query::IteratorOptions& opt) override;

  // Archives every TSM and tombstone file modified after since.
  Error Backup(tar::Output& w, const std::string& basePath, tsdb::Clock::time_point since) override;
  // Archives the data of [start, end]: files inside it whole, files
  // reaching outside it (or with tombstones) as copies of the blocks that
  // meet it.
  Error Export(tar::Output& w, const std::string& basePath, tsdb::Clock::time_point start,
               tsdb::Clock::time_point end) override;
  // Lands the TSM files of an archive under their archived names
  // (Restore) or under new generations followed by a full compaction
  // (Import). Only regular-file entries named like TSM files below
  // basePath land; a restore refuses a name that the store holds.
  Error Restore(bufio::ReadSource& r, const std::string& basePath) override;
  Error Import(bufio::ReadSource& r, const std::string& basePath) override;
  // The shard's digest file, written anew unless it is fresh: an open
  // reader at its start, which the caller owns, and its length.
  Result<std::pair<std::unique_ptr<bufio::ReadSource>, int64_t>> Digest() override;

  // ---- Deletes (engine_delete.cc) ----

  // Deletes [min, max] (both inclusive) of every series of itr: tombstones
  // in the TSM files, the cache's values and a WAL record; then the series
  // left with no data leave the index, and the series file once no shard
  // holds them, and measurements left with no series leave the index and
  // the field set. Level compactions, the series file's compactions and
  // cache snapshots are held off for the whole call. A failure part-way
  // leaves what was done before it.
  Error DeleteSeriesRange(tsdb::SeriesIterator& itr, int64_t min, int64_t max) override;
  // The same with the range of each series chosen by predicate, which may
  // also skip a series. A series whose condition is anything but true fails
  // the call.
  Error DeleteSeriesRangeWithPredicate(tsdb::SeriesIterator& itr, const tsdb::DeletePredicate& predicate) override;
  // Deletes every series of the measurement over all time.
  Error DeleteMeasurement(std::string_view name) override;
  // Deletes one batch of series keys (sorted here when they are not).
  Error deleteSeriesRange(std::vector<std::string>& seriesKeys, int64_t min, int64_t max);
  // Drops the measurement's fields unless the cache or a TSM file still
  // holds a key of it.
  Error cleanupMeasurement(std::string_view name);

  // ---- Point writes, stored types and cost estimates ----

  // Refills the index (given here, and the engine's from now on) and the
  // field set from the keys of the files and the cache, then saves the
  // field set; a disk index with a non-empty field set needs nothing.
  Error LoadMetadataIndex(uint64_t shardID, tsdb::Index* index) override;
  Error WritePoints(std::span<const std::unique_ptr<models::Point>> points) override;
  // The estimated cost of reading the measurement under opt.
  Result<query::IteratorCost> IteratorCost(std::string_view measurement, const query::IteratorOptions& opt) override;
  // Fails with errNotImplemented.
  Result<int64_t> WriteTo(tar::Output& w) override;
  // Writes the points' fields to the cache, then to the WAL; the counts go
  // to the context's counters (tsdb::StatPointsWritten, StatValuesWritten).
  // With the series type check on, a field whose type differs from the one
  // stored for its key is dropped and the call, having written the rest,
  // fails with "field type conflict".
  Error WritePointsWithContext(const context::Context& ctx, std::span<const std::unique_ptr<models::Point>> points);
  // The field type stored under a TSM key: the cache's, else the files'.
  Result<models::FieldType> Type(std::string_view key);
  // What reading one TSM key over [tmin, tmax] touches.
  query::IteratorCost seriesCost(std::string_view seriesKey, std::string_view field, int64_t tmin, int64_t tmax);
  // Adds one batch of TSM keys with their field types to the field set and
  // the index; the keys are cut to their series keys.
  Error addToIndexFromKey(std::vector<std::string>& keys, const std::vector<vornql::DataType>& fieldTypes);

  // ---- Reads of one series (engine_cursor.cc, array_cursor_iterator.cc) ----

  // An iterator of array cursors over this engine, which must outlive it
  // (arrayCursorIterator). Never fails.
  Result<std::unique_ptr<cursors::CursorIterator>> CreateCursorIterator(const context::Context& ctx) override;

  // The cursor that answers ref for one series of measurement (seriesKey,
  // with its parsed tags), read from opt's seek time in its direction:
  // a list of texts for the system names "_name", "_tagKey", "_tagValue"
  // (the values whose tag satisfies opt.Condition), "_seriesKey" and
  // "_fieldKey"; the stored field in its own type when ref wants none or
  // that one; a cast cursor between the numeric types. Null for an unknown
  // measurement or field, and for a wanted type that no cast reaches.
  std::unique_ptr<cursor> buildCursor(const context::Context& ctx, std::string_view measurement,
                                      std::string_view seriesKey, const models::Tags& tags,
                                      const vornql::VarRef& ref, const query::IteratorOptions& opt);
  // The value cursor of type T (double, int64_t, uint64_t, std::string,
  // bool) over the key seriesKey#!~#field, merging the cache's values with
  // the TSM files; the cursor holds its own copies of both.
  template <typename T>
  std::unique_ptr<typedCursor<T>> buildTypedCursor(const context::Context& ctx, std::string_view measurement,
                                                   std::string_view seriesKey, std::string_view field,
                                                   const query::IteratorOptions& opt);
  // The file store's key cursor.
  std::unique_ptr<tsm1::KeyCursor> KeyCursor(const context::Context& ctx, std::string_view key, int64_t t,
                                             bool ascending);
  // The series iterator of one series of a tag set: ref's main cursor
  // (none when ref is null: a float iterator of auxiliary values only), a
  // cursor per entry of opt.Aux and per condition field, under the series'
  // filter; null when the series lacks ref's field. Cursors built are
  // counted in the context's metrics group.
  query::IteratorPtr createVarRefSeriesIterator(const context::Context& ctx, const vornql::VarRef* ref,
                                                std::string_view name, std::string_view seriesKey,
                                                const query::TagSet& t, const vornql::ExprPtr& filter,
                                                const vornql::VarRefs& conditionFields,
                                                const query::IteratorOptions& opt);

  // ---- Iterators over tag sets (engine_iterator.cc) ----

  // The measurement's tag sets for opt, reversed when descending and cut
  // to SOffset and SLimit; none for an unknown measurement.
  Result<std::vector<query::TagSet>> iteratorTagSets(std::string_view measurement,
                                                     const query::IteratorOptions& opt);
  // One parallel merge of per-series call iterators per tag set.
  Result<query::Iterators> createCallIterator(const context::Context& ctx, std::string_view measurement,
                                              const vornql::Call& call, const query::IteratorOptions& opt);
  // One merge of raw series iterators per tag set, limited when asked.
  Result<query::Iterators> createVarRefIterator(const context::Context& ctx, std::string_view measurement,
                                                const query::IteratorOptions& opt);
  // The series iterators of tag set t in its order, built by up to as many
  // workers as the process may run at once, each over a share of the
  // series. The last failing share's failure closes them all.
  Result<query::Iterators> createTagSetIterators(const context::Context& ctx, const vornql::VarRef* ref,
                                                 std::string_view name, const query::TagSet& t,
                                                 const query::IteratorOptions& opt);
  // The series iterators of one share; fails with ErrQueryInterrupted once
  // the interrupt signal is raised and when the share holds more than
  // opt.MaxSeriesN iterators, closing what it built.
  Result<query::Iterators> createTagSetGroupIterators(const context::Context& ctx, const vornql::VarRef* ref,
                                                      std::string_view name, std::span<const std::string> seriesKeys,
                                                      const query::TagSet& t,
                                                      std::span<const vornql::ExprPtr> filters,
                                                      const query::IteratorOptions& opt);

  // ---- Cache snapshots ----

  // Writes the cache and the closed WAL segments into new TSM files;
  // success when there was nothing to write.
  Error WriteSnapshot();
  // The second half of WriteSnapshot: writes the snapshot, installs the new
  // files and removes the closed segments. log is the caller's operation
  // logger.
  Error writeSnapshotAndCommit(const logger::Logger& log, const std::vector<std::string>& closedFiles,
                               const std::shared_ptr<tsm1::Cache>& snapshot);
  // Whether the cache-flush task flushes at time t.
  bool ShouldCompactCache(EngineClock::time_point t);

  // ---- Task switches and the tasks ----

  void enableLevelCompactions(bool wait);
  void disableLevelCompactions(bool wait);
  void enableSnapshotCompactions();
  void disableSnapshotCompactions();
  void compactCache(std::shared_ptr<pool::Signal> stop);
  void compact(std::shared_ptr<pool::Signal> stop, std::shared_ptr<pool::WaitGroup> wg);

  // ---- Compaction runners ----

  compactionStrategy levelCompactionStrategy(const CompactionGroup& group, bool fast, int level);
  compactionStrategy fullCompactionStrategy(const CompactionGroup& group, bool optimize);
  // Start the group on a thread of its own when a slot of the compaction
  // limiter is free; true when started.
  bool compactHiPriorityLevel(const CompactionGroup& group, int level, bool fast,
                              const std::shared_ptr<pool::WaitGroup>& wg);
  bool compactLoPriorityLevel(const CompactionGroup& group, int level, bool fast,
                              const std::shared_ptr<pool::WaitGroup>& wg);
  bool compactFull(const CompactionGroup& group, const std::shared_ptr<pool::WaitGroup>& wg);

  // Removes the new files of a failed installation that the file store did
  // not take, under their temporary and their final names; failed removals
  // are logged at `level`.
  void removeUninstalledFiles(const logger::Logger& log, logger::Level level, const std::vector<std::string>& files);

  // ---- Open steps ----

  Error reloadCache();
  Error cleanup();
  Error cleanupTempTSMFiles();

  // ---- Backup, export, restore and import ----

  // The per-file step of Export over [start, end] (nanoseconds since the
  // Unix epoch, both inclusive).
  tar::WriteFunc timeStampFilterTarFile(int64_t start, int64_t end);
  // Archives the blocks of r that meet [start, end], with the values its
  // tombstones delete dropped, as an entry under fi's name; writes no entry
  // when no value is left.
  Error filterFileToBackup(TSMReader& r, const tar::FileInfo& fi, const std::string& shardRelativePath,
                           const std::string& fullPath, int64_t start, int64_t end, tar::Writer& tw);
  // Lands the TSM entries of the archive under basePath in the shard
  // directory, installs them and indexes their keys; asNew names each by a
  // new generation.
  Error overlay(bufio::ReadSource& r, const std::string& basePath, bool asNew);
  // Lands the next entry; the path of the landed ".tmp" file, or empty for
  // an entry skipped. ErrEOF at the end of the archive.
  Result<std::string> readFileFromBackup(tar::Reader& tr, const std::string& basePath, bool asNew);

  // ---- For tests ----

  EngineStatistics& stats() { return stats_; }
  tsm1::scheduler& compactionScheduler() { return scheduler_; }
  int64_t levelWorkers();
  // Whether each background task runs (its stop signal is present).
  bool levelCompactionsRunning();
  bool snapshotCompactionsRunning();
  // Whether the compaction task, or the cache-flush task, is being stopped
  // (its signal has fired).
  bool levelCompactionsStopping();
  bool snapshotCompactionsStopping();
  bool seriesTypeCheck() const { return seriesTypeMap_ != nullptr; }
  const logger::Logger& traceLogger() const { return traceLogger_; }
  EngineClock& clock() { return *clock_; }
  uint64_t id() const { return id_; }
  tsdb::SeriesFile* seriesFile() const { return sfile_; }
  // The workers per tag set of CreateIterator; 0: the processors the
  // process may use.
  void setIteratorWorkers(int n) { iteratorWorkers_ = n; }
  // Called with the name of each failing step of a batch delete ("tombstone"
  // per file, "wal", "mark" per file, "drop-series", "drop-measurement",
  // "save-fields", "series-file" per ID); a failure it returns is that
  // step's failure.
  void setDeleteFailpoint(std::function<Error(std::string_view step)> f) { deleteFailpoint_ = std::move(f); }
  // Called with each batch as deleteSeriesRange receives it.
  void setDeleteBatchHook(std::function<void(const std::vector<std::string>&, int64_t, int64_t)> f) {
    deleteBatchHook_ = std::move(f);
  }
  // Called when a delete has to wait for a cache snapshot being written, or
  // for Close.
  void setSnapshotHoldWaitHook(std::function<void()> f) { snapshotHoldWaitHook_ = std::move(f); }
  // Called when Close has begun, once no task, snapshot or delete can start
  // any more, before it stops and waits for those that run.
  void setCloseWaitHook(std::function<void()> f) { closeWaitHook_ = std::move(f); }

 private:
  // Starts the strategy's group on a thread of its own, counting it in the
  // strategy's active counter and in wg; false when no limiter slot is
  // free.
  bool startCompaction(compactionStrategy s, const std::shared_ptr<pool::WaitGroup>& wg);
  // The series type check of one field: true when typ agrees with the type
  // remembered or stored for key (which is then remembered).
  bool seriesTypeAccepts(std::string_view key, models::FieldType typ);
  // Ends the remembering of the segments of the snapshot in flight.
  void forgetSnapshotSegments();
  // The injected failure of a delete step, if any.
  Error deleteStep(std::string_view step);

  // What the engine keeps alive for its components: they hold plain
  // pointers to these. Declared first, destroyed last.
  std::shared_ptr<tsdb::FileStoreObserver> observer_;
  std::shared_ptr<limiter::Rate> throughputLimiter_;

 public:
  // The components, made by the constructor and never replaced.
  std::unique_ptr<tsm1::WAL> WAL;  // null unless WALEnabled
  std::shared_ptr<tsm1::Cache> Cache;
  std::unique_ptr<tsm1::FileStore> FileStore;
  std::unique_ptr<tsm1::Compactor> Compactor;
  std::shared_ptr<CompactionPlanner> CompactionPlan;

  // Points per block; set to 0 and read by nothing.
  int MaxPointsPerBlock = 0;
  // The cache-flush task flushes a cache larger than this many bytes, or a
  // non-empty one not written to for longer than the cold duration.
  uint64_t CacheFlushMemorySizeThreshold = 0;
  std::chrono::nanoseconds CacheFlushWriteColdDuration{0};
  bool WALEnabled = false;

 private:
  std::shared_mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<tsdb::MeasurementFieldSet> fieldset_;
  std::shared_ptr<pool::Signal> done_;          // present while the compaction task runs
  std::shared_ptr<pool::WaitGroup> wg_;         // the compaction task and its compactions
  int64_t levelWorkers_ = 0;                    // pauses of level compactions held
  std::shared_ptr<pool::Signal> snapDone_;      // present while the cache-flush task runs
  std::shared_ptr<pool::WaitGroup> snapWG_;     // the cache-flush task
  bool closed_ = false;                         // set by Close: no task, snapshot, delete, restore or digest starts
  bool enableCompactionsOnOpen_ = true;

  std::shared_ptr<tsdb::Index> index_;
  const uint64_t id_;
  const std::string path_;
  tsdb::SeriesFile* const sfile_;
  logger::Logger logger_;       // discards until WithLogger
  logger::Logger traceLogger_;  // follows logger_ only with trace logging
  const bool traceLogging_;
  FormatFileNameFunc formatFileName_ = DefaultFormatFileName;

  EngineStatistics stats_;
  std::shared_ptr<limiter::Fixed> compactionLimiter_;
  tsm1::scheduler scheduler_;  // reads stats_; the compaction task's only
  std::shared_ptr<tsdb::SeriesIDSets> seriesIDSets_;
  std::unique_ptr<radix::Tree> seriesTypeMap_;  // null unless the type check is on
  // The value maps of finished writes, one for each write that may run at
  // once on the machine.
  PointValuesPool pointValues_{std::max(1u, std::thread::hardware_concurrency())};
  std::shared_mutex muDigest_;
  std::shared_ptr<EngineClock> clock_ = SystemEngineClock();
  int iteratorWorkers_ = 0;
  // Held exclusively by WriteSnapshot for its whole length and shared by
  // deletes for theirs, so that no snapshot is written while a delete runs;
  // Close takes it exclusively before it closes the parts, so that neither
  // goes on past Close.
  std::shared_mutex snapshotHold_;
  // Test hooks of deletes; set before use.
  std::function<Error(std::string_view)> deleteFailpoint_;
  std::function<void(const std::vector<std::string>&, int64_t, int64_t)> deleteBatchHook_;
  std::function<void()> snapshotHoldWaitHook_;
  std::function<void()> closeWaitHook_;

  // The WAL segments whose data the snapshot in flight holds: remembered
  // when a snapshot is first taken, so that a retry after a failure removes
  // only those and not the segments written since.
  std::mutex snapshotSegmentsMu_;
  std::optional<std::vector<std::string>> snapshotSegments_;
};

// Whether some reference of list is named name.
bool varRefSliceContains(const vornql::VarRefs& list, std::string_view name);
// list without the references named name; a copy of list when none is.
vornql::VarRefs varRefSliceRemove(const vornql::VarRefs& list, std::string_view name);
// The error of WriteTo, which this engine does not do.
inline const Error errNotImplemented = NewError("not implemented");
// The number of keys handed to the index at once by the metadata load.
inline constexpr size_t metadataBatchSize = 10000;
// The field type of a block type, by its lowest three bits; Unknown for
// the three that name no type.
vornql::DataType blockFieldType(uint8_t block);

// A batch of series keys is deleted once its keys reach this many bytes.
inline constexpr size_t deleteBatchBytes = 50 * 1024 * 1024;

// A closed engine for shard id (see Engine).
std::shared_ptr<Engine> NewEngine(uint64_t id, std::shared_ptr<tsdb::Index> idx, const std::string& path,
                                  const std::string& walPath, tsdb::SeriesFile* sfile,
                                  const tsdb::EngineOptions& opt);

// Registers "tsm1" with the engine registry, made by NewEngine. Called once
// while the program starts; a second registration stops the program.
void Register();

}  // namespace vorn::tsm1
