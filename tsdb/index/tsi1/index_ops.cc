// The TSI index's writes, drops and reads: each goes to the partition that
// owns a series key, or runs on every partition at once and merges the
// answers. Around the partitions the index keeps its sketches and its
// tag-value cache in step with the series it adds and drops.
#include <xxhash.h>

#include <utility>

#include <fmt/format.h>

#include "models/points.h"
#include "pkg/errors/panic.h"
#include "pkg/slices/slices.h"
#include "tsdb/index/tsi1/index.h"

namespace vorn::tsi1 {

// ---- The tag-value cache's upkeep ---------------------------------------------------

std::atomic<uint64_t>& Index::CacheState::gen(std::string_view name) {
  // Names share a fixed number of counters by hash. When two names fall on one counter, a write to
  // one can stop an answer for the other from being cached, which costs a recomputation but cannot
  // let a stale answer in.
  return generation[XXH64(name.data(), name.size(), 0) % generation.size()];
}

// Brings the cached sets of one new series up to date. Both callers of this pair,
// createInPartition and dropped, hold the cache's read lock around it, and code that calls it
// elsewhere has to do the same.
void Index::CacheState::added(std::string_view name, const models::Tags& tags, uint64_t id) {
  // The counter moves even when nothing of the measurement is cached, because
  // TagValueSeriesIDIterator may be computing an answer right now and would otherwise store it
  // without this ID.
  gen(name).fetch_add(1);
  if (!cache.measurementContainsSets(name)) return;
  for (const models::Tag& t : tags) cache.addToSet(name, t.Key, t.Value, id);
}

void Index::CacheState::removed(std::string_view name, const models::Tags& tags, uint64_t id) {
  gen(name).fetch_add(1);
  if (!cache.measurementContainsSets(name)) return;
  for (const models::Tag& t : tags) cache.remove(name, t.Key, t.Value, id);
}

// The two spans run in parallel, keys[k] being the series key of ids[k], and keys must be at least
// as long as ids. Name and tags are recovered from the key, so callers need not keep them.
void Index::CacheState::dropped(std::span<const uint64_t> ids, std::span<const std::string_view> keys) {
  // One shared lock covers the whole batch. The reader that fills the cache compares the counter
  // and stores its set under the exclusive lock, so it runs wholly before or wholly after these
  // removals.
  cache.RLock();
  for (size_t k = 0; k < ids.size(); ++k) {
    auto [name, tags] = models::ParseKeyBytes(keys[k]);
    removed(name, tags, ids[k]);
  }
  cache.RUnlock();
}

// Adds the series to one partition first and only then touches the cache. Were the counter moved
// before the partition changed, a reader could pick up the new count, read the old series and
// cache that answer as current. A null cs means the cache is off.
Error Index::createInPartition(Partition& p, std::span<const std::string_view> names,
                               std::span<const models::Tags> tags, CacheState* cs, std::span<const uint64_t> known) {
  if (names.empty()) return Error();
  Result<std::vector<uint64_t>> ids = p.createSeriesListIfNotExists(names, tags, known);
  if (!ids) return ids.error();
  if (cs == nullptr) return Error();
  bool any = false;
  // A batch without a nonzero ID has nothing to add to the cached sets, so it returns without
  // taking the cache lock.
  for (uint64_t id : *ids) any = any || id != 0;
  if (!any) return Error();
  cs->cache.RLock();
  for (size_t j = 0; j < ids->size() && j < names.size(); ++j) {
    // IDs line up with the input by position, and a zero leaves its position out. With IDs {0,
    // 12}, only names[1] and tags[1] reach the cache.
    if ((*ids)[j] != 0) cs->added(names[j], tags[j], (*ids)[j]);
  }
  cs->cache.RUnlock();
  return Error();
}

// ---- Creating series ------------------------------------------------------------------

Error Index::CreateSeriesListIfNotExists(std::span<const std::string_view> keys,
                                         std::span<const std::string_view> names,
                                         std::span<const models::Tags> tagsSlice) {
  if (names.size() != tagsSlice.size()) return NewError("names/tags length mismatch in index");
  if (keys.size() != names.size()) return NewError("keys/names length mismatch in index");
  if (readOnly_) return ErrIndexReadOnly;
  Partitions parts = partitionList();
  if (parts.empty()) return ErrIndexNotOpen;

  // The part of the batch that belongs to one partition; names[j] and tags[j] describe the same
  // series.
  struct Group {
    std::vector<std::string_view> names;
    std::vector<models::Tags> tags;
  };
  // The groups hold views of the caller's batch: the run waits for every
  // partition, so nothing of the batch is used after the call returns.
  auto groups = std::make_shared<std::vector<Group>>(parts.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    // A repeated key (the fields of one series, side by side in a TSM
    // file) would find its series added already.
    if (k > 0 && keys[k] == keys[k - 1]) continue;
    // The key alone picks the partition. DropSeries and DropSeriesList route by the same function,
    // so a series is dropped where it was created.
    Group& g = (*groups)[partitionIdx(keys[k])];
    g.names.push_back(names[k]);
    g.tags.push_back(tagsSlice[k]);
  }

  Error err = forEachPartition(
      parts,
      [groups, cs = tagValueCacheSize_ > 0 ? tagValueCache_ : nullptr](size_t i, Partition& p) {
        const Group& g = (*groups)[i];
        return createInPartition(p, g.names, g.tags, cs.get());
      },
      /*waitAll=*/true);
  if (err) return err;

  // Reached only after a run without error, so a failed call adds none of its keys to the
  // sketches.
  addToSketches(keys, names);
  return Error();
}

// Adds the whole batch, including series that existed before, as the callers do not pass on which
// ones were new. Only neighbouring repeats are skipped: for keys a, a, b, a the sketch is given a,
// b, a.
void Index::addToSketches(std::span<const std::string_view> keys, std::span<const std::string_view> names) {
  std::lock_guard lock(sketchMu_);
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k > 0 && keys[k] == keys[k - 1]) continue;
    sSketch_->Add(keys[k]);
    mSketch_->Add(names[k]);
  }
}

// For callers that have already split their batch by partition. Each key must belong to partition
// i; this is not checked, and a series put elsewhere would not be found by the drops, which go by
// partitionIdx. Unlike CreateSeriesListIfNotExists, it passes repeated neighbours on to the
// partition.
Error Index::CreateSeriesListInPartition(size_t i, std::span<const std::string_view> keys,
                                         std::span<const std::string_view> names,
                                         std::span<const models::Tags> tagsSlice,
                                         std::span<const uint64_t> known) {
  if (names.size() != tagsSlice.size()) return NewError("names/tags length mismatch in index");
  if (keys.size() != names.size()) return NewError("keys/names length mismatch in index");
  if (readOnly_) return ErrIndexReadOnly;
  Partitions parts = partitionList();
  if (parts.empty()) return ErrIndexNotOpen;
  // An index out of range is a caller's mistake rather than a runtime condition, so it panics
  // instead of returning an error.
  if (i >= parts.size()) Panic(fmt::format("tsi1: partition {} of an index with {} partitions", i, parts.size()));
  {
    PartitionWorkScope scope;
    if (Error err = createInPartition(*parts[i], names, tagsSlice,
                                      tagValueCacheSize_ > 0 ? tagValueCache_.get() : nullptr, known)) {
      return err;
    }
  }
  addToSketches(keys, names);
  return Error();
}

// A batch of one: the spans view the arguments themselves, which works because the partition is
// called directly and the call is over before they go away.
Error Index::CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) {
  return CreateSeriesListInPartition(partitionIdx(key), std::span(&key, 1), std::span(&name, 1), std::span(&tags, 1));
}

// ---- Drops -----------------------------------------------------------------------------

Error Index::DropSeries(uint64_t seriesID, std::string_view key, bool cascade) {
  if (readOnly_) return ErrIndexReadOnly;
  Partitions parts = partitionList();
  if (parts.empty()) return ErrIndexNotOpen;
  {
    PartitionWorkScope scope;
    // The partition comes first: if it fails, neither the tombstone sketch nor the cache has
    // recorded the drop.
    if (Error err = parts[partitionIdx(key)]->DropSeries(seriesID)) return err;
  }
  {
    std::lock_guard lock(sketchMu_);
    sTSketch_->Add(key);
  }
  // Follows the partition's drop so that a reader who loads the moved counter also reads the
  // partition without this series.
  if (tagValueCacheSize_ > 0) tagValueCache_->dropped(std::span(&seriesID, 1), std::span(&key, 1));
  if (!cascade) return Error();

  const auto [name, tags] = models::ParseKeyBytes(key);
  // The other series of the measurement may sit in any partition, since keys are spread by hash of
  // the key, so the check has to ask beyond the one just changed.
  Result<bool> has = MeasurementHasSeries(name);
  if (!has) return has.error();
  if (*has) return Error();
  return DropMeasurement(name);
}

// The cascade argument is ignored here: a measurement that loses its last series through this call
// stays until it is dropped separately, for instance by DropMeasurementIfSeriesNotExist.
Error Index::DropSeriesList(std::span<const uint64_t> seriesIDs, std::span<const std::string_view> keys,
                            bool /*cascade*/) {
  if (seriesIDs.size() != keys.size()) return NewError("seriesIDs/keys length mismatch in index");
  if (readOnly_) return ErrIndexReadOnly;
  Partitions parts = partitionList();
  if (parts.empty()) return ErrIndexNotOpen;

  struct Group {
    std::vector<uint64_t> ids;
    std::vector<std::string_view> keys;
  };
  auto groups = std::make_shared<std::vector<Group>>(parts.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    Group& g = (*groups)[partitionIdx(keys[k])];
    g.ids.push_back(seriesIDs[k]);
    g.keys.push_back(keys[k]);
  }
  // Each partition's drops leave the cached sets as soon as they are done.
  // The groups view the caller's keys, so the run waits for every partition.
  Error err = forEachPartition(
      parts,
      [groups, cs = tagValueCacheSize_ > 0 ? tagValueCache_ : nullptr](size_t i, Partition& p) {
        const Group& g = (*groups)[i];
        // A partition that owns none of the keys is not called at all.
        if (g.ids.empty()) return Error();
        if (Error err = p.DropSeriesList(g.ids)) return err;
        if (cs) cs->dropped(g.ids, g.keys);
        return Error();
      },
      /*waitAll=*/true);
  if (err) return err;

  // The tombstone sketch is updated once for the whole batch, after a run without error, while the
  // cached sets were already updated partition by partition.
  std::lock_guard lock(sketchMu_);
  for (std::string_view key : keys) sTSketch_->Add(key);
  return Error();
}

Error Index::DropMeasurement(std::string_view name) {
  if (readOnly_) return ErrIndexReadOnly;
  Partitions parts = partitionList();
  Error err = forEachPartition(
      parts, [name = std::string(name)](size_t, Partition& p) { return p.DropMeasurement(name); },
      /*waitAll=*/true);
  // The measurement's cached answers go whether or not every partition
  // dropped it: they are computed again when next asked.
  if (tagValueCacheSize_ > 0) {
    CacheState& cs = *tagValueCache_;
    // Taken exclusively, unlike for single series, because whole entries go away. Moving the
    // counter under the same lock also keeps an answer computed before the drop from being stored
    // after it.
    cs.cache.Lock();
    cs.gen(name).fetch_add(1);
    cs.cache.removeMeasurement(name);
    cs.cache.Unlock();
  }
  if (err) return err;

  // mu_ is taken before sketchMu_, and code that needs both must keep that order to avoid a
  // deadlock. The inner lock is released again before the partitions' sketches are merged, while
  // mu_ stays held.
  std::unique_lock lock(mu_);
  {
    std::lock_guard slock(sketchMu_);
    mTSketch_->Add(name);
  }
  return mergePartitionSketches(parts, false);
}

// True means that the drop ran without error, not that the measurement existed: a name without
// series in any partition is passed to DropMeasurement as well.
Result<bool> Index::DropMeasurementIfSeriesNotExist(std::string_view name) {
  Result<bool> has = MeasurementHasSeries(name);
  if (!has) return Fail(has.error());
  if (*has) return false;
  Error err = DropMeasurement(name);
  if (err) return Fail(err);
  return true;
}

// ---- Existence checks ---------------------------------------------------------------------

Result<bool> Index::anyPartition(std::function<Result<bool>(Partition& p)> fn) {
  // This run does not ask to wait for every partition, so the closure shares ownership of the flag
  // and owns fn; neither may live on this call's stack.
  auto found = std::make_shared<std::atomic<uint32_t>>(0);
  Error err = forEachPartition(partitionList(), [found, fn = std::move(fn)](size_t, Partition& p) {
    // Once one partition has said yes, those that have not started yet skip their lookup.
    if (found->load() != 0) return Error();
    Result<bool> ok = fn(p);
    if (!ok) return ok.error();
    if (*ok) found->store(1);
    return Error();
  });
  // An error of the run takes precedence over a hit in another partition.
  if (err) return Fail(err);
  return found->load() != 0;
}

Result<bool> Index::MeasurementExists(std::string_view name) {
  // The name is copied into the closure because the run may outlast the caller's view; the lookups
  // below copy their arguments for the same reason.
  return anyPartition([name = std::string(name)](Partition& p) { return p.MeasurementExists(name); });
}

Result<bool> Index::HasTagKey(std::string_view name, std::string_view key) {
  return anyPartition(
      [name = std::string(name), key = std::string(key)](Partition& p) { return p.HasTagKey(name, key); });
}

Result<bool> Index::HasTagValue(std::string_view name, std::string_view key, std::string_view value) {
  return anyPartition([name = std::string(name), key = std::string(key), value = std::string(value)](Partition& p) {
    return p.HasTagValue(name, key, value);
  });
}

Result<bool> Index::MeasurementHasSeries(std::string_view name) {
  // Asks the partitions one after another on the calling thread and stops at the first that has
  // series or fails; false therefore means that each one was asked and had none.
  for (const auto& p : partitionList()) {
    Result<bool> has = p->MeasurementHasSeries(name);
    if (!has || *has) return has;
  }
  return false;
}

// ---- Name streams --------------------------------------------------------------------------

Result<std::unique_ptr<tsdb::MeasurementIterator>> Index::MeasurementIterator() {
  tsdb::MeasurementIterators itrs;
  for (const auto& p : partitionList()) {
    auto itr = p->MeasurementIterator();
    if (!itr) {
      (void)itrs.Close();
      // The iterators gathered so far are closed before the error is returned, as nobody else will
      // own them.
      return Fail(itr.error());
    }
    if (*itr) itrs.push_back(std::move(*itr));
  }
  // No partition had a stream, so the result is a null iterator and not an error; callers must
  // test for it, as ForEachMeasurementName does.
  if (itrs.empty()) return std::unique_ptr<tsdb::MeasurementIterator>();
  if (itrs.size() == 1) return std::move(itrs[0]);
  return tsdb::MergeMeasurementIterators(std::move(itrs));
}

Result<std::unique_ptr<tsdb::TagKeyIterator>> Index::TagKeyIterator(std::string_view name) {
  tsdb::TagKeyIterators itrs;
  for (const auto& p : partitionList()) {
    if (auto itr = p->TagKeyIterator(name)) itrs.push_back(std::move(itr));
  }
  if (itrs.empty()) return std::unique_ptr<tsdb::TagKeyIterator>();
  if (itrs.size() == 1) return std::move(itrs[0]);
  return tsdb::MergeTagKeyIterators(std::move(itrs));
}

Result<std::unique_ptr<tsdb::TagValueIterator>> Index::TagValueIterator(std::string_view name,
                                                                        std::string_view key) {
  tsdb::TagValueIterators itrs;
  for (const auto& p : partitionList()) {
    if (auto itr = p->TagValueIterator(name, key)) itrs.push_back(std::move(itr));
  }
  if (itrs.empty()) return std::unique_ptr<tsdb::TagValueIterator>();
  if (itrs.size() == 1) return std::move(itrs[0]);
  return tsdb::MergeTagValueIterators(std::move(itrs));
}

// Stops at the end of the stream, at a read error or at the first error fn returns, and closes the
// iterator in all three cases. An index without a measurement stream counts as success without a
// call to fn.
Error Index::ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) {
  auto itr = MeasurementIterator();
  if (!itr) return itr.error();
  if (*itr == nullptr) return Error();
  Error err;
  for (;;) {
    auto name = (*itr)->Next();
    if (!name) {
      err = name.error();
      break;
    }
    if (!*name) break;
    if ((err = fn(**name))) break;
  }
  (void)(*itr)->Close();
  return err;
}

Result<std::vector<std::string>> Index::fetchByteValues(
    std::function<Result<std::vector<std::string>>(Partition& p)> fn) const {
  Partitions parts = partitionList();
  // Each partition writes only its own slot, so the results need no lock.
  auto slots = std::make_shared<std::vector<std::vector<std::string>>>(parts.size());
  // fn may refer to the caller's data, so the run waits for every partition.
  Error err = forEachPartition(
      parts,
      [slots, &fn](size_t i, Partition& p) {
        Result<std::vector<std::string>> names = fn(p);
        if (!names) return names.error();
        (*slots)[i] = std::move(*names);
        return Error();
      },
      /*waitAll=*/true);
  if (err) return Fail(err);
  // The lists are views into the slots, so the slots must stay alive and unchanged until the
  // merged names are copied out. The merge relies on each partition's list being sorted.
  std::vector<std::vector<std::string_view>> lists(slots->size());
  for (size_t i = 0; i < slots->size(); ++i) lists[i].assign((*slots)[i].begin(), (*slots)[i].end());
  std::vector<std::string> out;
  for (std::string_view name : slices::MergeSortedBytes(lists)) out.emplace_back(name);
  return out;
}

Result<std::vector<std::string>> Index::MeasurementNamesByRegex(const vornql::Regex& re) {
  return fetchByteValues([&re](Partition& p) { return p.MeasurementNamesByRegex(re); });
}

// ---- Series-ID streams ------------------------------------------------------------------------

template <typename Fn>
Result<tsdb::SeriesIDIteratorPtr> Index::collectSeriesIDIterators(Fn&& fn) {
  // The partitions are asked in turn on the calling thread, which is why the callers' lambdas may
  // capture by reference.
  tsdb::SeriesIDIterators itrs;
  for (const auto& p : partitionList()) {
    Result<tsdb::SeriesIDIteratorPtr> itr = fn(*p);
    if (!itr) {
      (void)itrs.Close();
      return Fail(itr.error());
    }
    if (*itr) itrs.push_back(std::move(*itr));
  }
  return tsdb::MergeSeriesIDIterators(std::move(itrs));
}

Result<tsdb::SeriesIDIteratorPtr> Index::MeasurementSeriesIDIterator(std::string_view name) {
  return collectSeriesIDIterators([&](Partition& p) { return p.MeasurementSeriesIDIterator(name); });
}

Result<tsdb::SeriesIDIteratorPtr> Index::TagKeySeriesIDIterator(std::string_view name, std::string_view key) {
  return collectSeriesIDIterators([&](Partition& p) { return p.TagKeySeriesIDIterator(name, key); });
}

Result<tsdb::SeriesIDIteratorPtr> Index::TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                                  std::string_view value) {
  const bool useCache = tagValueCacheSize_ > 0;
  CacheState& cs = *tagValueCache_;
  uint64_t gen = 0;
  if (useCache) {
    if (std::shared_ptr<tsdb::SeriesIDSet> ss = cs.cache.Get(name, key, value)) {
      // The caller gets a clone because added and removed go on changing the cached set while the
      // iterator is in use.
      return tsdb::SeriesIDIteratorPtr(tsdb::NewSeriesIDSetIterator(ss->Clone()));
    }
    // Loaded before any partition is read. If it is 5 here and a write moves it to 6 during the
    // reads, the comparison below fails and the answer is returned but not cached.
    gen = cs.gen(name).load();
  }
  auto merged = collectSeriesIDIterators([&](Partition& p) { return p.TagValueSeriesIDIterator(name, key, value); });
  if (!merged || !useCache) return merged;
  // Only an answer backed by a set can be cached; any other stream is handed on as it is, since
  // reading it here would use it up.
  if (tsdb::SeriesIDSetIterator* si = tsdb::AsSeriesIDSetIterator(merged->get())) {
    std::shared_ptr<tsdb::SeriesIDSet> ss = si->SeriesIDSet();
    // A write that added or dropped series of the measurement meanwhile may
    // be missing from the answer: it is not cached then.
    cs.cache.Lock();
    if (cs.gen(name).load() == gen) cs.cache.put(name, key, value, ss.get());
    cs.cache.Unlock();
  }
  return merged;
}

// ---- Tag keys by condition -------------------------------------------------------------------

Result<std::set<std::string>> Index::MeasurementTagKeysByExpr(std::string_view name, const vornql::ExprPtr& expr) {
  Partitions parts = partitionList();
  auto slots = std::make_shared<std::vector<std::optional<StringSet>>>(parts.size());
  Error err = forEachPartition(parts, [slots, name = std::string(name), expr](size_t i, Partition& p) {
    Result<std::optional<StringSet>> keys = p.MeasurementTagKeysByExpr(name, expr);
    if (!keys) return keys.error();
    (*slots)[i] = std::move(*keys);
    return Error();
  });
  // The slots are read only after a run without error: after a failed one, other partitions may
  // still be writing to them.
  if (err) return Fail(err);
  std::set<std::string> out;
  if (slots->empty() || !slots->front()) return out;
  for (const auto& keys : *slots) {
    // Series of one measurement are spread over the partitions, so several can report the same
    // key; the set keeps it once.
    if (keys) out.insert(keys->begin(), keys->end());
  }
  return out;
}

// ---- Counts and sketches ---------------------------------------------------------------------

std::shared_ptr<tsdb::SeriesIDSet> Index::SeriesIDSet() {
  Partitions parts = partitionList();
  // Keeps the partitions' sets alive while the merge reads them through the raw pointers.
  std::vector<std::shared_ptr<tsdb::SeriesIDSet>> sets;
  std::vector<const tsdb::SeriesIDSet*> ptrs;
  for (const auto& p : parts) {
    sets.push_back(p->SeriesIDSet());
    ptrs.push_back(sets.back().get());
  }
  auto ss = tsdb::NewSeriesIDSet();
  ss->Merge(ptrs);
  return ss;
}

// Builds the union of all partitions' sets on each call, so it is not a cheap counter to poll.
int64_t Index::SeriesN() { return int64_t(SeriesIDSet()->Cardinality()); }

Result<tsdb::SketchPair> Index::MeasurementsSketches() {
  // Runs before sketchMu_ is taken and can fail, in which case no pair is returned.
  if (Error err = makeSketches()) return Fail(err);
  std::lock_guard lock(sketchMu_);
  // Clones, so that later creates and drops do not change the pair the caller holds.
  return tsdb::SketchPair{mSketch_->Clone(), mTSketch_->Clone()};
}

Result<tsdb::SketchPair> Index::SeriesSketches() {
  if (Error err = makeSketches()) return Fail(err);
  std::lock_guard lock(sketchMu_);
  return tsdb::SketchPair{sSketch_->Clone(), sTSketch_->Clone()};
}

}  // namespace vorn::tsi1
