/*
 * Gathers a write's values by key and lists them in key order, with a pool that passes the maps
 * from write to write. Add finds its list through slot, which tries the previous write's order,
 * then the hash table, then makes a slot. Sorted lists the non-empty slots, and Clear empties them
 * while keeping bounded storage. Slots are referred to by number throughout, so the table, the
 * order and the add history stay valid when the slot vector moves.
 */
#include "tsdb/engine/tsm1/point_values.h"

#include <algorithm>

#include <xxhash.h>

namespace vorn::tsm1 {

uint64_t PointValues::tableHash(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

PointValues::Slot& PointValues::slot(std::string_view key) {
  // The count of adds so far is the position in this write. If the previous write's third add went
  // to slot 7, the third add here compares with slot 7's key first.
  if (const size_t n = adds_.size(); n < lastAdds_.size()) {
    const uint32_t guess = lastAdds_[n];
    if (keyOf(slots_[guess]) == key) {
      adds_.push_back(guess);
      return slots_[guess];
    }
  }
  const uint64_t hash = tableHash(key);
  if (!table_.empty()) {
    const size_t mask = table_.size() - 1;
    // Ends without a bound on i because the table is at most half full, so a free place is always
    // reached.
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
      const Place& p = table_[i];
      if (p.slot == kNoSlot) break;
      if (p.hash == hash && keyOf(slots_[p.slot]) == key) {
        adds_.push_back(p.slot);
        return slots_[p.slot];
      }
    }
  }
  // Counts the slot about to be made: with 16 places the eighth key still fits, and the ninth (18
  // > 16) doubles the table. An empty table grows here too.
  if (2 * (slots_.size() + 1) > table_.size()) grow();
  const auto n = uint32_t(slots_.size());
  Slot& s = slots_.emplace_back();
  // An offset, not a view, because appending to keys_ can move its bytes.
  s.keyAt = keys_.size();
  s.keyLen = key.size();
  s.keyHash = KeyHash(key);
  keys_.append(key);
  // Probed afresh, since grow may have changed the mask and the places.
  const size_t mask = table_.size() - 1;
  size_t i = size_t(hash) & mask;
  while (table_[i].slot != kNoSlot) i = (i + 1) & mask;
  table_[i] = Place{hash, n};
  adds_.push_back(n);
  return s;
}

void PointValues::grow() {
  std::vector<Place> table(std::max<size_t>(16, 2 * table_.size()));
  const size_t mask = table.size() - 1;
  // The stored hashes suffice to place the slots again; no key is read or compared.
  for (const Place& p : table_) {
    if (p.slot == kNoSlot) continue;
    size_t i = size_t(p.hash) & mask;
    while (table[i].slot != kNoSlot) i = (i + 1) & mask;
    table[i] = p;
  }
  table_.swap(table);
}

std::span<const KeyValues> PointValues::Sorted() {
  if (order_.size() < slots_.size()) {
    // Sort the new keys alone and merge them into the sorted old ones.
    const size_t old = order_.size();
    for (size_t i = old; i < slots_.size(); i++) order_.push_back(uint32_t(i));
    auto less = [this](uint32_t a, uint32_t b) { return keyOf(slots_[a]) < keyOf(slots_[b]); };
    std::sort(order_.begin() + long(old), order_.end(), less);
    std::inplace_merge(order_.begin(), order_.begin() + long(old), order_.end(), less);
  }
  // Rebuilt on each call, as adds can move the keys and slots that old entries point into and
  // change which lists are empty.
  sorted_.clear();
  for (uint32_t i : order_) {
    const Slot& s = slots_[i];
    std::visit(
        [&](const auto& l) {
          // Keys kept from earlier writes but given no value in this one are left out.
          if (!l.empty()) sorted_.emplace_back(keyOf(s), s.keyHash, &l);
        },
        s.list);
  }
  return sorted_;
}

void PointValues::Clear() {
  size_t used = 0, values = 0;
  for (const Slot& s : slots_) {
    const size_t n = std::visit([](const auto& l) { return l.size(); }, s.list);
    used += n > 0;
    values += n;
  }
  sorted_.clear();
  // With 3000 keys held and 900 used, the limit is 2 * 900 + 1024 = 2824, so everything is
  // dropped; with 1000 used it is 3024 and the keys stay.
  if (slots_.size() > kKeptKeys || slots_.size() > 2 * used + kKeptSpareKeys) {
    keys_.clear();
    keys_.shrink_to_fit();
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<Slot>().swap(slots_);
    std::vector<uint32_t>().swap(order_);
    std::vector<Place>().swap(table_);
    std::vector<uint32_t>().swap(lastAdds_);
    std::vector<uint32_t>().swap(adds_);
    return;
  }
  // This write's order becomes the guess for the next one.
  lastAdds_.swap(adds_);
  adds_.clear();
  // Both histories hold one entry per value, so a large write would leave them large; without them
  // the next write finds its keys through the table.
  if (values > kKeptValues) {
    std::vector<uint32_t>().swap(adds_);
    std::vector<uint32_t>().swap(lastAdds_);
  }
  for (Slot& s : slots_) {
    std::visit(
        [values](auto& l) {
          if (values > kKeptValues) {
            std::decay_t<decltype(l)>().swap(l);
          } else {
            l.clear();
          }
        },
        s.list);
  }
}

size_t PointValues::valuesKept() const {
  size_t n = 0;
  for (const Slot& s : slots_) n += std::visit([](const auto& l) { return l.capacity(); }, s.list);
  return n;
}

PointValuesPool::Handle PointValuesPool::Get() {
  std::unique_ptr<PointValues> v;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      v = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!v) v = std::make_unique<PointValues>();
  // The handle's deleter keeps a plain pointer to this pool, so the pool must outlive its handles.
  return Handle(v.release(), Return{this});
}

void PointValuesPool::put(PointValues* v) {
  std::unique_ptr<PointValues> owned(v);
  // Cleared before locking, so that emptying a large map does not hold up other writes. A map
  // beyond the capacity is freed after the lock is released, because owned was declared first.
  owned->Clear();
  std::lock_guard lock(mu_);
  if (free_.size() < capacity_) free_.push_back(std::move(owned));
}

}  // namespace vorn::tsm1
