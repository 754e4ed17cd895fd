// The values that one point write makes, by TSM key, kept from one write to
// the next.
//
// A write of a batch of points collects the values of each TSM key in point
// order and hands the keys in ascending byte order to the cache and the WAL.
// Writes mostly repeat the series of the writes before them, so this map
// keeps its keys, the storage of their lists and their sorted order when a
// write ends: a write of the same keys allocates nothing and sorts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// Used by one write at a time.
class PointValues {
 public:
  PointValues() = default;
  PointValues(const PointValues&) = delete;
  PointValues& operator=(const PointValues&) = delete;

  // The key's list, empty at the key's first use in a write. The reference
  // is valid until Clear.
  Values& List(std::string_view key);
  // The keys given values since the last Clear with their lists and
  // hashes, ascending by bytes. Valid until the next List or Clear.
  std::span<const KeyValues> Sorted();
  // Ends a write: every list is emptied. Lists longer than kKeptValues give
  // their storage back; all keys are dropped when fewer than half of them
  // were used by this write (and there are more than kKeptSpareKeys).
  void Clear();

  // The keys held, used or not (tests).
  size_t keysHeld() const { return slots_.size(); }

  static constexpr size_t kKeptValues = 4096;
  static constexpr size_t kKeptSpareKeys = 1024;

 private:
  struct Slot {
    std::string key;
    uint64_t keyHash;  // KeyHash(key), made once for the life of the slot
    Values values;
  };
  // A place of the open-addressing table: a slot number and the table hash
  // of its key (a hash cheaper than KeyHash, made for every value), so that
  // a probe compares keys only when the hashes agree.
  struct Place {
    uint64_t hash = 0;
    uint32_t slot = kNoSlot;
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // Doubles the table (at least 16 places) and places every slot again.
  void grow();
  static uint64_t tableHash(std::string_view key);

  // Slots never move (a deque grown at its end), so references to their
  // lists stay valid while keys are added.
  std::deque<Slot> slots_;
  // A power of two in size, at most half full; linear probing.
  std::vector<Place> table_;
  // Slot numbers by ascending key; the slots from order_.size() on are
  // new since the last Sorted.
  std::vector<uint32_t> order_;
  std::vector<KeyValues> sorted_;
};

// PointValues of finished writes, kept for the next ones. Safe for
// concurrent use.
class PointValuesPool {
 public:
  // Hands a map back to the pool when the write ends.
  struct Return {
    PointValuesPool* pool;
    void operator()(PointValues* v) const { pool->put(v); }
  };
  using Handle = std::unique_ptr<PointValues, Return>;

  // Keeps at most `capacity` maps.
  explicit PointValuesPool(size_t capacity) : capacity_(capacity) {}
  PointValuesPool(const PointValuesPool&) = delete;
  PointValuesPool& operator=(const PointValuesPool&) = delete;

  // A cleared map, kept or new.
  Handle Get();

 private:
  void put(PointValues* v);

  const size_t capacity_;
  std::mutex mu_;
  std::vector<std::unique_ptr<PointValues>> free_;
};

}  // namespace vorn::tsm1
