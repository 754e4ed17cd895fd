// The TSI index of one shard: its series split by series key over hash
// partitions, each a directory with its own log files, index files and
// MANIFEST. The index chooses the partition of every series, opens and
// closes the partitions, runs work on all of them at once and merges their
// answers, keeps cardinality sketches of the whole index and a cache of
// tag-value answers, and serves the shard index interface.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "models/tags.h"
#include "pkg/errors/error.h"
#include "pkg/estimator/estimator.h"
#include "tsdb/index.h"
#include "tsdb/index/tsi1/cache.h"
#include "tsdb/index/tsi1/errors.h"
#include "tsdb/index/tsi1/file_set.h"
#include "tsdb/index/tsi1/partition.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "tsdb/shard.h"
#include "vornql/ast.h"
#include "vornql/regex.h"

namespace vorn::tsi1 {

// The kind name under which the index registers.
inline constexpr std::string_view IndexName = "tsi1";

// The environment variable that sets the partition count of new indexes.
inline constexpr std::string_view PartitionNEnv = "DOVIVE_EXP_TSI_PARTITIONS";
inline constexpr uint64_t MaxPartitionN = 1024;

// The partition count new indexes take: 8, or the value of the environment
// variable, read once while the program starts (a value that is not a
// decimal number from 1 to MaxPartitionN stops the program then).
extern const uint64_t DefaultPartitionN;

inline constexpr int DefaultSeriesIDSetCacheSize = 100;

// What operations of an index that was never opened fail with.
inline const Error ErrIndexNotOpen = NewError("tsi1: index is not open");
// What a write to an index opened with WithReadOnly fails with.
inline const Error ErrIndexReadOnly = NewError("tsi1: index is open for reading only");

class Index;

// Applied to a new index by NewIndex, in the order given.
using IndexOption = std::function<void(Index*)>;

IndexOption WithPath(std::string path);
// Every partition opens with its compactions disabled and starts none until
// EnableCompactions.
IndexOption DisableCompactions();
// Every partition opens read-only: nothing is created, written, renamed or
// removed, a missing partition directory is an empty partition, and every
// write fails with ErrIndexReadOnly.
IndexOption WithReadOnly();
IndexOption WithMaximumLogFileSize(int64_t size);
IndexOption DisableFsync();
// The size is held within 4096..131072.
IndexOption WithLogFileBufferSize(int size);
// 0 or less switches the tag-value cache off.
IndexOption WithSeriesIDCacheSize(int size);
// The work of one call on the partitions runs on at most n threads, the
// calling thread among them (0 or less: the processor count), and a
// partition's share of a write looks up and creates its series in the
// series file on the thread that runs the share.
IndexOption WithParallelism(int n);

// Safe for concurrent use once open. The series file is not owned: it must
// stay open while the index is open and outlive the index object. The
// work an operation runs on every partition at once owns what it touches,
// so an operation may return at the first failure while the rest of its
// work finishes.
class Index final : public tsdb::Index {
 public:
  Index(tsdb::SeriesFile* sfile, std::string database, std::span<const IndexOption> options);
  ~Index() override;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The partition count, from DefaultPartitionN; may be changed before Open
  // (at least 1).
  uint64_t PartitionN;

  // ---- Life cycle ----
  // Creates the directory, then makes and opens PartitionN partitions in
  // directories "0", "1", ... Waits for every partition's open and returns
  // the first failure, leaving the partitions that opened for Close.
  Error Open() override;
  // Closes the partitions side by side and returns the first failure in
  // partition order; the next Close finishes what a failed one left.
  // Closes whatever a failed Open left; does nothing for an index that is
  // not open.
  Error Close() override;
  // Called before Open: partitions take their loggers from it.
  void WithLogger(const logger::Logger& l) override;

  // ---- Compactions ----
  // Starts the compactions that are due on every partition.
  void Compact();
  // Returns when no partition has a compaction running.
  void Wait();
  // Counted per partition: each DisableCompactions holds off new
  // compactions until its EnableCompactions.
  void EnableCompactions();
  void DisableCompactions();

  // Every partition's current files, partition by partition, each retained
  // once; the caller releases the set once. Fails with ErrIndexClosing once a
  // partition has begun to close, after releasing what it took.
  Result<std::shared_ptr<FileSet>> RetainFileSet() const;

  // Partition i of those made by the last Open; any other i stops the
  // program.
  std::shared_ptr<Partition> PartitionAt(size_t i) const;
  std::string Type() override { return std::string(IndexName); }
  std::string Database() override { return database_; }
  std::string Path() const { return path_; }
  tsdb::SeriesFile* SeriesFile() const { return sfile_; }
  uintptr_t UniqueReferenceID() override { return reinterpret_cast<uintptr_t>(this); }
  int64_t Bytes() override;
  // The manifests' and files' sizes; 0 with a warning once the index closes.
  int64_t DiskSizeBytes() override;
  // Partition 0's field set; none before Open.
  std::shared_ptr<tsdb::MeasurementFieldSet> FieldSet() override;
  // Hands the field set to every partition; has no effect before Open.
  void SetFieldSet(std::shared_ptr<tsdb::MeasurementFieldSet> fs) override;

  // The partition number of a text series key.
  size_t partitionIdx(std::string_view key) const;
  std::shared_ptr<Partition> partition(std::string_view key) const;
  // Workers of one run over all partitions.
  size_t availableThreads() const;

  // ---- Writes ----
  // keys, names and tagsSlice are parallel lists; nothing of them is kept
  // after the call returns. A key equal to the key just before it in the
  // list adds nothing more: its series is added once.
  Error CreateSeriesListIfNotExists(std::span<const std::string_view> keys, std::span<const std::string_view> names,
                                    std::span<const models::Tags> tagsSlice) override;
  // What CreateSeriesListIfNotExists does with its share for partition i,
  // for a list whose keys all go to partition i (partitionIdx), with the
  // sketches of the index taking the list's keys and names on success.
  // Callers may hand over the shares of one batch in any order and from any
  // thread; series IDs are issued in the order the shares arrive. known,
  // when given, holds the series' IDs found in the series file before (0:
  // none found), which are then not looked up again.
  Error CreateSeriesListInPartition(size_t i, std::span<const std::string_view> keys,
                                    std::span<const std::string_view> names, std::span<const models::Tags> tagsSlice,
                                    std::span<const uint64_t> known = {});
  Error CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) override;
  Error InitializeSeries(std::span<const std::string_view>, std::span<const std::string_view>,
                         std::span<const models::Tags>) override {
    return Error();
  }
  Error DropSeries(uint64_t seriesID, std::string_view key, bool cascade) override;
  // The cascade flag is not used: no measurement is dropped.
  Error DropSeriesList(std::span<const uint64_t> seriesIDs, std::span<const std::string_view> keys,
                       bool cascade) override;
  Error DropSeriesGlobal(std::string_view) override { return Error(); }
  Error DropMeasurement(std::string_view name) override;
  Result<bool> DropMeasurementIfSeriesNotExist(std::string_view name) override;

  // ---- Reads ----
  Result<bool> MeasurementExists(std::string_view name) override;
  Result<bool> MeasurementHasSeries(std::string_view name);
  Result<bool> HasTagKey(std::string_view name, std::string_view key) override;
  Result<bool> HasTagValue(std::string_view name, std::string_view key, std::string_view value) override;
  Error ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) override;
  Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() override;
  Result<std::vector<std::string>> MeasurementNamesByRegex(const vornql::Regex& re) override;
  Result<tsdb::SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view name) override;
  Result<std::unique_ptr<tsdb::TagKeyIterator>> TagKeyIterator(std::string_view name) override;
  Result<std::unique_ptr<tsdb::TagValueIterator>> TagValueIterator(std::string_view name,
                                                                   std::string_view key) override;
  Result<tsdb::SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name, std::string_view key) override;
  // Served from the tag-value cache when it holds the triple, as a copy.
  Result<tsdb::SeriesIDIteratorPtr> TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                             std::string_view value) override;
  Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name,
                                                         const vornql::ExprPtr& expr) override;
  std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() override;
  int64_t SeriesN() override;
  int TagKeyCardinality(std::string_view, std::string_view) override { return 0; }
  Result<tsdb::SketchPair> MeasurementsSketches() override;
  Result<tsdb::SketchPair> SeriesSketches() override;
  void SetFieldName(std::string_view, std::string_view) override {}
  void Rebuild() override {}

  // The names fn gives for every partition (run on all at once), merged into
  // one ascending list without repeats.
  Result<std::vector<std::string>> fetchByteValues(
      std::function<Result<std::vector<std::string>>(Partition& p)> fn) const;

 private:
  friend IndexOption tsi1::WithPath(std::string);
  friend IndexOption tsi1::DisableCompactions();
  friend IndexOption tsi1::WithReadOnly();
  friend IndexOption tsi1::WithMaximumLogFileSize(int64_t);
  friend IndexOption tsi1::DisableFsync();
  friend IndexOption tsi1::WithLogFileBufferSize(int);
  friend IndexOption tsi1::WithSeriesIDCacheSize(int);
  friend IndexOption tsi1::WithParallelism(int);

  using Partitions = std::vector<std::shared_ptr<Partition>>;
  // Marks the calling thread as running partition work while it lives. A
  // thread that waits inside partition work helps with queued tasks of the
  // shared pool; it must then take no partition of another run, whose locks
  // it would take while holding its own in no fixed order.
  class PartitionWorkScope {
   public:
    PartitionWorkScope();
    ~PartitionWorkScope();
    PartitionWorkScope(const PartitionWorkScope&) = delete;
    PartitionWorkScope& operator=(const PartitionWorkScope&) = delete;
    static bool Active();
  };
  struct PartitionRun;
  // Runs fn on every partition of parts with availableThreads workers (the
  // calling thread one of them, and the only one when it runs partition
  // work itself) and returns the first failure to arrive,
  // at once unless waitAll, else once every partition is done. fn and the
  // partitions are owned by the run, so workers that go on after an early
  // return are safe; fn must own whatever else it touches.
  Error forEachPartition(const Partitions& parts, std::function<Error(size_t i, Partition& p)> fn,
                         bool waitAll = false) const;
  Partitions partitionList() const;
  Error closePartitions();
  // Adds the series of a write to the index's sketches.
  void addToSketches(std::span<const std::string_view> keys, std::span<const std::string_view> names);
  // Adds every partition's sketches to the index's; the caller holds mu_.
  // Takes sketchMu_.
  Error mergePartitionSketches(const Partitions& parts, bool measurements);
  // Adds one partition's series or measurement sketches, or returns their
  // failure; the caller holds mu_.
  Error addSketches(const Result<Sketches>& s, bool measurements);
  // Adds up the partitions' sketches of a read-only index the first time
  // they are asked for, and returns that failure then and after; nothing
  // for an index whose Open added them up. Takes mu_.
  Error makeSketches();
  // The existence checks: true when any partition answers yes.
  Result<bool> anyPartition(std::function<Result<bool>(Partition& p)> fn);
  // Every partition's stream in order, merged; a failure closes what was
  // collected.
  template <typename Fn>
  Result<tsdb::SeriesIDIteratorPtr> collectSeriesIDIterators(Fn&& fn);

  // The tag-value cache and what keeps it in step with writes; shared with
  // the partition workers of a write.
  struct CacheState {
    explicit CacheState(int capacity) : cache(capacity) {}
    TagValueSeriesIDCache cache;
    // Per hash stripe of measurement names: raised, under the cache's
    // shared lock, by every write that adds or drops series of a
    // measurement of the stripe. A merged answer is cached only when its
    // stripe did not move while the answer was computed.
    std::array<std::atomic<uint64_t>, 64> generation{};
    std::atomic<uint64_t>& gen(std::string_view name);
    // Adds id under every tag of the series to the sets cached; called
    // with the cache's shared lock.
    void added(std::string_view name, const models::Tags& tags, uint64_t id);
    // Takes id out of the sets cached; called with the shared lock.
    void removed(std::string_view name, const models::Tags& tags, uint64_t id);
    // removed for the series of text keys at the positions of their IDs;
    // takes the shared lock.
    void dropped(std::span<const uint64_t> ids, std::span<const std::string_view> keys);
  };
  // Adds a partition's share of a batch, and the series new to it to the
  // sets cached in cs (none: no cache).
  static Error createInPartition(Partition& p, std::span<const std::string_view> names,
                                 std::span<const models::Tags> tags, CacheState* cs,
                                 std::span<const uint64_t> known = {});

  mutable std::shared_mutex mu_;
  // Kept after Close: a closed partition refuses reads as closing.
  Partitions partitions_;
  // Every partition of the list has closed.
  bool partitionsClosed_ = true;
  bool opened_ = false;
  std::shared_ptr<CacheState> tagValueCache_;
  int tagValueCacheSize_ = DefaultSeriesIDSetCacheSize;
  std::string path_;
  bool disableCompactions_ = false;
  bool readOnly_ = false;
  int64_t maxLogFileSize_ = DefaultMaxLogFileSize;
  int logfileBufferSize_ = 0;
  bool disableFsync_ = false;
  // At most this many threads per run over the partitions; 0: no bound.
  size_t parallelism_ = 0;
  // The logger given, and that logger with the index's own field.
  logger::Logger baseLogger_;
  logger::Logger logger_;
  tsdb::SeriesFile* sfile_;
  std::string database_;
  // Guards what the sketches hold; taken after mu_, never before it.
  mutable std::mutex sketchMu_;
  std::unique_ptr<estimator::Sketch> mSketch_, mTSketch_, sSketch_, sTSketch_;
  // Whether the sketches hold the partitions' (a read-only index adds them
  // up on first use), and that failure; guarded by mu_.
  bool sketchesMade_ = true;
  Error sketchesErr_;
};

std::unique_ptr<Index> NewIndex(tsdb::SeriesFile* sfile, std::string database,
                                std::initializer_list<IndexOption> options = {});
std::unique_ptr<Index> NewIndex(tsdb::SeriesFile* sfile, std::string database, std::span<const IndexOption> options);

// Whether some sub-directory of path holds a partition's MANIFEST. A
// failure to list path is returned.
Result<bool> IsIndexDir(const std::string& path);

// Registers "tsi1" with the index registry. Called once while the program
// starts; a second registration stops the program.
void Register();

}  // namespace vorn::tsi1
