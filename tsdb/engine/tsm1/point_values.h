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
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// Used by one write at a time.
class PointValues {
 public:
  PointValues() = default;
  PointValues(const PointValues&) = delete;
  PointValues& operator=(const PointValues&) = delete;

  // Appends v, a FloatValue, IntegerValue, UnsignedValue, BooleanValue or
  // StringValue, to the key's list. A key's values are kept in a list of
  // their kind; one that gets values of two kinds keeps them all as Values,
  // in order, for the cache to refuse.
  template <typename V>
  void Add(std::string_view key, V v) {
    appendTo(slot(key).list, std::move(v));
  }
  // The keys given values since the last Clear with their lists and
  // hashes, ascending by bytes. Valid until the next Add or Clear.
  std::span<const KeyValues> Sorted();
  // Ends a write: every list is emptied. What is kept for the next write
  // is bounded: all keys are dropped when there are more than kKeptKeys, or
  // when fewer than half of them were used by this write (and more than
  // kKeptSpareKeys were not); the lists give their storage back when this
  // write held more than kKeptValues values.
  void Clear();

  // The keys held, used or not, and the values the lists have room for
  // (tests).
  size_t keysHeld() const { return slots_.size(); }
  size_t valuesKept() const;

  static constexpr size_t kKeptKeys = size_t(1) << 15;
  static constexpr size_t kKeptSpareKeys = 1024;
  static constexpr size_t kKeptValues = size_t(1) << 18;

 private:
  // A key's values: a list of one kind, or of several kinds. An emptied
  // list keeps its kind and its storage for the next write.
  using List = std::variant<FloatValues, IntegerValues, UnsignedValues, BooleanValues, StringValues, Values>;

  struct Slot {
    size_t keyAt;  // the key is keys_[keyAt, keyAt + keyLen)
    size_t keyLen;
    uint64_t keyHash;  // KeyHash(key), made once for the life of the slot
    List list;
  };
  // A place of the open-addressing table: a slot number and the table hash
  // of its key (a hash cheaper than KeyHash, made for every value), so that
  // a probe compares keys only when the hashes agree.
  struct Place {
    uint64_t hash = 0;
    uint32_t slot = kNoSlot;
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // The key's slot, made when missing; valid until the next call.
  Slot& slot(std::string_view key);
  // Doubles the table (at least 16 places) and places every slot again.
  void grow();
  static uint64_t tableHash(std::string_view key);

  template <typename V>
  static void appendTo(List& list, V v) {
    if (auto* typed = std::get_if<std::vector<V>>(&list)) {
      typed->push_back(std::move(v));
      return;
    }
    const bool empty = std::visit([](const auto& l) { return l.empty(); }, list);
    if (empty) {
      list.template emplace<std::vector<V>>().push_back(std::move(v));
      return;
    }
    if (!std::holds_alternative<Values>(list)) {
      // A second kind: the values so far become Values, in order.
      Values all;
      std::visit([&all](const auto& l) { all.insert(all.end(), l.begin(), l.end()); }, list);
      list = std::move(all);
    }
    std::get<Values>(list).emplace_back(std::move(v));
  }

  std::string_view keyOf(const Slot& s) const { return std::string_view(keys_).substr(s.keyAt, s.keyLen); }

  // The keys of all slots, one after the other in the order they came.
  std::string keys_;
  std::vector<Slot> slots_;
  // A power of two in size, at most half full; linear probing.
  std::vector<Place> table_;
  // The slot of each Add of the previous write and of this one, in order.
  // Writes mostly repeat their keys in the same order, so the n-th key of
  // a write is looked for first where the n-th key of the previous write
  // was: one comparison, no hash and no probe.
  std::vector<uint32_t> lastAdds_;
  std::vector<uint32_t> adds_;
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
