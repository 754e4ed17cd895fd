// The shard view of the in-memory index: its construction and registration,
// and the creation of a shard's series under the per-tag and per-database
// limits.
#include <algorithm>
#include <any>
#include <utility>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "pkg/escape/escape.h"
#include "pkg/format/format.h"
#include "pkg/format/type_name.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/registry.h"

namespace vorn::inmem {

// The check reads the members, not the parameters: the moved-from parameter seriesIDSet is null by
// then.
ShardIndex::ShardIndex(uint64_t id, std::shared_ptr<inmem::Index> idx, std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet,
                       const tsdb::EngineOptions& opt)
    : id_(id), idx_(std::move(idx)), seriesIDSet_(std::move(seriesIDSet)), opt_(opt) {
  if (idx_ == nullptr || seriesIDSet_ == nullptr) Panic("inmem: a shard index needs an index and a series-ID set");
}

// Builds a shard's view over the database-wide index carried in the options, so shards given the
// same index share it. The database name, path and series file are not used.
std::shared_ptr<tsdb::Index> NewShardIndex(uint64_t id, const std::string& /*database*/, const std::string& /*path*/,
                                           std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet,
                                           tsdb::SeriesFile* /*sfile*/, const tsdb::EngineOptions& opt) {
  // The pointer form of any_cast returns null on a type mismatch instead of throwing. That lets
  // the panic tell a wrong type from a null index.
  const auto* idx = std::any_cast<std::shared_ptr<Index>>(&opt.InmemIndex);
  if (idx == nullptr || *idx == nullptr) {
    Panic(fmt::format("inmem: the engine options hold {} where a database-wide in-memory index belongs",
                      idx == nullptr ? format::TypeName(opt.InmemIndex.type()) : "a null index"));
  }
  return std::make_shared<ShardIndex>(id, *idx, std::move(seriesIDSet), opt);
}

// Installs two hooks: one makes the database-wide index, wrapped in std::any, and the other makes
// shard views under IndexName. NewShardIndex expects the index in the options' InmemIndex.
void Register() {
  tsdb::NewInmemIndex() = [](const std::string& database, tsdb::SeriesFile* sfile) -> Result<std::any> {
    return std::any(NewIndex(database, sfile));
  };
  tsdb::RegisterIndex(std::string(IndexName), NewShardIndex);
}

Result<std::set<std::string>> ShardIndex::MeasurementTagKeysByExpr(std::string_view name,
                                                                   const vornql::ExprPtr& expr) {
  Result<std::optional<stringSet>> keys = idx_->MeasurementTagKeysByExpr(name, expr);
  if (!keys) return Fail(keys.error());
  std::set<std::string> out;
  // An absent result and an empty set both come back as an empty set; only a failure is told
  // apart.
  if (*keys) out.insert((*keys)->m.begin(), (*keys)->m.end());
  return out;
}

int ShardIndex::MeasurementSeriesCount(std::string_view name) const {
  // measurements_ is read under the lock of the series-ID set, so the lookup and the read of the
  // count both stay within its scope.
  seriesIDSetLock lock(*seriesIDSet_, false);
  auto it = measurements_.find(name);
  return it == measurements_.end() ? 0 : it->second;
}

namespace {

// The reason of a refusal by the per-tag limit.
std::string maxValuesPerTagReason(int n, int64_t limit, std::string_view name, const models::Tag& t) {
  return fmt::format("max-values-per-tag limit exceeded ({}/{}): measurement={} tag={} value={}", n, limit,
                     format::Quote(name), format::Quote(t.Key), format::Quote(t.Value));
}

}  // namespace

// Works in three stages: assignExistingSeries settles what it can, the per-tag limit filters the
// remainder, and the shared index creates what passes. Refused entries do not stop the others;
// they are gathered into one partial-write error at the end.
Error ShardIndex::CreateSeriesListIfNotExists(std::span<const std::string_view> keys,
                                              std::span<const std::string_view> names,
                                              std::span<const models::Tags> tagsSlice) {
  checkBatch(keys, names, tagsSlice);
  // rest holds positions in the batch, valid for keys, names and tagsSlice alike.
  std::vector<size_t> rest = idx_->assignExistingSeries(id_, *seriesIDSet_, measurements_, keys);
  if (rest.empty()) return Error();

  bool refused = false;
  std::string reason;
  std::vector<std::string> droppedKeys;

  // Every entry is checked against the index as it was before the batch.
  const int64_t maxValuesPerTag = opt_.Config.MaxValuesPerTag;
  // A limit of zero or less turns the per-tag check off.
  if (maxValuesPerTag > 0) {
    // Accepted positions are packed to the front of rest while it is being read. This works
    // because kept never passes the read position and j is a copy. If 2 is refused, {0, 2, 5}
    // becomes {0, 5} after the resize.
    size_t kept = 0;
    std::string buf;
    for (size_t j : rest) {
      // Measurements are stored under their unescaped names.
      measurementPtr mm = idx_->Measurement(escape::Unescape(names[j], &buf));
      bool ok = true;
      // A measurement the index does not know yet skips this loop, so its entry passes.
      for (size_t k = 0; mm != nullptr && k < tagsSlice[j].size(); ++k) {
        const models::Tag& t = tagsSlice[j][k];
        // A value already present adds nothing to the count, so it passes even when the key is at
        // its limit.
        if (mm->HasTagKeyValue(t.Key, t.Value)) continue;
        const int n = mm->CardinalityBytes(t.Key);
        // With a limit of 3, a key holding 2 values accepts a new one and a key holding 3 refuses
        // it.
        if (n < maxValuesPerTag) continue;
        // The first refusal supplies the reason; later ones only add their keys.
        if (!refused) reason = maxValuesPerTagReason(n, maxValuesPerTag, names[j], t);
        refused = true;
        droppedKeys.emplace_back(keys[j]);
        ok = false;
        // One offending tag refuses the entry, and stopping here records its key once.
        break;
      }
      if (ok) rest[kept++] = j;
    }
    rest.resize(kept);
  }

  if (!rest.empty()) {
    const bool ignoreLimits = opt_.Config.MaxSeriesPerDatabase == 0;
    Error err;
    // Nothing was settled or refused earlier, so the caller's spans can be passed on without
    // copying.
    if (rest.size() == keys.size()) {
      err = idx_->CreateSeriesListIfNotExists(*seriesIDSet_, measurements_, keys, names, tagsSlice, opt_,
                                              ignoreLimits);
    } else {
      // The three vectors are filled in step, so one position still describes one series in all of
      // them.
      std::vector<std::string_view> k, n;
      std::vector<models::Tags> t;
      k.reserve(rest.size());
      n.reserve(rest.size());
      t.reserve(rest.size());
      for (size_t j : rest) {
        k.push_back(keys[j]);
        n.push_back(names[j]);
        t.push_back(tagsSlice[j]);
      }
      err = idx_->CreateSeriesListIfNotExists(*seriesIDSet_, measurements_, k, n, t, opt_, ignoreLimits);
    }
    // A failure here counts every entry passed to the index as dropped, and its message replaces a
    // per-tag reason.
    if (err) {
      refused = true;
      reason = err.message();
      for (size_t j : rest) droppedKeys.emplace_back(keys[j]);
    }
  }

  if (!refused) return Error();
  tsdb::PartialWriteError pwe;
  pwe.Reason = std::move(reason);
  // Counted before duplicates go: a key refused twice in a batch adds 2 to Dropped but appears
  // once in DroppedKeys.
  pwe.Dropped = int64_t(droppedKeys.size());
  std::sort(droppedKeys.begin(), droppedKeys.end());
  droppedKeys.erase(std::unique(droppedKeys.begin(), droppedKeys.end()), droppedKeys.end());
  pwe.DroppedKeys = std::move(droppedKeys);
  return tsdb::NewPartialWriteError(std::move(pwe));
}

// Passes true for ignoreLimits and bypasses the per-tag check, unlike CreateSeriesListIfNotExists
// of this class.
Error ShardIndex::InitializeSeries(std::span<const std::string_view> keys, std::span<const std::string_view> names,
                                   std::span<const models::Tags> tagsSlice) {
  return idx_->CreateSeriesListIfNotExists(*seriesIDSet_, measurements_, keys, names, tagsSlice, opt_, true);
}

// Wraps the one series in spans of length 1 over the parameters, which live until the call
// returns. An error comes back as it is, not as a partial write.
Error ShardIndex::CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) {
  return idx_->CreateSeriesListIfNotExists(*seriesIDSet_, measurements_, std::span(&key, 1), std::span(&name, 1),
                                           std::span(&tags, 1), opt_, false);
}

}  // namespace vorn::inmem
