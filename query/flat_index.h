// An index of hashed entries that keeps its storage from one use to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::query {

// Positions in an array of entries that its owner fills, found by a hash of
// the entry. The first few are kept in the index itself and searched in
// turn, which is the common case (a run of points holds one or two tags
// records); beyond them an open-addressing table with linear probing, kept
// at most half full. Clear takes constant time and keeps the storage (each
// slot carries the number of the filling it belongs to), so a reader that
// empties and fills it again and again, once per run of points, allocates
// nothing once it has grown.
class FlatIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The position stored under hash for which same(position) holds, or kNone.
  template <typename Same>
  uint32_t Find(uint64_t hash, const Same& same) const {
    if (live_ <= kInline) {
      for (size_t i = 0; i < live_; ++i) {
        if (inline_[i].hash == hash && same(inline_[i].pos)) return inline_[i].pos;
      }
      return kNone;
    }
    for (size_t i = home(hash);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.fill != fill_) return kNone;
      if (s.hash == hash && same(s.pos)) return s.pos;
    }
  }

  // Stores pos under hash; the entry must not be stored yet.
  void Insert(uint64_t hash, uint32_t pos) {
    if (live_ < kInline) {
      inline_[live_++] = Entry{hash, pos};
      return;
    }
    if (live_ == kInline) {
      // The entries move to the table, whose slots of earlier fillings are
      // all stale.
      if (slots_.size() < 4 * kInline) grow();
      for (const Entry& e : inline_) place(e.hash, e.pos);
    }
    if ((live_ + 1) * 2 > slots_.size()) grow();
    place(hash, pos);
    ++live_;
  }

  void Clear() {
    if (live_ > kInline) ++fill_;
    live_ = 0;
  }

 private:
  static constexpr size_t kInline = 4;

  struct Entry {
    uint64_t hash = 0;
    uint32_t pos = 0;
  };
  struct Slot {
    uint64_t hash = 0;
    uint64_t fill = 0;  // the filling the slot belongs to; live when it is fill_
    uint32_t pos = 0;
  };

  // Fibonacci hashing: the top bits of the product, so that hashes that
  // differ only in high or low bits (addresses) still spread.
  size_t home(uint64_t hash) const { return size_t((hash * 0x9E3779B97F4A7C15ull) >> shift_); }

  void place(uint64_t hash, uint32_t pos) {
    size_t i = home(hash);
    while (slots_[i].fill == fill_) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{hash, fill_, pos};
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t n = old.empty() ? 4 * kInline : old.size() * 2;
    slots_.assign(n, Slot{});
    shift_ = 64 - __builtin_ctzll(n);
    for (const Slot& s : old) {
      if (s.fill == fill_) place(s.hash, s.pos);
    }
  }

  Entry inline_[kInline];
  std::vector<Slot> slots_;  // a power of two in size, or empty
  int shift_ = 64;
  uint64_t fill_ = 1;  // never 0, the fill of a new slot
  size_t live_ = 0;
};

}  // namespace vorn::query
