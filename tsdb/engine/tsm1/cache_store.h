// The storage beneath the cache: the per-key `entry`, the `partition` that
// maps keys to entries, the `ring` that spreads keys over a fixed set of
// partitions by hash, the `storer` interface through which the cache uses a
// ring, and `emptyStore`, which keeps nothing.
//
// An entry keeps its values in one typed list (16 bytes per float, integer or
// unsigned value; 16 per boolean; a time and a string per string value), so a
// cached value costs no separate heap object.
//
// Lock order: partition before entry. No operation takes a partition lock
// while holding an entry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pkg/bytesutil/bytesutil.h"
#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/value.h"
#include "vornql/data_type.h"

namespace vorn::tsm1 {

// Kind codes of cached values (the query-language data-type codes).
inline constexpr uint8_t kCacheKindNone = 0;
inline constexpr uint8_t kCacheKindFloat = 1;
inline constexpr uint8_t kCacheKindInteger = 2;
inline constexpr uint8_t kCacheKindString = 3;
inline constexpr uint8_t kCacheKindBoolean = 4;
inline constexpr uint8_t kCacheKindUnsigned = 9;

// Partitions of every ring that the cache creates.
inline constexpr int ringShards = 16;

// The kind code of one value; 0 for a value of no kind.
uint8_t valueType(const Value& v);

// The values of one entry: nothing yet, or one typed list.
using EntryValues = std::variant<std::monostate, FloatValues, IntegerValues, StringValues, BooleanValues, UnsignedValues>;

// The values of one key, all of one kind, in the order they were written.
// Safe for concurrent use; entries are shared (by shared_ptr) between the
// partition that holds them and the readers that looked them up, so a reader
// may keep using an entry after its key was removed or its partition reset.
class entry {
 public:
  entry() = default;
  entry(const entry&) = delete;
  entry& operator=(const entry&) = delete;

  // A new entry holding a copy of `values`; ErrFieldTypeConflict when they
  // are not all of the first value's kind, or when a value has no kind.
  static Result<std::shared_ptr<entry>> newEntryValues(const ValueList& values);
  static Result<std::shared_ptr<entry>> newEntryValues(const Values& values) { return newEntryValues(&values); }

  // Appends `values` when all are of the entry's kind (or, while the entry
  // has none, of the first new value's kind); else ErrFieldTypeConflict and
  // nothing is added. An empty list changes nothing.
  Error add(const ValueList& values);
  Error add(const Values& values) { return add(ValueList(&values)); }

  // Sorts by time; of equal timestamps the one written last stays.
  void deduplicate();
  // Deduplicates, then removes the values with min <= time <= max.
  void filter(int64_t min, int64_t max);

  size_t count() const;
  // Bytes the values account for: 16 per float, integer or unsigned value,
  // 9 per boolean, 8 plus the length per string.
  int64_t size() const;
  // The recorded kind code (0 while none).
  uint8_t vtype() const;
  // The query-language data type of the values; "no values to infer type"
  // for an entry without values.
  Result<vornql::DataType> VornQLType() const;

  // Appends copies of the values to `out`, in their current order.
  void appendTo(Values& out) const;

  // Where the next value added will be stored, as of the last add: a hint
  // for prefetching, read without the lock. It may be out of date, and
  // point into storage that a later change released: never dereference it.
  const void* appendHint() const { return appendHint_.load(std::memory_order_relaxed); }

  // Calls f with the typed list under the entry's read lock. f must not call
  // back into this entry.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(values_);
  }

 private:
  // add of one kind of list.
  template <typename List>
  Error addList(const List& values);
  // Sets appendHint_ from values_; under mu_ for writing.
  void setAppendHint();

  mutable std::shared_mutex mu_;
  EntryValues values_;
  uint8_t vtype_ = kCacheKindNone;
  std::atomic<const void*> appendHint_{nullptr};
};

using EntryFn = std::function<Error(std::string_view key, entry& e)>;

// What a write did to one key: added its values to the key's entry,
// created the entry, or was refused with ErrFieldTypeConflict (the values
// are not all of the entry's kind) and added nothing.
enum class WriteOutcome : uint8_t { kAdded, kCreated, kConflict };

// The interface of a store of entries by key. Keys are byte strings. See
// `ring` for the behaviour of each operation.
class storer {
 public:
  virtual ~storer() = default;

  virtual void add(std::string_view key, std::shared_ptr<tsm1::entry> e) = 0;
  virtual Error apply(const EntryFn& f) = 0;
  virtual Error applySerial(const EntryFn& f) = 0;
  virtual size_t count() = 0;
  virtual std::shared_ptr<tsm1::entry> entry(std::string_view key) = 0;
  virtual std::vector<std::string> keys(bool sorted) = 0;
  virtual void remove(std::string_view key) = 0;
  virtual void reset() = 0;
  virtual std::vector<std::shared_ptr<storer>> split(int n) = 0;
  // Adds values to the key's entry, creating it when absent; true when this
  // call created the entry.
  virtual Result<bool> write(const KeyValues& kv) = 0;
  Result<bool> write(std::string_view key, const Values& values) { return write(KeyValues(key, &values)); }
  // Writes every key as write does, in no fixed order, and sets
  // (*outcomes)[i] to what the write of values[i] did. The keys are
  // distinct.
  virtual void writeMulti(std::span<const KeyValues> values, std::vector<WriteOutcome>* outcomes) = 0;
};

// One partition: a map from key to entry under a read-write lock.
struct partition {
  partition() = default;
  partition(const partition&) = delete;
  partition& operator=(const partition&) = delete;

  using Map = std::unordered_map<std::string, std::shared_ptr<tsm1::entry>, bytesutil::StringHash, std::equal_to<>>;

  std::shared_ptr<tsm1::entry> lookup(std::string_view key) const;

  mutable std::shared_mutex mu;
  Map store;
};

// Keys spread by the xxHash64 (seed 0) of their bytes over a fixed number of
// partitions. Safe for concurrent use. Partitions are shared with the rings
// that `split` makes.
class ring final : public storer {
 public:
  explicit ring(std::vector<std::shared_ptr<partition>> partitions) : partitions_(std::move(partitions)) {}
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;

  void add(std::string_view key, std::shared_ptr<tsm1::entry> e) override;
  // Calls f for every key and entry (entries without values included), one
  // task per partition at once; waits for all tasks and returns the first
  // error. f runs under the partition's read lock and must not change this
  // store.
  Error apply(const EntryFn& f) override;
  // Calls f for every key with values, partition by partition, under the
  // partition's read lock; stops at the first error.
  Error applySerial(const EntryFn& f) override;
  // Keys whose entry holds values.
  size_t count() override;
  std::shared_ptr<tsm1::entry> entry(std::string_view key) override;
  // Copies of the keys whose entry holds values; ascending bytes if sorted.
  std::vector<std::string> keys(bool sorted) override;
  void remove(std::string_view key) override;
  // Drops every key; each partition's new map is sized for its old count.
  void reset() override;
  // n rings over the same partitions: partition i goes to ring i mod n.
  std::vector<std::shared_ptr<storer>> split(int n) override;
  using storer::write;
  Result<bool> write(const KeyValues& kv) override;
  // The keys are taken partition by partition: under one read lock of the
  // partition the entries of all its keys are found first, then the values
  // are added, so that the lookups of many keys are in flight at once and
  // no lock is taken per key but the entry's own. Keys new to the store are
  // then written one by one.
  void writeMulti(std::span<const KeyValues> values, std::vector<WriteOutcome>* outcomes) override;

  // The partition index of a key, by its KeyHash.
  size_t getPartition(std::string_view key) const { return partitionOfHash(KeyHash(key)); }
  size_t partitionOfHash(uint64_t hash) const { return size_t(hash % partitions_.size()); }
  size_t partitionCount() const { return partitions_.size(); }
  int64_t keysHint() const { return keysHint_.load(std::memory_order_relaxed); }

 private:
  partition& partitionOf(std::string_view key) { return *partitions_[getPartition(key)]; }

  std::atomic<int64_t> keysHint_{0};
  std::vector<std::shared_ptr<partition>> partitions_;
};

// A ring of n partitions (1 to 16), else "invalid number of paritions: %d".
Result<std::shared_ptr<ring>> newring(int n);

// The store of a cache that has not been written to: keeps nothing.
class emptyStore final : public storer {
 public:
  void add(std::string_view, std::shared_ptr<tsm1::entry>) override {}
  Error apply(const EntryFn&) override { return Error(); }
  Error applySerial(const EntryFn&) override { return Error(); }
  size_t count() override { return 0; }
  std::shared_ptr<tsm1::entry> entry(std::string_view) override { return nullptr; }
  std::vector<std::string> keys(bool) override { return {}; }
  void remove(std::string_view) override {}
  void reset() override {}
  std::vector<std::shared_ptr<storer>> split(int) override { return {}; }
  using storer::write;
  Result<bool> write(const KeyValues&) override { return false; }
  void writeMulti(std::span<const KeyValues> values, std::vector<WriteOutcome>* outcomes) override {
    outcomes->assign(values.size(), WriteOutcome::kAdded);
  }
};

}  // namespace vorn::tsm1
