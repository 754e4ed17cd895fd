/*
 * Keeps series-ID sets in a recency list and finds them through nested maps from measurement to
 * tag key to tag value, whose leaves are iterators into that list. Each list element also stores
 * its own triple, so eviction can go from the back of the list to the map entry. Insertion,
 * eviction and dropping a measurement must change both structures together, or a leaf would point
 * to a freed element.
 */
#include "tsdb/index/tsi1/cache.h"

namespace vorn::tsi1 {

TagValueSeriesIDCache::List::iterator* TagValueSeriesIDCache::findPlace(std::string_view name, std::string_view key,
                                                                         std::string_view value) {
  auto m = cache_.find(name);
  if (m == cache_.end()) return nullptr;
  auto k = m->second.find(key);
  if (k == m->second.end()) return nullptr;
  auto v = k->second.find(value);
  if (v == k->second.end()) return nullptr;
  return &v->second;
}

TagValueSeriesIDCache::Element* TagValueSeriesIDCache::find(std::string_view name, std::string_view key,
                                                           std::string_view value) const {
  // The cast only lets the const lookup share findPlace, which changes nothing.
  List::iterator* place = const_cast<TagValueSeriesIDCache*>(this)->findPlace(name, key, value);
  return place ? &**place : nullptr;
}

std::shared_ptr<tsdb::SeriesIDSet> TagValueSeriesIDCache::Get(std::string_view name, std::string_view key,
                                                             std::string_view value) {
  std::unique_lock lock(mu_);
  return get(name, key, value);
}

std::shared_ptr<tsdb::SeriesIDSet> TagValueSeriesIDCache::get(std::string_view name, std::string_view key,
                                                             std::string_view value) {
  List::iterator* place = findPlace(name, key, value);
  if (!place) return nullptr;
  // Splicing relinks the node without moving the element, so the iterator stored in the map stays
  // valid.
  if (*place != evictor_.begin()) evictor_.splice(evictor_.begin(), evictor_, *place);
  return (*place)->SeriesIDSet;
}

bool TagValueSeriesIDCache::exists(std::string_view name, std::string_view key, std::string_view value) const {
  return find(name, key, value) != nullptr;
}

bool TagValueSeriesIDCache::measurementContainsSets(std::string_view name) const {
  return cache_.find(name) != cache_.end();
}

void TagValueSeriesIDCache::Put(std::string_view name, std::string_view key, std::string_view value,
                                const tsdb::SeriesIDSet* ss) {
  std::unique_lock lock(mu_);
  put(name, key, value, ss);
}

void TagValueSeriesIDCache::put(std::string_view name, std::string_view key, std::string_view value,
                                const tsdb::SeriesIDSet* ss) {
  // Without this return a duplicate would add a list element that no map leaf points to, since
  // emplace keeps the existing leaf.
  if (exists(name, key, value)) return;

  evictor_.emplace_front();
  Element& e = evictor_.front();
  e.name = name;
  e.key = key;
  e.value = value;
  if (ss) e.SeriesIDSet = ss->Clone();

  auto m = cache_.find(name);
  if (m == cache_.end()) m = cache_.emplace(e.name, KeyMap()).first;
  auto k = m->second.find(key);
  if (k == m->second.end()) k = m->second.emplace(e.key, ValueMap()).first;
  k->second.emplace(e.value, evictor_.begin());
  checkEviction();
}

void TagValueSeriesIDCache::Delete(std::string_view name, std::string_view key, std::string_view value, uint64_t id) {
  std::unique_lock lock(mu_);
  remove(name, key, value, id);
}

void TagValueSeriesIDCache::addToSet(std::string_view name, std::string_view key, std::string_view value,
                                     uint64_t id) {
  Element* e = find(name, key, value);
  if (!e) return;
  std::shared_ptr<tsdb::SeriesIDSet> ss;
  {
    // Two callers under the shared lock could otherwise each create a set, and the ID added to the
    // overwritten one would be lost. Add itself runs after this lock is released.
    std::lock_guard set_lock(e->setMu);
    if (!e->SeriesIDSet) e->SeriesIDSet = tsdb::NewSeriesIDSet();
    ss = e->SeriesIDSet;
  }
  ss->Add(id);
}

void TagValueSeriesIDCache::remove(std::string_view name, std::string_view key, std::string_view value,
                                   uint64_t id) {
  Element* e = find(name, key, value);
  if (!e) return;
  std::shared_ptr<tsdb::SeriesIDSet> ss;
  {
    // addToSet may be assigning this pointer at the same time, so it is copied under the entry's
    // lock.
    std::lock_guard set_lock(e->setMu);
    ss = e->SeriesIDSet;
  }
  if (ss) ss->Remove(id);
}

void TagValueSeriesIDCache::removeMeasurement(std::string_view name) {
  auto m = cache_.find(name);
  if (m == cache_.end()) return;
  for (auto& [key, values] : m->second) {
    // The list elements go first, while the maps still hold the iterators to them.
    for (auto& [value, place] : values) evictor_.erase(place);
  }
  cache_.erase(m);
}

void TagValueSeriesIDCache::checkEviction() {
  // The signed comparison makes negative capacities work: with capacity -3 and one entry, 1 <= -3
  // is false and the entry goes, whereas unsigned -3 would be huge.
  if (int64_t(evictor_.size()) <= int64_t(capacity_)) return;
  Element& e = evictor_.back();
  auto m = cache_.find(e.name);
  auto k = m->second.find(e.key);
  k->second.erase(k->second.find(e.value));
  // Emptied maps are pruned from the inside out, because measurementContainsSets takes a
  // measurement's mere presence as a yes.
  if (k->second.empty()) m->second.erase(k);
  if (m->second.empty()) cache_.erase(m);
  // Comes last because e, whose strings drive the lookups above, lives in this node.
  evictor_.pop_back();
}

}  // namespace vorn::tsi1
