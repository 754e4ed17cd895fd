// The in-memory tables of a series index: from a binary series key to its
// series ID, and from a series ID to the offset of its insert entry. No
// entry costs a heap object of its own. The key table is an
// open-addressing table with linear probing in one flat array: a slot holds
// a view of the key where it lies in the mapped segments (24 bytes); it is
// sized for the entries it is told to expect and doubles once seven eighths
// full. The ID table keeps the IDs of a partition (one in eight from the
// first, without long gaps) in a list of offsets by position, 8 bytes each,
// and any other ID in a small open-addressing table.
//
// A table's const lookups may run side by side; a change must not run
// beside anything else (the series partition serialises writers, and the
// series index makes its key table under its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vorn::tsdb {

// From a key to an ID. The table keeps views, not copies: the bytes of every
// key put must stay valid, and unchanged, while the table is in use (keys of
// a series index view the segments' mappings, which outlive it).
class SeriesKeyIDTable {
 public:
  SeriesKeyIDTable() = default;

  // Makes room for n entries in all, so that they go in without growth.
  void Reserve(size_t n);
  // Records id for key, replacing the ID of an equal key put before. hash is
  // any 64-bit hash of the key's bytes, the same for every call with equal
  // bytes.
  void Put(std::string_view key, uint64_t hash, uint64_t id);
  // The ID put last for key, or nullptr; valid until the next Put.
  const uint64_t* Get(std::string_view key, uint64_t hash) const;
  size_t size() const { return n_; }
  void clear();

 private:
  struct Slot {
    const char* key = nullptr;  // nullptr: empty
    uint32_t len = 0;
    uint32_t tag = 0;  // the hash's high 32 bits
    uint64_t id = 0;
  };
  static uint32_t tagOf(uint64_t hash) { return uint32_t(hash >> 32); }
  // The home slot of a tag: the tag scaled to the table's size.
  size_t home(uint32_t tag) const { return size_t((uint64_t(tag) * slots_.size()) >> 32); }
  void rebuild(size_t slots);

  std::vector<Slot> slots_;
  size_t n_ = 0;
};

// From an ID to an offset.
class SeriesIDOffsetTable {
 public:
  SeriesIDOffsetTable() = default;

  // Makes room for n IDs in the list.
  void Reserve(size_t n) { dense_.reserve(n); }
  // Records offset for id, replacing the offset put before.
  void Put(uint64_t id, int64_t offset);
  // The offset put last for id, or nullptr; valid until the next Put.
  const int64_t* Get(uint64_t id) const;
  // The number of distinct IDs put.
  size_t size() const { return denseN_ + n_ + (hasZero_ ? 1 : 0); }
  void clear();

 private:
  // IDs base_, base_ + kStep, ... by position; 0 marks a position without
  // an ID. A gap longer than kMaxGap positions sends an ID to the table.
  static constexpr uint64_t kStep = 8;
  static constexpr size_t kMaxGap = 4096;
  int64_t* denseSlot(uint64_t id);
  const int64_t* denseSlot(uint64_t id) const { return const_cast<SeriesIDOffsetTable*>(this)->denseSlot(id); }

  struct Slot {
    uint64_t id = 0;  // 0: empty; ID 0 is kept apart
    int64_t offset = 0;
  };
  // Fibonacci hashing: the high bits of the product spread the IDs over the
  // whole table.
  size_t home(uint64_t id) const { return size_t((id * 0x9E3779B97F4A7C15ull) >> shift_); }
  void grow();
  // The table's slot of id, or nullptr; with add one is made.
  Slot* tableSlot(uint64_t id, bool add);

  uint64_t base_ = 0;
  std::vector<int64_t> dense_;
  size_t denseN_ = 0;
  std::vector<Slot> slots_;
  int shift_ = 64;
  size_t n_ = 0;
  bool hasZero_ = false;
  int64_t zeroOffset_ = 0;
};

}  // namespace vorn::tsdb
