/*
 * Implements set operations on a container that holds 16-bit values as a sorted list without
 * duplicates. Searches, merges and range edits depend on that order, and numberOfRuns panics when
 * it is broken. Operations taking any container pick a routine by the other operand's kind through
 * byKind; symmetric ones often hand the work to a bitmap or run operand. Unions, symmetric
 * differences, range additions and negations that could pass arrayDefaultMaxSize values go through
 * a bitmap container instead. An in-place operation may therefore return a different container, so
 * callers must continue with the returned reference.
 */
#include "roaring/array_container.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "roaring/bitmap_container.h"
#include "roaring/popcnt_slices.h"
#include "roaring/dispatch.h"
#include "roaring/util.h"

namespace vorn::roaring {

Ref<arrayContainer> newArrayContainer() { return makeRef<arrayContainer>(); }

// Reserves room but leaves the size at zero, so whoever writes through data() must also call
// setSize with the number of values written.
Ref<arrayContainer> newArrayContainerCapacity(int64_t capacity) {
  return makeRef<arrayContainer>(Store<uint16_t>::withCapacity(capacity));
}

Ref<arrayContainer> newArrayContainerSize(int64_t size) { return makeRef<arrayContainer>(Store<uint16_t>(size)); }

// fillArray receives nothing but a pointer, so the list is given its full length from the count
// beforehand.
Ref<arrayContainer> newArrayContainerFromBitmap(const bitmapContainer& bc) {
  auto ac = newArrayContainerSize(bc.cardinality);
  bc.fillArray(ac->content.data());
  return ac;
}

namespace {

// The cast is unchecked: test containerType() first, as equals does.
const arrayContainer& asArray(const container& c) { return static_cast<const arrayContainer&>(c); }

// The position of x, or its insertion point when it is missing.
int64_t searchFloor(U16s values, uint16_t x) {
  // A miss comes back as -insertion - 1, which keeps a miss at position 0 distinct from a hit
  // there. In {10, 20}, searching 15 gives -2, and -(-2) - 1 is position 1.
  const int64_t i = binarySearch(values, x);
  return i >= 0 ? i : -i - 1;
}

// One past the position of x when present, else its insertion point: with
// searchFloor of the range's start, the positions of the values in a range.
int64_t searchEnd(U16s values, uint16_t x) {
  // The result is an exclusive end. For the range 15 to 20 in {10, 20}, searchFloor(15) is 1 and
  // searchEnd(20) is 2, so positions [1, 2) hold the one value in range.
  const int64_t i = binarySearch(values, x);
  return i >= 0 ? i + 1 : -i - 1;
}

// Walks upward over a view taken once at construction. The reference in c_ keeps the container
// alive while the view is in use, but the container must not be modified during the walk. Call
// next() after hasNext() has returned true, because next() itself does not test for the end.
class shortIterator final : public shortIterable {
 public:
  explicit shortIterator(Ref<const arrayContainer> c) : c_(std::move(c)), slice_(c_->values()) {}
  bool hasNext() override { return loc_ < slice_.size(); }
  uint16_t next() override { return slice_[loc_++]; }

 private:
  Ref<const arrayContainer> c_;
  U16s slice_;
  int64_t loc_ = 0;
};

class reverseIterator final : public shortIterable {
 public:
  explicit reverseIterator(Ref<const arrayContainer> c)
      : c_(std::move(c)), slice_(c_->values()), loc_(slice_.size() - 1) {}
  bool hasNext() override { return loc_ >= 0; }
  uint16_t next() override { return slice_[loc_--]; }

 private:
  Ref<const arrayContainer> c_;
  U16s slice_;
  int64_t loc_;
};

class manyIterator final : public manyIterable {
 public:
  explicit manyIterator(Ref<const arrayContainer> c) : c_(std::move(c)), slice_(c_->values()) {}
  // Copies as many values as fit in buf, placing hs above them, and resumes there on the next
  // call. A return of 0 means the list is exhausted or buf is empty.
  int64_t nextMany(uint32_t hs, std::span<uint32_t> buf) override {
    const int64_t n = std::min<int64_t>(int64_t(buf.size()), slice_.size() - loc_);
    for (int64_t i = 0; i < n; ++i) buf[size_t(i)] = hs | slice_[loc_ + i];
    loc_ += n;
    return n;
  }

 private:
  Ref<const arrayContainer> c_;
  U16s slice_;
  int64_t loc_ = 0;
};

}  // namespace

// ---- Queries ----------------------------------------------------------------

std::string arrayContainer::String() const {
  // The separator follows the last value too, so {1, 2} prints as "{1, 2, }" and an empty list as
  // "{}".
  std::string s = "{";
  for (int64_t i = 0; i < content.size(); ++i) fmt::format_to(std::back_inserter(s), "{}, ", content[i]);
  s += "}";
  return s;
}

// Counts the values less than or equal to x. In {3, 7, 9}, rank(7) finds position 1 and gives 2;
// rank(8) misses with -3 and also gives 2.
int64_t arrayContainer::rank(uint16_t x) const {
  const int64_t r = binarySearch(values(), x);
  return r >= 0 ? r + 1 : -r - 1;
}

// Counts maximal stretches of consecutive values: {1, 2, 3, 7, 8} has 2. The same pass checks the
// ordering invariant, so toEfficientContainer panics on a broken list rather than converting it.
int64_t arrayContainer::numberOfRuns() const {
  const U16s v = values();
  if (v.empty()) return 0;
  int64_t runs = 1;
  uint16_t prev = v[0];
  for (int64_t i = 1; i < v.size(); ++i) {
    const uint16_t cur = v[i];
    if (cur < prev) Panic("then fundamental arrayContainer assumption of sorted ac.content was broken");
    if (cur == prev) Panic("then fundamental arrayContainer assumption of deduplicated content was broken");
    // prev + 1 is computed as int, so it does not wrap to 0 when prev is 65535.
    if (cur != prev + 1) ++runs;
    prev = cur;
  }
  return runs;
}

// Writes from x[i] onward, so x needs at least i + size entries. The mask supplies the upper half;
// its low 16 bits must be zero for the values to come through unchanged.
void arrayContainer::fillLeastSignificant16bits(std::span<uint32_t> x, int64_t i, uint32_t mask) const {
  const U16s v = values();
  for (int64_t k = 0; k < v.size(); ++k) x[size_t(i + k)] = uint32_t(v[k]) | mask;
}

std::unique_ptr<shortIterable> arrayContainer::getShortIterator() const {
  return std::make_unique<shortIterator>(Ref<const arrayContainer>(this));
}

std::unique_ptr<shortIterable> arrayContainer::getReverseIterator() const {
  return std::make_unique<reverseIterator>(Ref<const arrayContainer>(this));
}

std::unique_ptr<manyIterable> arrayContainer::getManyIterator() const {
  return std::make_unique<manyIterator>(Ref<const arrayContainer>(this));
}

bool arrayContainer::equals(const container& o) const {
  if (o.containerType() == arrayContype) {
    if (&o == this) return true;
    const U16s a = values(), b = asArray(o).values();
    if (a.size() != b.size()) return false;
    // With equal lengths, sorted lists without duplicates hold the same set exactly when their
    // bytes match; the factor 2 is the bytes per value.
    return equalBytes(a.bytes(), b.bytes(), size_t(a.size()) * 2);
  }
  // Comparing the counts first avoids walking both containers when they cannot be equal.
  if (o.getCardinality() != getCardinality()) return false;
  return equalByWalk(*this, o);
}

// ---- Conversions ------------------------------------------------------------

ContainerRef arrayContainer::clone() const { return makeRef<arrayContainer>(content.copy()); }

Ref<bitmapContainer> arrayContainer::toBitmapContainer() const {
  auto bc = newBitmapContainer();
  bc->loadData(*this);
  return bc;
}

ContainerRef arrayContainer::toEfficientContainer() const {
  // Runs are weighed here by their serialized size, the bitmap by 32 bytes
  // more than its words; a tie goes to the runs.
  const int64_t runSize = runContainer16::runContainer16SerializedSizeInBytes(numberOfRuns());
  const int64_t card = getCardinality();
  if (runSize <= std::min<int64_t>(2 * card, bcBaseBytes + bitmapContainerWords * wordSizeInBytes)) {
    return newRunContainer16FromArray(*this);
  }
  // Below the limit this same container is returned, not a copy, so the caller then shares it.
  if (card > arrayDefaultMaxSize) return toBitmapContainer();
  return self();
}

// Shifts the values by x and splits them at 65536: the first container gets the sums that stay
// below it, the second those that carry over, less 65536. With x = 1000, the value 65000 becomes
// 66000 and lands in the second as 464. Adding a constant keeps the order, so plain appends leave
// both lists sorted; either may be empty.
std::array<ContainerRef, 2> arrayContainer::addOffset(uint16_t x) const {
  auto low = newArrayContainer();
  auto high = newArrayContainer();
  const U16s v = values();
  for (int64_t i = 0; i < v.size(); ++i) {
    // The sum is formed in 32 bits; in 16 bits the carry would be lost.
    const uint32_t y = uint32_t(v[i]) + x;
    if (y < 65536) {
      low->content.push_back(uint16_t(y));
    } else {
      high->content.push_back(uint16_t(y - 65536));
    }
  }
  return {low, high};
}

void arrayContainer::takeValuesOf(const bitmapContainer& t) {
  // The new list is sized from t.cardinality, so that count must be exact, not invalidCardinality.
  Store<uint16_t> s(t.cardinality);
  t.fillArray(s.data());
  content = std::move(s);
}

// ---- Single values ----------------------------------------------------------

bool arrayContainer::iadd(uint16_t x) {
  const int64_t n = content.size();
  // Appending in ascending order skips the search. The n > 0 test must come first, since back()
  // needs a value.
  if (n > 0 && n < arrayDefaultMaxSize && content.back() < x) {
    content.push_back(x);
    return true;
  }
  const int64_t i = binarySearch(values(), x);
  if (i >= 0) return false;
  content.insert(-i - 1, x);
  return true;
}

ContainerRef arrayContainer::iaddReturnMinimized(uint16_t x) {
  const int64_t n = content.size();
  if (n > 0 && n < arrayDefaultMaxSize && content.back() < x) {
    content.push_back(x);
    return self();
  }
  const int64_t i = binarySearch(values(), x);
  if (i >= 0) return self();
  // The list is full and x is known to be missing, so setting its bit adds exactly one to the
  // count. This container is left as it was, and the returned bitmap holds the new set.
  if (n >= arrayDefaultMaxSize) {
    auto bc = toBitmapContainer();
    bc->mutableWords()[x / 64] |= uint64_t(1) << (x % 64);
    ++bc->cardinality;
    return bc;
  }
  content.insert(-i - 1, x);
  return self();
}

bool arrayContainer::iremove(uint16_t x) {
  const int64_t i = binarySearch(values(), x);
  if (i < 0) return false;
  content.erase(i, i + 1);
  return true;
}

ContainerRef arrayContainer::iremoveReturnMinimized(uint16_t x) {
  iremove(x);
  return self();
}

// ---- Ranges -----------------------------------------------------------------

ContainerRef arrayContainer::iaddRange(int64_t first, int64_t endx) {
  if (first >= endx) return self();
  const int64_t s = searchFloor(values(), uint16_t(first));
  // endx may be 65536, which would become 0 as a uint16_t; endx - 1 still fits.
  const int64_t e = searchEnd(values(), uint16_t(endx - 1));
  const int64_t len = content.size();
  const int64_t n = endx - first;
  const int64_t c = s + n + (len - e);
  if (c > arrayDefaultMaxSize) {
    auto r = toBitmapContainer();
    // The helper returns by how much the count changes, so values already present are not counted
    // twice.
    r->cardinality += setBitmapRangeAndCardinalityChange(r->mutableWords(), first, endx);
    return r;
  }
  if (content.capacity() < c) {
    Store<uint16_t> fresh = Store<uint16_t>::withCapacity(c);
    fresh.setSize(c);
    uint16_t* d = fresh.data();
    moveBytes(d, content.view().bytes(), size_t(s) * 2);
    moveBytes(d + s + n, content.view().bytes() + e * 2, size_t(len - e) * 2);
    content = std::move(fresh);
  } else {
    uint16_t* d = content.data();
    // The tail moves up before the range is written, or the new values would overwrite it. It
    // never moves down, because a range of n distinct numbers holds at most n existing values.
    moveBytes(d + s + n, d + e, size_t(len - e) * 2);
    content.setSize(c);
  }
  uint16_t* d = content.data();
  for (int64_t k = 0; k < n; ++k) d[s + k] = uint16_t(first + k);
  return self();
}

ContainerRef arrayContainer::iremoveRange(int64_t first, int64_t endx) {
  if (first >= endx) return self();
  const int64_t s = searchFloor(values(), uint16_t(first));
  const int64_t e = searchEnd(values(), uint16_t(endx - 1));
  // When nothing falls in the range, s equals e and the erase is empty.
  content.erase(s, e);
  return self();
}

namespace {

// What negating [first, last] does to a sorted list: s is the first position
// in the range, l the last (s - 1 when none is), and the counts that follow.
struct Negation {
  int64_t s, l, newValues, change, c;
};

// Works out the size of the result before anything is changed. For {1, 3, 5} and [2, 4]: s = 1, l
// = 1, one value is present and two are missing, so change is 1 and c is 4, matching {1, 2, 4, 5}.
Negation planNegation(U16s v, int64_t first, int64_t last) {
  Negation p;
  p.s = searchFloor(v, uint16_t(first));
  const int64_t li = binarySearch(v, uint16_t(last));
  // A miss encodes the insertion point, and the last value below it sits one position earlier,
  // hence -2 rather than -1.
  p.l = li >= 0 ? li : -li - 2;
  const int64_t present = p.l - p.s + 1;
  const int64_t span = last - first + 1;
  p.newValues = span - present;
  p.change = p.newValues - present;
  p.c = v.size() + p.change;
  return p;
}

}  // namespace

ContainerRef arrayContainer::not_(int64_t first, int64_t endx) const {
  if (first >= endx) return clone();
  return notClose(first, endx - 1);
}

// Builds the result in three parts: the values before the range, the missing numbers of the range,
// then the values after it.
ContainerRef arrayContainer::notClose(int64_t first, int64_t last) const {
  if (last < first) return clone();
  const U16s v = values();
  const Negation p = planNegation(v, first, last);
  if (p.c > arrayDefaultMaxSize) return toBitmapContainer()->inot(first, last + 1);
  auto out = newArrayContainerCapacity(p.c);
  out->content.setSize(p.c);
  uint16_t* d = out->content.data();
  int64_t pos = 0;
  for (int64_t k = 0; k < p.s; ++k) d[pos++] = v[k];
  int64_t i = p.s;
  // x is wider than 16 bits so that the loop ends when last is 65535.
  int64_t x = first;
  for (; x <= last && i <= p.l; ++x) {
    if (x == v[i]) {
      ++i;
    } else {
      d[pos++] = uint16_t(x);
    }
  }
  for (; x <= last; ++x) d[pos++] = uint16_t(x);
  for (int64_t k = p.l + 1; k < v.size(); ++k) d[pos++] = v[k];
  return out;
}

ContainerRef arrayContainer::inot(int64_t first, int64_t endx) {
  if (first >= endx) return self();
  return inotClose(first, endx - 1);
}

// Same result as notClose, but reusing this container when the result fits. The order of moving
// the tail and negating depends on whether the list grows or shrinks.
ContainerRef arrayContainer::inotClose(int64_t first, int64_t last) {
  if (last < first) return self();
  const Negation p = planNegation(values(), first, last);
  std::vector<uint16_t> buffer(size_t(p.newValues));
  const int64_t len = content.size();
  if (p.change > 0) {
    if (p.c > arrayDefaultMaxSize) return toBitmapContainer()->inot(first, last + 1);
    content = content.copyOf(p.c);
    uint16_t* d = content.data();
    // The list grows, so the tail must clear the way first. Its new start, s + newValues, lies
    // beyond l + 1, so the values negateRange still has to read are untouched.
    moveBytes(d + p.s + p.newValues, d + p.l + 1, size_t(len - p.l - 1) * 2);
    negateRange(buffer, p.s, p.l, first, last + 1);
  } else {
    // The list keeps its size or shrinks, so the range is negated first; closing the gap earlier
    // would overwrite values negateRange reads. Negating [1, 4] in {1, 2, 3, 9} first gives {4, 2,
    // 3, 9}, then 9 moves down two places for {4, 9}.
    negateRange(buffer, p.s, p.l, first, last + 1);
    if (p.change < 0) {
      uint16_t* d = content.data();
      for (int64_t i = p.s + p.newValues; i < p.c; ++i) d[i] = d[i - p.change];
    }
    content.setSize(p.c);
  }
  return self();
}

// lastIndex is inclusive but lastRange is exclusive. The missing numbers are collected in the
// buffer because writing them straight into the content could overwrite values not yet compared.
// The buffer must have exactly the planned length; a mismatch panics before the content is
// changed.
void arrayContainer::negateRange(std::span<uint16_t> buffer, int64_t startIndex, int64_t lastIndex,
                                 int64_t startRange, int64_t lastRange) {
  size_t k = 0;
  int64_t i = startIndex;
  int64_t v = startRange;
  const U16s c = values();
  for (; v < lastRange && i <= lastIndex; ++v) {
    if (v == c[i]) {
      ++i;
    } else {
      if (k == buffer.size()) Panic("negateRange: internal bug");
      buffer[k++] = uint16_t(v);
    }
  }
  for (; v < lastRange; ++v) {
    if (k == buffer.size()) Panic("negateRange: internal bug");
    buffer[k++] = uint16_t(v);
  }
  if (k != buffer.size()) Panic("negateRange: internal bug");
  if (k > 0) moveBytes(content.data() + startIndex, buffer.data(), k * 2);
}

// ---- Unions -----------------------------------------------------------------

namespace {

// The union of a and b by setting bits, counted once: the bitmap container
// when it holds more than 4096 values, else its array form.
ContainerRef orThroughBitmap(U16s a, U16s b) {
  auto bc = newBitmapContainer();
  std::span<uint64_t> w = bc->mutableWords();
  for (int64_t i = 0; i < b.size(); ++i) w[b[i] / 64] |= uint64_t(1) << (b[i] % 64);
  for (int64_t i = 0; i < a.size(); ++i) w[a[i] / 64] |= uint64_t(1) << (a[i] % 64);
  // Values in both lists set the same bit, so the count is taken from the words and not from the
  // list sizes.
  bc->cardinality = popcntSlice(bc->words());
  if (bc->cardinality > arrayDefaultMaxSize) return bc;
  return bc->toArrayContainer();
}

Ref<arrayContainer> mergeArrays(U16s a, U16s b) {
  // Disjoint lists need the full sum; setSize then trims the result to the values actually
  // written.
  auto out = newArrayContainerCapacity(a.size() + b.size());
  const int64_t n = union2by2(a, b, out->content.data());
  out->content.setSize(n);
  return out;
}

}  // namespace

ContainerRef arrayContainer::orArray(const arrayContainer& b) const {
  // The sum of sizes is an upper bound. Two lists of 3000 sharing 2500 values take this path, yet
  // their union of 3500 still comes back as an array.
  if (content.size() + b.content.size() > arrayDefaultMaxSize) return orThroughBitmap(values(), b.values());
  return mergeArrays(values(), b.values());
}

ContainerRef arrayContainer::lazyorArray(const arrayContainer& b) const {
  const U16s a = values(), bv = b.values();
  if (a.size() + bv.size() > arrayLazyLowerBound) {
    auto bc = newBitmapContainer();
    std::span<uint64_t> w = bc->mutableWords();
    for (int64_t i = 0; i < bv.size(); ++i) w[bv[i] / 64] |= uint64_t(1) << (bv[i] % 64);
    for (int64_t i = 0; i < a.size(); ++i) w[a[i] / 64] |= uint64_t(1) << (a[i] % 64);
    // The count is skipped to save time across a chain of unions; it must be computed before
    // anything relies on cardinality.
    bc->cardinality = invalidCardinality;
    return bc;
  }
  return mergeArrays(a, bv);
}

ContainerRef arrayContainer::iorArray(const arrayContainer& b) {
  const int64_t la = content.size(), lb = b.content.size();
  const int64_t m = la + lb;
  if (m > arrayDefaultMaxSize) return orThroughBitmap(values(), b.values());
  // Move the receiver's values up to [lb, m) and merge them with b's into
  // the same storage from position 0.
  if (content.capacity() < m) {
    Store<uint16_t> fresh = Store<uint16_t>::withCapacity(m);
    fresh.setSize(m);
    moveBytes(fresh.data() + lb, content.view().bytes(), size_t(la) * 2);
    content = std::move(fresh);
  } else {
    content.setSize(m);
    uint16_t* d = content.data();
    moveBytes(d + lb, d, size_t(la) * 2);
  }
  // The merge can write over its own input because, after i values of set1 and j of b, at most i +
  // j have been written. Since j is at most lb, the next unread value at lb + i has not been
  // overwritten.
  const U16s set1 = content.view().sub(lb, m);
  const int64_t n = union2by2(set1, b.values(), content.data());
  content.setSize(n);
  return self();
}

ContainerRef arrayContainer::iorBitmap(const bitmapContainer& o) {
  auto t = toBitmapContainer();
  ContainerRef r = t->iorBitmap(o);
  // A small union is copied back, so this container stays the result. Otherwise this container is
  // unchanged and the union is in r.
  if (t->cardinality <= arrayDefaultMaxSize) {
    takeValuesOf(*t);
    return self();
  }
  return r;
}

ContainerRef arrayContainer::iorRun16(const runContainer16& o) {
  auto t = toBitmapContainer();
  ContainerRef r = t->iorBitmap(*o.toBitmapContainer());
  if (t->cardinality <= arrayDefaultMaxSize) {
    takeValuesOf(*t);
    return self();
  }
  return r;
}

ContainerRef arrayContainer::xorArray(const arrayContainer& b) const {
  const U16s a = values(), bv = b.values();
  const int64_t m = a.size() + bv.size();
  if (m > arrayDefaultMaxSize) {
    auto bc = newBitmapContainer();
    std::span<uint64_t> w = bc->mutableWords();
    // Toggling makes a value found in both lists cancel out, which setting bits would not do.
    for (int64_t i = 0; i < bv.size(); ++i) w[bv[i] / 64] ^= uint64_t(1) << (bv[i] % 64);
    for (int64_t i = 0; i < a.size(); ++i) w[a[i] / 64] ^= uint64_t(1) << (a[i] % 64);
    bc->cardinality = popcntSlice(bc->words());
    if (bc->cardinality > arrayDefaultMaxSize) return bc;
    return bc->toArrayContainer();
  }
  auto out = newArrayContainerCapacity(m);
  out->content.setSize(exclusiveUnion2by2(a, bv, out->content.data()));
  return out;
}

// ---- Intersections and differences -----------------------------------------

Ref<arrayContainer> arrayContainer::andArray(const arrayContainer& b) const {
  auto out = newArrayContainerCapacity(std::min(content.size(), b.content.size()));
  out->content.setSize(intersection2by2(values(), b.values(), out->content.data()));
  return out;
}

// Filters in place without branching: each value is written at pos, and pos advances by its bit in
// o. For {1, 2, 5} with bits 1 and 5 set, 2 is written at position 1 and then replaced by 5,
// leaving {1, 5}. pos never passes k, so no unread value is lost.
ContainerRef arrayContainer::iandBitmap(const bitmapContainer& o) {
  const int64_t n = content.size();
  if (n == 0) return self();
  uint16_t* d = content.data();
  int64_t pos = 0;
  for (int64_t k = 0; k < n; ++k) {
    const uint16_t v = d[k];
    d[pos] = v;
    pos += int64_t((o.word(v / 64) >> (v % 64)) & 1);
  }
  content.setSize(pos);
  return self();
}

Ref<arrayContainer> arrayContainer::andNotArray(const arrayContainer& b) const {
  auto out = newArrayContainerCapacity(content.size());
  out->content.setSize(difference(values(), b.values(), out->content.data()));
  return out;
}

Ref<arrayContainer> arrayContainer::andNotBitmap(const bitmapContainer& o) const {
  const U16s a = values();
  auto out = newArrayContainerCapacity(a.size());
  out->content.setSize(a.size());
  uint16_t* d = out->content.data();
  int64_t pos = 0;
  for (int64_t k = 0; k < a.size(); ++k) {
    const uint16_t v = a[k];
    d[pos] = v;
    // The inverted bit advances pos for values absent from o; a rejected value is overwritten by
    // the next or cut off by setSize.
    pos += 1 - int64_t((o.word(v / 64) >> (v % 64)) & 1);
  }
  out->content.setSize(pos);
  return out;
}

ContainerRef arrayContainer::iandNotBitmap(const bitmapContainer& o) {
  const int64_t n = content.size();
  if (n == 0) return self();
  uint16_t* d = content.data();
  int64_t pos = 0;
  for (int64_t k = 0; k < n; ++k) {
    const uint16_t v = d[k];
    d[pos] = v;
    pos += 1 - int64_t((o.word(v / 64) >> (v % 64)) & 1);
  }
  content.setSize(pos);
  return self();
}

ContainerRef arrayContainer::andNotRun16(const runContainer16& o) const {
  return toBitmapContainer()->andNotBitmap(*o.toBitmapContainer());
}

ContainerRef arrayContainer::iandNotRun16(const runContainer16& o) {
  auto obc = o.toBitmapContainer();
  auto t = toBitmapContainer();
  t->iandNotBitmapSurely(*obc);
  // Removing values cannot make the list longer than it was, so no size check is needed before
  // writing back.
  takeValuesOf(*t);
  return self();
}

// ---- The contract by the other operand's kind --------------------------------

ContainerRef arrayContainer::or_(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return orArray(x); },
      [&](const bitmapContainer& x) { return x.orArray(*this); },
      [&](const runContainer16& x) { return x.isFull() ? x.clone() : x.orArray(*this); });
}

ContainerRef arrayContainer::ior(const container& o) {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return iorArray(x); },
      [&](const bitmapContainer& x) { return x.orArray(*this); },
      [&](const runContainer16& x) { return x.isFull() ? x.clone() : iorRun16(x); });
}

ContainerRef arrayContainer::lazyOR(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return lazyorArray(x); },
      [&](const bitmapContainer& x) { return x.lazyOR(*this); },
      [&](const runContainer16& x) { return x.isFull() ? x.clone() : x.orArray(*this); });
}

// Unlike lazyOR, two arrays are merged by iorArray, which leaves a valid count.
ContainerRef arrayContainer::lazyIOR(const container& o) {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return iorArray(x); },
      [&](const bitmapContainer& x) { return iorBitmap(x); },
      [&](const runContainer16& x) { return x.isFull() ? x.clone() : iorRun16(x); });
}

ContainerRef arrayContainer::and_(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return andArray(x); },
      [&](const bitmapContainer& x) { return x.and_(*this); },
      [&](const runContainer16& x) -> ContainerRef {
        // A full run removes nothing, so the result is a copy of this list; iand can return this
        // container itself.
        if (x.isFull()) return clone();
        return x.andArray(*this);
      });
}

ContainerRef arrayContainer::iand(const container& o) {
  return byKind<ContainerRef>(
      o,
      [&](const arrayContainer& x) {
        // The output goes over this list's own storage: a kept value lands at or before its old
        // position, since the result is a subset in the same order.
        const int64_t n = intersection2by2(values(), x.values(), content.data());
        content.setSize(n);
        return self();
      },
      [&](const bitmapContainer& x) { return iandBitmap(x); },
      [&](const runContainer16& x) -> ContainerRef {
        if (x.isFull()) return self();
        return x.andArray(*this);
      });
}

ContainerRef arrayContainer::xor_(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return xorArray(x); },
      [&](const bitmapContainer& x) { return x.xor_(*this); },
      [&](const runContainer16& x) { return x.xorArray(*this); });
}

// Difference is not symmetric, so the work cannot be handed to the other operand as in and_ or
// xor_.
ContainerRef arrayContainer::andNot(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return andNotArray(x); },
      [&](const bitmapContainer& x) { return andNotBitmap(x); },
      [&](const runContainer16& x) { return andNotRun16(x); });
}

ContainerRef arrayContainer::iandNot(const container& o) {
  return byKind<ContainerRef>(
      o,
      [&](const arrayContainer& x) {
        const int64_t n = difference(values(), x.values(), content.data());
        content.setSize(n);
        return self();
      },
      [&](const bitmapContainer& x) { return iandNotBitmap(x); },
      [&](const runContainer16& x) { return iandNotRun16(x); });
}

// Counts the union without building it, as andCardinality does for the intersection.
int64_t arrayContainer::orCardinality(const container& o) const {
  return byKind<int64_t>(
      o, [&](const arrayContainer& x) { return union2by2Cardinality(values(), x.values()); },
      [&](const bitmapContainer& x) { return x.orArrayCardinality(*this); },
      [&](const runContainer16& x) { return x.orArrayCardinality(*this); });
}

int64_t arrayContainer::andCardinality(const container& o) const {
  return byKind<int64_t>(
      o, [&](const arrayContainer& x) { return intersection2by2Cardinality(values(), x.values()); },
      [&](const bitmapContainer& x) { return x.andArrayCardinality(*this); },
      [&](const runContainer16& x) { return x.andArrayCardinality(*this); });
}

bool arrayContainer::intersects(const container& o) const {
  return byKind<bool>(
      o, [&](const arrayContainer& x) { return intersects2by2(values(), x.values()); },
      [&](const bitmapContainer& x) { return x.intersectsArray(*this); },
      [&](const runContainer16& x) { return x.intersects(*this); });
}

}  // namespace vorn::roaring
