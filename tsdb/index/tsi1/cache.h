// The most recently used answers to "which series carry this tag value of
// this tag key in this measurement", as series-ID sets, with eviction of the
// least recently used entry beyond a fixed count.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/bytesutil/bytesutil.h"
#include "tsdb/series_set.h"

namespace vorn::tsi1 {

// The cache has a read-write lock that callers may take themselves. Get, Put
// and Delete take it exclusively (a hit changes the recency order). The
// lower-case operations are for callers that hold it: get needs it
// exclusively; exists, measurementContainsSets, addToSet and remove may run
// under the shared lock side by side, since they change only the sets inside
// entries, which carry their own locks.
class TagValueSeriesIDCache {
 public:
  // capacity 0 or less keeps nothing.
  explicit TagValueSeriesIDCache(int capacity) : capacity_(capacity) {}
  TagValueSeriesIDCache(const TagValueSeriesIDCache&) = delete;
  TagValueSeriesIDCache& operator=(const TagValueSeriesIDCache&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }

  // The cached set itself (shared with the cache, which may change it later
  // under the set's own lock: copy it before iterating), or null when the
  // triple is not cached or its entry holds no set. A hit makes the entry
  // the most recent.
  std::shared_ptr<tsdb::SeriesIDSet> Get(std::string_view name, std::string_view key, std::string_view value);
  // Caches a copy of ss (made under its read lock; null stays null) as the
  // most recent entry, then evicts the least recent one when over capacity.
  // A triple that is cached already keeps its set and its place.
  void Put(std::string_view name, std::string_view key, std::string_view value, const tsdb::SeriesIDSet* ss);
  // Removes id from the triple's set, if cached.
  void Delete(std::string_view name, std::string_view key, std::string_view value, uint64_t id);

  // ---- With the lock held ----
  // put and removeMeasurement need it exclusively.
  void put(std::string_view name, std::string_view key, std::string_view value, const tsdb::SeriesIDSet* ss);
  // Drops every entry of the measurement.
  void removeMeasurement(std::string_view name);
  std::shared_ptr<tsdb::SeriesIDSet> get(std::string_view name, std::string_view key, std::string_view value);
  bool exists(std::string_view name, std::string_view key, std::string_view value) const;
  bool measurementContainsSets(std::string_view name) const;
  // Adds id to the triple's set, giving an entry without a set its first
  // one; an uncached triple is left alone. The entry keeps its place.
  void addToSet(std::string_view name, std::string_view key, std::string_view value, uint64_t id);
  // Removes id from the triple's set; the entry stays, also with an empty
  // set.
  void remove(std::string_view name, std::string_view key, std::string_view value, uint64_t id);
  // Evicts the least recent entry when the cache holds more than its
  // capacity; at most one per call.
  void checkEviction();

  // The number of entries.
  size_t size() const { return evictor_.size(); }

 private:
  struct Element {
    std::string name, key, value;
    // Guards the creation of the first set of an entry by callers that hold
    // the cache's shared lock.
    std::mutex setMu;
    std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet;
  };
  using List = std::list<Element>;
  template <typename V>
  using Map = std::unordered_map<std::string, V, bytesutil::StringHash, std::equal_to<>>;
  using ValueMap = Map<List::iterator>;
  using KeyMap = Map<ValueMap>;

  Element* find(std::string_view name, std::string_view key, std::string_view value) const;
  List::iterator* findPlace(std::string_view name, std::string_view key, std::string_view value);

  std::shared_mutex mu_;
  Map<KeyMap> cache_;
  // Front: most recently used.
  List evictor_;
  int capacity_;
};

}  // namespace vorn::tsi1
