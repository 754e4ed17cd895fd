/*
 * Answers questions about measurements, tags, fields and series over a list of indexes as if they
 * were one. Yes-or-no lookups ask the indexes in list order and stop at the first yes. Stream
 * queries go through collectStreams, which gathers one stream per index and merges them. The
 * lower-case series-ID methods return the merged IDs as the indexes give them; their public
 * counterparts take a hold on the series file first and pass the result through undeleted.
 */
#include "tsdb/index_set.h"

#include <map>

namespace vorn::tsdb {

namespace {

// Asks every index for its stream and combines them with merge; the first
// failure closes what was collected and is returned.
template <typename List, typename Ask, typename Merge>
auto collectStreams(const std::vector<Index*>& indexes, Ask ask, Merge merge) -> decltype(merge(List())) {
  List streams;
  streams.reserve(indexes.size());
  for (Index* idx : indexes) {
    auto itr = ask(idx);
    if (!itr) {
      (void)streams.Close();
      return Fail(itr.error());
    }
    // An index may answer with a null stream; it is left out here, so merge gets no null entries,
    // though its list may be empty.
    if (*itr != nullptr) streams.push_back(std::move(*itr));
  }
  return merge(std::move(streams));
}

}  // namespace

// ---- Simple queries -------------------------------------------------------------

std::string IndexSet::Database() const { return Indexes.empty() ? std::string() : Indexes[0]->Database(); }

bool IndexSet::HasInmemIndex() const {
  for (Index* idx : Indexes) {
    if (idx->Type() == "inmem") return true;
  }
  return false;
}

IndexSet IndexSet::DedupeInmemIndexes() const {
  std::map<uintptr_t, Index*> byRef;
  // A later index replaces an earlier one with the same ID, and the map orders the result by ID,
  // not by list position. IDs 7, 3, 7 give two indexes: the one with 3, then the last one with 7.
  for (Index* idx : Indexes) byRef[idx->UniqueReferenceID()] = idx;
  IndexSet out;
  out.SeriesFile = SeriesFile;
  for (const auto& [ref, idx] : byRef) {
    out.Indexes.push_back(idx);
    // Pushed in step with Indexes, so both lists keep the same order and length; HasField then
    // reads these sets instead of asking the indexes.
    out.fieldSets.push_back(idx->FieldSet());
  }
  return out;
}

bool IndexSet::HasField(std::string_view measurement, std::string_view field) const {
  auto holds = [&](const std::shared_ptr<MeasurementFieldSet>& fs) {
    if (fs == nullptr) return false;
    auto mf = fs->Fields(measurement);
    return mf != nullptr && mf->Field(field) != nullptr;
  };
  // When field sets were collected they alone decide, and the indexes are asked only if there are
  // none. A null set or an unknown measurement counts as not holding the field.
  if (!fieldSets.empty()) {
    for (const auto& fs : fieldSets) {
      if (holds(fs)) return true;
    }
    return false;
  }
  for (Index* idx : Indexes) {
    if (holds(idx->FieldSet())) return true;
  }
  return false;
}

Result<bool> IndexSet::hasTagKey(std::string_view name, std::string_view key) const {
  for (Index* idx : Indexes) {
    auto ok = idx->HasTagKey(name, key);
    // A failure ends the search just as a yes does. Answers no, yes, failure give true, as the
    // third index is not asked; no, failure, yes give the failure.
    if (!ok || *ok) return ok;
  }
  return false;
}

Result<bool> IndexSet::HasTagValue(std::string_view name, std::string_view key, std::string_view value) const {
  for (Index* idx : Indexes) {
    auto ok = idx->HasTagValue(name, key, value);
    if (!ok || *ok) return ok;
  }
  return false;
}

Result<std::unique_ptr<tsdb::MeasurementIterator>> IndexSet::measurementIterator() const {
  // The merge lambda spells out a Result return type because collectStreams takes its own return
  // type from it and must be able to return an ask's error.
  return collectStreams<MeasurementIterators>(
      Indexes, [](Index* idx) { return idx->MeasurementIterator(); },
      [](MeasurementIterators l) -> Result<std::unique_ptr<tsdb::MeasurementIterator>> {
        return MergeMeasurementIterators(std::move(l));
      });
}

Result<std::unique_ptr<tsdb::TagKeyIterator>> IndexSet::tagKeyIterator(std::string_view name) const {
  return collectStreams<TagKeyIterators>(
      Indexes, [&](Index* idx) { return idx->TagKeyIterator(name); },
      [](TagKeyIterators l) -> Result<std::unique_ptr<tsdb::TagKeyIterator>> {
        return MergeTagKeyIterators(std::move(l));
      });
}

Result<std::unique_ptr<tsdb::TagValueIterator>> IndexSet::tagValueIterator(std::string_view name,
                                                                         std::string_view key) const {
  return collectStreams<TagValueIterators>(
      Indexes, [&](Index* idx) { return idx->TagValueIterator(name, key); },
      [](TagValueIterators l) -> Result<std::unique_ptr<tsdb::TagValueIterator>> {
        return MergeTagValueIterators(std::move(l));
      });
}

// ---- Series-ID streams ------------------------------------------------------------

namespace {

// Wraps the merge so that it returns a Result, which collectStreams needs for passing on errors.
Result<SeriesIDIteratorPtr> mergeIDs(SeriesIDIterators l) { return MergeSeriesIDIterators(std::move(l)); }

}  // namespace

Result<SeriesIDIteratorPtr> IndexSet::measurementSeriesIDIterator(std::string_view name) const {
  return collectStreams<SeriesIDIterators>(
      Indexes, [&](Index* idx) { return idx->MeasurementSeriesIDIterator(name); }, mergeIDs);
}

Result<SeriesIDIteratorPtr> IndexSet::tagKeySeriesIDIterator(std::string_view name, std::string_view key) const {
  return collectStreams<SeriesIDIterators>(
      Indexes, [&](Index* idx) { return idx->TagKeySeriesIDIterator(name, key); }, mergeIDs);
}

Result<SeriesIDIteratorPtr> IndexSet::tagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                               std::string_view value) const {
  return collectStreams<SeriesIDIterators>(
      Indexes, [&](Index* idx) { return idx->TagValueSeriesIDIterator(name, key, value); }, mergeIDs);
}

Result<SeriesIDIteratorPtr> IndexSet::undeleted(Result<SeriesIDIteratorPtr> itr) const {
  // Errors and null streams pass through unchanged, so the filter is built only over a real
  // stream.
  if (!itr || *itr == nullptr) return itr;
  return FilterUndeletedSeriesIDIterator(SeriesFile, std::move(*itr));
}

Result<SeriesIDIteratorPtr> IndexSet::MeasurementSeriesIDIterator(std::string_view name) const {
  // Taken before the indexes are asked and, as a local, destroyed only after the returned value is
  // built, so it spans both the merge and the creation of the filter. Keep it ahead of the query.
  SeriesFileHold hold(SeriesFile);
  return undeleted(measurementSeriesIDIterator(name));
}

Result<SeriesIDIteratorPtr> IndexSet::TagKeySeriesIDIterator(std::string_view name, std::string_view key) const {
  SeriesFileHold hold(SeriesFile);
  return undeleted(tagKeySeriesIDIterator(name, key));
}

Result<SeriesIDIteratorPtr> IndexSet::TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                               std::string_view value) const {
  SeriesFileHold hold(SeriesFile);
  return undeleted(tagValueSeriesIDIterator(name, key, value));
}

}  // namespace vorn::tsdb
