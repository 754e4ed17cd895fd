/*
 * Keeps two in-memory lookups, from key bytes to a series ID and from an ID to an entry offset.
 * Hash slots are probed linearly and freed only all together, so a lookup may stop at the first
 * empty slot. Adding grows a table before probing it, which leaves at least one slot empty and so
 * ends each probe. Offsets go to a plain list where the IDs are regular, to hash slots otherwise.
 */
#include "tsdb/series_index_tables.h"

#include <algorithm>
#include <bit>

namespace vorn::tsdb {

namespace {

// Tables start at this many slots and double once 7/8 full.
constexpr size_t kMinSlots = 16;

// Counts the entry about to go in: 16 slots take 14 entries (14 * 8 = 112 = 16 * 7), and the 15th
// makes the table grow.
bool full(size_t n, size_t slots) { return (n + 1) * 8 > slots * 7; }

}  // namespace

// ---- SeriesKeyIDTable ---------------------------------------------------------

void SeriesKeyIDTable::clear() {
  slots_ = {};
  n_ = 0;
}

void SeriesKeyIDTable::rebuild(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  for (const Slot& s : old) {
    if (s.key == nullptr) continue;
    // The stored tag alone gives the new home, so growth reads no key bytes.
    size_t i = home(s.tag);
    while (slots_[i].key != nullptr) i = i + 1 == slots_.size() ? 0 : i + 1;
    slots_[i] = s;
  }
}

void SeriesKeyIDTable::Reserve(size_t n) {
  // Enough that full() stays false through the nth entry: n = 100 gives 115 + 2 = 117 slots, and
  // 100 * 8 = 800 is within 117 * 7 = 819.
  const size_t slots = std::max(kMinSlots, (n + 1) * 8 / 7 + 2);
  if (slots > slots_.size()) rebuild(slots);
}

void SeriesKeyIDTable::Put(std::string_view key, uint64_t hash, uint64_t id) {
  if (slots_.empty() || full(n_, slots_.size())) rebuild(std::max(kMinSlots, slots_.size() * 2));
  const uint32_t tag = tagOf(hash);
  for (size_t i = home(tag);; i = i + 1 == slots_.size() ? 0 : i + 1) {
    Slot& s = slots_[i];
    if (s.key == nullptr) {
      s = Slot{key.data(), uint32_t(key.size()), tag, id};
      ++n_;
      return;
    }
    if (s.tag == tag && s.len == key.size() && std::memcmp(s.key, key.data(), key.size()) == 0) {
      // The newest view of equal bytes is kept; either serves.
      s.key = key.data();
      s.id = id;
      return;
    }
  }
}

const uint64_t* SeriesKeyIDTable::Get(std::string_view key, uint64_t hash) const {
  if (n_ == 0) return nullptr;
  const uint32_t tag = tagOf(hash);
  for (size_t i = home(tag);; i = i + 1 == slots_.size() ? 0 : i + 1) {
    const Slot& s = slots_[i];
    if (s.key == nullptr) return nullptr;
    if (s.tag == tag && s.len == key.size() && std::memcmp(s.key, key.data(), key.size()) == 0) return &s.id;
  }
}

// ---- SeriesIDOffsetTable --------------------------------------------------------

void SeriesIDOffsetTable::clear() {
  base_ = 0;
  dense_ = {};
  denseN_ = 0;
  slots_ = {};
  shift_ = 64;
  n_ = 0;
  hasZero_ = false;
  zeroOffset_ = 0;
}

int64_t* SeriesIDOffsetTable::denseSlot(uint64_t id) {
  // With base_ 3, ID 19 is position 2 and ID 20 has none. A smaller ID is turned away first, as id
  // - base_ would wrap.
  if (base_ == 0 || id < base_ || (id - base_) % kStep != 0) return nullptr;
  const uint64_t pos = (id - base_) / kStep;
  return pos < dense_.size() ? &dense_[size_t(pos)] : nullptr;
}

void SeriesIDOffsetTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kMinSlots : old.size() * 2, Slot{});
  shift_ = 64 - std::countr_zero(slots_.size());
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == 0) continue;
    size_t i = home(s.id);
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

SeriesIDOffsetTable::Slot* SeriesIDOffsetTable::tableSlot(uint64_t id, bool add) {
  if (add && (slots_.empty() || full(n_, slots_.size()))) grow();
  // Must come before home(), whose shift by 64 is undefined until grow() has set shift_.
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(id);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.id == id) return &s;
    if (s.id == 0) {
      if (!add) return nullptr;
      s.id = id;
      ++n_;
      return &s;
    }
  }
}

void SeriesIDOffsetTable::Put(uint64_t id, int64_t offset) {
  if (id == 0) {
    hasZero_ = true;
    zeroOffset_ = offset;
    return;
  }
  // Each ID lives in one place: the list, where 0 marks a free position
  // (so an offset of 0 cannot live there), or the table.
  if (Slot* t = n_ > 0 ? tableSlot(id, false) : nullptr) {
    t->offset = offset;
    return;
  }
  if (base_ == 0) base_ = id;
  int64_t* d = denseSlot(id);
  // The list stretches over gaps below kMaxGap: holding one position, it still grows for position
  // 4096, while 4097 goes to the table.
  if (d == nullptr && offset != 0 && id >= base_ && (id - base_) % kStep == 0 &&
      (id - base_) / kStep < dense_.size() + kMaxGap) {
    dense_.resize(size_t((id - base_) / kStep) + 1, 0);
    d = &dense_.back();
  }
  if (d != nullptr && offset != 0) {
    if (*d == 0) ++denseN_;
    *d = offset;
    return;
  }
  // An offset of 0 moves the ID from the list to the table; denseN_ falls as n_ rises, so size()
  // does not change.
  if (d != nullptr && *d != 0) {
    *d = 0;
    --denseN_;
  }
  tableSlot(id, true)->offset = offset;
}

const int64_t* SeriesIDOffsetTable::Get(uint64_t id) const {
  if (id == 0) return hasZero_ ? &zeroOffset_ : nullptr;
  if (const int64_t* d = denseSlot(id); d != nullptr && *d != 0) return d;
  if (n_ == 0) return nullptr;
  const Slot* t = const_cast<SeriesIDOffsetTable*>(this)->tableSlot(id, false);
  return t == nullptr ? nullptr : &t->offset;
}

}  // namespace vorn::tsdb
