/*
 * Implements a set of series IDs on a Roaring bitmap, with a shared mutex per set. Public
 * operations take the lock and then work on the bitmap directly or through a NoLock form, which
 * lets one locked operation build on another without locking twice. Operations on two sets guard
 * against being given the same set, then lock the receiver before the argument and keep both locks
 * until the result is built. Results that are new sets are filled without a lock, as no other
 * thread can see them yet.
 */
#include "tsdb/series_set.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "pkg/errors/panic.h"

namespace vorn::tsdb {

namespace {

// Keeps order and duplicates. Narrowing can disturb a sorted input: {5, 2^32 + 1} becomes {5, 1}.
std::vector<uint32_t> lowBits(std::span<const uint64_t> ids) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(uint32_t(id));
  return out;
}

// A set combined with itself would lock its one mutex twice.
void notItself(const SeriesIDSet* s, const SeriesIDSet* other, const char* op) {
  if (s == other) Panic(std::string("SeriesIDSet.") + op + ": a set cannot be combined with itself");
}

}  // namespace

// Takes no lock, since a set under construction is not yet shared.
SeriesIDSet::SeriesIDSet(std::span<const uint64_t> ids) {
  if (!ids.empty()) bitmap.AddMany(lowBits(ids));
}

std::shared_ptr<SeriesIDSet> NewSeriesIDSet(std::span<const uint64_t> ids) { return std::make_shared<SeriesIDSet>(ids); }

Error SeriesIDTooLargeError(uint64_t id) {
  // Only builds the error; the comparison is the caller's. Without one, Add would wrap silently:
  // 4294967296 would be stored as 0.
  return Errorf("series ID is too large: {} (max {}). Corrupted series file?", id, MaxSeriesID);
}

void SeriesIDSet::Add(uint64_t id) {
  std::unique_lock lock(mu_);
  AddNoLock(id);
}

void SeriesIDSet::AddMany(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  const std::vector<uint32_t> values = lowBits(ids);
  std::unique_lock lock(mu_);
  bitmap.AddMany(values);
}

bool SeriesIDSet::Contains(uint64_t id) const {
  std::shared_lock lock(mu_);
  return ContainsNoLock(id);
}

void SeriesIDSet::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  RemoveNoLock(id);
}

uint64_t SeriesIDSet::Cardinality() const {
  std::shared_lock lock(mu_);
  return bitmap.GetCardinality();
}

int64_t SeriesIDSet::Bytes() const {
  std::shared_lock lock(mu_);
  return int64_t(bitmap.GetSizeInBytes()) + 32;
}

void SeriesIDSet::Merge(std::span<const SeriesIDSet* const> others) {
  // All arguments are checked before the first lock is taken.
  for (const SeriesIDSet* o : others) notItself(this, o, "Merge");
  // The set's write lock is held for the whole merge, so that no change made
  // between reading its bitmap and installing the union is lost.
  // A set listed more than once is merged once: its lock is taken once, at
  // its first place in the list (locking it twice from one thread would be
  // undefined).
  std::vector<const SeriesIDSet*> distinct;
  distinct.reserve(others.size());
  std::unordered_set<const SeriesIDSet*> seen;
  seen.reserve(others.size());
  for (const SeriesIDSet* o : others) {
    // insert reports true just for the first sighting, so the list {a, b, a} is locked and merged
    // as {a, b}.
    if (seen.insert(o).second) distinct.push_back(o);
  }
  std::unique_lock lock(mu_);
  std::vector<std::shared_lock<std::shared_mutex>> held;
  held.reserve(distinct.size());
  std::vector<const roaring::Bitmap*> bitmaps;
  bitmaps.reserve(distinct.size() + 1);
  // The receiver's own bitmap is one of the inputs, because the result replaces it.
  bitmaps.push_back(&bitmap);
  for (const SeriesIDSet* o : distinct) {
    // The pointers collected here refer to live bitmaps, so each read lock has to last until the
    // union is computed.
    held.emplace_back(o->mu_);
    bitmaps.push_back(&o->bitmap);
  }
  bitmap = roaring::FastOr(bitmaps);
  // The others' read locks are released last taken first.
  while (!held.empty()) held.pop_back();
}

void SeriesIDSet::MergeInPlace(const SeriesIDSet& other) {
  // A union with itself changes nothing, and going on would lock the same mutex twice.
  if (&other == this) return;
  std::unique_lock mine(mu_);
  std::shared_lock theirs(other.mu_);
  bitmap.Or(other.bitmap);
}

bool SeriesIDSet::Equals(const SeriesIDSet& other) const {
  // Answered before locking, since a second shared lock by the same thread is undefined even for
  // reading.
  if (&other == this) return true;
  std::shared_lock mine(mu_);
  std::shared_lock theirs(other.mu_);
  return bitmap.Equals(other.bitmap);
}

std::shared_ptr<SeriesIDSet> SeriesIDSet::And(const SeriesIDSet& other) const {
  notItself(this, &other, "And");
  std::shared_lock mine(mu_);
  std::shared_lock theirs(other.mu_);
  auto s = std::make_shared<SeriesIDSet>();
  s->bitmap = roaring::And(bitmap, other.bitmap);
  return s;
}

std::shared_ptr<SeriesIDSet> SeriesIDSet::AndNot(const SeriesIDSet& other) const {
  notItself(this, &other, "AndNot");
  std::shared_lock mine(mu_);
  std::shared_lock theirs(other.mu_);
  auto s = std::make_shared<SeriesIDSet>();
  s->bitmap = roaring::AndNot(bitmap, other.bitmap);
  return s;
}

void SeriesIDSet::Diff(const SeriesIDSet& other) {
  notItself(this, &other, "Diff");
  std::unique_lock mine(mu_);
  std::shared_lock theirs(other.mu_);
  // The difference is built as a separate bitmap and then assigned, so iterators over the old
  // contents are no longer valid.
  bitmap = roaring::AndNot(bitmap, other.bitmap);
}

void SeriesIDSet::ForEach(const std::function<void(uint64_t)>& f) const {
  std::shared_lock lock(mu_);
  ForEachNoLock(f);
}

void SeriesIDSet::ForEachNoLock(const std::function<void(uint64_t)>& f) const {
  auto it = bitmap.ManyIterator();
  // IDs are fetched in batches of up to 256 to spare a call per ID, and a batch of 0 ends the
  // walk. A set of 600 IDs needs at least three batches.
  uint32_t buf[256];
  while (int64_t n = it->NextMany(buf)) {
    for (int64_t i = 0; i < n; ++i) f(buf[i]);
  }
}

std::vector<uint64_t> SeriesIDSet::Slice() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> out;
  out.reserve(bitmap.GetCardinality());
  // The NoLock walk is required here because the read lock is already held; the same lock keeps
  // the reserved count exact.
  ForEachNoLock([&](uint64_t id) { out.push_back(id); });
  return out;
}

std::string SeriesIDSet::String() const {
  std::shared_lock lock(mu_);
  return bitmap.String();
}

std::shared_ptr<SeriesIDSet> SeriesIDSet::Clone() const {
  std::shared_lock lock(mu_);
  return CloneNoLock();
}

std::shared_ptr<SeriesIDSet> SeriesIDSet::CloneNoLock() const {
  auto s = std::make_shared<SeriesIDSet>();
  s->bitmap = bitmap.Clone();
  return s;
}

void SeriesIDSet::Clear() {
  std::unique_lock lock(mu_);
  ClearNoLock();
}

Error SeriesIDSet::UnmarshalBinary(std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  return bitmap.UnmarshalBinary(data);
}

Error SeriesIDSet::UnmarshalBinaryUnsafe(std::span<const uint8_t> data, std::shared_ptr<const void> owner) {
  std::unique_lock lock(mu_);
  auto n = bitmap.FromBuffer(data, std::move(owner));
  // The decoder's count of bytes is dropped; only success or its error is passed on.
  return n ? Error() : n.error();
}

Result<int64_t> SeriesIDSet::WriteTo(bufio::WriteSink& w) const {
  std::shared_lock lock(mu_);
  return bitmap.WriteTo(w);
}

}  // namespace vorn::tsdb
