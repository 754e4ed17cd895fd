#include "tsdb/engine/tsm1/cache.h"

#include <limits>
#include <mutex>

#include "tsdb/engine/tsm1/cache_accounting.h"
#include "tsdb/errors.h"

namespace vorn::tsm1 {

namespace {

// One instance serves every cache without a ring, so store_ is never null and the read paths can
// call it without a test.
const std::shared_ptr<storer>& theEmptyStore() {
  static const std::shared_ptr<storer> s = std::make_shared<emptyStore>();
  return s;
}

std::shared_ptr<storer> newRingStore() {
  // ringShards is within newring's bounds, so this cannot fail.
  return *newring(ringShards);
}

}  // namespace

Cache::Cache(Private, uint64_t maxSize) : maxSize_(maxSize), store_(theEmptyStore()) {}

std::shared_ptr<Cache> NewCache(uint64_t maxSize) {
  auto c = std::make_shared<Cache>(Cache::Private{}, maxSize);
  c->lastSnapshot_ = Cache::Clock::now();
  c->UpdateAge();
  return c;
}

// The count is set to 1 so that a later init leaves the given store in place instead of replacing
// it with a new ring. The limit of 0 means none.
std::shared_ptr<Cache> Cache::holding(std::shared_ptr<storer> store, uint64_t size) {
  auto c = std::make_shared<Cache>(Private{}, 0);
  c->store_ = std::move(store);
  c->size_.store(size);
  c->initializedCount_.store(1);
  return c;
}

// The first test spares initialised caches the write lock. The second, under the lock, keeps two
// racing first writers from each installing a ring, where the later one would discard values
// already written to the earlier.
void Cache::init() {
  if (initializedCount_.load(std::memory_order_acquire) == 1) return;
  std::unique_lock lock(mu_);
  if (initializedCount_.load(std::memory_order_relaxed) == 0) {
    store_ = newRingStore();
    initializedCount_.store(1, std::memory_order_release);
  }
}

std::shared_lock<std::shared_mutex> Cache::lockInitialized() {
  // A Free between init and the lock would leave the empty store, which
  // drops writes silently: initialise again until the ring is held.
  for (;;) {
    init();
    std::shared_lock lock(mu_);
    if (initializedCount_.load(std::memory_order_relaxed) == 1) return lock;
  }
}

// Snapshot bytes count too, so with a limit of 100, 60 live and 30 in the snapshot, a write of 11
// is refused and one of 10 passes.
Error Cache::checkLimit(uint64_t added) {
  const uint64_t limit = maxSize_.load();
  if (limit == 0) return Error();
  Error err = CheckCacheLimit(size_.load() + snapshotSize_.load(), added, limit);
  if (err) stats_.WriteErr.fetch_add(1);
  return err;
}

Error Cache::WriteMulti(const std::map<std::string, tsm1::Values>& values) {
  return WriteMulti(KeyValuesOf(values));
}

// The values' bytes are added before the store is written, then corrected per key. Two float
// values for a new key "cpu" count 32 at first and 35 in the end.
Error Cache::WriteMulti(std::span<const KeyValues> values) {
  init();
  uint64_t added = 0;
  for (const KeyValues& kv : values) added += uint64_t(tsm1::Size(kv.values));
  VORN_RETURN_IF_ERROR(checkLimit(added));

  Error kept;
  {
    // The read lock is held across the store writes so that a Snapshot (which
    // takes the write lock) never moves the store while a write is half done.
    auto lock = lockInitialized();
    size_.fetch_add(added);
    std::vector<WriteOutcome> outcomes;
    store_->writeMulti(values, &outcomes);
    // A refused key with 48 bytes of values contributes 2^64 - 48, and adding that to size_ wraps
    // round to subtract 48.
    uint64_t change = 0;  // modulo 2^64, a net change either way
    for (size_t i = 0; i < values.size(); i++) {
      if (outcomes[i] == WriteOutcome::kConflict) kept = tsdb::ErrFieldTypeConflict;
      change += KeyWritten(outcomes[i], values[i].key, [&] { return tsm1::Size(values[i].values); });
    }
    if (change != 0) size_.fetch_add(change);
    added += change;
  }
  // Counted once per call however many keys conflicted. The call still counts as WriteOK below,
  // since the other keys were stored.
  if (kept) {
    stats_.WriteDropped.fetch_add(1);
    stats_.WriteErr.fetch_add(1);
  }
  stats_.MemSizeBytes.fetch_add(int64_t(added));
  stats_.WriteOK.fetch_add(1);
  lastWriteTime_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  return kept;
}

// Unlike WriteMulti, the size is raised only after the store accepts the values, so a refusal has
// nothing to take back.
Error Cache::Write(std::string_view key, const tsm1::Values& values) {
  init();
  uint64_t added = uint64_t(tsm1::Size(values));
  VORN_RETURN_IF_ERROR(checkLimit(added));
  auto lock = lockInitialized();
  Result<bool> created = store_->write(key, values);
  if (!created) {
    stats_.WriteErr.fetch_add(1);
    return created.error();
  }
  if (*created) added += key.size();
  size_.fetch_add(added);
  stats_.MemSizeBytes.fetch_add(int64_t(added));
  stats_.WriteOK.fetch_add(1);
  return Error();
}

// With 100 live bytes and an empty snapshot, size_ drops to 0 and snapshotSize_ becomes 100, so
// Size() stays the same across the move. The write lock keeps every write wholly before or wholly
// after the swap.
Result<std::shared_ptr<Cache>> Cache::Snapshot() {
  init();
  std::unique_lock lock(mu_);
  if (snapshotting_) return Fail(ErrSnapshotInProgress);
  snapshotting_ = true;
  ++snapshotAttempts_;
  // Made only on the first call; afterwards the ring emptied by ClearSnapshot is used again.
  if (!snapshot_) snapshot_ = holding(newRingStore(), 0);
  // A snapshot whose writing failed is handed out again; no live value moves.
  if (snapshot_->Size() > 0) return snapshot_;

  {
    std::unique_lock snapLock(snapshot_->mu_);
    std::swap(store_, snapshot_->store_);
  }
  uint64_t moved = size_.load() + snapshotSize_.load();
  snapshot_->size_.store(moved);
  snapshotSize_.store(moved);

  // store_ is now the snapshot's former store, which must be empty before live writes reach it.
  store_->reset();
  size_.store(0);
  lastSnapshot_ = Clock::now();

  stats_.CachedBytes.fetch_add(int64_t(moved));
  stats_.DiskSizeBytes.store(int64_t(snapshotSize_.load()));
  stats_.SnapshotCount.store(snapshotAttempts_);
  return snapshot_;
}

// On failure only the in-flight mark is lifted. The snapshot and its size stay, which is what
// makes the next Snapshot return it again.
void Cache::ClearSnapshot(bool success) {
  init();
  std::shared_ptr<storer> snapStore;
  {
    std::shared_lock lock(mu_);
    if (snapshot_) snapStore = snapshot_->store_;
  }
  // Emptied without holding mu_, so reads and writes go on meanwhile. snapshotting_ is still set,
  // so no Snapshot can swap this store in as the live one during the reset.
  if (success && snapStore) snapStore->reset();

  std::unique_lock lock(mu_);
  snapshotting_ = false;
  if (!success) return;
  snapshotAttempts_ = 0;
  stats_.MemSizeBytes.fetch_sub(int64_t(snapshotSize_.load()));
  // A new Cache object of size 0 wraps the same emptied store, ready for the next swap.
  if (snapStore) snapshot_ = holding(std::move(snapStore), 0);
  snapshotSize_.store(0);
  stats_.DiskSizeBytes.store(0);
  stats_.SnapshotCount.store(0);
}

void Cache::Deduplicate() {
  std::shared_ptr<storer> store;
  {
    std::shared_lock lock(mu_);
    store = store_;
  }
  // Runs on a shared pointer taken under the lock, so writers are not held up and the store
  // survives a concurrent Free.
  store->apply([](std::string_view, entry& e) {
    e.deduplicate();
    return Error();
  });
}

// Only the lookup needs mu_; the entries are kept alive by their shared pointers. Snapshot values
// must be appended first, because the final pass keeps the later of two values with the same time.
tsm1::Values Cache::Values(std::string_view key) {
  std::shared_ptr<entry> live, snap;
  {
    std::shared_lock lock(mu_);
    live = store_->entry(key);
    if (snapshot_) snap = snapshot_->store_->entry(key);
  }
  tsm1::Values out;
  if (!live && !snap) return out;
  if (snap) snap->deduplicate();
  if (live) live->deduplicate();
  size_t n = (snap ? snap->count() : 0) + (live ? live->count() : 0);
  if (n == 0) return out;
  out.reserve(n);
  if (snap) snap->appendTo(out);
  if (live) live->appendTo(out);
  tsm1::Deduplicate(out);
  return out;
}

std::shared_ptr<entry> Cache::values(std::string_view key) {
  std::shared_lock lock(mu_);
  return store_->entry(key);
}

Result<models::FieldType> Cache::Type(std::string_view key) {
  std::shared_lock lock(mu_);
  std::shared_ptr<entry> e = store_->entry(key);
  if (!e && snapshot_) e = snapshot_->store_->entry(key);
  if (!e) return Fail(tsdb::ErrUnknownFieldType);
  Result<vornql::DataType> t = e->VornQLType();
  if (!t) return Fail(tsdb::ErrUnknownFieldType);
  switch (*t) {
    case vornql::DataType::Float: return models::Float;
    case vornql::DataType::Integer: return models::Integer;
    case vornql::DataType::String: return models::String;
    case vornql::DataType::Boolean: return models::Boolean;
    case vornql::DataType::Unsigned: return models::Unsigned;
    default: return Fail(tsdb::ErrUnknownFieldType);
  }
}

std::vector<std::string> Cache::Keys() {
  std::shared_lock lock(mu_);
  return store_->keys(true);
}

size_t Cache::Count() {
  std::shared_lock lock(mu_);
  return store_->count();
}

uint64_t Cache::Size() const { return size_.load() + snapshotSize_.load(); }

uint64_t Cache::MaxSize() const { return maxSize_.load(); }

void Cache::SetMaxSize(uint64_t size) {
  std::unique_lock lock(mu_);
  maxSize_.store(size);
}

void Cache::Delete(const std::vector<std::string>& keys) {
  DeleteRange(keys, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

namespace {

// Removes the keys' values with min <= time <= max from store, dropping the
// entries left empty; the bytes freed, keys of dropped entries included.
uint64_t deleteRangeFrom(storer& store, const std::vector<std::string>& keys, int64_t min, int64_t max) {
  // The full range skips filtering and removes the entry outright, which is how Delete works.
  const bool all = min == std::numeric_limits<int64_t>::min() && max == std::numeric_limits<int64_t>::max();
  uint64_t freed = 0;
  for (const std::string& k : keys) {
    std::shared_ptr<entry> e = store.entry(k);
    if (!e) continue;
    // Taken before filtering. If "cpu" holds four floats (64 bytes), filtering out one frees 16,
    // while filtering out all four frees 67, the key's length included.
    uint64_t old = uint64_t(e->size());
    if (!all) {
      e->filter(min, max);
      if (e->count() > 0) {
        freed += old - uint64_t(e->size());
        continue;
      }
    }
    store.remove(k);
    freed += EntryRemoved(k, old);
  }
  return freed;
}

}  // namespace

void Cache::DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) {
  init();
  std::unique_lock lock(mu_);
  size_.fetch_sub(deleteRangeFrom(*store_, keys, min, max));
  stats_.MemSizeBytes.store(int64_t(size_.load() + snapshotSize_.load()));
}

// A successful ClearSnapshot leaves a snapshot of size 0, so a nonzero size with none in flight
// marks a failed one.
std::shared_ptr<Cache> Cache::keptSnapshotLocked() const {
  if (snapshotting_ || !snapshot_ || snapshot_->Size() == 0) return nullptr;
  return snapshot_;
}

void Cache::DeleteRangeWithKeptSnapshot(const std::vector<std::string>& keys, int64_t min, int64_t max) {
  init();
  std::unique_lock lock(mu_);
  size_.fetch_sub(deleteRangeFrom(*store_, keys, min, max));
  if (std::shared_ptr<Cache> kept = keptSnapshotLocked()) {
    // Taken after mu_, the same order as in Snapshot; the reverse order elsewhere could deadlock.
    std::unique_lock snapLock(kept->mu_);
    const uint64_t freed = deleteRangeFrom(*kept->store_, keys, min, max);
    // Both sizes fall by the same amount to stay equal. If they reach 0, the next Snapshot moves
    // live values instead of handing this one out.
    kept->size_.fetch_sub(freed);
    snapshotSize_.fetch_sub(freed);
    stats_.DiskSizeBytes.store(int64_t(snapshotSize_.load()));
  }
  stats_.MemSizeBytes.store(int64_t(size_.load() + snapshotSize_.load()));
}

Error Cache::ApplyKeptSnapshotEntryFn(const EntryFn& f) {
  std::shared_ptr<Cache> kept;
  {
    std::shared_lock lock(mu_);
    kept = keptSnapshotLocked();
  }
  return kept ? kept->ApplyEntryFn(f) : Error();
}

std::vector<std::shared_ptr<Cache>> Cache::Split(int n) {
  if (n == 1) return {shared_from_this()};
  std::shared_ptr<storer> store;
  {
    std::shared_lock lock(mu_);
    store = store_;
  }
  std::vector<std::shared_ptr<Cache>> out;
  // The parts are given size 0, so their Size() does not tell how much they hold.
  for (auto& part : store->split(n)) out.push_back(holding(std::move(part), 0));
  return out;
}

// f runs without mu_ held, on the store that was live at the call, even if a Snapshot or Free
// replaces it meanwhile.
Error Cache::ApplyEntryFn(const EntryFn& f) {
  std::shared_ptr<storer> store;
  {
    std::shared_lock lock(mu_);
    store = store_;
  }
  return store->applySerial(f);
}

void Cache::Free() {
  std::unique_lock lock(mu_);
  freeLocked();
}

// Setting the count back to 0 makes the next init install a new ring. Holders of the old store
// keep it through their own pointers.
void Cache::freeLocked() {
  if (initializedCount_.load() == 1) {
    store_ = theEmptyStore();
    initializedCount_.store(0);
  }
}

bool Cache::FreeIfEmpty() {
  // Writers add to size_ under the read lock, so under the write lock the
  // sizes are settled.
  std::unique_lock lock(mu_);
  if (size_.load() + snapshotSize_.load() != 0) return false;
  freeLocked();
  return true;
}

// The tick count starts at 0, so until a time is stored this gives the clock's epoch.
Cache::Clock::time_point Cache::LastWriteTime() {
  return Clock::time_point(Clock::duration(lastWriteTime_.load(std::memory_order_relaxed)));
}

void Cache::UpdateAge() {
  std::shared_lock lock(mu_);
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastSnapshot_);
  stats_.CacheAgeMs.store(int64_t(age.count()));
}

void Cache::UpdateCompactTime(std::chrono::nanoseconds d) {
  // Each duration is cut to whole milliseconds before adding, so two of 1.9 ms add 2.
  stats_.WALCompactionTimeMs.fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int64_t Cache::snapshotAttempts() {
  std::shared_lock lock(mu_);
  return snapshotAttempts_;
}

// The counters are loaded one after another, so under concurrent writes they need not belong to
// one moment.
std::vector<models::Statistic> Cache::Statistics(const std::map<std::string, std::string>& tags) const {
  models::Statistic s;
  s.Name = "tsm1_cache";
  s.Tags = tags;
  s.Values = {
      {"memBytes", stats_.MemSizeBytes.load()},
      {"diskBytes", stats_.DiskSizeBytes.load()},
      {"snapshotCount", stats_.SnapshotCount.load()},
      {"cacheAgeMs", stats_.CacheAgeMs.load()},
      {"cachedBytes", stats_.CachedBytes.load()},
      {"WALCompactionTimeMs", stats_.WALCompactionTimeMs.load()},
      {"writeOk", stats_.WriteOK.load()},
      {"writeErr", stats_.WriteErr.load()},
      {"writeDropped", stats_.WriteDropped.load()},
  };
  return {std::move(s)};
}

}  // namespace vorn::tsm1
