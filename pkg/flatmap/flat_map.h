// A hash map from byte strings it does not own to values kept in its own
// slots: open addressing with linear probing over one array, so that a map
// of many small entries costs one allocation to fill and one to drop, and a
// lookup reads one slot per probe (the stored hash is compared before the
// key's bytes).
//
// Keys are views: the bytes of every key put into the map must outlive the
// map's use of it, and must not change meanwhile. References to values and
// iterators are valid until the next insertion, clear or destruction.
// Iteration order is unspecified. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <xxhash.h>

namespace vorn::flatmap {

template <typename V>
class ViewMap {
 public:
  using key_type = std::string_view;
  using mapped_type = V;
  using value_type = std::pair<std::string_view, V>;

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty
    value_type kv;
  };

  template <typename S, typename T>
  class iter {
   public:
    iter(S* at, S* end) : at_(at), end_(end) { skip(); }
    T& operator*() const { return at_->kv; }
    T* operator->() const { return &at_->kv; }
    iter& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const iter& o) const { return at_ == o.at_; }

   private:
    void skip() {
      while (at_ != end_ && at_->hash == 0) ++at_;
    }
    S* at_;
    S* end_;
  };

 public:
  using iterator = iter<Slot, value_type>;
  using const_iterator = iter<const Slot, const value_type>;

  ViewMap() = default;
  ViewMap(ViewMap&&) noexcept = default;
  ViewMap& operator=(ViewMap&&) noexcept = default;
  ViewMap(const ViewMap&) = default;
  ViewMap& operator=(const ViewMap&) = default;

  iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
  iterator end() { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
  const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
  const_iterator end() const {
    return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(std::string_view key) {
    Slot* s = slot(key, hashOf(key));
    return s == nullptr || s->hash == 0 ? end() : iterator(s, slots_.data() + slots_.size());
  }
  const_iterator find(std::string_view key) const {
    const Slot* s = const_cast<ViewMap*>(this)->slot(key, hashOf(key));
    return s == nullptr || s->hash == 0 ? end() : const_iterator(s, slots_.data() + slots_.size());
  }

  // The entry of key, inserted (default-made, with this view as its key)
  // when absent, and whether it was inserted. The key view of an inserted
  // entry may be replaced through the iterator by a view of equal bytes.
  std::pair<iterator, bool> try_emplace(std::string_view key) {
    const uint64_t h = hashOf(key);
    if (!fits(size_ + 1, slots_.size())) rehash(slots_.empty() ? 8 : slots_.size() * 2);
    Slot* s = slot(key, h);
    const bool inserted = s->hash == 0;
    if (inserted) {
      s->hash = h;
      s->kv.first = key;
      ++size_;
    }
    return {iterator(s, slots_.data() + slots_.size()), inserted};
  }

  V& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Drops every entry and the slots.
  void clear() {
    slots_ = {};
    size_ = 0;
  }

 private:
  static uint64_t hashOf(std::string_view key) {
    const uint64_t h = XXH3_64bits(key.data(), key.size());
    return h == 0 ? 1 : h;
  }

  // The slot holding key, or the empty slot where it belongs; null for a
  // map without slots.
  Slot* slot(std::string_view key, uint64_t h) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.hash == 0 || (s.hash == h && s.kv.first == key)) return &s;
    }
  }

  // At most three quarters of the slots are in use.
  static bool fits(size_t n, size_t slots) { return n * 4 <= slots * 3; }

  void rehash(size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(slots);
    const size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
      if (s.hash == 0) continue;
      size_t i = size_t(s.hash) & mask;
      while (slots_[i].hash != 0) i = (i + 1) & mask;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace vorn::flatmap
