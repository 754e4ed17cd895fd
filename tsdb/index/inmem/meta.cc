/*
 * Keeps a measurement's series in three forms: a map by ID, an inverted index from tag key and
 * value to IDs, and an ascending ID list built when needed. AddSeries updates the map and the
 * index, while DropSeries only shrinks the map and marks the measurement dirty, so the index names
 * dropped IDs until Rebuild makes a replacement from the live series. Cached lists count as fresh
 * when they are as long as the set they mirror. Readers share locks, and the lists and value
 * indexes they get remain usable after unlocking.
 */
#include "tsdb/index/inmem/meta.h"

#include <algorithm>
#include <utility>

#include "pkg/radix/tree.h"

namespace vorn::inmem {

// ---- series -----------------------------------------------------------------

series::series(uint64_t id, std::string key, const models::Tags& tags)
    : ID(id), Key(std::move(key)), Tags(tags.Clone()) {}

void series::Delete() {
  std::unique_lock lock(mu_);
  deleted_ = true;
}

bool series::Deleted() const {
  std::shared_lock lock(mu_);
  return deleted_;
}

int64_t series::bytes() const {
  std::shared_lock lock(mu_);
  // A 10-byte key with one tag of a 4-byte key and a 1-byte value gives 73 + 10 + 48 + 4 + 1 =
  // 136.
  int64_t b = 73 + int64_t(Key.size());
  for (const models::Tag& t : Tags) b += 48 + int64_t(t.Key.size()) + int64_t(t.Value.size());
  return b;
}

// ---- tagKeyValue ------------------------------------------------------------

seriesIDs tagKeyValueEntry::ids() const {
  // Several readers can be here at once under the value index's shared lock, so the cache that
  // each may replace needs its own mutex.
  std::lock_guard lock(amu);
  // Equal lengths mean equal contents because m never loses an ID. With m = {9, 2} and an empty
  // cache, 0 differs from 2, so {2, 9} is built and stored.
  if (a.size() == m.size()) return a;
  std::vector<uint64_t> v(m.begin(), m.end());
  radix::SortUint64s(v);
  a = seriesIDs(std::move(v));
  return a;
}

size_t tagKeyValueEntry::cachedLen() const {
  std::lock_guard lock(amu);
  return a.size();
}

int tagKeyValue::Cardinality() const {
  std::shared_lock lock(mu_);
  return int(entries_.size());
}

bool tagKeyValue::Contains(std::string_view value) const {
  std::shared_lock lock(mu_);
  return entries_.find(std::string(value)) != entries_.end();
}

void tagKeyValue::InsertSeriesIDByte(std::string_view value, uint64_t id) {
  std::unique_lock lock(mu_);
  // The cached list is left alone: a new ID makes m longer than it, which the next ids() call
  // notices, and a repeated ID changes neither.
  entries_[std::string(value)].m.insert(id);
}

seriesIDs tagKeyValue::Load(std::string_view value) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(value));
  if (it == entries_.end()) return seriesIDs();
  return it->second.ids();
}

void tagKeyValue::Range(const std::function<bool(std::string_view, const seriesIDs&)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [value, entry] : entries_) {
    if (!fn(value, entry.ids())) return;
  }
}

void tagKeyValue::RangeAll(const std::function<void(std::string_view, const seriesIDs&)>& fn) const {
  Range([&](std::string_view value, const seriesIDs& ids) {
    fn(value, ids);
    return true;
  });
}

int64_t tagKeyValue::bytes() const {
  std::shared_lock lock(mu_);
  int64_t b = 32;
  for (const auto& [value, entry] : entries_) {
    b += 56 + int64_t(value.size()) + 8 * int64_t(entry.m.size()) + 8 * int64_t(entry.cachedLen());
  }
  return b;
}

// ---- measurement ------------------------------------------------------------

measurement::measurement(std::string database, std::string name)
    : Database(std::move(database)),
      Name(name),
      NameBytes(std::move(name)),
      fieldNames_(std::make_shared<fieldNameSet>()) {}

measurementPtr newMeasurement(std::string database, std::string name) {
  // Rebuild calls shared_from_this, which throws unless a shared pointer owns the measurement.
  return std::make_shared<measurement>(std::move(database), std::move(name));
}

bool measurement::AddSeries(const seriesPtr& s) {
  if (!s) return false;
  {
    std::shared_lock lock(mu_);
    if (seriesByID_.count(s->ID) != 0) return false;
  }
  std::unique_lock lock(mu_);
  // Another thread may have added this ID between the two locks, so emplace decides, and the loser
  // leaves before touching the tag index.
  if (!seriesByID_.emplace(s->ID, s).second) return false;
  // The sorted list stays valid without sorting while IDs arrive in
  // ascending order; otherwise the next SeriesIDs rebuilds it.
  const size_t n = seriesByID_.size();
  // The n == 1 test comes first because back() needs a non-empty list. With the list {5}, adding 3
  // gives n = 2 but 3 is below 5, so the list stays shorter than the map and counts as stale.
  if (n == 1 || (n == sortedSeriesIDs_.size() + 1 && s->ID > sortedSeriesIDs_.back())) {
    sortedSeriesIDs_.push_back(s->ID);
  }
  for (const models::Tag& t : s->Tags) {
    tagKeyValuePtr& values = seriesByTagKeyValue_[t.Key.str()];
    if (!values) values = std::make_shared<tagKeyValue>();
    values->InsertSeriesIDByte(t.Value, s->ID);
  }
  return true;
}

void measurement::DropSeries(const series& s) {
  std::unique_lock lock(mu_);
  if (seriesByID_.erase(s.ID) == 0) return;
  // Without the clear, dropping 3 from {1, 2, 3} and adding 4 would leave map and list both three
  // long, and SeriesIDs would return the stale list.
  sortedSeriesIDs_.clear();
  dirty_ = true;
}

measurementPtr measurement::Rebuild() {
  measurementPtr fresh;
  {
    std::shared_lock lock(mu_);
    if (!dirty_) return shared_from_this();
    fresh = newMeasurement(Database, NameBytes);
    // The set is shared, not copied, so a field added through either measurement shows in both.
    // SetFieldName reads this pointer without mu_, so it must be in place before fresh is handed
    // out.
    fresh->fieldNames_ = fieldNames_;
  }
  // The IDs are collected under this second lock, so a series added since the first was released
  // is carried over too. dirty_ stays set, so another Rebuild of this measurement makes another
  // replacement.
  std::unique_lock lock(mu_);
  std::vector<uint64_t> ids;
  ids.reserve(seriesByID_.size());
  for (const auto& [id, s] : seriesByID_) {
    if (!s->Deleted()) ids.push_back(id);
  }
  // In ascending order each AddSeries below can append to the new sorted list, which is then
  // complete from the start.
  radix::SortUint64s(ids);
  for (uint64_t id : ids) {
    auto it = seriesByID_.find(id);
    if (it == seriesByID_.end()) continue;
    it->second->Measurement = fresh;
    fresh->AddSeries(it->second);
  }
  return fresh;
}

seriesIDs measurement::SeriesIDs() {
  {
    std::shared_lock lock(mu_);
    if (sortedSeriesIDs_.size() == seriesByID_.size()) return sortedSeriesIDs_.list();
  }
  std::unique_lock lock(mu_);
  // Another caller may have rebuilt the list while this one waited for the exclusive lock.
  if (sortedSeriesIDs_.size() == seriesByID_.size()) return sortedSeriesIDs_.list();
  std::vector<uint64_t> ids;
  ids.reserve(seriesByID_.size());
  for (const auto& [id, s] : seriesByID_) {
    if (!s->Deleted()) ids.push_back(id);
  }
  radix::SortUint64s(ids);
  sortedSeriesIDs_.assign(std::move(ids));
  return sortedSeriesIDs_.list();
}

void measurement::SetFieldName(std::string_view name) {
  fieldNameSet& f = *fieldNames_;
  {
    std::shared_lock lock(f.mu);
    if (f.names.count(std::string(name)) != 0) return;
  }
  std::unique_lock lock(f.mu);
  f.names.emplace(name);
}

bool measurement::HasField(std::string_view name) const {
  const fieldNameSet& f = *fieldNames_;
  std::shared_lock lock(f.mu);
  return f.names.count(std::string(name)) != 0;
}

int64_t measurement::bytes() const {
  std::shared_lock lock(mu_);
  int64_t b = 16 + int64_t(Database.size());
  b += 16 + int64_t(Name.size());
  b += 24 + int64_t(NameBytes.size());
  b += 32;  // the lock and the field-name set
  {
    std::shared_lock flock(fieldNames_->mu);
    for (const std::string& f : fieldNames_->names) b += 16 + int64_t(f.size());
  }
  b += 8 + 16 * int64_t(seriesByID_.size());
  b += 8;
  for (const auto& [key, values] : seriesByTagKeyValue_) b += 24 + int64_t(key.size()) + values->bytes();
  b += 24 + 8 * int64_t(sortedSeriesIDs_.size());
  b += 1;  // dirty
  return b;
}

seriesPtr measurement::SeriesByID(uint64_t id) const {
  std::shared_lock lock(mu_);
  auto it = seriesByID_.find(id);
  return it == seriesByID_.end() ? nullptr : it->second;
}

std::vector<seriesPtr> measurement::SeriesByIDSlice(const seriesIDs& ids) const {
  std::shared_lock lock(mu_);
  std::vector<seriesPtr> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    auto it = seriesByID_.find(id);
    out.push_back(it == seriesByID_.end() ? nullptr : it->second);
  }
  return out;
}

std::vector<std::string> measurement::AppendSeriesKeysByID(std::vector<std::string> dst,
                                                           const seriesIDs& ids) const {
  std::shared_lock lock(mu_);
  for (uint64_t id : ids) {
    auto it = seriesByID_.find(id);
    // Unknown and deleted IDs are skipped, so positions do not match ids as they do in
    // SeriesByIDSlice.
    if (it != seriesByID_.end() && !it->second->Deleted()) dst.push_back(it->second->Key);
  }
  return dst;
}

namespace {

void sortKeys(std::vector<std::string>& keys) {
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
}

}  // namespace

std::vector<std::string> measurement::SeriesKeysByID(const seriesIDs& ids) const {
  std::vector<std::string> keys = AppendSeriesKeysByID({}, ids);
  sortKeys(keys);
  return keys;
}

std::vector<std::string> measurement::SeriesKeys() const {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    keys.reserve(seriesByID_.size());
    for (const auto& [id, s] : seriesByID_) {
      if (!s->Deleted()) keys.push_back(s->Key);
    }
  }
  // The keys are copies, so the sort can run after the lock is released.
  sortKeys(keys);
  return keys;
}

// The caller must already hold mu_; locking it again here would break the rule against recursive
// locking.
tagKeyValuePtr measurement::tagKeyValueLocked(std::string_view key) const {
  auto it = seriesByTagKeyValue_.find(std::string(key));
  return it == seriesByTagKeyValue_.end() ? nullptr : it->second;
}

bool measurement::HasTagKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  return tagKeyValueLocked(key) != nullptr;
}

bool measurement::HasTagKeyValue(std::string_view key, std::string_view value) const {
  std::shared_lock lock(mu_);
  tagKeyValuePtr values = tagKeyValueLocked(key);
  // A value whose last series was dropped still answers true until Rebuild, because entries are
  // never removed.
  return values && values->Contains(value);
}

bool measurement::HasSeries() const {
  std::shared_lock lock(mu_);
  return !seriesByID_.empty();
}

int measurement::CardinalityBytes(std::string_view key) const {
  std::shared_lock lock(mu_);
  tagKeyValuePtr values = tagKeyValueLocked(key);
  return values ? values->Cardinality() : 0;
}

tagKeyValuePtr measurement::SeriesByTagKeyValue(std::string_view key) const {
  std::shared_lock lock(mu_);
  return tagKeyValueLocked(key);
}

bool measurement::Authorized(const query::FineAuthorizer* authorizer) const {
  // Testing open first keeps a null authorizer from being dereferenced below. Even an open one
  // yields false when no live series is left.
  const bool open = query::AuthorizerIsOpen(authorizer);
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : seriesByID_) {
    if (s->Deleted()) continue;
    if (open || authorizer->AuthorizeSeriesRead(Database, NameBytes, s->Tags)) return true;
  }
  return false;
}

void measurements::Sort() {
  std::sort(begin(), end(), [](const measurementPtr& a, const measurementPtr& b) { return a->Name < b->Name; });
}

}  // namespace vorn::inmem
