// The run container kind: a sorted list of separated runs of consecutive
// 16-bit values, with a cached count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "roaring/container.h"
#include "roaring/storage.h"

namespace vorn::roaring {

class arrayContainer;
class bitmapContainer;
class Bitmap;

// One run: start through start + length inclusive. A run of one value has
// length 0; the run of all values is {0, 65535}. Comparisons with last() + 1
// are made in 64 bits (lastWide), so that a run ending at 65535 gives 65536.
struct interval16 {
  uint16_t start = 0;
  uint16_t length = 0;

  uint16_t last() const { return uint16_t(start + length); }
  int64_t lastWide() const { return int64_t(start) + length; }
  int64_t runlen() const { return int64_t(length) + 1; }
  bool isSuperSetOf(const interval16& other) const {
    return start <= other.start && other.lastWide() <= lastWide();
  }
  // The pieces of this run that del does not cover; the two share a value.
  std::vector<interval16> subtractInterval(const interval16& del) const;
  // "[start, length]".
  std::string String() const;
  friend bool operator==(const interval16&, const interval16&) = default;
};
static_assert(sizeof(interval16) == 4, "a run is two 16-bit words, as serialized");

// The run start..last; last below start stops the program.
interval16 newInterval16Range(int64_t start, int64_t last);
// True for runs that overlap or touch.
inline bool canMerge16(const interval16& a, const interval16& b) {
  return !(a.lastWide() + 1 < b.start || b.lastWide() + 1 < a.start);
}
// True for runs that share a value.
inline bool haveOverlap16(const interval16& a, const interval16& b) {
  return !(b.start >= a.lastWide() + 1 || a.start >= b.lastWide() + 1);
}
inline bool have4Overlap16(int64_t astart, int64_t alast, int64_t bstart, int64_t blast) {
  return !(bstart >= alast + 1 || astart >= blast + 1);
}
// The run from the smaller start to the larger last; the runs must be
// mergeable.
interval16 mergeInterval16s(const interval16& a, const interval16& b);
// The shared run, or (zero run, true) when there is none.
std::pair<interval16, bool> intersectInterval16s(const interval16& a, const interval16& b);

struct intersectWithLeftover {
  bool isOverlap = false, isLeftoverA = false, isLeftoverB = false;
  int64_t leftoverstart = 0;
  interval16 intersection;
};
intersectWithLeftover intersectWithLeftover16(int64_t astart, int64_t alast, int64_t bstart, int64_t blast);

// "index:[start, last], " for each run.
std::string ivalString16(View<interval16> runs);

// The window of one search over the runs: [startIndex, endxIndex), an end of
// zero or less meaning the end of the list.
struct searchOptions {
  int64_t startIndex = 0;
  int64_t endxIndex = 0;
};

class runContainer16 final : public container {
 public:
  runContainer16() : container(run16Contype) {}
  explicit runContainer16(Store<interval16> runs, int64_t cachedCard = 0)
      : container(run16Contype), iv(std::move(runs)), card(cachedCard) {}

  // The runs: storage of its own or a read-only view of outside bytes.
  Store<interval16> iv;
  // The cached count: positive is exact, zero or negative means not known
  // for a non-empty list. Readers may fill it concurrently (relaxed atomic).
  mutable std::atomic<int64_t> card{0};

  View<interval16> runs() const { return iv.view(); }
  int64_t cachedCardinality() const { return card.load(std::memory_order_relaxed); }

  // ---- Contract ----
  std::string String() const override;
  std::array<ContainerRef, 2> addOffset(uint16_t x) const override;
  ContainerRef and_(const container& o) const override;
  int64_t andCardinality(const container& o) const override;
  ContainerRef andNot(const container& o) const override;
  ContainerRef clone() const override { return Clone(); }
  bool contains(uint16_t x) const override { return search(x).second; }
  bool equals(const container& o) const override;
  void fillLeastSignificant16bits(std::span<uint32_t> x, int64_t i, uint32_t mask) const override;
  int64_t getCardinality() const override { return cardinality(); }
  std::unique_ptr<manyIterable> getManyIterator() const override;
  std::unique_ptr<shortIterable> getReverseIterator() const override;
  std::unique_ptr<shortIterable> getShortIterator() const override;
  int64_t getSizeInBytes() const override { return perIntervalRc16Size * iv.size() + baseRc16Size; }
  bool iadd(uint16_t x) override { return Add(x); }
  ContainerRef iaddRange(int64_t firstOfRange, int64_t endx) override;
  ContainerRef iaddReturnMinimized(uint16_t x) override;
  ContainerRef iand(const container& o) override;
  ContainerRef iandNot(const container& o) override;
  ContainerRef inot(int64_t firstOfRange, int64_t endx) override;
  bool intersects(const container& o) const override;
  ContainerRef ior(const container& o) override;
  bool iremove(uint16_t x) override { return removeKey(x); }
  ContainerRef iremoveRange(int64_t firstOfRange, int64_t endx) override;
  ContainerRef iremoveReturnMinimized(uint16_t x) override;
  bool isFull() const override;
  ContainerRef lazyIOR(const container& o) override { return ior(o); }
  ContainerRef lazyOR(const container& o) const override { return or_(o); }
  uint16_t maximum() const override { return iv.back().last(); }
  uint16_t minimum() const override { return iv[0].start; }
  ContainerRef not_(int64_t firstOfRange, int64_t endx) const override;
  int64_t numberOfRuns() const override { return iv.size(); }
  ContainerRef or_(const container& o) const override;
  int64_t orCardinality(const container& o) const override;
  int64_t rank(uint16_t x) const override;
  int64_t selectInt(uint16_t x) const override { return selectInt16(x); }
  int64_t serializedSizeInBytes() const override { return runContainer16SerializedSizeInBytes(iv.size()); }
  ContainerRef toEfficientContainer() const override;
  ContainerRef xor_(const container& o) const override;
  Result<int64_t> readFrom(bufio::ReadSource& r) override;
  Result<int64_t> writeTo(bufio::WriteSink& w) const override;

  static int64_t runContainer16SerializedSizeInBytes(int64_t numRuns) {
    return perIntervalRc16Size * numRuns + baseDiskRc16Size;
  }

  // ---- Search and queries ----
  // The last run whose start <= key (-1 when none) and whether key is in it.
  std::pair<int64_t, bool> search(int64_t key, const searchOptions* opts = nullptr) const;
  // The run holding key or the first run after it, searched from startIndex.
  int64_t indexOfIntervalAtOrAfter(int64_t key, int64_t startIndex) const;
  std::pair<int64_t, bool> findNextIntervalThatIntersectsStartingFrom(int64_t startIndex, int64_t key) const;
  // The number of values, filling the cache.
  int64_t cardinality() const;
  int64_t selectInt16(uint16_t j) const;
  // Every value once, ascending.
  std::vector<uint16_t> AsSlice() const;
  Ref<runContainer16> Clone() const;

  // ---- Single-value edits ----
  bool Add(uint16_t k);
  bool removeKey(uint16_t x);
  // Deletes the value at position pos of run index and moves the three
  // counters so that a walk can go on behind the deleted value.
  void deleteAt(int64_t& curIndex, uint16_t& curPosInIndex, int64_t& curSeq);

  // ---- Algebra between run containers ----
  Ref<runContainer16> union_(const runContainer16& b) const;
  int64_t unionCardinality(const runContainer16& b) const;
  Ref<runContainer16> intersect(const runContainer16& b) const;
  int64_t intersectCardinality(const runContainer16& b) const;
  // The receiver's values not in b; the receiver itself when either is
  // empty.
  Ref<runContainer16> AndNotRunContainer16(const runContainer16& b) const;
  Ref<runContainer16> invert() const;
  std::vector<interval16> invertlastInterval(int64_t origin, int64_t lastIdx) const;
  Ref<runContainer16> Not(int64_t firstOfRange, int64_t endx) const;
  void isubtract(const interval16& del);
  ContainerRef inplaceUnion(const runContainer16& b);
  ContainerRef inplaceIntersect(const runContainer16& b);

  // ---- Mixed operations ----
  Ref<arrayContainer> andArray(const arrayContainer& ac) const;
  int64_t andArrayCardinality(const arrayContainer& ac) const;
  ContainerRef andBitmapContainer(const bitmapContainer& bc) const;
  int64_t andBitmapContainerCardinality(const bitmapContainer& bc) const;
  ContainerRef iandBitmapContainer(const bitmapContainer& bc);
  ContainerRef orArray(const arrayContainer& ac) const;
  int64_t orArrayCardinality(const arrayContainer& ac) const;
  ContainerRef orBitmapContainer(const bitmapContainer& bc) const;
  int64_t orBitmapContainerCardinality(const bitmapContainer& bc) const;
  ContainerRef iorArray(const arrayContainer& ac);
  ContainerRef iorBitmapContainer(const bitmapContainer& bc);
  ContainerRef andNotArray(const arrayContainer& ac) const;
  ContainerRef andNotBitmap(const bitmapContainer& bc) const;
  ContainerRef iandNotArray(const arrayContainer& ac);
  ContainerRef iandNotBitmap(const bitmapContainer& bc);
  ContainerRef iandNotRunContainer16(const runContainer16& rc);
  ContainerRef xorArray(const arrayContainer& ac) const;
  ContainerRef xorBitmap(const bitmapContainer& bc) const;
  ContainerRef xorRunContainer16(const runContainer16& rc) const;

  // ---- With a whole bitmap: the receiver's values as 32-bit values with a
  // zero high half ----
  // The receiver's values that bm holds.
  Bitmap And(const Bitmap& bm) const;
  // bm with the receiver's values added.
  Bitmap Or(const Bitmap& bm) const;
  // bm with each of the receiver's values removed when present, added when
  // absent.
  Bitmap Xor(const Bitmap& bm) const;

  // ---- Conversions ----
  Ref<arrayContainer> toArrayContainer() const;
  Ref<bitmapContainer> toBitmapContainer() const;

 private:
  // Takes the runs and the cache of other, keeping this container's
  // identity.
  ContainerRef replaceWith(Ref<runContainer16> other);
  // Replaces runs [from, to) by pieces.
  void spliceRuns(int64_t from, int64_t to, std::span<const interval16> pieces);
  // Adds the values of a sorted, separated run list in one merge of the run
  // lists; the receiver stays a run container. A positive count grows by
  // the values added, an unknown one stays unknown. other may view the
  // receiver's own runs.
  ContainerRef uniteRuns(View<interval16> other);
};

Ref<runContainer16> newRunContainer16();
// One run [start, last].
Ref<runContainer16> newRunContainer16Range(int64_t start, int64_t last);
Ref<runContainer16> newRunContainer16TakeOwnership(std::vector<interval16> runs);
Ref<runContainer16> newRunContainer16CopyIv(View<interval16> runs);
Ref<runContainer16> newRunContainer16FromArray(const arrayContainer& ac);
Ref<runContainer16> newRunContainer16FromBitmapContainer(const bitmapContainer& bc);
Ref<runContainer16> newRunContainer16FromContainer(const container& c);

// The bitmap container of a run container's values.
Ref<bitmapContainer> newBitmapContainerFromRun(const runContainer16& rc);

}  // namespace vorn::roaring
