// Deletes of series data by time range and of whole measurements: from the
// TSM files (tombstones), the cache and the WAL, then from the index, the
// field set and the series file for the series that have nothing left.
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "models/points.h"
#include "pkg/errors/scope_exit.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/errors.h"
#include "tsdb/index/tsi1/file_set.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/index_set.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "vornql/ast.h"

namespace vorn::tsm1 {

namespace {

constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

// Stops a key walk once it has passed the keys it looks for.
const Error errWalkDone = NewError("walk done");

std::string_view seriesOf(std::string_view key) { return SeriesAndFieldFromCompositeKey(key).first; }

bool isTrueLiteral(const vornql::ExprPtr& e) {
  const auto* b = vornql::As<vornql::BooleanLiteral>(e.get());
  return b != nullptr && b->Val;
}

// An undo that is armed once its pause has been taken and runs when the
// scope ends.
class resumeOnExit {
 public:
  resumeOnExit() = default;
  ~resumeOnExit() {
    if (f_) f_();
  }
  resumeOnExit(const resumeOnExit&) = delete;
  resumeOnExit& operator=(const resumeOnExit&) = delete;
  void arm(std::function<void()> f) { f_ = std::move(f); }
  bool armed() const { return bool(f_); }

 private:
  std::function<void()> f_;
};

}  // namespace

Error Engine::deleteStep(std::string_view step) {
  return deleteFailpoint_ ? deleteFailpoint_(step) : Error();
}

Error Engine::DeleteSeriesRange(tsdb::SeriesIterator& itr, int64_t min, int64_t max) {
  return DeleteSeriesRangeWithPredicate(
      itr, [min, max](std::string_view, const models::Tags&) { return std::tuple<int64_t, int64_t, bool>{min, max, true}; });
}

Error Engine::DeleteSeriesRangeWithPredicate(tsdb::SeriesIterator& itr, const tsdb::DeletePredicate& predicate) {
  // The guards are released in the reverse order of their declaration: the
  // series file's compactions, level compactions, the snapshot hold, the
  // TSI index's file set, the TSI index's compactions.
  resumeOnExit tsiCompactions, tsiFileSet;
  // A TSI index does not compact while the delete runs, and its files stay
  // as they are now.
  if (auto* tsi = dynamic_cast<tsi1::Index*>(index_.get())) {
    tsi->DisableCompactions();
    tsiCompactions.arm([tsi] { tsi->EnableCompactions(); });
    tsi->Wait();
    Result<std::shared_ptr<tsi1::FileSet>> fs = tsi->RetainFileSet();
    if (!fs) return fs.error();
    tsiFileSet.arm([fs = std::move(*fs)] { fs->Release(); });
  }
  std::shared_lock<std::shared_mutex> snapshotHold(snapshotHold_, std::defer_lock);
  resumeOnExit levelPause, seriesFilePause;

  std::vector<std::string> batch;
  batch.reserve(10000);
  size_t sz = 0;
  int64_t min = kMinInt, max = kMaxInt;
  // With a predicate the first series always differs from the batch range.
  int64_t newMin = predicate ? kMaxInt : kMinInt;
  int64_t newMax = predicate ? kMinInt : kMaxInt;

  for (;;) {
    Result<const tsdb::SeriesElem*> next = itr.Next();
    if (!next) return next.error();
    const tsdb::SeriesElem* elem = *next;
    if (elem == nullptr) {
      if (!batch.empty()) VORN_RETURN_IF_ERROR(deleteSeriesRange(batch, min, max));
      index_->Rebuild();
      return Error();
    }

    bool flush = false;
    if (predicate) {
      auto [pmin, pmax, take] = predicate(elem->Name(), elem->Tags());
      if (!take) continue;
      newMin = pmin;
      newMax = pmax;
      flush = !batch.empty() && (newMin != min || newMax != max);
    }

    if (elem->Expr() != nullptr && !isTrueLiteral(elem->Expr())) {
      return tsdb::ErrFieldsInDeleteCondition;
    }

    if (!levelPause.armed()) {
      // No cache snapshot is written while the delete runs: values read
      // out into a snapshot before its cache delete would land in a TSM
      // file after its tombstones. Taken before the engine's lock is, so
      // that a snapshot holding that lock shared can end.
      if (!snapshotHold.try_lock()) {
        if (snapshotHoldWaitHook_) snapshotHoldWaitHook_();
        snapshotHold.lock();
      }
      // Close waits for the deletes that hold the hold; one that takes it
      // once Close has begun is refused and changes nothing.
      {
        std::shared_lock lock(mu_);
        if (closed_) return tsdb::ErrEngineClosed;
      }
      disableLevelCompactions(true);
      levelPause.arm([this] { enableLevelCompactions(true); });
      if (sfile_ != nullptr) {
        sfile_->DisableCompactions();
        seriesFilePause.arm([this] { sfile_->EnableCompactions(); });
        sfile_->Wait();
      }
    }

    if (sz >= deleteBatchBytes || flush) {
      VORN_RETURN_IF_ERROR(deleteSeriesRange(batch, min, max));
      batch.clear();
      sz = 0;
    }

    min = newMin;
    max = newMax;
    batch.push_back(models::MakeKey(elem->Name(), elem->Tags()));
    sz += batch.back().size();
  }
}

Error Engine::deleteSeriesRange(std::vector<std::string>& seriesKeys, int64_t min, int64_t max) {
  if (seriesKeys.empty()) return Error();
  if (deleteBatchHook_) deleteBatchHook_(seriesKeys, min, max);
  if (min == vornql::MinTime) min = kMinInt;
  if (max == vornql::MaxTime) max = kMaxInt;

  // Nothing to do when no file and no cached value can hold the range.
  bool overlaps = false;
  {
    std::mutex mu;
    VORN_RETURN_IF_ERROR(FileStore->Apply([&](TSMFile& f) -> Error {
      if (f.OverlapsTimeRange(min, max)) {
        std::lock_guard<std::mutex> lock(mu);
        overlaps = true;
      }
      return Error();
    }));
  }
  if (!overlaps && Cache->Size() > 0) overlaps = true;
  if (!overlaps) return Error();

  if (!std::is_sorted(seriesKeys.begin(), seriesKeys.end())) std::sort(seriesKeys.begin(), seriesKeys.end());
  const std::string first = seriesKeys.front();
  const std::string lastKey = seriesKeys.back();

  // Tombstones: each file walks its index keys once against the sorted
  // series keys and deletes the range of every key of those series in one
  // batch, rolled back when it fails.
  VORN_RETURN_IF_ERROR(FileStore->Apply([&](TSMFile& f) -> Error {
    const auto [minKey, maxKey] = f.KeyRange();
    if (!(seriesOf(minKey) <= lastKey && seriesOf(maxKey) >= first && f.OverlapsTimeRange(min, max))) return Error();
    std::vector<std::string> keys;
    size_t j = 0;
    for (int i = f.Seek(first), n = f.KeyCount(); i < n; ++i) {
      const std::string_view indexKey = f.KeyAt(i).first;
      const std::string_view series = seriesOf(indexKey);
      while (j < seriesKeys.size() && seriesKeys[j] < series) ++j;
      if (j >= seriesKeys.size()) break;
      if (seriesKeys[j] == series) keys.emplace_back(indexKey);
    }
    if (keys.empty()) return Error();
    std::unique_ptr<BatchDeleter> b = f.BatchDelete();
    Error err = deleteStep("tombstone");
    if (!err) err = b->DeleteRange(keys, min, max);
    if (err) {
      (void)b->Rollback();
      return err;
    }
    return b->Commit();
  }));

  // The cache keys of the series, live and in a snapshot kept after a
  // failed write.
  std::vector<std::string> deleteKeys;
  const EntryFn collect = [&](std::string_view key, entry&) -> Error {
    if (std::binary_search(seriesKeys.begin(), seriesKeys.end(), seriesOf(key))) deleteKeys.emplace_back(key);
    return Error();
  };
  VORN_RETURN_IF_ERROR(Cache->ApplyEntryFn(collect));
  VORN_RETURN_IF_ERROR(Cache->ApplyKeptSnapshotEntryFn(collect));
  std::sort(deleteKeys.begin(), deleteKeys.end());
  deleteKeys.erase(std::unique(deleteKeys.begin(), deleteKeys.end()), deleteKeys.end());

  Cache->DeleteRangeWithKeptSnapshot(deleteKeys, min, max);

  if (WALEnabled) {
    VORN_RETURN_IF_ERROR(deleteStep("wal"));
    Result<int64_t> w = WAL->DeleteRange(deleteKeys, min, max);
    if (!w) return w.error();
  }

  // Marks of the series that still hold data. The keys themselves are never
  // written, so the file walks compare them without a lock; each walk only
  // sets flags.
  std::vector<std::atomic<bool>> held(seriesKeys.size());
  VORN_RETURN_IF_ERROR(FileStore->Apply([&](TSMFile& f) -> Error {
    size_t j = 0;
    for (int i = f.Seek(first), n = f.KeyCount(); i < n; ++i) {
      const std::string_view series = seriesOf(f.KeyAt(i).first);
      while (j < seriesKeys.size() && seriesKeys[j] < series) ++j;
      if (j >= seriesKeys.size()) break;
      if (seriesKeys[j] == series) held[j++].store(true, std::memory_order_relaxed);
    }
    return deleteStep("mark");
  }));
  {
    const std::vector<std::string> cacheKeys = Cache->Keys();
    for (size_t j = 0; j < seriesKeys.size(); ++j) {
      if (held[j].load(std::memory_order_relaxed)) continue;
      auto it = std::lower_bound(cacheKeys.begin(), cacheKeys.end(), seriesKeys[j]);
      if (it != cacheKeys.end() && seriesOf(*it) == seriesKeys[j]) held[j].store(true, std::memory_order_relaxed);
    }
  }
  if (std::all_of(held.begin(), held.end(), [](const std::atomic<bool>& h) { return h.load(); })) return Error();

  // The series left without data: those the series file knows and whose
  // cache keys (snapshot included) hold nothing.
  std::vector<uint64_t> ids;
  std::vector<std::string_view> keys;
  std::set<std::string> names;
  auto toRemove = std::make_shared<tsdb::SeriesIDSet>();
  std::string buf;
  buf.reserve(1024);
  for (size_t j = 0; j < seriesKeys.size(); ++j) {
    if (held[j].load(std::memory_order_relaxed)) continue;
    const std::string& key = seriesKeys[j];
    auto [name, tags] = models::ParseKey(key);
    const uint64_t id = sfile_ != nullptr ? sfile_->SeriesID(name, tags, &buf) : 0;
    if (id == 0) continue;
    bool hasValues = false;
    for (auto it = std::lower_bound(deleteKeys.begin(), deleteKeys.end(), key);
         it != deleteKeys.end() && it->starts_with(key); ++it) {
      if (!Cache->Values(*it).empty()) {
        hasValues = true;
        break;
      }
    }
    if (hasValues) continue;
    names.insert(std::move(name));
    ids.push_back(id);
    keys.push_back(key);
    toRemove->Add(id);
  }

  VORN_RETURN_IF_ERROR(deleteStep("drop-series"));
  VORN_RETURN_IF_ERROR(index_->DropSeriesList(ids, keys, false));

  bool fieldsChanged = false;
  for (const std::string& name : names) {
    VORN_RETURN_IF_ERROR(deleteStep("drop-measurement"));
    Result<bool> dropped = index_->DropMeasurementIfSeriesNotExist(name);
    if (!dropped) return dropped.error();
    if (!*dropped) continue;
    VORN_RETURN_IF_ERROR(cleanupMeasurement(name));
    fieldsChanged = true;
  }
  if (fieldsChanged) {
    VORN_RETURN_IF_ERROR(deleteStep("save-fields"));
    VORN_RETURN_IF_ERROR(MeasurementFieldSet()->Save());
  }

  // A series that another shard still holds stays in the series file.
  if (seriesIDSets_ != nullptr) {
    VORN_RETURN_IF_ERROR(seriesIDSets_->ForEach([&](tsdb::SeriesIDSet* s) { toRemove->Diff(*s); }));
  }

  const bool inmem = index_->Type() == tsdb::InmemIndexName;
  Error last;
  for (uint64_t id : toRemove->Slice()) {
    std::string key;
    if (auto s = sfile_->Series(id)) key = models::MakeKey(s->first, s->second);
    Error err = deleteStep("series-file");
    if (!err) err = sfile_->DeleteSeriesID(id);
    if (err) {
      last = err;
      continue;
    }
    if (inmem) {
      if (Error gerr = index_->DropSeriesGlobal(key)) last = gerr;
    }
  }
  return last;
}

Error Engine::cleanupMeasurement(std::string_view name) {
  static const Error errMeasurementsStillExist = NewError("measurements still exist");
  const std::string encoded(models::EscapeMeasurement(name));
  // A key of the measurement: its escaped name followed by "," or "#".
  const auto ofMeasurement = [&](std::string_view key) {
    return key.size() > encoded.size() && key.starts_with(encoded) &&
           (key[encoded.size()] == ',' || key[encoded.size()] == '#');
  };
  Error err = MeasurementFieldSet()->DeleteWithLock(name, [&]() -> Error {
    const EntryFn inCache = [&](std::string_view key, entry&) -> Error {
      return ofMeasurement(key) ? errMeasurementsStillExist : Error();
    };
    VORN_RETURN_IF_ERROR(Cache->ApplyEntryFn(inCache));
    VORN_RETURN_IF_ERROR(Cache->ApplyKeptSnapshotEntryFn(inCache));
    Error walk = FileStore->WalkKeys(name, [&](std::string_view key, uint8_t) -> Error {
      if (ofMeasurement(key)) return errMeasurementsStillExist;
      // Escaped names sort at or after the raw name: the walk is over once
      // the keys are past the escaped name's prefix.
      if (key.substr(0, encoded.size()) > encoded) return errWalkDone;
      return Error();
    });
    return walk == errWalkDone ? Error() : walk;
  });
  return err == errMeasurementsStillExist ? Error() : err;
}

Error Engine::DeleteMeasurement(std::string_view name) {
  tsdb::IndexSet is;
  is.Indexes = {index_.get()};
  is.SeriesFile = sfile_;
  Result<tsdb::SeriesIDIteratorPtr> ids = is.MeasurementSeriesByExprIterator(name, nullptr);
  if (!ids) return ids.error();
  if (*ids == nullptr) return Error();
  std::unique_ptr<tsdb::SeriesIterator> itr = tsdb::NewSeriesIteratorAdapter(sfile_, std::move(*ids));
  ScopeExit close([&] { (void)itr->Close(); });
  return DeleteSeriesRange(*itr, kMinInt, kMaxInt);
}

}  // namespace vorn::tsm1
