// The records of the in-memory index: one measurement with its series by
// ID, its inverted index from tag key to tag value to series IDs, its field
// names and its cached ascending list of series IDs; one series; and the
// value index of one tag key.
//
// Ownership: records are held by shared pointers. The database-wide index
// owns the series (by key) and the measurements (by name); a measurement
// holds its series by ID and owns its value indexes. A record that a reader
// holds stays valid after a drop or a rebuild. A series refers to its
// measurement without owning it.
//
// Locks, taken only downwards: a measurement's lock, then the lock of one of
// its series or of one of its value indexes (never two value indexes at
// once), then an entry's cache lock. Nothing takes a measurement's lock
// while it holds a series or value-index lock. No path takes a read lock
// that it already holds: the locks are not recursive.
//
// Lists handed out (SeriesIDs, Load, Range) are shared, never copied, and
// never rewritten afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/tags.h"
#include "pkg/errors/error.h"
#include "query/executor.h"
#include "query/iterator_options.h"
#include "query/result.h"
#include "tsdb/index/inmem/series_ids.h"
#include "vornql/ast.h"

namespace vorn::tsdb {
class SeriesIDSet;
}

namespace vorn::inmem {

class measurement;

// One series. ID, Key and Tags never change after construction and are read
// without a lock.
class series {
 public:
  // The series id with its text key; tags (sorted by key) are copied.
  series(uint64_t id, std::string key, const models::Tags& tags);
  series(const series&) = delete;
  series& operator=(const series&) = delete;

  // Marks the series deleted; the mark is permanent.
  void Delete();
  bool Deleted() const;
  // The memory estimate of the series in bytes.
  int64_t bytes() const;

  const uint64_t ID;
  const std::string Key;
  const models::Tags Tags;
  // The measurement that holds the series; re-pointed by Rebuild. Written
  // and read under the database-wide index's lock.
  std::weak_ptr<measurement> Measurement;

 private:
  mutable std::shared_mutex mu_;
  bool deleted_ = false;
};

using seriesPtr = std::shared_ptr<series>;

// The IDs of the series that carry one tag value. m only grows; a is m as
// an ascending list, fresh while it is as long as m.
struct tagKeyValueEntry {
  std::unordered_set<uint64_t> m;  // guarded by the value index's lock
  mutable seriesIDs a;             // guarded by amu
  mutable std::mutex amu;

  // m as an ascending list: the cache when fresh, else a new list that
  // becomes the cache. The caller holds the value index's lock (read or
  // write), so m does not change meanwhile.
  seriesIDs ids() const;
  // The length of the cache.
  size_t cachedLen() const;
};

// The value index of one tag key within one measurement.
class tagKeyValue {
 public:
  tagKeyValue() = default;
  tagKeyValue(const tagKeyValue&) = delete;
  tagKeyValue& operator=(const tagKeyValue&) = delete;

  // The number of distinct values.
  int Cardinality() const;
  // Whether the value has an entry.
  bool Contains(std::string_view value) const;
  // Adds id to the value's entry, creating the entry when missing.
  void InsertSeriesIDByte(std::string_view value, uint64_t id);
  // The value's IDs, ascending; empty when it has no entry.
  seriesIDs Load(std::string_view value) const;
  // Calls fn with each value and its ascending IDs, in no fixed order,
  // until fn answers false. fn runs under this index's read lock and must
  // not lock this index, another value index, or the measurement.
  void Range(const std::function<bool(std::string_view, const seriesIDs&)>& fn) const;
  // Range over every entry.
  void RangeAll(const std::function<void(std::string_view, const seriesIDs&)>& fn) const;
  // The memory estimate in bytes.
  int64_t bytes() const;

 private:
  mutable std::shared_mutex mu_;
  // Entries never move once made (node-based map) and are never removed.
  std::unordered_map<std::string, tagKeyValueEntry> entries_;
};

using tagKeyValuePtr = std::shared_ptr<tagKeyValue>;

// The field names of a measurement, shared between a measurement and the
// one that Rebuild makes of it, under a lock of their own.
struct fieldNameSet {
  mutable std::shared_mutex mu;
  std::unordered_set<std::string> names;
};

// Series ID to the residual filter of the series: the part of a condition
// that tests field values and that the index leaves to the storage engine.
// A series without an entry matches unconditionally.
class FilterExprs : public std::unordered_map<uint64_t, vornql::ExprPtr> {
 public:
  using std::unordered_map<uint64_t, vornql::ExprPtr>::unordered_map;

  size_t Len() const { return size(); }
  // Removes every entry whose filter is the boolean literal true.
  void DeleteBoolLiteralTrues();
};

// The series that a condition selects, with their residual filters.
struct filteredSeriesIDs {
  seriesIDs ids;
  FilterExprs filters;
};

// The series that one comparison selects, with the one residual filter
// (null for none) that applies to each of them.
struct residualSeriesIDs {
  seriesIDs ids;
  vornql::ExprPtr residual;
};

// The AND and the OR of two partial results of a condition.
filteredSeriesIDs intersectSeriesFilters(const seriesIDs& lids, const seriesIDs& rids, const FilterExprs& lfilters,
                                         const FilterExprs& rfilters);
filteredSeriesIDs unionSeriesFilters(const seriesIDs& lids, const seriesIDs& rids, const FilterExprs& lfilters,
                                     const FilterExprs& rfilters);

// One measurement of a database. Made by newMeasurement, held by shared
// pointers.
class measurement : public std::enable_shared_from_this<measurement> {
 public:
  using seriesMap = std::unordered_map<uint64_t, seriesPtr>;

  measurement(std::string database, std::string name);
  measurement(const measurement&) = delete;
  measurement& operator=(const measurement&) = delete;

  // Adds s under its ID; false for a null series or an ID already held.
  bool AddSeries(const seriesPtr& s);
  // Removes s when held and marks the measurement dirty. The value index
  // and the series' deleted mark are left alone.
  void DropSeries(const series& s);
  // This measurement when nothing was dropped; else a new measurement of
  // its live series, which the caller puts in this one's place. Each live
  // series is re-pointed at the new measurement.
  std::shared_ptr<measurement> Rebuild();
  // The ascending IDs of the measurement's non-deleted series.
  seriesIDs SeriesIDs();
  void SetFieldName(std::string_view name);
  // The memory estimate in bytes, without the series records.
  int64_t bytes() const;

  bool HasField(std::string_view name) const;
  seriesPtr SeriesByID(uint64_t id) const;
  // The measurement's own map. The caller holds the measurement's lock
  // (RLock), or otherwise keeps AddSeries, DropSeries and Rebuild from
  // running, while it reads the map.
  const seriesMap& SeriesByIDMap() const { return seriesByID_; }
  // Element i is the series of ids[i], or null when not held.
  std::vector<seriesPtr> SeriesByIDSlice(const seriesIDs& ids) const;
  // dst extended by the keys of the held, non-deleted series of ids, in the
  // order of ids.
  std::vector<std::string> AppendSeriesKeysByID(std::vector<std::string> dst, const seriesIDs& ids) const;
  // The keys of the held, non-deleted series of ids, ascending.
  std::vector<std::string> SeriesKeysByID(const seriesIDs& ids) const;
  // The keys of all non-deleted series, ascending.
  std::vector<std::string> SeriesKeys() const;
  bool HasTagKey(std::string_view key) const;
  bool HasTagKeyValue(std::string_view key, std::string_view value) const;
  bool HasSeries() const;
  // The number of distinct values of the key; 0 for a missing key.
  int CardinalityBytes(std::string_view key) const;
  // The key's value index, or null.
  tagKeyValuePtr SeriesByTagKeyValue(std::string_view key) const;
  // Whether at least one non-deleted series may be read. The authorizer
  // (null allows all) runs under the measurement's lock and must not call
  // back into the index.
  bool Authorized(const query::FineAuthorizer* authorizer) const;

  // ---- Conditions --------------------------------------------------------
  // Tag comparisons and comparisons of "_name" are decided from the index;
  // comparisons that involve fields, or that the index cannot read, select
  // every series and are left as their residual filter. No lock is held
  // across a whole evaluation: each lookup takes the locks it needs.

  // The series that the whole condition selects and their residual filters.
  // An expression kind that the walk does not know selects nothing.
  Result<filteredSeriesIDs> WalkWhereForSeriesIds(const vornql::ExprPtr& expr);
  // The series of one comparison and its residual.
  residualSeriesIDs idsForExpr(const std::shared_ptr<vornql::BinaryExpr>& n);
  seriesIDs IDsForExpr(const std::shared_ptr<vornql::BinaryExpr>& n) { return idsForExpr(n).ids; }
  // SeriesIDs and no filters for a null condition, else the walk.
  Result<filteredSeriesIDs> filters(const vornql::ExprPtr& condition);
  // SeriesIDs for a null expression, else the series the walk selects.
  Result<seriesIDs> SeriesIDsAllOrByExpr(const vornql::ExprPtr& expr);
  // The series that carry the tag key, with any value.
  seriesIDs SeriesIDsByTagKey(std::string_view key);
  // The series that carry the tag value.
  seriesIDs SeriesIDsByTagValue(std::string_view key, std::string_view value);

  // ---- Tag sets, tag keys and tag values ----------------------------------

  // The matching series of options.Condition that shardSeriesIDs holds,
  // grouped by the values of options.Dimensions, groups and their series
  // sorted by key. Authorizers run under the measurement's lock and must
  // not call back into the index.
  Result<std::vector<query::TagSet>> TagSets(const tsdb::SeriesIDSet& shardSeriesIDs,
                                             const query::IteratorOptions& options);
  // Every tag key, ascending.
  std::vector<std::string> TagKeys() const;
  // The values of the key that the authorizer (null allows all) may see, in
  // no fixed order. The authorizer runs under the measurement's and the
  // value index's locks and must not call back into the index.
  std::vector<std::string> TagValues(const query::FineAuthorizer* authorizer, std::string_view key) const;
  // The tag keys that a condition on "_tagKey" selects; no set when the
  // condition says nothing about tag keys.
  Result<std::optional<stringSet>> TagKeysByExpr(const vornql::ExprPtr& expr) const;
  // The tag keys that one comparison with "_tagKey" selects.
  stringSet tagKeysByFilter(vornql::Token op, std::string_view value, const vornql::Regex* pattern) const;

  // The measurement's lock, for callers of SeriesByIDMap.
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }

  const std::string Database;
  const std::string Name;
  const std::string NameBytes;

 private:
  tagKeyValuePtr tagKeyValueLocked(std::string_view key) const;
  // The field test of a reference: not "_name", and either typed as a
  // field or untyped and naming a known field.
  bool isField(const vornql::VarRef& ref) const;
  residualSeriesIDs idsForTagComparison(const std::shared_ptr<vornql::BinaryExpr>& n, const vornql::VarRef& ref,
                                        const vornql::Expr& other);
  Result<filteredSeriesIDs> walkOperand(const vornql::ExprPtr& expr);

  mutable std::shared_mutex mu_;
  std::shared_ptr<fieldNameSet> fieldNames_;
  seriesMap seriesByID_;
  std::unordered_map<std::string, tagKeyValuePtr> seriesByTagKeyValue_;
  growingSeriesIDs sortedSeriesIDs_;
  bool dirty_ = false;
};

using measurementPtr = std::shared_ptr<measurement>;

// A new, empty measurement.
measurementPtr newMeasurement(std::string database, std::string name);

// A list of measurements, ordered by Name.
class measurements : public std::vector<measurementPtr> {
 public:
  using std::vector<measurementPtr>::vector;

  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i]->Name < (*this)[j]->Name; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Sorts by Name, ascending.
  void Sort();
};

}  // namespace vorn::inmem
