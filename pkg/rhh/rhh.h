// Robin Hood hash map from byte-string keys to values.
//
// The hash (HashKey), the home slot (hash & mask), the distance formula
// (Dist), the placement rule of insert and the growth rule fix the layout of
// every on-disk hash index: their writers fill a HashMap and write its slots
// in slot order, and their readers probe with the same rules as Get. Changing
// any of them changes what is written to disk.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::rhh {

// The hash of a key: XXH64 (seed 0) read as a signed value, 0 replaced by 1
// and a negative value negated (the smallest 64-bit value stays as it is).
// Never 0, so 0 marks an empty slot.
int64_t HashKey(std::string_view key);

// HashKey of the 8 big-endian bytes of v.
int64_t HashUint64(uint64_t v);

// The transformation HashKey applies to a raw XXH64 value.
int64_t HashFromXXH64(uint64_t h);

// How many slots slot i lies beyond the home slot of hash, wrapping around.
inline int64_t Dist(int64_t hash, int64_t i, int64_t capacity) {
  const int64_t mask = capacity - 1;
  return (i + capacity - (hash & mask)) & mask;
}

// Members default to DefaultOptions, so that a capacity given alone keeps a
// sound load factor.
struct Options {
  int64_t Capacity = 256;  // requested number of slots
  int LoadFactor = 90;     // percent
};

inline constexpr Options DefaultOptions{256, 90};

// The largest number of slots a map accepts.
inline constexpr int64_t kMaxCapacity = int64_t(1) << 61;

// An open-addressing map that places entries by Robin Hood probing. It keeps
// its own copy of every key; values are stored as given and may be absent
// (std::nullopt), in which case the key is counted by Len but not listed by
// Keys. Not safe for concurrent use: callers serialise all access. Pointers
// and views it returns are valid until the next Put, Reset or destruction.
//
// Without KeepKeys the map keeps no keys, for writers of hash indexes that
// put each key once, always with a value: a Put never replaces (a key put
// twice is two entries), Get and Keys are not offered, and the slots are
// laid out as the keyed map lays them out for the same Puts of distinct
// keys. A slot then costs the hash and the value alone.
template <typename V, bool KeepKeys = true>
class HashMap {
  struct KeyedElement {
    std::string key;
    std::optional<V> value;
  };
  struct BareElement {
    V value{};
  };

 public:
  using Element = std::conditional_t<KeepKeys, KeyedElement, BareElement>;

  explicit HashMap(Options opt = DefaultOptions) : loadFactor_(opt.LoadFactor) {
    if (opt.Capacity > kMaxCapacity) {
      std::fputs("unreachable\n", stderr);
      std::abort();
    }
    int64_t cap = 2;
    while (cap < opt.Capacity) cap <<= 1;
    alloc(cap);
  }

  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;
  HashMap(HashMap&&) noexcept = default;
  HashMap& operator=(HashMap&&) noexcept = default;

  // Inserts key or replaces its value. The count is raised before the growth
  // test, so replacing a value while the map holds exactly threshold entries
  // also doubles it; that keeps the slot layout of written indexes.
  void Put(std::string_view key, std::optional<V> value) {
    if constexpr (!KeepKeys) {
      if (!value) {
        std::fputs("rhh: a map without keys takes values only\n", stderr);
        std::abort();
      }
    }
    ++n_;
    // The second test only matters for load factors above 100, where the
    // table would otherwise fill up and the probe never find a free slot.
    if (n_ > threshold_ || n_ > capacity_) grow();
    if (insert(HashKey(key), key, std::move(value))) --n_;
  }

  // The value stored under key, or null when the key is absent or was put
  // without a value.
  const V* Get(std::string_view key) const
    requires KeepKeys
  {
    int64_t i = index(key);
    if (i < 0 || !elems_[size_t(i)].value) return nullptr;
    return &*elems_[size_t(i)].value;
  }
  V* Get(std::string_view key)
    requires KeepKeys
  {
    return const_cast<V*>(std::as_const(*this).Get(key));
  }

  int64_t Len() const { return n_; }
  int64_t Cap() const { return capacity_; }

  // The key and value of slot i; empty key and no value for an empty slot or
  // an index outside the table.
  std::pair<std::string_view, const V*> Elem(int64_t i) const {
    if (i < 0 || i >= capacity_ || hashes_[size_t(i)] == 0) return {std::string_view(), nullptr};
    const Element& e = elems_[size_t(i)];
    if constexpr (KeepKeys) {
      return {e.key, e.value ? &*e.value : nullptr};
    } else {
      return {std::string_view(), &e.value};
    }
  }

  // The keys of all slots holding a value, sorted bytewise (unsigned).
  std::vector<std::string> Keys() const
    requires KeepKeys
  {
    std::vector<std::string> keys;
    keys.reserve(size_t(n_));
    for (int64_t i = 0; i < capacity_; ++i) {
      if (hashes_[size_t(i)] != 0 && elems_[size_t(i)].value) keys.push_back(elems_[size_t(i)].key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // 1 + the mean distance of the entries from their home slots; NaN when
  // the map is empty.
  double AverageProbeCount() const {
    double sum = 0;
    for (int64_t i = 0; i < capacity_; ++i) {
      if (hashes_[size_t(i)] != 0) sum += double(Dist(hashes_[size_t(i)], i, capacity_));
    }
    if (n_ == 0) return std::numeric_limits<double>::quiet_NaN();
    return 1 + sum / double(n_);
  }

  // Empties every slot, keeping the capacity and the key buffers.
  void Reset() {
    for (int64_t i = 0; i < capacity_; ++i) {
      hashes_[size_t(i)] = 0;
      if constexpr (KeepKeys) {
        elems_[size_t(i)].key.clear();
        elems_[size_t(i)].value.reset();
      }
    }
    n_ = 0;
  }

 private:
  static std::string_view keyOf(const Element& e) {
    if constexpr (KeepKeys) {
      return e.key;
    } else {
      return {};
    }
  }

  void alloc(int64_t cap) {
    capacity_ = cap;
    mask_ = cap - 1;
    // capacity × loadFactor / 100 without overflowing for large tables.
    threshold_ = cap / 100 * loadFactor_ + cap % 100 * loadFactor_ / 100;
    hashes_.assign(size_t(cap), 0);
    elems_.clear();
    elems_.resize(size_t(cap));
  }

  // Places (hash, key, value); returns true when the key was already there.
  // A slot counts as holding the key only when it is occupied, so an empty
  // key placed into a free slot is a new entry.
  bool insert(int64_t hash, std::string_view key, std::optional<V> value) {
    int64_t pos = hash & mask_;
    int64_t dist = 0;
    // Once an entry is displaced, the key being placed lives in tmpKey_.
    bool owned = false;
    for (;;) {
      const size_t p = size_t(pos);
      Element& e = elems_[p];
      const bool empty = hashes_[p] == 0;
      if (empty || (KeepKeys && hashes_[p] == hash && keyOf(e) == key)) {
        hashes_[p] = hash;
        if constexpr (KeepKeys) {
          e.value = std::move(value);
          e.key.assign(key.data(), key.size());
        } else {
          e.value = std::move(*value);
        }
        return !empty;
      }
      int64_t d = Dist(hashes_[p], pos, capacity_);
      if (d < dist) {
        std::swap(hash, hashes_[p]);
        if constexpr (KeepKeys) {
          std::swap(value, e.value);
        } else {
          std::swap(*value, e.value);
        }
        if constexpr (KeepKeys) {
          if (!owned) {
            tmpKey_.assign(key.data(), key.size());
            owned = true;
          }
          std::swap(tmpKey_, e.key);
          key = tmpKey_;
        }
        dist = d;
      }
      pos = (pos + 1) & mask_;
      ++dist;
    }
  }

  void grow() {
    std::vector<int64_t> oldHashes = std::move(hashes_);
    std::vector<Element> oldElems = std::move(elems_);
    alloc(capacity_ * 2);
    for (size_t i = 0; i < oldHashes.size(); ++i) {
      if (oldHashes[i] != 0) place(oldHashes[i], std::move(oldElems[i]));
    }
  }

  // insert for an entry known to be absent (growth), moving its key buffer
  // instead of copying it. Places exactly as insert would.
  void place(int64_t hash, Element&& carried) {
    int64_t pos = hash & mask_;
    int64_t dist = 0;
    for (;;) {
      const size_t p = size_t(pos);
      if (hashes_[p] == 0) {
        hashes_[p] = hash;
        elems_[p] = std::move(carried);
        return;
      }
      int64_t d = Dist(hashes_[p], pos, capacity_);
      if (d < dist) {
        std::swap(hash, hashes_[p]);
        std::swap(carried, elems_[p]);
        dist = d;
      }
      pos = (pos + 1) & mask_;
      ++dist;
    }
  }

  // The slot holding key, or -1. Stops at the first empty slot or at the
  // first resident lying closer to its home than the probe has travelled.
  int64_t index(std::string_view key) const
    requires KeepKeys
  {
    const int64_t hash = HashKey(key);
    int64_t pos = hash & mask_;
    for (int64_t dist = 0;; ++dist) {
      const int64_t h = hashes_[size_t(pos)];
      if (h == 0) return -1;
      if (Dist(h, pos, capacity_) < dist) return -1;
      if (h == hash && elems_[size_t(pos)].key == key) return pos;
      pos = (pos + 1) & mask_;
    }
  }

  std::vector<int64_t> hashes_;
  std::vector<Element> elems_;
  int64_t n_ = 0;
  int64_t capacity_ = 0;
  int64_t threshold_ = 0;
  int64_t mask_ = 0;
  int loadFactor_ = 0;
  std::string tmpKey_;
};

// A map with the smallest power-of-two capacity of at least opt.Capacity
// and 2 slots.
template <typename V, bool KeepKeys = true>
HashMap<V, KeepKeys> NewHashMap(Options opt = DefaultOptions) {
  return HashMap<V, KeepKeys>(opt);
}

}  // namespace vorn::rhh
