// The interface of a shard's storage engine, the settings handed to every
// index and engine constructor, and the hooks they carry.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "models/points.h"
#include "models/statistic.h"
#include "models/tags.h"
#include "pkg/bufio/bufio.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/limiter/fixed.h"
#include "pkg/limiter/writer.h"
#include "pkg/tar/writer.h"
#include "query/iterator.h"
#include "query/iterator_cost.h"
#include "query/iterator_options.h"
#include "tsdb/config.h"
#include "tsdb/cursors/cursor.h"
#include "tsdb/file_store_observer.h"
#include "tsdb/index.h"
#include "tsdb/shard.h"
#include "vornql/ast.h"
#include "vornql/regex.h"

namespace vorn::tsdb {

class Engine;
class SeriesFile;

using Clock = std::chrono::system_clock;

// Builds a compaction planner of the storage engine from a configuration.
// The result is opaque here; the engine checks its type.
using CompactionPlannerCreator = std::function<std::any(const Config&)>;

// The series-ID sets of all shards of a database.
class SeriesIDSets {
 public:
  virtual ~SeriesIDSets() = default;
  // Calls fn with every set.
  virtual Error ForEach(const std::function<void(SeriesIDSet* set)>& fn) = 0;
};

// Checks the fields of a point against the fields known for its
// measurement.
class FieldValidator {
 public:
  virtual ~FieldValidator() = default;
  virtual Error Validate(MeasurementFields& fields, models::Point& point) = 0;
};

// What every index and engine constructor is given. Fields described as
// carried are copied into the index and engine and read by nothing else.
struct EngineOptions {
  // The engine's and the index's kind names.
  std::string EngineVersion;
  std::string IndexVersion;
  uint64_t ShardID = 0;
  // The database-wide in-memory index shared by the shards; it must hold
  // that index when the index kind is "inmem". Opaque here; its user checks
  // its type.
  std::any InmemIndex;
  // Bounds how many shards open their files at once; the engine's file
  // store refuses to open without it.
  std::shared_ptr<limiter::Fixed> OpenLimiter;
  bool CompactionDisabled = false;  // carried
  // When set, the engine takes its compaction planner from it instead of
  // its default planner.
  tsdb::CompactionPlannerCreator CompactionPlannerCreator;
  // Bounds concurrent compactions.
  std::shared_ptr<limiter::Fixed> CompactionLimiter;
  // Bytes per second of compaction writes.
  std::shared_ptr<limiter::Rate> CompactionThroughputLimiter;
  // Whether the engine keeps a write-ahead log.
  bool WALEnabled = false;
  bool MonitorDisabled = false;  // carried
  // Carried.
  std::function<bool(const std::string& database)> DatabaseFilter;
  std::function<bool(const std::string& database, const std::string& rp)> RetentionPolicyFilter;
  std::function<bool(const std::string& database, const std::string& rp, uint64_t id)> ShardFilter;
  tsdb::Config Config;
  std::shared_ptr<tsdb::SeriesIDSets> SeriesIDSets;
  std::shared_ptr<tsdb::FieldValidator> FieldValidator;  // carried
  std::function<void(Engine*)> OnNewEngine;              // carried
  // Handed to the engine's file store; none means an observer that does
  // nothing.
  std::shared_ptr<tsdb::FileStoreObserver> FileStoreObserver;
};

// The time range of one series to delete, both ends inclusive, and whether
// to delete from it at all.
using DeletePredicate =
    std::function<std::tuple<int64_t, int64_t, bool>(std::string_view name, const models::Tags& tags)>;

// The keys of the counters that a write hands back through its context.
// The value under each key is an int64_t that the caller owns (made
// non-const, e.g. by std::make_shared<int64_t>()); a write that succeeds, or
// ends with only a field type conflict, stores its count there. The keys
// are the addresses of these constants.
enum class ConetextKey : int { StatPointsWritten = 0, StatValuesWritten = 1 };
inline constexpr ConetextKey StatPointsWritten = ConetextKey::StatPointsWritten;
inline constexpr ConetextKey StatValuesWritten = ConetextKey::StatValuesWritten;

// The registered name of the in-memory index kind.
inline constexpr std::string_view InmemIndexName = "inmem";

// The storage engine of one shard. Implementations are used by several
// tasks at once and state their own locking.
class Engine {
 public:
  virtual ~Engine() = default;

  // Writes the shard's files changed since `since` to w as a tar archive,
  // named under basePath.
  virtual Error Backup(tar::Output& w, const std::string& basePath, Clock::time_point since) = 0;
  virtual Error Close() = 0;
  virtual Result<std::unique_ptr<cursors::CursorIterator>> CreateCursorIterator(const context::Context& ctx) = 0;
  // A query iterator over one measurement.
  virtual Result<query::IteratorPtr> CreateIterator(const context::Context& ctx, std::string_view measurement,
                                                    const query::IteratorOptions& opt) = 0;
  virtual Error CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) = 0;
  virtual Error CreateSeriesListIfNotExists(std::span<const std::string_view> keys,
                                            std::span<const std::string_view> names,
                                            std::span<const models::Tags> tagsSlice) = 0;
  // Makes a snapshot directory of the shard's files and returns its path.
  virtual Result<std::string> CreateSnapshot(bool skipCacheOk) = 0;
  // Deletes a measurement's data and index entries.
  virtual Error DeleteMeasurement(std::string_view name) = 0;
  // Deletes the series' values between min and max.
  virtual Error DeleteSeriesRange(SeriesIterator& itr, int64_t min, int64_t max) = 0;
  // The same with a time range chosen per series.
  virtual Error DeleteSeriesRangeWithPredicate(SeriesIterator& itr, const DeletePredicate& predicate) = 0;
  // The shard's digest and its length in bytes.
  virtual Result<std::pair<std::unique_ptr<bufio::ReadSource>, int64_t>> Digest() = 0;
  virtual int64_t DiskSize() = 0;
  // Writes the shard's files, limited to values between start and end, to
  // w as a tar archive.
  virtual Error Export(tar::Output& w, const std::string& basePath, Clock::time_point start,
                       Clock::time_point end) = 0;
  virtual Error ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) = 0;
  // Releases memory held for cached data and files.
  virtual Error Free() = 0;
  virtual Result<bool> HasTagKey(std::string_view name, std::string_view key) = 0;
  // Adds the files read from r to the shard.
  virtual Error Import(bufio::ReadSource& r, const std::string& basePath) = 0;
  // Whether the engine is idle, and if not, why.
  virtual std::pair<bool, std::string> IsIdle() = 0;
  virtual Result<query::IteratorCost> IteratorCost(std::string_view measurement,
                                                   const query::IteratorOptions& opt) = 0;
  virtual Clock::time_point LastModified() = 0;
  // Fills the index and the field set from the shard's data.
  virtual Error LoadMetadataIndex(uint64_t shardID, Index* index) = 0;
  virtual Result<bool> MeasurementExists(std::string_view name) = 0;
  virtual std::shared_ptr<tsdb::MeasurementFieldSet> MeasurementFieldSet() = 0;
  // The measurement's fields, created empty when absent.
  virtual std::shared_ptr<tsdb::MeasurementFields> MeasurementFields(std::string_view measurement) = 0;
  virtual Result<std::vector<std::string>> MeasurementNamesByRegex(const vornql::Regex& re) = 0;
  virtual Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name,
                                                                 const vornql::ExprPtr& expr) = 0;
  virtual Result<SketchPair> MeasurementsSketches() = 0;
  virtual Error Open() = 0;
  // Replaces the shard's files by those read from r.
  virtual Error Restore(bufio::ReadSource& r, const std::string& basePath) = 0;
  virtual Error ScheduleFullCompaction() = 0;
  virtual int64_t SeriesN() = 0;
  virtual Result<SketchPair> SeriesSketches() = 0;
  // Starts or stops background compactions.
  virtual void SetCompactionsEnabled(bool enabled) = 0;
  // Enables or disables background compactions, now and at the next open.
  virtual void SetEnabled(bool enabled) = 0;
  // The engine's statistics, tagged with tags.
  virtual std::vector<models::Statistic> Statistics(const std::map<std::string, std::string>& tags) = 0;
  virtual int TagKeyCardinality(std::string_view name, std::string_view key) = 0;
  virtual void WithLogger(const logger::Logger& log) = 0;
  virtual Error WritePoints(std::span<const std::unique_ptr<models::Point>> points) = 0;
  // Writes the whole shard to w.
  virtual Result<int64_t> WriteTo(tar::Output& w) = 0;
};

}  // namespace vorn::tsdb
