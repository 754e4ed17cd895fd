/*
 * Collects series IDs in a small plain container and moves them to a series-ID set once they
 * exceed shortCardinalityMax. Records are filled through add, then united by name into a result,
 * whose size is the distinct count. The two forms exclude each other, so each move fills the set
 * before it drops the plain form.
 */
#include "cmd/vorn_inspect/reporttsi/cardinality.h"

#include <algorithm>

#include "pkg/errors/panic.h"

namespace vorn::reporttsi {

void cardinality::add(uint64_t x) {
  if (set != nullptr) {
    set->AddNoLock(x);
    return;
  }
  if (!short_) short_.emplace();
  // The cast keeps the low 32 bits, so the caller must reject larger IDs first. The list does not
  // drop duplicates either; each would raise the count.
  short_->push_back(uint32_t(x));
  if (short_->size() <= shortCardinalityMax) return;
  set = std::make_unique<tsdb::SeriesIDSet>();
  for (uint32_t id : *short_) set->AddNoLock(id);
  short_.reset();
}

int64_t cardinalityOf(const cardinality* c) {
  if (c == nullptr) return 0;
  if (c->short_) return int64_t(c->short_->size());
  if (c->set != nullptr) return int64_t(c->set->Cardinality());
  return 0;
}

void result::addShort(std::span<const uint32_t> ids) {
  if (set != nullptr) {
    for (uint32_t id : ids) set->AddNoLock(id);
    return;
  }
  if (!lowCardinality) lowCardinality.emplace();
  lowCardinality->insert(ids.begin(), ids.end());
  // The limit is tested after the whole batch and on distinct IDs: two lists of 20 that share 15
  // give 25 and stay in the hash set.
  if (lowCardinality->size() <= shortCardinalityMax) return;
  set = std::make_unique<tsdb::SeriesIDSet>();
  for (uint32_t id : *lowCardinality) set->AddNoLock(id);
  lowCardinality.reset();
}

// Moves to the set form even when few IDs are held, so that later calls to addShort go straight to
// the set.
void result::merge(const tsdb::SeriesIDSet& other) {
  if (set == nullptr) {
    set = std::make_unique<tsdb::SeriesIDSet>();
    if (lowCardinality) {
      for (uint32_t id : *lowCardinality) set->AddNoLock(id);
    }
    lowCardinality.reset();
  }
  set->Merge({&other});
}

void result::unite(const cardinality& c) {
  if (c.short_ && c.set != nullptr) Panic("cardinality stored incorrectly");
  if (c.short_) {
    addShort(*c.short_);
  } else if (c.set != nullptr) {
    merge(*c.set);
  }
}

int64_t result::size() const {
  if (lowCardinality) return int64_t(lowCardinality->size());
  if (set != nullptr) return int64_t(set->Cardinality());
  return 0;
}

// Counts are taken once per record, not in each comparison. Records must not be null, as ties read
// their names.
void sortByCountDescending(std::vector<const cardinality*>* records) {
  std::vector<std::pair<int64_t, const cardinality*>> keyed;
  keyed.reserve(records->size());
  for (const cardinality* c : *records) keyed.emplace_back(cardinalityOf(c), c);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->name < b.second->name;
  });
  for (size_t i = 0; i < keyed.size(); ++i) (*records)[i] = keyed[i].second;
}

// Compares the count field, which the caller must have set from size(); the ID containers may
// already be released.
void sortByCountDescending(std::vector<result>* results) {
  std::sort(results->begin(), results->end(), [](const result& a, const result& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
}

}  // namespace vorn::reporttsi
