#include "tsdb/engine/tsm1/cache_store.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "tsdb/errors.h"

namespace vorn::tsm1 {

uint8_t valueType(const Value& v) {
  switch (v.variant().index()) {
    case 1: return kCacheKindFloat;
    case 2: return kCacheKindInteger;
    case 3: return kCacheKindBoolean;
    case 4: return kCacheKindString;
    case 5: return kCacheKindUnsigned;
    default: return kCacheKindNone;
  }
}

namespace {

static_assert(std::is_same_v<std::variant_alternative_t<1, Value::Variant>, FloatValue>);
static_assert(std::is_same_v<std::variant_alternative_t<3, Value::Variant>, BooleanValue>);
static_assert(std::is_same_v<std::variant_alternative_t<5, Value::Variant>, UnsignedValue>);

// Gives `values` the typed list of the kind, empty, when it holds none yet.
void ensureKind(EntryValues& values, uint8_t kind) {
  if (!std::holds_alternative<std::monostate>(values)) return;
  switch (kind) {
    case kCacheKindFloat: values.emplace<FloatValues>(); break;
    case kCacheKindInteger: values.emplace<IntegerValues>(); break;
    case kCacheKindString: values.emplace<StringValues>(); break;
    case kCacheKindBoolean: values.emplace<BooleanValues>(); break;
    case kCacheKindUnsigned: values.emplace<UnsignedValues>(); break;
    default: break;
  }
}

// The cache kind code of each typed value.
template <typename V>
constexpr uint8_t kindOf() {
  if constexpr (std::is_same_v<V, FloatValue>) return kCacheKindFloat;
  if constexpr (std::is_same_v<V, IntegerValue>) return kCacheKindInteger;
  if constexpr (std::is_same_v<V, StringValue>) return kCacheKindString;
  if constexpr (std::is_same_v<V, BooleanValue>) return kCacheKindBoolean;
  if constexpr (std::is_same_v<V, UnsignedValue>) return kCacheKindUnsigned;
}

// The kind of a list's first value.
uint8_t firstKind(const Values& values) { return valueType(values.front()); }
template <typename V>
uint8_t firstKind(const std::vector<V>&) {
  return kindOf<V>();
}

// True when every value is of the kind (which is not 0).
bool allOfKind(const Values& values, uint8_t kind) {
  if (kind == kCacheKindNone) return false;
  return std::all_of(values.begin(), values.end(), [kind](const Value& v) { return valueType(v) == kind; });
}
template <typename V>
bool allOfKind(const std::vector<V>&, uint8_t kind) {
  return kind == kindOf<V>();
}

// Makes room in the typed list for n more values. Capacity grows
// geometrically, so that many small appends stay linear.
template <typename L>
void reserveMore(L& list, size_t n) {
  size_t need = list.size() + n;
  if (list.capacity() < need) list.reserve(std::max(need, 2 * list.size()));
}

// Appends the values, all of the list's kind, to the typed list.
void appendTyped(EntryValues& dst, const Values& src) {
  std::visit(
      [&src](auto& list) {
        using L = std::decay_t<decltype(list)>;
        if constexpr (!std::is_same_v<L, std::monostate>) {
          using V = typename L::value_type;
          reserveMore(list, src.size());
          for (const Value& v : src) list.push_back(*v.As<V>());
        }
      },
      dst);
}
template <typename V>
void appendTyped(EntryValues& dst, const std::vector<V>& src) {
  auto& list = std::get<std::vector<V>>(dst);
  reserveMore(list, src.size());
  list.insert(list.end(), src.begin(), src.end());
}

// Calls f(list) for the typed list when the entry holds one.
template <typename F>
void visitList(EntryValues& values, F&& f) {
  std::visit(
      [&f](auto& list) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(list)>, std::monostate>) f(list);
      },
      values);
}

template <typename F>
void visitList(const EntryValues& values, F&& f) {
  std::visit(
      [&f](const auto& list) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(list)>, std::monostate>) f(list);
      },
      values);
}

size_t listCount(const EntryValues& values) {
  size_t n = 0;
  visitList(values, [&n](const auto& list) { n = list.size(); });
  return n;
}

}  // namespace

template <typename List>
Error entry::addList(const List& values) {
  uint8_t kind = vtype_ != kCacheKindNone ? vtype_ : firstKind(values);
  if (!allOfKind(values, kind)) return tsdb::ErrFieldTypeConflict;
  if (listCount(values_) == 0) {
    vtype_ = kind;
    values_ = std::monostate();
    ensureKind(values_, kind);
    visitList(values_, [&values](auto& list) { list.reserve(values.size()); });
  }
  appendTyped(values_, values);
  setAppendHint();
  return Error();
}

Result<std::shared_ptr<entry>> entry::newEntryValues(const ValueList& values) {
  auto e = std::make_shared<entry>();
  if (Len(values) == 0) return e;
  if (Error err = std::visit([&e](const auto* list) { return e->addList(*list); }, values)) return Fail(err);
  return e;
}

void entry::setAppendHint() {
  const void* at = nullptr;
  visitList(values_, [&at](const auto& list) { at = list.data() + list.size(); });
  appendHint_.store(at, std::memory_order_relaxed);
}

Error entry::add(const ValueList& values) {
  if (Len(values) == 0) return Error();
  std::unique_lock lock(mu_);
  return std::visit([this](const auto* list) { return addList(*list); }, values);
}

void entry::deduplicate() {
  std::unique_lock lock(mu_);
  visitList(values_, [](auto& list) {
    if (list.size() > 1) Deduplicate(list);
  });
}

void entry::filter(int64_t min, int64_t max) {
  std::unique_lock lock(mu_);
  visitList(values_, [min, max](auto& list) {
    if (list.size() > 1) Deduplicate(list);
    Exclude(list, min, max);
  });
}

size_t entry::count() const {
  std::shared_lock lock(mu_);
  return listCount(values_);
}

int64_t entry::size() const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  visitList(values_, [&n](const auto& list) { n = Size(list); });
  return n;
}

uint8_t entry::vtype() const {
  std::shared_lock lock(mu_);
  return vtype_;
}

Result<vornql::DataType> entry::VornQLType() const {
  std::shared_lock lock(mu_);
  if (listCount(values_) == 0) return Failf("no values to infer type");
  switch (values_.index()) {
    case 1: return vornql::DataType::Float;
    case 2: return vornql::DataType::Integer;
    case 3: return vornql::DataType::String;
    case 4: return vornql::DataType::Boolean;
    default: return vornql::DataType::Unsigned;
  }
}

void entry::appendTo(Values& out) const {
  std::shared_lock lock(mu_);
  visitList(values_, [&out](const auto& list) {
    out.reserve(out.size() + list.size());
    for (const auto& v : list) out.emplace_back(v);
  });
}

std::shared_ptr<entry> partition::lookup(std::string_view key) const {
  std::shared_lock lock(mu);
  auto it = store.find(key);
  return it == store.end() ? nullptr : it->second;
}

Result<std::shared_ptr<ring>> newring(int n) {
  if (n <= 0 || n > ringShards) return Failf("invalid number of paritions: {}", n);
  std::vector<std::shared_ptr<partition>> parts;
  parts.reserve(size_t(n));
  for (int i = 0; i < n; ++i) parts.push_back(std::make_shared<partition>());
  return std::make_shared<ring>(std::move(parts));
}

std::shared_ptr<entry> ring::entry(std::string_view key) { return partitionOf(key).lookup(key); }

Result<bool> ring::write(const KeyValues& kv) {
  const std::string_view key = kv.key;
  const ValueList& values = kv.values;
  partition& p = *partitions_[partitionOfHash(kv.hash)];
  if (auto e = p.lookup(key)) {
    if (Error err = e->add(values)) return Fail(err);
    return false;
  }
  std::unique_lock lock(p.mu);
  if (auto it = p.store.find(key); it != p.store.end()) {
    if (Error err = it->second->add(values)) return Fail(err);
    return false;
  }
  auto e = tsm1::entry::newEntryValues(values);
  if (!e) return Fail(e.error());
  p.store.emplace(std::string(key), std::move(*e));
  return true;
}

namespace {

// How many keys ahead writeMulti prefetches the end of an entry's list.
constexpr size_t kAppendPrefetchAhead = 8;

}  // namespace

void ring::writeMulti(std::span<const KeyValues> values, std::vector<WriteOutcome>* outcomes) {
  outcomes->assign(values.size(), WriteOutcome::kAdded);
  // The positions of the keys grouped by partition, each group in the
  // given order (a counting sort by partition).
  const size_t nparts = partitions_.size();
  std::vector<uint32_t> start(nparts + 1, 0);
  std::vector<uint32_t> part(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    part[i] = uint32_t(partitionOfHash(values[i].hash));
    start[part[i] + 1]++;
  }
  for (size_t p = 0; p < nparts; p++) start[p + 1] += start[p];
  std::vector<uint32_t> order(values.size());
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < values.size(); i++) order[next[part[i]]++] = uint32_t(i);
  }

  std::vector<tsm1::entry*> found;
  std::vector<uint32_t> missing;
  for (size_t p = 0; p < nparts; p++) {
    const std::span<const uint32_t> group(order.data() + start[p], start[p + 1] - start[p]);
    if (group.empty()) continue;
    partition& part = *partitions_[p];
    {
      // The entries stay in the map, and alive, while its read lock is held.
      std::shared_lock lock(part.mu);
      found.assign(group.size(), nullptr);
      for (size_t j = 0; j < group.size(); j++) {
        auto it = part.store.find(values[group[j]].key);
        if (it == part.store.end()) continue;
        found[j] = it->second.get();
        // Both ends of the entry: its lock, its list and its hint.
        __builtin_prefetch(found[j]);
        __builtin_prefetch(reinterpret_cast<const char*>(found[j]) + sizeof(tsm1::entry) - 1);
      }
      for (size_t j = 0; j < group.size(); j++) {
        // The stores into an entry's list must reach memory before its
        // lock is released; the list ends a few keys ahead are asked for
        // now, so that those stores find their lines at hand.
        if (j + kAppendPrefetchAhead < group.size() && found[j + kAppendPrefetchAhead] != nullptr) {
          // An address only: the hint may be out of date or null.
          const auto at = reinterpret_cast<uintptr_t>(found[j + kAppendPrefetchAhead]->appendHint());
          __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
          __builtin_prefetch(reinterpret_cast<const void*>(at + 64), 1);
        }
        if (found[j] == nullptr) {
          missing.push_back(group[j]);
        } else if (found[j]->add(values[group[j]].values)) {
          (*outcomes)[group[j]] = WriteOutcome::kConflict;
        }
      }
    }
    // Keys new to the store need the partition's write lock; another writer
    // may have created them meanwhile.
    for (uint32_t i : missing) {
      Result<bool> created = write(values[i]);
      (*outcomes)[i] = !created ? WriteOutcome::kConflict : *created ? WriteOutcome::kCreated : WriteOutcome::kAdded;
    }
    missing.clear();
  }
}

void ring::add(std::string_view key, std::shared_ptr<tsm1::entry> e) {
  partition& p = partitionOf(key);
  {
    std::unique_lock lock(p.mu);
    p.store.insert_or_assign(std::string(key), std::move(e));
  }
  keysHint_.fetch_add(1, std::memory_order_relaxed);
}

void ring::remove(std::string_view key) {
  partition& p = partitionOf(key);
  {
    std::unique_lock lock(p.mu);
    if (auto it = p.store.find(key); it != p.store.end()) p.store.erase(it);
  }
  int64_t hint = keysHint_.load(std::memory_order_relaxed);
  while (hint > 0 && !keysHint_.compare_exchange_weak(hint, hint - 1, std::memory_order_relaxed)) {
  }
}

std::vector<std::string> ring::keys(bool sorted) {
  std::vector<std::string> out;
  out.reserve(size_t(std::max<int64_t>(keysHint(), 0)));
  for (const auto& p : partitions_) {
    std::shared_lock lock(p->mu);
    for (const auto& [k, e] : p->store) {
      if (e->count() > 0) out.push_back(k);
    }
  }
  // std::string compares its bytes as unsigned char, a prefix first.
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

size_t ring::count() {
  size_t n = 0;
  for (const auto& p : partitions_) {
    std::shared_lock lock(p->mu);
    for (const auto& [k, e] : p->store) {
      if (e->count() > 0) ++n;
    }
  }
  return n;
}

void ring::reset() {
  for (const auto& p : partitions_) {
    size_t n;
    {
      std::shared_lock lock(p->mu);
      n = p->store.size();
    }
    partition::Map fresh;
    fresh.reserve(n);
    {
      std::unique_lock lock(p->mu);
      p->store.swap(fresh);
    }
    // The old map and its entries are released here, outside the lock.
  }
  keysHint_.store(0, std::memory_order_relaxed);
}

namespace {

// Calls f for every key and entry of one partition under its read lock;
// with skipEmpty, entries without values are passed over.
Error applyPartition(partition& p, const EntryFn& f, bool skipEmpty) {
  std::shared_lock lock(p.mu);
  for (const auto& [k, e] : p.store) {
    if (skipEmpty && e->count() == 0) continue;
    if (Error err = f(k, *e)) return err;
  }
  return Error();
}

}  // namespace

Error ring::apply(const EntryFn& f) {
  // The tasks use f and the partitions, so all of them finish before this
  // returns; the error that came first wins.
  std::mutex mu;
  Error first;
  auto run = [&](partition& p) {
    Error err = applyPartition(p, f, false);
    if (err) {
      std::lock_guard lock(mu);
      if (!first) first = err;
    }
  };
  std::vector<std::thread> tasks;
  tasks.reserve(partitions_.size());
  for (const auto& p : partitions_) {
    try {
      tasks.emplace_back(run, std::ref(*p));
    } catch (const std::system_error&) {
      run(*p);  // no thread to be had: do this partition here
    }
  }
  for (auto& t : tasks) t.join();
  return first;
}

Error ring::applySerial(const EntryFn& f) {
  for (const auto& p : partitions_) {
    VORN_RETURN_IF_ERROR(applyPartition(*p, f, true));
  }
  return Error();
}

std::vector<std::shared_ptr<storer>> ring::split(int n) {
  std::vector<std::shared_ptr<storer>> out;
  if (n < 1) return out;
  std::vector<std::vector<std::shared_ptr<partition>>> parts(static_cast<size_t>(n));
  for (auto& list : parts) {
    list.reserve(partitions_.size());
    for (size_t i = 0; i < partitions_.size(); ++i) list.push_back(std::make_shared<partition>());
  }
  for (size_t i = 0; i < partitions_.size(); ++i) parts[i % size_t(n)][i] = partitions_[i];
  out.reserve(size_t(n));
  for (auto& list : parts) out.push_back(std::make_shared<ring>(std::move(list)));
  return out;
}

}  // namespace vorn::tsm1
