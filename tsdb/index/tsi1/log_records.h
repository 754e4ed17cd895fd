// The maps of a log file's in-memory index: from a name (measurement, tag
// key, tag value) to its record. A log holds a record for every tag value
// it has seen, often one per series, so a record costs no heap object of
// its own: records lie in chunks taken from the log's arena, in insertion
// order, and never move; a table of their numbers, probed linearly, finds
// a name with one probe, also when the name is added.
//
// Not safe for concurrent use; the log file's lock guards it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::tsi1 {

// The blocks of a log file's arena, mapped straight from the system: a log
// that is closed after its compaction gives its memory back at once, rather
// than leaving it to the allocator's free lists. Never fails: a mapping
// that cannot be made stops the program as any exhausted allocation does.
std::pmr::memory_resource* logArenaBlocks();

// V is constructed from the arena: V(std::pmr::memory_resource*). The arena
// must outlive the map; what the map took from it is given back only when
// the arena is released.
template <typename V>
class logRecords {
 public:
  using value_type = std::pair<const std::string_view, V>;

  explicit logRecords(std::pmr::memory_resource* arena) : arena_(arena) {}
  ~logRecords() { clear(); }
  logRecords(const logRecords&) = delete;
  logRecords& operator=(const logRecords&) = delete;

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  // The name and record of key, or nullptr.
  const value_type* find(std::string_view key) const {
    if (n_ == 0) return nullptr;
    const size_t h = hash(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) return nullptr;
      const entry* e = at(slots_[i] - 1);
      if (e->hash == h && e->kv.first == key) return &e->kv;
    }
  }
  value_type* find(std::string_view key) { return const_cast<value_type*>(std::as_const(*this).find(key)); }
  V* get(std::string_view key) {
    value_type* kv = find(key);
    return kv == nullptr ? nullptr : &kv->second;
  }
  const V* get(std::string_view key) const {
    const value_type* kv = find(key);
    return kv == nullptr ? nullptr : &kv->second;
  }

  // The record of key and whether it was made now. A new record is made
  // under the name keep(key) returns (bytes equal to key's, kept as long as
  // the record).
  template <typename Keep>
  std::pair<V*, bool> findOrAdd(std::string_view key, Keep&& keep) {
    if ((n_ + 1) * 4 > slots_.size() * 3) grow();
    const size_t h = hash(key);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      if (slots_[i] == 0) break;
      entry* e = at(slots_[i] - 1);
      if (e->hash == h && e->kv.first == key) return {&e->kv.second, false};
    }
    entry* e = place();
    new (e) entry{h, value_type(std::piecewise_construct, std::forward_as_tuple(keep(key)),
                                std::forward_as_tuple(arena_))};
    slots_[i] = uint32_t(++n_);
    return {&e->kv.second, true};
  }

  // Drops every record; the memory stays with the arena.
  void clear() {
    for (value_type& kv : *this) kv.~value_type();
    chunks_.clear();
    slots_.clear();
    n_ = 0;
  }

  template <bool Const>
  class iter {
   public:
    using owner = std::conditional_t<Const, const logRecords, logRecords>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    iter(owner* m, size_t i) : m_(m), i_(i) {}
    reference operator*() const { return m_->at(i_)->kv; }
    auto* operator->() const { return &m_->at(i_)->kv; }
    iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iter& o) const { return i_ == o.i_; }

   private:
    owner* m_;
    size_t i_;
  };
  iter<false> begin() { return {this, 0}; }
  iter<false> end() { return {this, n_}; }
  iter<true> begin() const { return {this, 0}; }
  iter<true> end() const { return {this, n_}; }

 private:
  struct entry {
    size_t hash;
    value_type kv;
  };
  // Chunks hold 4, 8, 16, ... up to kMaxChunk entries, then kMaxChunk each:
  // small maps (a measurement's tag keys) stay small.
  static constexpr size_t kFirstChunk = 4;
  static constexpr size_t kMaxChunk = 1024;
  static size_t chunkSize(size_t c) { return c >= 8 ? kMaxChunk : kFirstChunk << c; }
  // The entries before chunk c: 4 + 8 + ... while the chunks double.
  static size_t chunkStart(size_t c) {
    return c <= 8 ? kFirstChunk * ((size_t(1) << c) - 1) : kFirstChunk * 255 + (c - 8) * kMaxChunk;
  }

  static size_t hash(std::string_view key) { return std::hash<std::string_view>()(key); }

  entry* at(size_t i) const {
    // Before chunk 8, chunk c starts at 4 * (2^c - 1).
    const size_t c = i >= chunkStart(8) ? 8 + (i - chunkStart(8)) / kMaxChunk
                                        : size_t(std::bit_width(i / kFirstChunk + 1)) - 1;
    return chunks_[c] + (i - chunkStart(c));
  }

  // Storage for entry n_.
  entry* place() {
    const size_t c = chunks_.size();
    if (c == 0 || n_ == chunkStart(c)) {
      chunks_.push_back(static_cast<entry*>(arena_->allocate(chunkSize(c) * sizeof(entry), alignof(entry))));
      return chunks_.back();
    }
    return chunks_.back() + (n_ - chunkStart(c - 1));
  }

  void grow() {
    slots_.assign(slots_.empty() ? 8 : slots_.size() * 2, 0);
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < n_; ++k) {
      size_t i = at(k)->hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = uint32_t(k + 1);
    }
  }

  std::pmr::memory_resource* arena_;
  std::vector<entry*> chunks_;
  // Entry numbers plus one; 0 marks a free slot.
  std::vector<uint32_t> slots_;
  size_t n_ = 0;
};

}  // namespace vorn::tsi1
