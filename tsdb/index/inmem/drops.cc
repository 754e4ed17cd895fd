// Drops of series and measurements, database-wide and per shard, the
// rebuild of measurements that lost series, the series-ID iterator of the
// database and the shard's series count.
#include <algorithm>
#include <utility>

#include "models/points.h"
#include "pkg/escape/escape.h"
#include "tsdb/index/inmem/inmem.h"

namespace vorn::inmem {

// ---- Database-wide drops ------------------------------------------------------

void Index::dropMeasurementLocked(std::string_view name) {
  measurementsTSSketch_.Add(name);
  auto it = measurements_.find(name);
  if (it == measurements_.end()) return;
  const measurementPtr mm = it->second;
  measurements_.erase(it);
  mm->RLock();
  for (const auto& [id, s] : mm->SeriesByIDMap()) {
    // Only this measurement's own record leaves the map.
    auto sit = series_.find(s->Key);
    if (sit != series_.end() && sit->second == s) series_.erase(sit);
    seriesTSSketch_.Add(s->Key);
  }
  mm->RUnlock();
}

Error Index::DropMeasurement(std::string_view name) {
  std::unique_lock lock(mu_);
  dropMeasurementLocked(name);
  return Error();
}

Result<bool> Index::DropMeasurementIfSeriesNotExist(std::string_view name) {
  std::unique_lock lock(mu_);
  const measurementPtr mm = measurementLocked(name);
  if (mm == nullptr || mm->HasSeries()) return false;
  dropMeasurementLocked(name);
  return true;
}

Error Index::DropSeriesGlobal(std::string_view key) {
  if (key.data() == nullptr) return Error();
  std::unique_lock lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) return Error();
  const seriesPtr s = it->second;
  seriesTSSketch_.Add(key);
  series_.erase(it);
  const measurementPtr mm = s->Measurement.lock();
  if (mm != nullptr) mm->DropSeries(*s);
  s->Delete();
  if (mm != nullptr && !mm->HasSeries()) dropMeasurementLocked(mm->Name);
  return Error();
}

void Index::Rebuild() {
  std::lock_guard queue(rebuildQueue_);
  // Each name is looked up again under the write lock: a measurement
  // dropped or replaced since the walk began is left as it is now.
  ForEachMeasurementName([&](std::string_view name) {
    std::unique_lock lock(mu_);
    auto it = measurements_.find(name);
    if (it != measurements_.end()) it->second = it->second->Rebuild();
    return Error();
  });
}

// ---- Shard drops ----------------------------------------------------------------

namespace {

// Forgets one series of the shard; the caller holds the set's write lock.
void dropFromShardNoLock(tsdb::SeriesIDSet& set, shardMeasurementCounts& counts, uint64_t id,
                         std::string_view key) {
  if (!set.ContainsNoLock(id)) return;
  set.RemoveNoLock(id);
  // The count is kept under the name as creation stores it.
  std::string buf;
  auto it = counts.find(escape::Unescape(models::RawName(key), &buf));
  if (it == counts.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    counts.erase(it);
  }
}

}  // namespace

Error ShardIndex::DropSeries(uint64_t seriesID, std::string_view key, bool /*cascade*/) {
  seriesIDSetLock lock(*seriesIDSet_);
  dropFromShardNoLock(*seriesIDSet_, measurements_, seriesID, key);
  return Error();
}

Error ShardIndex::DropSeriesList(std::span<const uint64_t> seriesIDs, std::span<const std::string_view> keys,
                                 bool /*cascade*/) {
  if (seriesIDs.size() != keys.size()) return NewError("seriesIDs/keys length mismatch in index");
  seriesIDSetLock lock(*seriesIDSet_);
  for (size_t i = 0; i < keys.size(); ++i) dropFromShardNoLock(*seriesIDSet_, measurements_, seriesIDs[i], keys[i]);
  return Error();
}

Result<bool> ShardIndex::DropMeasurementIfSeriesNotExist(std::string_view name) {
  // The set's lock is released before the database-wide index is called.
  if (MeasurementSeriesCount(name) > 0) return false;
  Result<bool> dropped = idx_->DropMeasurementIfSeriesNotExist(name);
  if (!dropped) return Fail(dropped.error());
  return true;
}

// ---- The series-ID iterator and the shard's count --------------------------

int64_t Index::seriesN(const tsdb::SeriesIDSet& seriesIDSet) const {
  std::shared_lock lock(mu_);
  return int64_t(seriesIDSet.Cardinality());
}

std::unique_ptr<seriesIDIterator> Index::SeriesIDIterator(const query::IteratorOptions& opt) const {
  measurements mms;
  {
    std::shared_lock lock(mu_);
    mms.reserve(measurements_.size());
    for (const auto& [name, mm] : measurements_) mms.push_back(mm);
  }
  mms.Sort();
  return std::make_unique<seriesIDIterator>(database_, std::move(mms), opt);
}

seriesIDIterator::seriesIDIterator(std::string database, measurements mms, const query::IteratorOptions& opt)
    : database_(std::move(database)), mms_(std::move(mms)), opt_(opt) {}

Result<tsdb::SeriesIDElem> seriesIDIterator::Next() {
  for (;;) {
    if (pos_ >= keys_.size()) {
      if (Error err = refill()) return Fail(err);
      if (keys_.empty()) return tsdb::SeriesIDElem{};
    }
    const seriesPtr& s = keys_[pos_++];
    if (opt_.Authorizer != nullptr && !opt_.Authorizer->AuthorizeSeriesRead(database_, current_->Name, s->Tags)) {
      continue;
    }
    return tsdb::SeriesIDElem{s->ID, nullptr};
  }
}

Error seriesIDIterator::refill() {
  keys_.clear();
  pos_ = 0;
  while (nextMeasurement_ < mms_.size()) {
    // The measurement leaves the list first, so that after a failure the
    // next call goes on with the next one.
    current_ = mms_[nextMeasurement_++];
    Result<seriesIDs> ids = current_->SeriesIDsAllOrByExpr(opt_.Condition);
    if (!ids) return ids.error();
    if (ids->empty()) continue;
    for (seriesPtr& s : current_->SeriesByIDSlice(*ids)) {
      if (s != nullptr) keys_.push_back(std::move(s));
    }
    std::sort(keys_.begin(), keys_.end(), [](const seriesPtr& a, const seriesPtr& b) { return a->Key < b->Key; });
    if (!keys_.empty()) return Error();
  }
  return Error();
}

}  // namespace vorn::inmem
