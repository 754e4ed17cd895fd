// The in-memory index of a database: one database-wide Index, shared by the
// shards of the database, holding every measurement and series in memory,
// and one ShardIndex per shard, which adds the shard's own series-ID set and
// per-measurement series counts and answers the shard core's index
// interface.
//
// Ownership: the database-wide index is shared by its shard views; the
// series file is the creator's, who keeps it open while the index is used.
// A shard view shares its series-ID set with the shard.
//
// Locks, taken only in this order, never an earlier one while a later one
// is held: the rebuild lock, the database-wide index's lock, a measurement's
// lock, a value index's lock, a series' lock. A shard's series-ID set lock
// (which also guards the shard's count map) is a leaf: it may be taken under
// any of them, and nothing is taken while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logger/logger.h"
#include "models/tags.h"
#include "pkg/bytesutil/bytesutil.h"
#include "pkg/errors/error.h"
#include "pkg/estimator/hll/hll.h"
#include "query/executor.h"
#include "query/iterator.h"
#include "query/iterator_options.h"
#include "query/result.h"
#include "tsdb/engine.h"
#include "tsdb/index.h"
#include "tsdb/index/inmem/meta.h"
#include "tsdb/series_set.h"
#include "tsdb/shard.h"
#include "vornql/ast.h"
#include "vornql/regex.h"

namespace vorn::tsdb {
class SeriesFile;
}

namespace vorn::inmem {

// The name under which the in-memory index is registered.
inline constexpr std::string_view IndexName = "inmem";

// The detail of the failure that refuses a batch because the database would
// hold more than limit series.
struct errMaxSeriesPerDatabaseExceeded : ErrorDetail {
  explicit errMaxSeriesPerDatabaseExceeded(int64_t l) : limit(l) {}
  int64_t limit;
};

// "max-series-per-database limit exceeded: (<limit>)", carrying its detail.
Error newMaxSeriesPerDatabaseError(int64_t limit);

// Stops the program unless the three lists of a batch have one length: the
// system's own callers always pass them so.
void checkBatch(std::span<const std::string_view> keys, std::span<const std::string_view> names,
                std::span<const models::Tags> tagsSlice);

// How many of a shard's series belong to each measurement, by the
// measurement's stored (unescaped) name; an entry exists while its count is
// at least 1. Guarded by the shard's series-ID set lock.
using shardMeasurementCounts = std::unordered_map<std::string, int, bytesutil::StringHash, std::equal_to<>>;

// Holds a series-ID set's write lock, or its read lock, for a scope.
class seriesIDSetLock {
 public:
  explicit seriesIDSetLock(const tsdb::SeriesIDSet& set, bool write = true) : set_(set), write_(write) {
    write_ ? set_.Lock() : set_.RLock();
  }
  ~seriesIDSetLock() { write_ ? set_.Unlock() : set_.RUnlock(); }
  seriesIDSetLock(const seriesIDSetLock&) = delete;
  seriesIDSetLock& operator=(const seriesIDSetLock&) = delete;

 private:
  const tsdb::SeriesIDSet& set_;
  const bool write_;
};

// One comparison of a tag key, or of "_name", with a value (for = and !=)
// or a pattern (for =~ and !~).
struct TagFilter {
  vornql::Token Op = vornql::Token::ILLEGAL;
  std::string Key;
  std::string Value;
  vornql::RegexPtr Regex;

  // Whether the text compares as the filter asks of a match: equality for
  // = and !=, a pattern search for =~ and !~ (the negation is the caller's).
  bool Matches(std::string_view text) const;
  // Whether the operator is != or !~.
  bool Negated() const { return Op == vornql::Token::NEQ || Op == vornql::Token::NEQREGEX; }
};

// The filter of a comparison node whose operator is none of AND and OR;
// fails with the messages of an unusable tag comparison.
Result<TagFilter> newTagFilter(const vornql::BinaryExpr& n);

class Index;

// The series-ID iterator of the whole database. It keeps the measurements
// and series it lists alive and reads them through their own locked
// operations; it belongs to one caller and takes no lock of its own. Its
// elements carry no condition.
class seriesIDIterator final : public tsdb::SeriesIDIterator {
 public:
  // The measurements, sorted by name, walked with opt's condition and
  // authorizer (kept).
  seriesIDIterator(std::string database, measurements mms, const query::IteratorOptions& opt);

  // The next series; ID 0 at the end, and again after it. A failed
  // condition of a measurement is returned once; the next call goes on
  // with the next measurement.
  Result<tsdb::SeriesIDElem> Next() override;
  query::IteratorStats Stats() const { return {}; }
  Error Close() override { return Error(); }

 private:
  // Fills keys_ with the series of the next measurement that has any.
  Error refill();

  const std::string database_;
  measurements mms_;
  size_t nextMeasurement_ = 0;
  // The measurement whose series keys_ holds, ascending by key.
  measurementPtr current_;
  std::vector<seriesPtr> keys_;
  size_t pos_ = 0;
  const query::IteratorOptions opt_;
};

// The database-wide index. Any number of threads may call it at once.
class Index {
 public:
  // An empty index of database over sfile, which must stay open while the
  // index is used.
  Index(std::string database, tsdb::SeriesFile* sfile);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // ---- Fixed answers ------------------------------------------------------
  std::string Type() const { return std::string(IndexName); }
  Error Open() { return Error(); }
  Error Close() { return Error(); }
  void WithLogger(const logger::Logger&) {}
  int64_t DiskSizeBytes() const { return 0; }
  const std::string& Database() const { return database_; }
  // The same for every shard view of this index.
  uintptr_t UniqueReferenceID() const { return reinterpret_cast<uintptr_t>(this); }
  // The estimated memory of the index, without the series file.
  int64_t Bytes() const;

  // ---- Lookups --------------------------------------------------------------
  seriesPtr Series(std::string_view key) const;
  measurementPtr Measurement(std::string_view name) const;
  bool MeasurementExists(std::string_view name) const;
  // The stored measurements in the order of names; missing ones left out.
  std::vector<measurementPtr> MeasurementsByName(std::span<const std::string> names) const;
  // Every series key, in no fixed order.
  std::vector<std::string> SeriesKeys() const;
  // The stored tags of the series (the index's own list, kept alive by the
  // pointer), or null.
  std::shared_ptr<const models::Tags> TagsForSeries(std::string_view key) const;
  // Copies of the sketches: created and dropped series, and created and
  // dropped measurements.
  tsdb::SketchPair SeriesSketches() const;
  tsdb::SketchPair MeasurementsSketches() const;
  std::shared_ptr<tsdb::MeasurementFieldSet> FieldSet() const;

  // ---- Changes and forwarding lookups -----------------------------------
  void SetFieldSet(std::shared_ptr<tsdb::MeasurementFieldSet> fieldset);
  // Records the field name in the measurement, which is created (without
  // series) when missing.
  void SetFieldName(std::string_view measurement, std::string_view name);
  bool HasTagKey(std::string_view name, std::string_view key) const;
  bool HasTagValue(std::string_view name, std::string_view key, std::string_view value) const;
  // The number of distinct values of the key; 0 without measurement or key.
  int TagValueN(std::string_view name, std::string_view key) const;
  int TagKeyCardinality(std::string_view name, std::string_view key) const { return TagValueN(name, key); }
  // Calls fn with each tag key of the measurement, ascending; the first
  // failure stops the walk and is returned. No lock is held during fn.
  Error ForEachMeasurementTagKey(std::string_view name, const std::function<Error(std::string_view)>& fn) const;
  // Calls fn with each measurement name, ascending; the first failure stops
  // the walk and is returned. No lock is held during fn, so fn may call the
  // index.
  Error ForEachMeasurementName(const std::function<Error(std::string_view)>& fn) const;

  // ---- Series creation ------------------------------------------------------
  // Adds a batch of parallel lists (text series keys, names, tags sorted by
  // key) with IDs from the series file, and records each of its series in
  // the shard's set and counts. Unless ignoreLimits, a batch that would take
  // the database beyond opt.Config.MaxSeriesPerDatabase series (when above
  // 0) is refused with the max-series-per-database error. A failure of the
  // series file is returned as it is. Nothing of the lists is kept.
  Error CreateSeriesListIfNotExists(tsdb::SeriesIDSet& seriesIDSet, shardMeasurementCounts& counts,
                                    std::span<const std::string_view> keys, std::span<const std::string_view> names,
                                    std::span<const models::Tags> tagsSlice, const tsdb::EngineOptions& opt,
                                    bool ignoreLimits);
  // The measurement of the name (escapes removed), created when missing.
  measurementPtr CreateMeasurementIndexIfNotExists(std::string_view name);
  // Takes the series of the batch that the index holds into the shard's set
  // and counts; returns the positions of the other entries, in order.
  std::vector<size_t> assignExistingSeries(uint64_t shardID, tsdb::SeriesIDSet& seriesIDSet,
                                           shardMeasurementCounts& counts, std::span<const std::string_view> keys);

  // ---- Queries ------------------------------------------------------------
  // Missing measurements, keys and values give empty answers; the iterator
  // constructors give no iterator for a missing measurement. Iterators hold
  // copies of what they serve. Authorizers (null allows all) may run under
  // the index's read lock and must not call back into the index.

  // The sorted names of the measurements that the condition on tags or on
  // "_name" selects and that have a series the authorizer allows; without
  // an expression, every measurement with such a series.
  Result<std::vector<std::string>> MeasurementNamesByExpr(const query::FineAuthorizer* auth,
                                                          const vornql::ExprPtr& expr) const;
  // The names that re matches, also of measurements without series, in no
  // fixed order.
  std::vector<std::string> MeasurementNamesByRegex(const vornql::Regex& re) const;
  // The sorted names of every measurement with a live series.
  Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() const;
  // Whether some series with the tag key may be read.
  bool TagKeyHasAuthorizedSeries(const query::FineAuthorizer* auth, std::string_view name,
                                 std::string_view key) const;
  // The measurement's tag keys that a condition on "_tagKey" selects; none
  // for a missing measurement or a condition that says nothing of keys.
  Result<std::optional<stringSet>> MeasurementTagKeysByExpr(std::string_view name,
                                                            const vornql::ExprPtr& expr) const;
  // The sorted values of each key among the series that expr selects and
  // the authorizer allows. Unless keysSorted, keys is sorted in place first
  // and the lists follow its new order. An evaluation error of expr selects
  // no series.
  std::vector<std::vector<std::string>> MeasurementTagKeyValuesByExpr(const query::FineAuthorizer* auth,
                                                                      std::string_view name,
                                                                      std::vector<std::string>& keys,
                                                                      const vornql::ExprPtr& expr,
                                                                      bool keysSorted) const;
  std::unique_ptr<tsdb::TagKeyIterator> TagKeyIterator(std::string_view name) const;
  std::unique_ptr<tsdb::TagValueIterator> TagValueIterator(std::string_view name, std::string_view key) const;
  tsdb::SeriesIDIteratorPtr TagKeySeriesIDIterator(std::string_view name, std::string_view key) const;
  // An iterator that ends at once for a missing key or value.
  tsdb::SeriesIDIteratorPtr TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                     std::string_view value) const;
  tsdb::SeriesIDIteratorPtr MeasurementSeriesIDIterator(std::string_view name) const;
  // The live series that a condition on tags selects (all without one); a
  // condition on fields fails.
  Result<tsdb::SeriesIDIteratorPtr> MeasurementSeriesKeysByExprIterator(std::string_view name,
                                                                        const vornql::ExprPtr& condition) const;
  // The keys of those series, ascending.
  Result<std::vector<std::string>> MeasurementSeriesKeysByExpr(std::string_view name,
                                                               const vornql::ExprPtr& condition) const;
  // The measurement's tag sets of the series that shardSeriesIDs holds.
  Result<std::vector<query::TagSet>> TagSets(const tsdb::SeriesIDSet& shardSeriesIDs, std::string_view name,
                                             const query::IteratorOptions& opt) const;
  // Every series of the database that opt.Condition selects and
  // opt.Authorizer allows, measurement by measurement in name order and by
  // key within one. The measurements are those of the moment of the call.
  std::unique_ptr<seriesIDIterator> SeriesIDIterator(const query::IteratorOptions& opt) const;
  // The cardinality of a shard's set, read under the index's read lock.
  int64_t seriesN(const tsdb::SeriesIDSet& seriesIDSet) const;

  // ---- Drops and rebuild ----------------------------------------------------
  // Shards' sets and counts are never changed here: shards forget series
  // through their own drops.

  // Removes the measurement and its series (not marked deleted); the name
  // enters the measurement tombstone sketch also when it is missing.
  Error DropMeasurement(std::string_view name);
  // Removes the measurement when it has no series left; whether it did.
  Result<bool> DropMeasurementIfSeriesNotExist(std::string_view name);
  // Removes the series of the key, marks it deleted, and removes its
  // measurement with its last series. A key of no bytes at all (a null
  // view) is none and does nothing; an empty key is looked up.
  Error DropSeriesGlobal(std::string_view key);
  // Replaces each measurement that lost series by one of its live series.
  // One rebuild runs at a time; writes and queries go on meanwhile.
  void Rebuild();

 private:
  using measurementMap = std::unordered_map<std::string, measurementPtr, bytesutil::StringHash, std::equal_to<>>;
  using seriesMap = std::unordered_map<std::string, seriesPtr, bytesutil::StringHash, std::equal_to<>>;

  // The measurement of an unescaped name, created when missing; the caller
  // holds mu_ for writing.
  measurementPtr createMeasurementLocked(std::string_view name);
  // The measurement of the name, or null; the caller holds mu_.
  measurementPtr measurementLocked(std::string_view name) const;
  // Removes the measurement and its series; the caller holds mu_ for
  // writing.
  void dropMeasurementLocked(std::string_view name);
  // The names of one node of a condition; the caller holds mu_.
  Result<std::vector<std::string>> namesByExprLocked(const query::FineAuthorizer* auth,
                                                     const vornql::Expr* expr) const;
  std::vector<std::string> namesByNameFilterLocked(const query::FineAuthorizer* auth, const TagFilter& f) const;
  std::vector<std::string> namesByTagFilterLocked(const query::FineAuthorizer* auth, const TagFilter& f) const;
  // The IDs of the measurement that a condition on tags selects; the caller
  // holds mu_.
  static Result<seriesIDs> seriesIDsForDeletion(measurement& mm, const vornql::ExprPtr& condition);

  mutable std::shared_mutex mu_;
  const std::string database_;
  tsdb::SeriesFile* const sfile_;
  std::shared_ptr<tsdb::MeasurementFieldSet> fieldset_;
  measurementMap measurements_;
  seriesMap series_;
  // Guarded by mu_: written under the write lock, copied under either.
  hll::Plus seriesSketch_;
  hll::Plus seriesTSSketch_;
  hll::Plus measurementsSketch_;
  hll::Plus measurementsTSSketch_;
  // Lets one Rebuild run at a time.
  std::mutex rebuildQueue_;
};

// A new, empty database-wide index over sfile.
std::shared_ptr<Index> NewIndex(std::string database, tsdb::SeriesFile* sfile);

// The index of one shard: a view of the database-wide index with the
// shard's own series-ID set and per-measurement series counts. It creates,
// drops and counts series for the shard itself and passes every other
// operation to the database-wide index, which answers for the whole
// database.
class ShardIndex final : public tsdb::Index {
 public:
  // A view of idx for shard id; the shard's set is shared with the shard,
  // and opt is copied.
  ShardIndex(uint64_t id, std::shared_ptr<inmem::Index> idx, std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet,
             const tsdb::EngineOptions& opt);

  // The database-wide index.
  inmem::Index& DatabaseIndex() const { return *idx_; }
  // How many of the shard's series belong to the measurement (stored name).
  int MeasurementSeriesCount(std::string_view name) const;

  // ---- Answered by the shard view ------------------------------------------
  // The batch minus the known series, which join the shard first, and minus
  // the entries refused by the per-tag limit; refusals, and a refusal of the
  // whole rest by the database-wide creation, come back as one partial-write
  // failure.
  Error CreateSeriesListIfNotExists(std::span<const std::string_view> keys, std::span<const std::string_view> names,
                                    std::span<const models::Tags> tagsSlice) override;
  // Creation without any limit.
  Error InitializeSeries(std::span<const std::string_view> keys, std::span<const std::string_view> names,
                         std::span<const models::Tags> tagsSlice) override;
  // Creation of one series under the database limit only.
  Error CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) override;

  // ---- Passed to the database-wide index -----------------------------------
  int64_t Bytes() override { return idx_->Bytes(); }
  Error Close() override { return idx_->Close(); }
  std::string Database() override { return idx_->Database(); }
  int64_t DiskSizeBytes() override { return idx_->DiskSizeBytes(); }
  std::shared_ptr<tsdb::MeasurementFieldSet> FieldSet() override { return idx_->FieldSet(); }
  Error ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) override {
    return idx_->ForEachMeasurementName(fn);
  }
  Result<bool> HasTagKey(std::string_view name, std::string_view key) override { return idx_->HasTagKey(name, key); }
  Result<bool> HasTagValue(std::string_view name, std::string_view key, std::string_view value) override {
    return idx_->HasTagValue(name, key, value);
  }
  Result<bool> MeasurementExists(std::string_view name) override { return idx_->MeasurementExists(name); }
  Result<tsdb::SketchPair> MeasurementsSketches() override { return idx_->MeasurementsSketches(); }
  Error Open() override { return idx_->Open(); }
  Result<tsdb::SketchPair> SeriesSketches() override { return idx_->SeriesSketches(); }
  void SetFieldName(std::string_view measurement, std::string_view name) override {
    idx_->SetFieldName(measurement, name);
  }
  void SetFieldSet(std::shared_ptr<tsdb::MeasurementFieldSet> fs) override { idx_->SetFieldSet(std::move(fs)); }
  int TagKeyCardinality(std::string_view name, std::string_view key) override {
    return idx_->TagKeyCardinality(name, key);
  }
  std::string Type() override { return idx_->Type(); }
  uintptr_t UniqueReferenceID() override { return idx_->UniqueReferenceID(); }
  void WithLogger(const logger::Logger& log) override { idx_->WithLogger(log); }

  Error DropMeasurement(std::string_view name) override { return idx_->DropMeasurement(name); }
  Error DropSeriesGlobal(std::string_view key) override { return idx_->DropSeriesGlobal(key); }
  void Rebuild() override { idx_->Rebuild(); }

  // ---- Drops and counts of the shard ----------------------------------------
  // The shard forgets the series: its ID leaves the set and the count of its
  // measurement (the key's measurement part, unescaped) drops by one. An ID
  // the set does not hold changes nothing. cascade is not used.
  Error DropSeries(uint64_t seriesID, std::string_view key, bool cascade) override;
  // DropSeries of each pair; lists of different lengths fail and change
  // nothing.
  Error DropSeriesList(std::span<const uint64_t> seriesIDs, std::span<const std::string_view> keys,
                       bool cascade) override;
  // True once the shard holds no series of the measurement, also while
  // other shards keep the database's measurement; the database's
  // measurement goes when no series of it is left.
  Result<bool> DropMeasurementIfSeriesNotExist(std::string_view name) override;
  // The shard's own set, shared.
  std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() override { return seriesIDSet_; }
  int64_t SeriesN() override { return idx_->seriesN(*seriesIDSet_); }
  // The measurement's tag sets over the shard's series only.
  Result<std::vector<query::TagSet>> TagSets(std::string_view name, const query::IteratorOptions& opt) const {
    return idx_->TagSets(*seriesIDSet_, name, opt);
  }

  // ---- Queries of the whole database ----------------------------------------
  Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() override {
    return idx_->MeasurementIterator();
  }
  Result<std::vector<std::string>> MeasurementNamesByRegex(const vornql::Regex& re) override {
    return idx_->MeasurementNamesByRegex(re);
  }
  Result<tsdb::SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view name) override {
    return idx_->MeasurementSeriesIDIterator(name);
  }
  // The keys that the condition selects; none for a missing measurement
  // or a condition that says nothing of keys.
  Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name, const vornql::ExprPtr& expr) override;
  Result<std::unique_ptr<tsdb::TagKeyIterator>> TagKeyIterator(std::string_view name) override {
    return idx_->TagKeyIterator(name);
  }
  Result<tsdb::SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name, std::string_view key) override {
    return idx_->TagKeySeriesIDIterator(name, key);
  }
  Result<std::unique_ptr<tsdb::TagValueIterator>> TagValueIterator(std::string_view name,
                                                                   std::string_view key) override {
    return idx_->TagValueIterator(name, key);
  }
  Result<tsdb::SeriesIDIteratorPtr> TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                             std::string_view value) override {
    return idx_->TagValueSeriesIDIterator(name, key, value);
  }

 private:
  const uint64_t id_;
  const std::shared_ptr<inmem::Index> idx_;
  const std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet_;
  // Guarded by the set's lock.
  shardMeasurementCounts measurements_;
  const tsdb::EngineOptions opt_;
};

// The index registry's constructor of "inmem": a shard view of the
// database-wide index that opt.InmemIndex holds (any other content stops the
// program). The database, path and series file are those of the shared
// index and are not used.
std::shared_ptr<tsdb::Index> NewShardIndex(uint64_t id, const std::string& database, const std::string& path,
                                           std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet, tsdb::SeriesFile* sfile,
                                           const tsdb::EngineOptions& opt);

// Registers "inmem" with the index registry and sets the shard core's maker
// of database-wide in-memory indexes; the value it makes holds a
// std::shared_ptr<Index>. Called once while the program starts; a second
// registration stops the program.
void Register();

}  // namespace vorn::inmem
