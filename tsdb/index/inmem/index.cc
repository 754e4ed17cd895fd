// The database-wide in-memory index: its lookups, its memory estimate and
// the creation of series and measurements.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "pkg/escape/escape.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/series_file.h"

namespace vorn::inmem {

namespace {

// The precision of the index's sketches.
constexpr uint8_t kSketchPrecision = 16;

hll::Plus newSketch() {
  Result<hll::Plus> s = hll::NewPlus(kSketchPrecision);
  if (!s) Panic("inmem: " + s.error().message());
  return std::move(*s);
}

}  // namespace

void checkBatch(std::span<const std::string_view> keys, std::span<const std::string_view> names,
                std::span<const models::Tags> tagsSlice) {
  if (keys.size() != names.size() || keys.size() != tagsSlice.size()) {
    Panic(fmt::format("inmem: batch of {} keys, {} names and {} tag lists", keys.size(), names.size(),
                      tagsSlice.size()));
  }
}

Error newMaxSeriesPerDatabaseError(int64_t limit) {
  return NewErrorWithDetail(fmt::format("max-series-per-database limit exceeded: ({})", limit),
                            std::make_shared<errMaxSeriesPerDatabaseExceeded>(limit));
}

Index::Index(std::string database, tsdb::SeriesFile* sfile)
    : database_(std::move(database)),
      sfile_(sfile),
      seriesSketch_(newSketch()),
      seriesTSSketch_(newSketch()),
      measurementsSketch_(newSketch()),
      measurementsTSSketch_(newSketch()) {}

std::shared_ptr<Index> NewIndex(std::string database, tsdb::SeriesFile* sfile) {
  return std::make_shared<Index>(std::move(database), sfile);
}

int64_t Index::Bytes() const {
  std::shared_lock lock(mu_);
  int64_t b = 80 + int64_t(database_.size());
  b += fieldset_ ? 48 + int64_t(fieldset_->Bytes()) : 40;
  b += 8;
  for (const auto& [name, mm] : measurements_) b += 24 + int64_t(name.size()) + mm->bytes();
  b += 8;
  for (const auto& [key, s] : series_) b += 24 + int64_t(key.size()) + s->bytes();
  for (const hll::Plus* s : {&seriesSketch_, &seriesTSSketch_, &measurementsSketch_, &measurementsTSSketch_}) {
    b += int64_t(s->Bytes());
  }
  return b;
}

// ---- Lookups ----------------------------------------------------------------

seriesPtr Index::Series(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? nullptr : it->second;
}

measurementPtr Index::Measurement(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = measurements_.find(name);
  return it == measurements_.end() ? nullptr : it->second;
}

bool Index::MeasurementExists(std::string_view name) const { return Measurement(name) != nullptr; }

std::vector<measurementPtr> Index::MeasurementsByName(std::span<const std::string> names) const {
  std::shared_lock lock(mu_);
  std::vector<measurementPtr> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto it = measurements_.find(name);
    if (it != measurements_.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::string> Index::SeriesKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(series_.size());
  for (const auto& [key, s] : series_) keys.push_back(key);
  return keys;
}

std::shared_ptr<const models::Tags> Index::TagsForSeries(std::string_view key) const {
  seriesPtr s = Series(key);
  if (s == nullptr) return nullptr;
  return std::shared_ptr<const models::Tags>(s, &s->Tags);
}

tsdb::SketchPair Index::SeriesSketches() const {
  std::shared_lock lock(mu_);
  return {seriesSketch_.Clone(), seriesTSSketch_.Clone()};
}

tsdb::SketchPair Index::MeasurementsSketches() const {
  std::shared_lock lock(mu_);
  return {measurementsSketch_.Clone(), measurementsTSSketch_.Clone()};
}

std::shared_ptr<tsdb::MeasurementFieldSet> Index::FieldSet() const {
  std::shared_lock lock(mu_);
  return fieldset_;
}

// ---- Changes and forwarding lookups ---------------------------------------

void Index::SetFieldSet(std::shared_ptr<tsdb::MeasurementFieldSet> fieldset) {
  std::unique_lock lock(mu_);
  fieldset_ = std::move(fieldset);
}

void Index::SetFieldName(std::string_view measurement, std::string_view name) {
  CreateMeasurementIndexIfNotExists(measurement)->SetFieldName(name);
}

bool Index::HasTagKey(std::string_view name, std::string_view key) const {
  measurementPtr mm = Measurement(name);
  return mm != nullptr && mm->HasTagKey(key);
}

bool Index::HasTagValue(std::string_view name, std::string_view key, std::string_view value) const {
  measurementPtr mm = Measurement(name);
  return mm != nullptr && mm->HasTagKeyValue(key, value);
}

int Index::TagValueN(std::string_view name, std::string_view key) const {
  measurementPtr mm = Measurement(name);
  return mm == nullptr ? 0 : mm->CardinalityBytes(key);
}

Error Index::ForEachMeasurementTagKey(std::string_view name, const std::function<Error(std::string_view)>& fn) const {
  measurementPtr mm = Measurement(name);
  if (mm == nullptr) return Error();
  for (const std::string& key : mm->TagKeys()) VORN_RETURN_IF_ERROR(fn(key));
  return Error();
}

Error Index::ForEachMeasurementName(const std::function<Error(std::string_view)>& fn) const {
  measurements mms;
  {
    std::shared_lock lock(mu_);
    mms.reserve(measurements_.size());
    for (const auto& [name, mm] : measurements_) mms.push_back(mm);
  }
  mms.Sort();
  for (const measurementPtr& mm : mms) VORN_RETURN_IF_ERROR(fn(mm->Name));
  return Error();
}

// ---- Series creation ------------------------------------------------------

namespace {

// Adds the series' ID to the shard's set and counts it under its
// measurement's stored name, unless the set holds the ID already. The caller
// holds the set's write lock.
void addToShardNoLock(tsdb::SeriesIDSet& set, shardMeasurementCounts& counts, uint64_t id, std::string_view name) {
  if (set.ContainsNoLock(id)) return;
  set.AddNoLock(id);
  auto it = counts.find(name);
  if (it == counts.end()) {
    counts.emplace(std::string(name), 1);
  } else {
    ++it->second;
  }
}

// The series' measurement. The caller holds the index's lock, under which
// every stored series belongs to a stored measurement.
measurementPtr measurementOf(const series& s) {
  measurementPtr mm = s.Measurement.lock();
  if (mm == nullptr) Panic("inmem: series " + s.Key + " belongs to no measurement");
  return mm;
}

}  // namespace

measurementPtr Index::CreateMeasurementIndexIfNotExists(std::string_view name) {
  std::string buf;
  const std::string_view unescaped = escape::Unescape(name, &buf);
  {
    std::shared_lock lock(mu_);
    auto it = measurements_.find(unescaped);
    if (it != measurements_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  return createMeasurementLocked(unescaped);
}

measurementPtr Index::createMeasurementLocked(std::string_view name) {
  auto it = measurements_.find(name);
  if (it != measurements_.end()) return it->second;
  measurementPtr mm = newMeasurement(database_, std::string(name));
  measurements_.emplace(std::string(name), mm);
  measurementsSketch_.Add(name);
  return mm;
}

std::vector<size_t> Index::assignExistingSeries(uint64_t /*shardID*/, tsdb::SeriesIDSet& seriesIDSet,
                                                shardMeasurementCounts& counts,
                                                std::span<const std::string_view> keys) {
  std::vector<size_t> rest;
  std::shared_lock lock(mu_);
  // The known series the shard lacks; in the usual case of writes to known
  // series of the shard there are none, and the set is only read.
  std::vector<std::pair<uint64_t, measurementPtr>> missing;
  {
    seriesIDSetLock setLock(seriesIDSet, false);
    for (size_t j = 0; j < keys.size(); ++j) {
      auto it = series_.find(keys[j]);
      if (it == series_.end()) {
        rest.push_back(j);
      } else if (!seriesIDSet.ContainsNoLock(it->second->ID)) {
        missing.emplace_back(it->second->ID, measurementOf(*it->second));
      }
    }
  }
  if (!missing.empty()) {
    seriesIDSetLock setLock(seriesIDSet);
    for (const auto& [id, mm] : missing) addToShardNoLock(seriesIDSet, counts, id, mm->Name);
  }
  return rest;
}

Error Index::CreateSeriesListIfNotExists(tsdb::SeriesIDSet& seriesIDSet, shardMeasurementCounts& counts,
                                         std::span<const std::string_view> keys,
                                         std::span<const std::string_view> names,
                                         std::span<const models::Tags> tagsSlice, const tsdb::EngineOptions& opt,
                                         bool ignoreLimits) {
  checkBatch(keys, names, tagsSlice);
  if (keys.empty()) return Error();

  const int64_t limit = opt.Config.MaxSeriesPerDatabase;
  if (!ignoreLimits && limit > 0) {
    std::shared_lock lock(mu_);
    if (int64_t(series_.size()) + int64_t(keys.size()) > limit) return newMaxSeriesPerDatabaseError(limit);
  }

  Result<std::vector<uint64_t>> ids = sfile_->CreateSeriesListIfNotExists(names, tagsSlice);
  if (!ids) return ids.error();
  if (ids->size() != keys.size()) {
    Panic(fmt::format("inmem: the series file gave {} IDs for {} series", ids->size(), keys.size()));
  }

  // Series that exist already join the shard; the others are created below.
  std::vector<size_t> notFound = assignExistingSeries(0, seriesIDSet, counts, keys);
  if (notFound.empty()) return Error();

  // Measurements are made before the write lock is taken, each under a
  // short write lock of its own.
  for (size_t j : notFound) CreateMeasurementIndexIfNotExists(names[j]);

  std::unique_lock lock(mu_);
  // What joins the shard, added under the set's lock at the end: nothing
  // else may be locked while that lock is held.
  std::vector<std::pair<uint64_t, measurementPtr>> joined;
  joined.reserve(notFound.size());
  std::string buf;
  for (size_t j : notFound) {
    // Found now: another thread created it meanwhile, or it repeats an
    // earlier key of this batch.
    auto it = series_.find(keys[j]);
    if (it != series_.end()) {
      joined.emplace_back(it->second->ID, measurementOf(*it->second));
      continue;
    }
    // The measurement stored under the name now: a drop or a rebuild since
    // it was made may have replaced it.
    measurementPtr mm = createMeasurementLocked(escape::Unescape(names[j], &buf));
    auto s = std::make_shared<series>((*ids)[j], std::string(keys[j]), tagsSlice[j]);
    s->Measurement = mm;
    series_.emplace(s->Key, s);
    mm->AddSeries(s);
    seriesSketch_.Add(keys[j]);
    joined.emplace_back(s->ID, std::move(mm));
  }
  seriesIDSetLock setLock(seriesIDSet);
  for (const auto& [id, mm] : joined) addToShardNoLock(seriesIDSet, counts, id, mm->Name);
  return Error();
}

}  // namespace vorn::inmem
