// The cache of recent writes of one shard: values by TSM key under a byte
// limit, handed over whole as a snapshot for writing to TSM files while new
// writes continue into a fresh store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/fields.h"
#include "models/statistic.h"
#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/cache_store.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// A snapshot is out already; the next one waits until it is cleared.
inline const Error ErrSnapshotInProgress = NewError("snapshot in progress");

// Counters of one cache, each read and changed atomically.
struct CacheStatistics {
  std::atomic<int64_t> MemSizeBytes{0};
  std::atomic<int64_t> DiskSizeBytes{0};
  std::atomic<int64_t> SnapshotCount{0};
  std::atomic<int64_t> CacheAgeMs{0};
  std::atomic<int64_t> CachedBytes{0};
  std::atomic<int64_t> WALCompactionTimeMs{0};
  std::atomic<int64_t> WriteOK{0};
  std::atomic<int64_t> WriteErr{0};
  std::atomic<int64_t> WriteDropped{0};
};

// Byte accounting: a value counts its Size (16 per float, integer or
// unsigned value, 9 per boolean, 8 plus the length per string); a key counts
// its length once per live store, from the write that creates its entry
// until DeleteRange removes it or a snapshot moves it out.
//
// Safe for concurrent use. A cache is always held by shared_ptr (NewCache);
// the snapshot it hands out, and the parts Split makes, stay valid for as
// long as their holders keep them, independent of the cache.
class Cache : public std::enable_shared_from_this<Cache> {
  struct Private {};

 public:
  using Clock = std::chrono::system_clock;

  Cache(Private, uint64_t maxSize);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Writes the values of every key; each key's values are of one kind.
  // A key whose values conflict with its entry's kind is not written and its
  // error is returned, the other keys are written.
  Error WriteMulti(std::span<const KeyValues> values);
  Error WriteMulti(const std::map<std::string, tsm1::Values>& values);
  // Writes the values of one key.
  Error Write(std::string_view key, const tsm1::Values& values);

  // Moves the live content into the snapshot and returns it;
  // ErrSnapshotInProgress while one is in flight. A snapshot whose writing failed
  // (ClearSnapshot(false)) is handed out again, unchanged.
  Result<std::shared_ptr<Cache>> Snapshot();
  // Ends the snapshot in flight; on success its values are dropped.
  void ClearSnapshot(bool success);

  // Sorts and de-duplicates every entry of the live store.
  void Deduplicate();

  // The key's snapshot values then its live values, sorted by time, one per
  // timestamp (a live value replaces a snapshot value of the same time).
  tsm1::Values Values(std::string_view key);
  // The live entry of the key, unsorted and uncopied, or null; for caches
  // that nobody changes while they are read (snapshots).
  std::shared_ptr<entry> values(std::string_view key);

  // The field type of the key's values, live first, else in the snapshot;
  // ErrUnknownFieldType (type Empty) when neither has typed values.
  Result<models::FieldType> Type(std::string_view key);

  // Keys of the live store holding values, ascending by bytes.
  std::vector<std::string> Keys();
  // Number of keys of the live store holding values.
  size_t Count();

  // Bytes of the live store plus those of the snapshot in flight.
  uint64_t Size() const;
  uint64_t MaxSize() const;
  // 0 lifts the limit.
  void SetMaxSize(uint64_t size);

  // Removes the keys' values from the live store (all of them / those with
  // min <= time <= max); the snapshot is not touched.
  void Delete(const std::vector<std::string>& keys);
  void DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max);
  // DeleteRange, and the same over the snapshot kept after a failed write
  // (ClearSnapshot(false)), which the next Snapshot would hand out again. A
  // snapshot in flight is not touched: its holder may be writing it.
  void DeleteRangeWithKeptSnapshot(const std::vector<std::string>& keys, int64_t min, int64_t max);
  // ApplyEntryFn over the snapshot kept after a failed write; nothing when
  // none is kept or a snapshot is in flight.
  Error ApplyKeptSnapshotEntryFn(const EntryFn& f);

  // n caches that together hold this cache's keys, sharing its partitions;
  // for n = 1 the cache itself. Made on snapshots (whose store is a ring); a
  // cache with no ring yields none.
  std::vector<std::shared_ptr<Cache>> Split(int n);

  // Calls f for each key with values and its entry, partition by partition;
  // the first error stops and is returned. f must not change this cache.
  Error ApplyEntryFn(const EntryFn& f);

  // Releases the live store; the next write starts a new one.
  void Free();
  // Free, only when the live store and the snapshot hold nothing; true when
  // it freed. Checked and done under the cache's lock, so no write is lost.
  bool FreeIfEmpty();

  Clock::time_point LastWriteTime();
  void UpdateAge();
  void UpdateCompactTime(std::chrono::nanoseconds d);
  // One statistic "tsm1_cache" with the given tags and the counters.
  std::vector<models::Statistic> Statistics(const std::map<std::string, std::string>& tags) const;

  const CacheStatistics& stats() const { return stats_; }
  int64_t snapshotAttempts();

  friend std::shared_ptr<Cache> NewCache(uint64_t maxSize);

 private:
  // A cache holding only `store` and `size` bytes: a snapshot or a part.
  static std::shared_ptr<Cache> holding(std::shared_ptr<storer> store, uint64_t size);

  void init();
  // The snapshot kept after a failed write, or null; the caller holds mu_.
  std::shared_ptr<Cache> keptSnapshotLocked() const;
  // Drops the live store; the caller holds mu_ for writing.
  void freeLocked();
  // The cache's read lock, held while the live store is a ring.
  std::shared_lock<std::shared_mutex> lockInitialized();
  // Counts a write refused by the limit; the error, or success.
  Error checkLimit(uint64_t added);

  std::atomic<uint64_t> size_{0};
  std::atomic<uint64_t> snapshotSize_{0};
  std::atomic<uint32_t> initializedCount_{0};
  std::atomic<uint64_t> maxSize_{0};

  mutable std::shared_mutex mu_;
  std::shared_ptr<storer> store_;
  std::shared_ptr<Cache> snapshot_;
  bool snapshotting_ = false;
  int64_t snapshotAttempts_ = 0;
  Clock::time_point lastSnapshot_;
  // Kept as an atomic count of clock ticks, so that writers need not take
  // the write lock to set it.
  std::atomic<Clock::rep> lastWriteTime_{0};

  CacheStatistics stats_;
};

// A cache with the given byte limit (0: none) and no store yet.
std::shared_ptr<Cache> NewCache(uint64_t maxSize);

}  // namespace vorn::tsm1
