// The indexes of several shards of one database, read as one index: merged
// name streams, yes-or-no questions that stop at the first yes, series-ID
// streams merged over the shards, and the series of a measurement selected
// by a WHERE condition.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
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

 private:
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

}  // namespace vorn::tsdb
