// Sets of series IDs: one Roaring bitmap behind a read-write lock of the
// set's own.
//
// IDs are unsigned 64-bit in every operation and kept as their low 32 bits:
// adding, testing and removing an ID act on its low 32 bits (2^32 + 5 is the
// ID 5), and every ID that comes out of a set is below 2^32. Callers keep
// series IDs below that limit.
//
// Every operation takes the set's lock for its own duration, read or write,
// except the forms ending in NoLock and Iterator, for callers that hold the
// lock themselves (Lock/RLock) or own the set alone. Operations on two sets
// lock the receiver first, then the others (read) in the order given: Merge,
// MergeInPlace and Diff hold the receiver's write lock, Equals, And and
// AndNot its read lock. So no two operations deadlock unless two threads
// combine the same two sets in opposite directions at the same time, which
// callers never do. A set is never passed as its own argument to Merge,
// And, AndNot or Diff (a programming error that stops the program);
// MergeInPlace and Equals given the set itself do nothing and answer true.
//
// A set decoded with UnmarshalBinaryUnsafe views the bytes it was given:
// the owner handle passed with them keeps them alive while any container
// views them; they must not change meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "roaring/bitmap.h"

namespace vorn::tsdb {

// A forward walk over a set: the bitmap's own ascending iterator over the
// live bitmap; valid while the set does not change.
using SeriesIDSetIterable = roaring::IntIterable;

class SeriesIDSet {
 public:
  // An empty set.
  SeriesIDSet() = default;
  // A set of the low 32 bits of each ID, added in the order given.
  explicit SeriesIDSet(std::span<const uint64_t> ids);
  SeriesIDSet(const SeriesIDSet&) = delete;
  SeriesIDSet& operator=(const SeriesIDSet&) = delete;

  // The IDs. Used directly only by a caller that holds the set's lock or
  // owns the set alone; Merge and Diff replace it, the other writes change it
  // in place.
  roaring::Bitmap bitmap;

  // ---- The set's lock ----
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  // A lock object (for std::lock_guard and the like) whose lock and unlock
  // are the set's read lock and read unlock.
  class ReadLocker {
   public:
    explicit ReadLocker(const SeriesIDSet* s) : s_(s) {}
    void lock() { s_->RLock(); }
    void unlock() { s_->RUnlock(); }

   private:
    const SeriesIDSet* s_;
  };
  ReadLocker RLocker() const { return ReadLocker(this); }

  // ---- IDs ----
  void Add(uint64_t id);
  void AddNoLock(uint64_t id) { bitmap.Add(uint32_t(id)); }
  // Converts the IDs before it takes the lock; an empty list takes none.
  void AddMany(std::span<const uint64_t> ids);
  bool Contains(uint64_t id) const;
  bool ContainsNoLock(uint64_t id) const { return bitmap.Contains(uint32_t(id)); }
  // An absent ID changes nothing.
  void Remove(uint64_t id);
  void RemoveNoLock(uint64_t id) { bitmap.Remove(uint32_t(id)); }
  uint64_t Cardinality() const;
  // Estimated memory: the bitmap's size plus 32.
  int64_t Bytes() const;

  // ---- Combinations ----
  // The set becomes the union of itself and all the others, computed in one
  // lazy many-way union under the set's write lock. A set listed more than
  // once counts once (its read lock is taken once, at its first place).
  void Merge(std::span<const SeriesIDSet* const> others);
  void Merge(std::initializer_list<const SeriesIDSet*> others) {
    Merge(std::span<const SeriesIDSet* const>(others.begin(), others.size()));
  }
  // Adds the other's IDs in place.
  void MergeInPlace(const SeriesIDSet& other);
  bool Equals(const SeriesIDSet& other) const;
  // New sets: the intersection, and this set's IDs absent from the other.
  std::shared_ptr<SeriesIDSet> And(const SeriesIDSet& other) const;
  std::shared_ptr<SeriesIDSet> AndNot(const SeriesIDSet& other) const;
  // Replaces the bitmap by one of this set's IDs absent from the other.
  void Diff(const SeriesIDSet& other);

  // ---- Walks ----
  // Calls f with each ID in ascending order under the read lock; f uses only
  // the NoLock forms on this set.
  void ForEach(const std::function<void(uint64_t)>& f) const;
  void ForEachNoLock(const std::function<void(uint64_t)>& f) const;
  std::unique_ptr<SeriesIDSetIterable> Iterator() const { return bitmap.Iterator(); }
  // All IDs, ascending.
  std::vector<uint64_t> Slice() const;
  // "{1,2,3}": at most 262144 IDs, then ",...".
  std::string String() const;

  // ---- Copies ----
  // Independent sets: every container is copied, also out of viewed bytes.
  std::shared_ptr<SeriesIDSet> Clone() const;
  std::shared_ptr<SeriesIDSet> CloneNoLock() const;
  void Clear();
  void ClearNoLock() { bitmap.Clear(); }

  // ---- The portable Roaring byte form ----
  // Replace the set's content, copying every container out of data, or
  // viewing data without copying (owner keeps it alive); after an error the
  // set is empty. The decoder's errors are returned unchanged.
  Error UnmarshalBinary(std::span<const uint8_t> data);
  Error UnmarshalBinaryUnsafe(std::span<const uint8_t> data, std::shared_ptr<const void> owner);
  // The bytes written.
  Result<int64_t> WriteTo(bufio::WriteSink& w) const;

 private:
  mutable std::shared_mutex mu_;
};

// The largest ID a set holds.
inline constexpr uint64_t MaxSeriesID = std::numeric_limits<uint32_t>::max();

// The refusal of a larger ID read where a set is to hold it: "series ID is
// too large: <id> (max <MaxSeriesID>). Corrupted series file?". Only a
// damaged file holds one.
Error SeriesIDTooLargeError(uint64_t id);

// A new set holding the low 32 bits of each ID (none for an empty set).
std::shared_ptr<SeriesIDSet> NewSeriesIDSet(std::span<const uint64_t> ids = {});
inline std::shared_ptr<SeriesIDSet> NewSeriesIDSet(std::initializer_list<uint64_t> ids) {
  return NewSeriesIDSet(std::span<const uint64_t>(ids.begin(), ids.size()));
}

}  // namespace vorn::tsdb
