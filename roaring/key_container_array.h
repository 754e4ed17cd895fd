// The key/container array of a Roaring bitmap: strictly ascending 16-bit
// keys, one container per key, and per container a copy-on-write mark.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "roaring/container.h"

namespace vorn::roaring {

// Invariants after every complete operation: the three lists have the same
// length; no container is empty; an array container holds at most 4096
// values, a bitmap container more, with an exact count.
//
// A marked container may be shared with another bitmap or view bytes that
// someone else owns; it is replaced by a private copy before it is changed
// in place (getWritableContainerAtIndex). Shrinking keeps the lists'
// capacity and drops the container references beyond the new length.
class roaringArray {
 public:
  std::vector<uint16_t> keys;
  std::vector<ContainerRef> containers;
  // Written also through a bitmap that is only read when copy-on-write mode
  // is on (a clone, or a shared appendCopy, marks the source).
  mutable std::vector<bool> needCopyOnWrite;
  // Copy-on-write mode: clone and appendCopy share containers instead of
  // copying them.
  bool copyOnWrite = false;

  int64_t size() const { return int64_t(keys.size()); }
  uint16_t getKeyAtIndex(int64_t i) const { return keys[size_t(i)]; }
  const ContainerRef& getContainerAtIndex(int64_t i) const { return containers[size_t(i)]; }
  bool needsCopyOnWrite(int64_t i) const { return needCopyOnWrite[size_t(i)]; }
  void setNeedsCopyOnWrite(int64_t i) const { needCopyOnWrite[size_t(i)] = true; }
  void markAllAsNeedingCopyOnWrite() const;

  // The index of key, or -(insertion point) - 1.
  int64_t getIndex(uint16_t key) const;
  // The hybrid search over keys [begin, end): halving while at least 17
  // candidates remain, then a linear scan.
  int64_t binarySearch(int64_t begin, int64_t end, uint16_t key) const;
  // The container of key, or null; valid while the array does not change.
  // A plain pointer: readers of one bitmap on many threads then share no
  // reference count.
  const container* getContainer(uint16_t key) const;
  // The container at i, first replaced by a private copy when marked.
  const ContainerRef& getWritableContainerAtIndex(int64_t i);
  // The container at i becomes c; the mark at i is left as it is.
  void setContainerAtIndex(int64_t i, ContainerRef c) { containers[size_t(i)] = std::move(c); }
  void replaceKeyAndContainerAtIndex(int64_t i, uint16_t key, ContainerRef c, bool mark);
  void insertNewKeyValueAt(int64_t i, uint16_t key, ContainerRef c);
  void appendContainer(uint16_t key, ContainerRef c, bool mark);
  // Appends source's entry i, sharing it (marked on both sides) when both
  // arrays are in copy-on-write mode or the source's entry is marked, else
  // appending a private copy.
  void appendCopy(const roaringArray& source, int64_t i);
  void appendCopyMany(const roaringArray& source, int64_t begin, int64_t end);
  void removeAtIndex(int64_t i);
  void removeIndexRange(int64_t begin, int64_t end);
  void resize(int64_t m);
  void clear();
  roaringArray clone() const;
  bool equals(const roaringArray& o) const;
  // The first index after pos whose key is >= min, or size() (galloping).
  int64_t advanceUntil(uint16_t min, int64_t pos) const;
  void runOptimize();
  bool hasRunCompression() const;

  // ---- The portable byte form (serialization.h) ----
  uint64_t headerSize() const;
  // The number of bytes writeTo writes.
  uint64_t serializedSizeInBytes() const;
  // Writes the header in one write, then each body: the bytes written.
  Result<int64_t> writeTo(bufio::WriteSink& w) const;
  Result<std::string> toBytes() const;
  // Decodes one serialization from the stream, copying every container:
  // the bytes consumed (exactly the serialization). The content is replaced;
  // after a failure the array is empty.
  Result<int64_t> readFrom(bufio::ReadSource& r);
  // Decodes one serialization at the start of buf without copying: the
  // containers view buf, marked copy-on-write, and hold owner, which keeps
  // the bytes alive (an empty owner leaves that to the caller). The bytes
  // must not change while any container views them. Answers the bytes the
  // serialization occupies. The content is replaced; after a failure the
  // array is empty.
  Result<int64_t> fromBuffer(std::span<const uint8_t> buf, std::shared_ptr<const void> owner);

  // For the walks that rebuild the lists in one pass instead of inserting or
  // removing entries in the middle one at a time: moves from's entries
  // [begin, end) to the end of this array, and takes other's lists in place
  // of this array's (the copy-on-write mode stays).
  void moveEntriesFrom(roaringArray& from, int64_t begin, int64_t end);
  void takeLists(roaringArray&& other);
  void reserve(int64_t n);
};

// Finishes an in-place walk over ra and rb that must insert or drop keys,
// by merging what is left into new lists in one pass: ra's entries before
// pos1 are kept, then the keys from pos1 and pos2 on are merged. A key only
// in rb gets onlyInB(pos2) (unmarked); a common key gets both(pos1, pos2),
// a pair of the container and its mark, and is dropped when that container
// is empty; ra's keys left over are kept, rb's are appended with appendCopy.
template <typename OnlyInB, typename Both>
void mergeRest(roaringArray& ra, const roaringArray& rb, int64_t pos1, int64_t pos2, OnlyInB onlyInB, Both both) {
  const int64_t length1 = ra.size(), length2 = rb.size();
  roaringArray out;
  out.reserve(length1 + length2 - pos2);
  out.moveEntriesFrom(ra, 0, pos1);
  while (pos1 < length1 && pos2 < length2) {
    const uint16_t s1 = ra.getKeyAtIndex(pos1), s2 = rb.getKeyAtIndex(pos2);
    if (s1 < s2) {
      out.moveEntriesFrom(ra, pos1, pos1 + 1);
      ++pos1;
    } else if (s1 > s2) {
      out.appendContainer(s2, onlyInB(pos2), false);
      ++pos2;
    } else {
      auto [c, mark] = both(pos1, pos2);
      if (c->getCardinality() != 0) out.appendContainer(s1, std::move(c), mark);
      ++pos1;
      ++pos2;
    }
  }
  if (pos1 < length1) {
    out.moveEntriesFrom(ra, pos1, length1);
  } else {
    out.appendCopyMany(rb, pos2, length2);
  }
  ra.takeLists(std::move(out));
}

// The in-place union walk of ra with rb (Or and the lazy union): a common
// key's container becomes unite(pos1, pos2); keys only in rb are inserted as
// clones, rb's keys beyond ra's last key are appended with appendCopy. Works
// in place until the first insertion, then finishes with mergeRest.
template <typename Unite>
void uniteInPlace(roaringArray& ra, const roaringArray& rb, Unite unite) {
  const int64_t length1 = ra.size(), length2 = rb.size();
  int64_t pos1 = 0, pos2 = 0;
  while (pos1 < length1 && pos2 < length2) {
    const uint16_t s1 = ra.getKeyAtIndex(pos1), s2 = rb.getKeyAtIndex(pos2);
    if (s1 > s2) {
      mergeRest(
          ra, rb, pos1, pos2, [&](int64_t p2) { return rb.getContainerAtIndex(p2)->clone(); },
          [&](int64_t p1, int64_t p2) { return std::make_pair(unite(p1, p2), false); });
      return;
    }
    if (s1 == s2) {
      ra.replaceKeyAndContainerAtIndex(pos1, s1, unite(pos1, pos2), false);
      ++pos2;
    }
    ++pos1;
  }
  if (pos1 == length1) ra.appendCopyMany(rb, pos2, length2);
}

}  // namespace vorn::roaring
