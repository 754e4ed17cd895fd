// The indexes of several shards of one database, read as one index: merged
// name streams, yes-or-no questions that stop at the first yes, series-ID
// streams merged over the shards, the series of a measurement selected by a
// WHERE condition, the measurement names, tag keys, tag values and series
// keys that a condition and a reader's permissions allow, and a
// measurement's series grouped into tag sets.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/slices/slices.h"
#include "query/executor.h"
#include "query/iterator_options.h"
#include "query/result.h"
#include "tsdb/index.h"
#include "tsdb/series_file.h"
#include "tsdb/shard.h"
#include "vornql/ast.h"
#include "vornql/regex.h"

namespace vorn::tsdb {

// A small value: copies share what the lists point to, and no operation
// changes the lists. The set owns nothing: the indexes, the series file and
// the field sets belong to the caller and must outlive the set and every
// stream it hands out; the streams belong to the receiver, who closes them.
// The set takes no lock: it may be used from several threads as far as its
// indexes and series file allow.
//
// Operations whose names start in lower case are the inner forms: they take
// no hold on the series file and do not skip deleted series. The others
// hold the series file (Retain) while they build or work, and the series
// streams they hand out skip series the series file has deleted.
class IndexSet {
 public:
  // One per shard, all of one database, in the caller's order.
  std::vector<Index*> Indexes;
  // The database's series file, shared by the indexes.
  tsdb::SeriesFile* SeriesFile = nullptr;

  // ---- Simple queries ----

  // Database of the first index; empty without indexes.
  std::string Database() const;
  // True when some index is of the in-memory kind.
  bool HasInmemIndex() const;
  // A set of one index per distinct UniqueReferenceID (the last of each in
  // list order), with each kept index's field set, in no defined order.
  IndexSet DedupeInmemIndexes() const;
  // True when a field set of the set holds the field for the measurement:
  // the set's own field sets when it has any, else each index's. An index
  // without a field set holds no fields.
  bool HasField(std::string_view measurement, std::string_view field) const;
  Result<bool> HasTagKey(std::string_view name, std::string_view key) const { return hasTagKey(name, key); }
  Result<bool> HasTagValue(std::string_view name, std::string_view key, std::string_view value) const;

  // The names of all indexes merged, ascending, each once. One index's
  // stream is handed out as it is.
  Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() const { return measurementIterator(); }
  Result<std::unique_ptr<tsdb::TagKeyIterator>> TagKeyIterator(std::string_view name) const {
    return tagKeyIterator(name);
  }
  Result<std::unique_ptr<tsdb::TagValueIterator>> TagValueIterator(std::string_view name,
                                                                   std::string_view key) const {
    return tagValueIterator(name, key);
  }

  Result<bool> hasTagKey(std::string_view name, std::string_view key) const;
  Result<std::unique_ptr<tsdb::MeasurementIterator>> measurementIterator() const;
  Result<std::unique_ptr<tsdb::TagKeyIterator>> tagKeyIterator(std::string_view name) const;
  Result<std::unique_ptr<tsdb::TagValueIterator>> tagValueIterator(std::string_view name,
                                                                   std::string_view key) const;

  // ---- Series-ID streams ----
  // Each asks the indexes in order and merges their answers; the first
  // failure closes what was collected. A stream of none means no series.

  // All series of the measurement.
  Result<SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view name) const;
  // The series that have the tag key.
  Result<SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name, std::string_view key) const;
  // The series with that value for the key.
  Result<SeriesIDIteratorPtr> TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                       std::string_view value) const;

  Result<SeriesIDIteratorPtr> measurementSeriesIDIterator(std::string_view name) const;
  Result<SeriesIDIteratorPtr> tagKeySeriesIDIterator(std::string_view name, std::string_view key) const;
  Result<SeriesIDIteratorPtr> tagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                       std::string_view value) const;

  // ---- Series by condition ----
  // Tag comparisons are answered from the index; a comparison the index
  // cannot decide (on a field, with a number, ...) selects every series of
  // the measurement, each element carrying that comparison as the condition
  // its points must still pass.

  // The live series of the measurement that the condition (none: every
  // series) selects.
  Result<SeriesIDIteratorPtr> MeasurementSeriesByExprIterator(std::string_view name,
                                                              const vornql::ExprPtr& expr) const;
  // The live series whose value for the key (empty when absent) the pattern
  // finds a match in, or, when matches is false, does not.
  Result<SeriesIDIteratorPtr> MatchTagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                            const vornql::Regex& re, bool matches) const;

  Result<SeriesIDIteratorPtr> measurementSeriesByExprIterator(std::string_view name,
                                                              const vornql::ExprPtr& expr) const;
  // The planner over AND, OR, parentheses and literals; deleted series
  // included.
  Result<SeriesIDIteratorPtr> seriesByExprIterator(std::string_view name, const vornql::ExprPtr& expr) const;
  Result<SeriesIDIteratorPtr> matchTagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                            const vornql::Regex& re, bool matches) const;

  // ---- Measurement names by condition ----
  // The names a reader may see, ascending, each once, in buffers of their
  // own. auth may be null (every series permitted); a series is permitted
  // when the authorizer is open or AuthorizeSeriesRead answers true for its
  // name and tags. The condition combines comparisons of "_name" or a tag key
  // with AND and OR; comparisons of the other system names select nothing.
  // Without a condition, every name with a permitted live series (any name
  // when auth is open).

  // A tag comparison selects a measurement that has the key and whose stored
  // values match ("=", "=~") or none of them do ("!=", "!~"), with a
  // permitted live series among the matching values (or of the measurement).
  Result<slices::ChunkedByteSlices> MeasurementNamesByExpr(const query::FineAuthorizer* auth,
                                                           const vornql::ExprPtr& expr) const;
  // A tag comparison selects a measurement with a permitted live series
  // whose value for the key (empty when absent) passes it.
  Result<slices::ChunkedByteSlices> MeasurementNamesByPredicate(const query::FineAuthorizer* auth,
                                                                const vornql::ExprPtr& expr) const;
  // Whether the measurement has a permitted live series with the tag key.
  // Without an in-memory index an open authorizer answers yes at once.
  Result<bool> TagKeyHasAuthorizedSeries(const query::FineAuthorizer* auth, std::string_view name,
                                         std::string_view tagKey) const;

  // ---- Tag keys, tag values and series keys ----

  // Calls fn with each distinct tag key of the measurement, ascending; fn's
  // failure stops the walk and is returned.
  Error ForEachMeasurementTagKey(std::string_view name, const std::function<Error(std::string_view key)>& fn) const;
  // The union of every index's answer.
  Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name, const vornql::ExprPtr& expr) const;
  // The text series keys of the live series the condition selects, sorted;
  // a condition the index cannot decide (on a field) fails.
  Result<std::vector<std::string>> MeasurementSeriesKeysByExpr(std::string_view name,
                                                               const vornql::ExprPtr& expr) const;
  // One set of values per key (keys ascending) of the live, permitted series
  // the condition selects; the condition's comparisons of "value" filter the
  // values. No sets at all when no series is selected.
  Result<std::vector<std::set<std::string>>> TagValuesByKeyAndExpr(const query::FineAuthorizer* auth,
                                                                   std::string_view name,
                                                                   const std::vector<std::string>& keys,
                                                                   const vornql::ExprPtr& expr) const;
  Result<std::vector<std::set<std::string>>> tagValuesByKeyAndExpr(const query::FineAuthorizer* auth,
                                                                   std::string_view name,
                                                                   const std::vector<std::string>& keys,
                                                                   const vornql::ExprPtr& expr) const;
  // One sorted list of values per key. Unless keysSorted, keys is sorted in
  // place first and the lists follow its new order. Without a condition a
  // value is listed when the authorizer is open or a live series with it is
  // permitted.
  Result<std::vector<std::vector<std::string>>> MeasurementTagKeyValuesByExpr(const query::FineAuthorizer* auth,
                                                                              std::string_view name,
                                                                              std::vector<std::string>& keys,
                                                                              const vornql::ExprPtr& expr,
                                                                              bool keysSorted) const;

  // ---- Tag sets ----

  // The live series of the measurement that opt.Condition selects and
  // opt.Authorizer permits, grouped by their values of opt.Dimensions: the
  // groups ascending by key, each with its text series keys ascending and the
  // condition each series' points must still pass beside its key. Keys are
  // looked up in sfile. Fails with ErrQueryInterrupted when opt.InterruptCh
  // is raised (looked at once every 16384 series), and when more than
  // opt.MaxSeriesN + 1 series are met (0 or less: no limit).
  Result<std::vector<query::TagSet>> TagSets(const tsdb::SeriesFile* sfile, std::string_view name,
                                             const query::IteratorOptions& opt) const;

 private:
  // A test of a series' tags beside its permission; null for none.
  using TagTest = std::function<bool(const models::Tags& tags)>;

  Result<slices::ChunkedByteSlices> measurementNames(const query::FineAuthorizer* auth, const vornql::ExprPtr& expr,
                                                     bool predicate) const;
  // The names, ascending, of the measurements for which keep answers true;
  // its failure is returned.
  Result<std::vector<std::string>> keepMeasurements(
      const std::function<Result<bool>(std::string_view name)>& keep) const;
  // The planner of both rule sets.
  Result<std::vector<std::string>> measurementNamesByCondition(const query::FineAuthorizer* auth,
                                                               const vornql::Expr* expr, bool predicate) const;
  // Of value and re, the one the operator uses is set.
  Result<std::vector<std::string>> measurementNamesByNameFilter(const query::FineAuthorizer* auth, vornql::Token op,
                                                                std::string_view value, const vornql::Regex* re) const;
  Result<std::vector<std::string>> measurementNamesByTagFilter(const query::FineAuthorizer* auth, vornql::Token op,
                                                               std::string_view key, std::string_view value,
                                                               const vornql::Regex* re) const;
  Result<std::vector<std::string>> measurementNamesByTagPredicate(const query::FineAuthorizer* auth,
                                                                  vornql::Token op, std::string_view key,
                                                                  std::string_view value,
                                                                  const vornql::Regex* re) const;
  // Whether the measurement has a permitted live series that test accepts;
  // a failure answers false.
  bool measurementAuthorizedSeries(const query::FineAuthorizer* auth, std::string_view name,
                                   const TagTest& test) const;
  Result<bool> measurementHasTagValue(const query::FineAuthorizer* auth, std::string_view name, std::string_view key,
                                      std::string_view value) const;
  Result<bool> measurementHasEmptyTagValue(const query::FineAuthorizer* auth, std::string_view name,
                                           std::string_view key) const;
  Result<bool> measurementHasTagValueRegex(const query::FineAuthorizer* auth, std::string_view name,
                                           std::string_view key, const vornql::Regex& re) const;
  // Whether a live series of the stream is permitted and passes test (asked
  // before the permission with testFirst); closes the stream, and a failing
  // close is a failure.
  Result<bool> authorizedSeriesWalk(const query::FineAuthorizer& auth, const std::string& database,
                                    SeriesIDIteratorPtr itr, const TagTest& test, bool testFirst = false) const;

  // One comparison.
  Result<SeriesIDIteratorPtr> seriesByBinaryExprIterator(std::string_view name,
                                                         const std::shared_ptr<vornql::BinaryExpr>& n) const;
  Result<SeriesIDIteratorPtr> seriesByBinaryExprStringIterator(std::string_view name, std::string_view key,
                                                               std::string_view value, vornql::Token op) const;
  Result<SeriesIDIteratorPtr> seriesByBinaryExprRegexIterator(std::string_view name, std::string_view key,
                                                              const vornql::Regex& re, vornql::Token op) const;
  Result<SeriesIDIteratorPtr> seriesByBinaryExprVarRefIterator(std::string_view name, std::string_view key,
                                                               const vornql::VarRef& other, vornql::Token op) const;
  // All series of the measurement, each carrying expr.
  Result<SeriesIDIteratorPtr> allSeriesCarrying(std::string_view name, vornql::ExprPtr expr) const;
  // Wraps a stream to skip deleted series; none stays none.
  Result<SeriesIDIteratorPtr> undeleted(Result<SeriesIDIteratorPtr> itr) const;

  std::vector<std::shared_ptr<MeasurementFieldSet>> fieldSets;
};

namespace detail {

// Closes a stream when the scope ends, unless it is none by then.
template <typename T>
class closeOnExit {
 public:
  explicit closeOnExit(std::unique_ptr<T>& itr) : itr_(itr) {}
  ~closeOnExit() {
    if (itr_ != nullptr) (void)itr_->Close();
  }
  closeOnExit(const closeOnExit&) = delete;
  closeOnExit& operator=(const closeOnExit&) = delete;

 private:
  std::unique_ptr<T>& itr_;
};

}  // namespace detail

}  // namespace vorn::tsdb
