// Roaring bitmaps: compressed sets of unsigned 32-bit values.
//
// A value's high 16 bits are its key, its low 16 bits are kept in the one
// container of that key (an array, bitmap or run container; see
// container.h). Keys are kept sorted in the key/container array.
//
// A bitmap has no lock. Reading operations may run at the same time on one
// bitmap; every change needs exclusive access, and iterators must not be
// used while their bitmap changes. With copy-on-write mode off (as
// throughout this system), a bitmap used as the argument of Clone, of the set
// operations or of FastOr is only read.
//
// Containers may be shared between bitmaps, or view bytes owned by someone
// else (a bitmap decoded without copying); such containers carry a
// copy-on-write mark and are copied before their first change. Viewed bytes
// are kept alive by the owner handle the decoder was given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "roaring/container.h"
#include "roaring/key_container_array.h"

namespace vorn::roaring {

inline constexpr uint64_t MaxUint16 = 65535;
inline constexpr uint64_t MaxUint32 = 4294967295;
inline constexpr uint64_t MaxRange = uint64_t(1) << 32;

// An ascending or descending walk over 32-bit values.
class IntIterable {
 public:
  virtual ~IntIterable() = default;
  virtual bool HasNext() = 0;
  // The next value; asking past the end stops the program.
  virtual uint32_t Next() = 0;
};

// An ascending batch walk: NextMany fills buf from its start and answers how
// many values it wrote, 0 once the walk is over.
class ManyIntIterable {
 public:
  virtual ~ManyIntIterable() = default;
  virtual int64_t NextMany(std::span<uint32_t> buf) = 0;
};

// Counts by container kind, from Stats.
struct Statistics {
  uint64_t Cardinality = 0;
  uint64_t Containers = 0;
  uint64_t ArrayContainers = 0;
  uint64_t ArrayContainerBytes = 0;
  uint64_t ArrayContainerValues = 0;
  uint64_t BitmapContainers = 0;
  uint64_t BitmapContainerBytes = 0;
  uint64_t BitmapContainerValues = 0;
  uint64_t RunContainers = 0;
  uint64_t RunContainerBytes = 0;
  uint64_t RunContainerValues = 0;
  friend bool operator==(const Statistics&, const Statistics&) = default;
};

class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(Bitmap&&) noexcept = default;
  Bitmap& operator=(Bitmap&&) noexcept = default;
  // Copies are made explicitly with Clone.
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  roaringArray highlowcontainer;

  // ---- Values ----
  void Add(uint32_t x);
  // Adds the low 32 bits.
  void AddInt(int64_t x) { Add(uint32_t(x)); }
  // True when x was absent.
  bool CheckedAdd(uint32_t x);
  // Adds every value in list order (the list need not be sorted).
  void AddMany(std::span<const uint32_t> xs);
  void Remove(uint32_t x);
  // True when x was present.
  bool CheckedRemove(uint32_t x);
  bool Contains(uint32_t x) const;
  bool ContainsInt(int64_t x) const { return Contains(uint32_t(x)); }

  // ---- Queries ----
  bool IsEmpty() const { return highlowcontainer.size() == 0; }
  uint64_t GetCardinality() const;
  // The smallest and largest value; an empty bitmap answers 4294967295 and
  // 0 (callers test IsEmpty first).
  uint32_t Minimum() const;
  uint32_t Maximum() const;
  // The number of values <= x.
  uint64_t Rank(uint32_t x) const;
  // The value at 0-based position x in ascending order; x at or beyond the
  // cardinality fails with "can't find <x>th integer in a bitmap with only
  // <n> items".
  Result<uint32_t> Select(uint32_t x) const;
  std::vector<uint32_t> ToArray() const;
  // Walks over the live bitmap; valid until the bitmap changes.
  std::unique_ptr<IntIterable> Iterator() const;
  std::unique_ptr<IntIterable> ReverseIterator() const;
  std::unique_ptr<ManyIntIterable> ManyIterator() const;
  // "{1,2,3}": at most 262144 values, then ",...".
  std::string String() const;
  bool Equals(const Bitmap& o) const { return highlowcontainer.equals(o.highlowcontainer); }
  // 8 bytes plus, per container, its in-memory size plus 2.
  uint64_t GetSizeInBytes() const;
  Statistics Stats() const;

  // ---- Copies and modes ----
  // With copy-on-write mode off a deep copy; with it on the copy shares
  // every container, marked on both sides.
  Bitmap Clone() const;
  // Empties the bitmap and switches copy-on-write mode off.
  void Clear() { highlowcontainer.clear(); }
  void SetCopyOnWrite(bool v) { highlowcontainer.copyOnWrite = v; }
  bool GetCopyOnWrite() const { return highlowcontainer.copyOnWrite; }
  // Replaces every container by its smallest kind.
  void RunOptimize() { highlowcontainer.runOptimize(); }
  bool HasRunCompression() const { return highlowcontainer.hasRunCompression(); }

  // ---- Set operations (x2 is only read) ----
  // In place. x2 may be the receiver itself: And and Or then leave it as it
  // is, AndNot and Xor empty it.
  void And(const Bitmap& x2);
  void Or(const Bitmap& x2);
  void Xor(const Bitmap& x2);
  void AndNot(const Bitmap& x2);
  uint64_t AndCardinality(const Bitmap& x2) const;
  uint64_t OrCardinality(const Bitmap& x2) const;
  bool Intersects(const Bitmap& x2) const;

  // ---- Ranges [start, end) ----
  // end must not exceed 2^32 ("rangeEnd-1 > MaxUint32" otherwise).
  void AddRange(uint64_t start, uint64_t end);
  // Any end; ends beyond 2^32 are taken as 2^32.
  void RemoveRange(uint64_t start, uint64_t end);
  // start and end must not exceed 2^32.
  void Flip(uint64_t start, uint64_t end);
  void FlipInt(int64_t start, int64_t end) { Flip(uint64_t(start), uint64_t(end)); }

  // ---- The steps of FastOr ----
  // In place: the union with x2, whose bitmap containers may carry the
  // count -1 until repairAfterLazy.
  void lazyOR(const Bitmap& x2);
  // Counts every bitmap container left with the count -1 and turns it into
  // its proper kind: an array at 4096 values or fewer, the full run container
  // at 65536.
  void repairAfterLazy();

  // ---- The portable byte form (serialization.h) ----
  // A bitmap is written as it is; a failed write leaves the sink with part
  // of the serialization. The decoders replace the bitmap's content and
  // leave it empty after a failure.
  Result<int64_t> WriteTo(bufio::WriteSink& w) const { return highlowcontainer.writeTo(w); }
  Result<std::string> ToBytes() const { return highlowcontainer.toBytes(); }
  // Through a 4096-byte buffered writer.
  Result<std::string> MarshalBinary() const;
  Result<std::string> ToBase64() const;
  uint64_t GetSerializedSizeInBytes() const { return highlowcontainer.serializedSizeInBytes(); }
  // Copying decoders: every container owns its storage.
  Result<int64_t> ReadFrom(bufio::ReadSource& r) { return highlowcontainer.readFrom(r); }
  Error UnmarshalBinary(std::span<const uint8_t> data);
  Result<int64_t> FromBase64(std::string_view text);
  // The zero-copy decoder: the containers view buf and hold owner (see
  // roaringArray::fromBuffer).
  Result<int64_t> FromBuffer(std::span<const uint8_t> buf, std::shared_ptr<const void> owner) {
    return highlowcontainer.fromBuffer(buf, std::move(owner));
  }

 private:
  // Add, answering the index and the container that now holds x.
  std::pair<int64_t, container*> addwithptr(uint32_t x);
};

inline Bitmap NewBitmap() { return Bitmap(); }

// The union of any number of bitmaps, none of which changes, built lazily:
// containers are combined without counting and counted once at the end.
// The result shares a container with an input only where that input's
// container is marked copy-on-write.
Bitmap FastOr(std::span<const Bitmap* const> bitmaps);
inline Bitmap FastOr(std::initializer_list<const Bitmap*> bitmaps) {
  return FastOr(std::span<const Bitmap* const>(bitmaps.begin(), bitmaps.size()));
}
// The first step of FastOr: a new bitmap holding the union of x1 and x2,
// whose bitmap containers may carry the count -1.
Bitmap lazyOR(const Bitmap& x1, const Bitmap& x2);

// A new run container holding [start, last], for a key that a range
// operation creates; 0 <= start <= last <= 65535.
ContainerRef rangeOfOnes(int64_t start, int64_t last);

// New bitmaps: x1 AND x2, x1 AND NOT x2. Neither input changes.
Bitmap And(const Bitmap& x1, const Bitmap& x2);
Bitmap AndNot(const Bitmap& x1, const Bitmap& x2);

}  // namespace vorn::roaring
