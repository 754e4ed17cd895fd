/*
 * Implements the container that stores a set of 16-bit values as 1024 words of 64 bits, value v
 * being bit v % 64 of word v / 64, with the count beside them in cardinality. Changes adjust that
 * count, count the words again or, in the lazy unions, mark it invalid until a later repair.
 * Operations with another container choose a routine by its kind through byKind. Many results pass
 * through fullAsRun or arrayWhenSmall, so callers must go on with the returned container, which
 * may not be the receiver.
 */
#include "roaring/bitmap_container.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "roaring/array_container.h"
#include "roaring/popcnt_slices.h"
#include "roaring/dispatch.h"
#include "roaring/util.h"

namespace vorn::roaring {

namespace {

const bitmapContainer& asBitmap(const container& c) { return static_cast<const bitmapContainer&>(c); }

inline uint64_t bitOf(uint16_t v) { return uint64_t(1) << (v % 64); }

// Calls f(value) for every set bit of the words, ascending.
template <typename F>
void forEachSetBit(View<uint64_t> words, F f) {
  for (int64_t k = 0; k < words.size(); ++k) {
    uint64_t w = words[k];
    while (w != 0) {
      f(uint16_t(k * 64 + std::countr_zero(w)));
      // Clears the lowest set bit, so the loop runs once per value and not once per bit: 0b1100 &
      // 0b1011 = 0b1000.
      w &= w - 1;
    }
  }
}

// A new bitmap container of the words combine(a[i], b[i]) with the given
// count.
template <typename Combine>
Ref<bitmapContainer> combineWords(View<uint64_t> a, View<uint64_t> b, int64_t card, Combine combine) {
  auto out = newBitmapContainer();
  std::span<uint64_t> w = out->mutableWords();
  for (int64_t i = 0; i < bitmapContainerWords; ++i) w[size_t(i)] = combine(a[i], b[i]);
  // Stored unchecked: the caller passes the true count or, like orBitmap, passes 0 and counts
  // afterwards.
  out->cardinality = card;
  return out;
}

class bitmapContainerShortIterator final : public shortIterable {
 public:
  // i_ runs one value ahead: it holds what next will return, or -1 at the end. ptr_ is declared
  // before i_, so it is already set when i_ is computed from it, and it keeps the container alive
  // during the walk.
  explicit bitmapContainerShortIterator(Ref<const bitmapContainer> c) : ptr_(std::move(c)), i_(ptr_->NextSetBit(0)) {}
  bool hasNext() override { return i_ >= 0; }
  uint16_t next() override {
    const int64_t j = i_;
    i_ = ptr_->NextSetBit(j + 1);
    return uint16_t(j);
  }

 private:
  Ref<const bitmapContainer> ptr_;
  int64_t i_;
};

class reverseBitmapContainerShortIterator final : public shortIterable {
 public:
  // maximum answers 0 for an empty container as well as for one holding just 0, so cardinality
  // decides whether there is a first value.
  explicit reverseBitmapContainerShortIterator(Ref<const bitmapContainer> c)
      : ptr_(std::move(c)), i_(ptr_->cardinality == 0 ? -1 : int64_t(ptr_->maximum())) {}
  bool hasNext() override { return i_ >= 0; }
  uint16_t next() override {
    if (i_ < 0) Panic("reverseBitmapContainerShortIterator.next() going beyond what is available");
    const int64_t j = i_;
    i_ = ptr_->PrevSetBit(j - 1);
    return uint16_t(j);
  }

 private:
  Ref<const bitmapContainer> ptr_;
  int64_t i_;
};

class bitmapContainerManyIterator final : public manyIterable {
 public:
  explicit bitmapContainerManyIterator(Ref<const bitmapContainer> c) : ptr_(std::move(c)) {}
  int64_t nextMany(uint32_t hs, std::span<uint32_t> buf) override {
    int64_t n = 0;
    int64_t base = base_;
    uint64_t bitset = bitset_;
    while (n < int64_t(buf.size())) {
      if (bitset == 0) {
        ++base;
        if (base >= bitmapContainerWords) {
          // Held at 1024, so that a further call steps to 1025, lands here again and answers 0
          // without reading a word out of range.
          base = bitmapContainerWords;
          break;
        }
        bitset = ptr_->word(base);
        continue;
      }
      buf[size_t(n++)] = hs | uint32_t(base * 64 + std::countr_zero(bitset));
      bitset &= bitset - 1;
    }
    // The unread bits of the current word are kept, so a buffer that fills up in the middle of a
    // word loses no values.
    base_ = base;
    bitset_ = bitset;
    return n;
  }

 private:
  Ref<const bitmapContainer> ptr_;
  int64_t base_ = -1;
  uint64_t bitset_ = 0;
};

}  // namespace

bitmapContainer::bitmapContainer() : container(bitmapContype), bitmap(bitmapContainerWords) {}

Ref<bitmapContainer> newBitmapContainer() { return makeRef<bitmapContainer>(); }

Ref<bitmapContainer> newBitmapContainerwithRange(int64_t first, int64_t last) {
  auto bc = newBitmapContainer();
  setBitmapRange(bc->mutableWords(), first, last + 1);
  bc->cardinality = last - first + 1;
  return bc;
}

// ---- Conversions ------------------------------------------------------------

ContainerRef bitmapContainer::clone() const { return makeRef<bitmapContainer>(bitmap.copy(), cardinality); }

// Bits are only added while the count is overwritten, so the container must be empty beforehand
// and the array free of duplicates.
void bitmapContainer::loadData(const arrayContainer& ac) {
  std::span<uint64_t> w = mutableWords();
  const U16s v = ac.values();
  for (int64_t i = 0; i < v.size(); ++i) w[v[i] / 64] |= bitOf(v[i]);
  cardinality = v.size();
}

void bitmapContainer::fillArray(uint16_t* out) const {
  int64_t pos = 0;
  forEachSetBit(words(), [&](uint16_t v) { out[pos++] = v; });
}

Ref<arrayContainer> bitmapContainer::toArrayContainer() const { return newArrayContainerFromBitmap(*this); }

void bitmapContainer::fillLeastSignificant16bits(std::span<uint32_t> x, int64_t i, uint32_t mask) const {
  forEachSetBit(words(), [&](uint16_t v) { x[size_t(i++)] = uint32_t(v) | mask; });
}

ContainerRef bitmapContainer::toEfficientContainer() const {
  // Runs are weighed here by their serialized size, the bitmap by 32 bytes
  // more than its words.
  const int64_t runs = numberOfRuns();
  const int64_t runSize = runContainer16::runContainer16SerializedSizeInBytes(runs);
  // The run form must cost no more than the cheaper of the others: an array at 2 bytes a value or
  // the bitmap's fixed size. At 3000 values the array's 6000 bytes set the limit. A tie goes to
  // the run form.
  if (runSize <= std::min<int64_t>(2 * cardinality, bcBaseBytes + bitmapContainerWords * wordSizeInBytes)) {
    return newRunContainer16FromBitmapContainer(*this);
  }
  if (cardinality <= arrayDefaultMaxSize) return toArrayContainer();
  return self();
}

// Shifts the set up by x and splits it at 65536: low takes the sums that still fit 16 bits, high
// the others less 65536. b is the shift in whole words, s the rest in bits. For x = 70, b is 1 and
// s is 6: value 0 lands on bit 6 of word 1 in low, and 65535 becomes 65605, bit 5 of word 1 in
// high. Both results stay bitmap containers, even when empty.
std::array<ContainerRef, 2> bitmapContainer::addOffset(uint16_t x) const {
  auto low = newBitmapContainer();
  auto high = newBitmapContainer();
  std::span<uint64_t> lw = low->mutableWords(), hw = high->mutableWords();
  const int64_t b = x / 64;
  const int64_t s = x % 64;
  const int64_t n = bitmapContainerWords;
  // Handled apart because the other branch shifts by 64 - s, and shifting a 64-bit word by 64 is
  // undefined in C++.
  if (s == 0) {
    for (int64_t k = 0; k < n - b; ++k) lw[size_t(b + k)] = word(k);
    for (int64_t k = n - b; k < n; ++k) hw[size_t(k - (n - b))] = word(k);
  } else {
    lw[size_t(b)] = word(0) << s;
    for (int64_t k = 1; k < n - b; ++k) lw[size_t(b + k)] = (word(k) << s) | (word(k - 1) >> (64 - s));
    for (int64_t k = n - b; k < n; ++k) hw[size_t(k - (n - b))] = (word(k) << s) | (word(k - 1) >> (64 - s));
    hw[size_t(b)] = word(n - 1) >> (64 - s);
  }
  low->cardinality = low->computeCardinality();
  high->cardinality = high->computeCardinality();
  return {low, high};
}

// A full set is the single run 0 to 65535, which needs no 8192 bytes of words. The count must be
// true: an invalid one would pass as not full.
ContainerRef bitmapContainer::fullAsRun() {
  if (cardinality == maxCapacity) return newRunContainer16Range(0, maxLowBit);
  return self();
}

// 4096 values take 8192 bytes as an array, the same as the words here; above that the bitmap is
// smaller. This too needs a true count.
ContainerRef bitmapContainer::arrayWhenSmall() {
  if (cardinality > arrayDefaultMaxSize) return self();
  return toArrayContainer();
}

// ---- Queries ----------------------------------------------------------------

std::string bitmapContainer::String() const {
  std::string s;
  forEachSetBit(words(), [&](uint16_t v) { fmt::format_to(std::back_inserter(s), "{}, ", v); });
  return s;
}

int64_t bitmapContainer::computeCardinality() const { return popcntSlice(words()); }

uint16_t bitmapContainer::minimum() const {
  for (int64_t i = 0; i < bitmapContainerWords; ++i) {
    const uint64_t w = word(i);
    if (w != 0) return uint16_t(i * 64 + std::countr_zero(w));
  }
  return uint16_t(maxLowBit);
}

uint16_t bitmapContainer::maximum() const {
  for (int64_t i = bitmapContainerWords - 1; i >= 0; --i) {
    const uint64_t w = word(i);
    if (w != 0) return uint16_t(i * 64 + 63 - std::countl_zero(w));
  }
  return 0;
}

// Counts the values up to and including x, hence x + 1: k whole words plus the low b bits of the
// next. For x = 70, k is 1 and b is 7, covering bits 0 to 6 of word 1. For x = 65535, b is 0 and
// the test below keeps word 1024, which does not exist, from being read.
int64_t bitmapContainer::rank(uint16_t x) const {
  const int64_t k = (int64_t(x) + 1) / 64;
  const int64_t b = (int64_t(x) + 1) % 64;
  int64_t n = popcntSlice(words().sub(0, k));
  if (b != 0) n += std::popcount(word(k) & ((uint64_t(1) << b) - 1));
  return n;
}

// x counts from 0, and whole words are skipped by their bit counts: with 3 bits in word 0, x = 4
// goes on to word 1 as position 1. An x at or beyond the number of values gives -1.
int64_t bitmapContainer::selectInt(uint16_t x) const {
  int64_t left = x;
  for (int64_t k = 0; k < bitmapContainerWords; ++k) {
    const uint64_t w = word(k);
    const int64_t c = std::popcount(w);
    if (left < c) return k * 64 + selectBitPosition(w, left);
    left -= c;
  }
  return -1;
}

// Answers the first value at or after i, or -1; a negative i counts as 0. The shift drops the bits
// below i, so the trailing zeros are the distance from i: for i = 65 and next value 70, word 1
// shifted by 1 has 5 of them.
int64_t bitmapContainer::NextSetBit(int64_t i) const {
  if (i < 0) i = 0;
  if (i >= maxCapacity) return -1;
  int64_t x = i / 64;
  const uint64_t w = word(x) >> (i % 64);
  if (w != 0) return i + std::countr_zero(w);
  for (++x; x < bitmapContainerWords; ++x) {
    const uint64_t v = word(x);
    if (v != 0) return x * 64 + std::countr_zero(v);
  }
  return -1;
}

int64_t bitmapContainer::PrevSetBit(int64_t i) const {
  if (i < 0 || i >= maxCapacity) return -1;
  int64_t x = i / 64;
  // Moves bit i to the top and drops the bits above it, so the leading zeros are the distance
  // down. For i = 70 the shift is 57; value 66 then sits at bit 59, below 4 leading zeros, and 70
  // - 4 = 66.
  const uint64_t w = word(x) << (63 - i % 64);
  if (w != 0) return i - std::countl_zero(w);
  for (--x; x >= 0; --x) {
    const uint64_t v = word(x);
    if (v != 0) return x * 64 + 63 - std::countl_zero(v);
  }
  return -1;
}

int64_t bitmapContainer::getCardinalityInRange(int64_t start, int64_t end) const {
  if (start >= end) return 0;
  const int64_t f = start / 64, e = (end - 1) / 64;
  // startMask keeps the bits from start on, endMask those before end. Negating end before % 64
  // gives the number of top bits to drop, 0 when end is a multiple of 64: end = 70 drops 58 and
  // leaves bits 0 to 5, while end = 128 keeps all of word 1.
  const uint64_t startMask = ~uint64_t(0) << (uint64_t(start) % 64);
  const uint64_t endMask = ~uint64_t(0) >> (uint64_t(-end) % 64);
  if (f == e) return std::popcount(word(f) & startMask & endMask);
  return std::popcount(word(f) & startMask) + popcntSlice(words().sub(f + 1, e)) +
         std::popcount(word(e) & endMask);
}

int64_t bitmapContainer::numberOfRuns() const {
  if (cardinality == 0) return 0;
  int64_t runs = 0;
  uint64_t cur = word(0);
  for (int64_t i = 0; i < bitmapContainerWords - 1; ++i) {
    const uint64_t next = word(i + 1);
    // Counts where runs end. The first term marks a clear bit right above a set one: for 0b0110 it
    // is 0b1100 & ~0b0110 = 0b1000, one run. A run that reaches bit 63 ends there only if bit 0 of
    // the next word is clear, or it would be counted twice.
    runs += std::popcount((cur << 1) & ~cur) + int64_t(((cur >> 63) & ~next) & 1);
    cur = next;
  }
  runs += std::popcount((cur << 1) & ~cur) + int64_t(cur >> 63);
  return runs;
}

bool bitmapContainer::equals(const container& o) const {
  if (o.containerType() == bitmapContype) {
    const bitmapContainer& b = asBitmap(o);
    if (b.cardinality != cardinality) return false;
    return std::memcmp(words().bytes(), b.words().bytes(), bitmapContainerWords * 8) == 0;
  }
  if (o.getCardinality() != cardinality) return false;
  return equalByWalk(*this, o);
}

std::unique_ptr<shortIterable> bitmapContainer::getShortIterator() const {
  return std::make_unique<bitmapContainerShortIterator>(Ref<const bitmapContainer>(this));
}

std::unique_ptr<shortIterable> bitmapContainer::getReverseIterator() const {
  return std::make_unique<reverseBitmapContainerShortIterator>(Ref<const bitmapContainer>(this));
}

std::unique_ptr<manyIterable> bitmapContainer::getManyIterator() const {
  return std::make_unique<bitmapContainerManyIterator>(Ref<const bitmapContainer>(this));
}

// ---- Single values ----------------------------------------------------------

bool bitmapContainer::iadd(uint16_t x) {
  uint64_t& w = mutableWords()[x / 64];
  const uint64_t before = w;
  w |= bitOf(x);
  // The two words differ at most in bit x, so the shift gives 1 for a new value and 0 for one
  // already present, which goes into the count without a branch.
  const int64_t changed = int64_t((before ^ w) >> (x % 64));
  cardinality += changed;
  return changed != 0;
}

ContainerRef bitmapContainer::iaddReturnMinimized(uint16_t x) {
  iadd(x);
  return fullAsRun();
}

bool bitmapContainer::iremove(uint16_t x) {
  if (!contains(x)) return false;
  mutableWords()[x / 64] &= ~bitOf(x);
  --cardinality;
  return true;
}

ContainerRef bitmapContainer::iremoveReturnMinimized(uint16_t x) {
  // The count falls by one per removal, so the step from 4097 to 4096 is met exactly and an
  // equality test is enough. A call that removes nothing never converts.
  if (iremove(x) && cardinality == arrayDefaultMaxSize) return toArrayContainer();
  return self();
}

// ---- Ranges -----------------------------------------------------------------

ContainerRef bitmapContainer::iaddRange(int64_t first, int64_t end) {
  cardinality += setBitmapRangeAndCardinalityChange(mutableWords(), first, end);
  return self();
}

ContainerRef bitmapContainer::iremoveRange(int64_t first, int64_t end) {
  cardinality += resetBitmapRangeAndCardinalityChange(mutableWords(), first, end);
  return arrayWhenSmall();
}

ContainerRef bitmapContainer::inot(int64_t first, int64_t end) {
  // Three ways to a true count: a flip of the whole span turns c into 65536 - c (1000 becomes
  // 64536), a range of up to 32768 values adds the change the helper reports, and a longer one
  // counts all words again after flipping.
  if (end - first == maxCapacity) {
    for (uint64_t& w : mutableWords()) w = ~w;
    cardinality = maxCapacity - cardinality;
  } else if (end - first <= maxCapacity / 2) {
    cardinality += flipBitmapRangeAndCardinalityChange(mutableWords(), first, end);
  } else {
    flipBitmapRange(mutableWords(), first, end);
    cardinality = computeCardinality();
  }
  return arrayWhenSmall();
}

ContainerRef bitmapContainer::not_(int64_t first, int64_t end) const {
  ContainerRef c = clone();
  return static_cast<bitmapContainer&>(*c).inot(first, end);
}

// ---- Unions -----------------------------------------------------------------

ContainerRef bitmapContainer::orArray(const arrayContainer& ac) const {
  ContainerRef c = clone();
  auto& out = static_cast<bitmapContainer&>(*c);
  const U16s v = ac.values();
  for (int64_t i = 0; i < v.size(); ++i) out.iadd(v[i]);
  return c;
}

ContainerRef bitmapContainer::orBitmap(const bitmapContainer& bc) const {
  // The count of a union does not follow from the two counts alone, so 0 stands in until the words
  // are counted, which must happen before fullAsRun tests it.
  auto out = combineWords(words(), bc.words(), 0, [](uint64_t a, uint64_t b) { return a | b; });
  out->cardinality = out->computeCardinality();
  return out->fullAsRun();
}

ContainerRef bitmapContainer::iorArray(const arrayContainer& ac) {
  const U16s v = ac.values();
  for (int64_t i = 0; i < v.size(); ++i) iadd(v[i]);
  return fullAsRun();
}

ContainerRef bitmapContainer::iorBitmap(const bitmapContainer& bc) {
  std::span<uint64_t> w = mutableWords();
  for (int64_t i = 0; i < bitmapContainerWords; ++i) w[size_t(i)] |= bc.word(i);
  cardinality = computeCardinality();
  return fullAsRun();
}

ContainerRef bitmapContainer::iorRun16(const runContainer16& rc) {
  if (rc.isFull()) return rc.clone();
  const View<interval16> r = rc.runs();
  for (int64_t i = 0; i < r.size(); ++i) {
    cardinality += setBitmapRangeAndCardinalityChange(mutableWords(), r[i].start, r[i].lastWide() + 1);
  }
  return fullAsRun();
}

ContainerRef bitmapContainer::lazyIORRun16(const runContainer16& rc) {
  if (rc.isFull()) return rc.clone();
  const View<interval16> r = rc.runs();
  for (int64_t i = 0; i < r.size(); ++i) setBitmapRange(mutableWords(), r[i].start, r[i].lastWide() + 1);
  // The words are complete but uncounted. Skipping the count saves work when many containers are
  // joined in a row; Bitmap::repairAfterLazy has to settle it before the count is used.
  cardinality = invalidCardinality;
  return self();
}

ContainerRef bitmapContainer::lazyORArray(const arrayContainer& ac) const {
  ContainerRef c = clone();
  return static_cast<bitmapContainer&>(*c).lazyIORArray(ac);
}

ContainerRef bitmapContainer::lazyORBitmap(const bitmapContainer& bc) const {
  ContainerRef c = clone();
  return static_cast<bitmapContainer&>(*c).lazyIORBitmap(bc);
}

ContainerRef bitmapContainer::lazyIORArray(const arrayContainer& ac) {
  std::span<uint64_t> w = mutableWords();
  const U16s v = ac.values();
  const int64_t n = v.size();
  int64_t i = 0;
  // Four values a round, then up to three singly: 10 values take two rounds and two single steps.
  // Values that share a word, such as 5 and 6, do not disturb each other, as each |= finishes
  // before the next reads.
  for (; i + 4 <= n; i += 4) {
    const uint16_t a = v[i], b = v[i + 1], c = v[i + 2], d = v[i + 3];
    w[a / 64] |= bitOf(a);
    w[b / 64] |= bitOf(b);
    w[c / 64] |= bitOf(c);
    w[d / 64] |= bitOf(d);
  }
  for (; i < n; ++i) w[v[i] / 64] |= bitOf(v[i]);
  cardinality = invalidCardinality;
  return self();
}

ContainerRef bitmapContainer::lazyIORBitmap(const bitmapContainer& bc) {
  std::span<uint64_t> w = mutableWords();
  for (int64_t i = 0; i < bitmapContainerWords; ++i) w[size_t(i)] |= bc.word(i);
  cardinality = invalidCardinality;
  return self();
}

int64_t bitmapContainer::orArrayCardinality(const arrayContainer& ac) const {
  const U16s v = ac.values();
  int64_t n = cardinality;
  // Only array values whose bit is clear add to the count: 5000 values here and 100 in the array,
  // 30 of them shared, give 5070.
  for (int64_t i = 0; i < v.size(); ++i) n += 1 - int64_t((word(v[i] / 64) >> (v[i] % 64)) & 1);
  return n;
}

// ---- Intersections ----------------------------------------------------------

Ref<arrayContainer> bitmapContainer::andArray(const arrayContainer& ac) const {
  const U16s v = ac.values();
  auto out = newArrayContainerCapacity(v.size());
  out->content.setSize(v.size());
  uint16_t* d = out->content.data();
  int64_t pos = 0;
  for (int64_t i = 0; i < v.size(); ++i) {
    const uint16_t x = v[i];
    // Each value is written first and kept only if pos then moves on, which takes no branch. With
    // array 1, 5, 9 and only bits 5 and 9 set, 1 goes to place 0 and is overwritten by 5, then 9
    // goes to place 1. pos never passes i, so the array's own size is room enough, and the final
    // setSize cuts off the rest.
    d[pos] = x;
    pos += int64_t((word(x / 64) >> (x % 64)) & 1);
  }
  out->content.setSize(pos);
  return out;
}

ContainerRef bitmapContainer::andBitmap(const bitmapContainer& bc) const {
  // Counting first settles the kind of the result before anything is allocated: a bitmap above
  // 4096 values, otherwise an array of exactly n places.
  const int64_t n = popcntAndSlice(words(), bc.words());
  if (n > arrayDefaultMaxSize) {
    return combineWords(words(), bc.words(), n, [](uint64_t a, uint64_t b) { return a & b; });
  }
  auto ac = newArrayContainerSize(n);
  fillArrayAND(ac->content.data(), words(), bc.words());
  return ac;
}

ContainerRef bitmapContainer::iandBitmap(const bitmapContainer& bc) {
  const int64_t n = popcntAndSlice(words(), bc.words());
  std::span<uint64_t> w = mutableWords();
  for (int64_t i = 0; i < bitmapContainerWords; ++i) w[size_t(i)] &= bc.word(i);
  cardinality = n;
  if (n > arrayDefaultMaxSize) return self();
  return newArrayContainerFromBitmap(*this);
}

int64_t bitmapContainer::andArrayCardinality(const arrayContainer& ac) const {
  const U16s v = ac.values();
  int64_t n = 0;
  for (int64_t i = 0; i < v.size(); ++i) n += int64_t((word(v[i] / 64) >> (v[i] % 64)) & 1);
  return n;
}

bool bitmapContainer::intersectsArray(const arrayContainer& ac) const {
  const U16s v = ac.values();
  for (int64_t i = 0; i < v.size(); ++i) {
    if (contains(v[i])) return true;
  }
  return false;
}

bool bitmapContainer::intersectsBitmap(const bitmapContainer& bc) const {
  for (int64_t i = 0; i < bitmapContainerWords; ++i) {
    if ((word(i) & bc.word(i)) != 0) return true;
  }
  return false;
}

// ---- Differences ------------------------------------------------------------

ContainerRef bitmapContainer::andNotArray(const arrayContainer& ac) const {
  ContainerRef c = clone();
  auto& out = static_cast<bitmapContainer&>(*c);
  const U16s v = ac.values();
  for (int64_t i = 0; i < v.size(); ++i) out.iremove(v[i]);
  return out.arrayWhenSmall();
}

ContainerRef bitmapContainer::andNotBitmap(const bitmapContainer& bc) const {
  const int64_t n = popcntMaskSlice(words(), bc.words());
  if (n > arrayDefaultMaxSize) {
    return combineWords(words(), bc.words(), n, [](uint64_t a, uint64_t b) { return a & ~b; });
  }
  auto ac = newArrayContainerSize(n);
  fillArrayANDNOT(ac->content.data(), words(), bc.words());
  return ac;
}

ContainerRef bitmapContainer::iandNotBitmapSurely(const bitmapContainer& bc) {
  const int64_t n = popcntMaskSlice(words(), bc.words());
  std::span<uint64_t> w = mutableWords();
  for (int64_t i = 0; i < bitmapContainerWords; ++i) w[size_t(i)] &= ~bc.word(i);
  cardinality = n;
  return arrayWhenSmall();
}

ContainerRef bitmapContainer::xorArray(const arrayContainer& ac) const {
  ContainerRef c = clone();
  auto& out = static_cast<bitmapContainer&>(*c);
  std::span<uint64_t> w = out.mutableWords();
  const U16s v = ac.values();
  for (int64_t i = 0; i < v.size(); ++i) {
    const uint16_t x = v[i];
    const int64_t was = int64_t((w[x / 64] >> (x % 64)) & 1);
    w[x / 64] ^= bitOf(x);
    // was is 1 when the toggle has just removed the value, which adds -1, and 0 when it has added
    // it, which adds 1.
    out.cardinality += 1 - 2 * was;
  }
  return out.arrayWhenSmall();
}

ContainerRef bitmapContainer::xorBitmap(const bitmapContainer& bc) const {
  const int64_t n = popcntXorSlice(words(), bc.words());
  if (n > arrayDefaultMaxSize) {
    auto out = combineWords(words(), bc.words(), n, [](uint64_t a, uint64_t b) { return a ^ b; });
    // Two complementary sets, such as all even and all odd values, give 65536 here, hence the test
    // for a full result.
    return out->fullAsRun();
  }
  auto ac = newArrayContainerSize(n);
  fillArrayXOR(ac->content.data(), words(), bc.words());
  return ac;
}

// ---- The contract by the other operand's kind --------------------------------

ContainerRef bitmapContainer::or_(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return orArray(x); },
      [&](const bitmapContainer& x) { return orBitmap(x); },
      [&](const runContainer16& x) { return x.isFull() ? x.clone() : x.orBitmapContainer(*this); });
}

ContainerRef bitmapContainer::ior(const container& o) {
  // Kinds numbered above run16Contype stop the program here, before byKind has to choose a
  // routine.
  if (o.containerType() > run16Contype) Panic(fmt::format("unsupported container type {}", int(o.containerType())));
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return iorArray(x); },
      [&](const bitmapContainer& x) { return iorBitmap(x); },
      [&](const runContainer16& x) { return iorRun16(x); });
}

ContainerRef bitmapContainer::lazyOR(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return lazyORArray(x); },
      [&](const bitmapContainer& x) { return lazyORBitmap(x); },
      [&](const runContainer16& x) { return x.isFull() ? x.clone() : x.orBitmapContainer(*this); });
}

ContainerRef bitmapContainer::lazyIOR(const container& o) {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return lazyIORArray(x); },
      [&](const bitmapContainer& x) { return lazyIORBitmap(x); },
      [&](const runContainer16& x) { return lazyIORRun16(x); });
}

int64_t bitmapContainer::orCardinality(const container& o) const {
  return byKind<int64_t>(
      o, [&](const arrayContainer& x) { return orArrayCardinality(x); },
      [&](const bitmapContainer& x) { return popcntOrSlice(words(), x.words()); },
      [&](const runContainer16& x) { return x.orBitmapContainerCardinality(*this); });
}

ContainerRef bitmapContainer::and_(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return andArray(x); },
      [&](const bitmapContainer& x) { return andBitmap(x); },
      [&](const runContainer16& x) { return x.isFull() ? clone() : x.andBitmapContainer(*this); });
}

ContainerRef bitmapContainer::iand(const container& o) {
  // Arrays and runs become bitmaps first, so that iandBitmap serves all three kinds. A full run
  // container takes nothing away; the answer is then a copy and not the receiver itself.
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return iandBitmap(*x.toBitmapContainer()); },
      [&](const bitmapContainer& x) { return iandBitmap(x); },
      [&](const runContainer16& x) { return x.isFull() ? clone() : iandBitmap(*newBitmapContainerFromRun(x)); });
}

int64_t bitmapContainer::andCardinality(const container& o) const {
  return byKind<int64_t>(
      o, [&](const arrayContainer& x) { return andArrayCardinality(x); },
      [&](const bitmapContainer& x) { return popcntAndSlice(words(), x.words()); },
      [&](const runContainer16& x) { return x.andBitmapContainerCardinality(*this); });
}

bool bitmapContainer::intersects(const container& o) const {
  return byKind<bool>(
      o, [&](const arrayContainer& x) { return intersectsArray(x); },
      [&](const bitmapContainer& x) { return intersectsBitmap(x); },
      [&](const runContainer16& x) { return x.intersects(*this); });
}

// A difference depends on the order of its operands, so it cannot be handed to the run container
// as or_ and xor_ do; the run is turned into a bitmap instead.
ContainerRef bitmapContainer::andNot(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return andNotArray(x); },
      [&](const bitmapContainer& x) { return andNotBitmap(x); },
      [&](const runContainer16& x) { return andNotBitmap(*x.toBitmapContainer()); });
}

ContainerRef bitmapContainer::iandNot(const container& o) {
  // The converted bitmap is a temporary that lives until the whole call is done, which is enough
  // because iandNotBitmapSurely keeps no reference to it.
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return iandNotBitmapSurely(*x.toBitmapContainer()); },
      [&](const bitmapContainer& x) { return iandNotBitmapSurely(x); },
      [&](const runContainer16& x) { return iandNotBitmapSurely(*x.toBitmapContainer()); });
}

ContainerRef bitmapContainer::xor_(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return xorArray(x); },
      [&](const bitmapContainer& x) { return xorBitmap(x); },
      [&](const runContainer16& x) { return x.xorBitmap(*this); });
}

}  // namespace vorn::roaring
