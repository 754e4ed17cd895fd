/*
 * Splits each 32-bit value into a 16-bit key and 16 low bits, finds that key's container in the
 * sorted highlowcontainer, and leaves the work on the low bits to the container. Changes look up
 * the key, get a writable container, change it and store back the container the call returned,
 * which may be a new one of another kind. Queries go through keys and containers in step. The
 * iterators keep a plain pointer into the bitmap and open one container iterator at a time.
 */
#include "roaring/bitmap.h"

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"
#include "roaring/run_container.h"

namespace vorn::roaring {

namespace {

inline uint16_t highbits(uint32_t x) { return uint16_t(x >> 16); }
inline uint16_t lowbits(uint32_t x) { return uint16_t(x & 0xFFFF); }

constexpr const char* kPastTheEnd = "roaring: Next called on an iterator past its end";

// HasNext looks at pos_ alone, so the array must hold no empty container: Next would read from an
// exhausted iterator. The Bitmap has to outlive the walk and stay in place.
class intIterator final : public IntIterable {
 public:
  explicit intIterator(const roaringArray* a) : highlowcontainer_(a) { init(); }
  bool HasNext() override { return pos_ < highlowcontainer_->size(); }
  uint32_t Next() override {
    if (!HasNext()) Panic(kPastTheEnd);
    // Put together before init runs, because init replaces hs_ with the next key. Low bits 5 under
    // key 2 give 2 * 65536 + 5 = 131077.
    const uint32_t x = uint32_t(iter_->next()) | hs_;
    if (!iter_->hasNext()) {
      ++pos_;
      init();
    }
    return x;
  }

 private:
  void init() {
    if (pos_ < highlowcontainer_->size()) {
      iter_ = highlowcontainer_->getContainerAtIndex(pos_)->getShortIterator();
      hs_ = uint32_t(highlowcontainer_->getKeyAtIndex(pos_)) << 16;
    }
  }
  int64_t pos_ = 0;
  uint32_t hs_ = 0;
  std::unique_ptr<shortIterable> iter_;
  const roaringArray* highlowcontainer_;
};

class intReverseIterator final : public IntIterable {
 public:
  // pos_ is computed from a because highlowcontainer_ is declared later and is not set yet. An
  // empty bitmap starts at -1, which HasNext reads as finished.
  explicit intReverseIterator(const roaringArray* a) : pos_(a->size() - 1), highlowcontainer_(a) { init(); }
  bool HasNext() override { return pos_ >= 0; }
  uint32_t Next() override {
    if (!HasNext()) Panic(kPastTheEnd);
    const uint32_t x = uint32_t(iter_->next()) | hs_;
    if (!iter_->hasNext()) {
      --pos_;
      init();
    }
    return x;
  }

 private:
  void init() {
    if (pos_ < 0) {
      iter_.reset();
      return;
    }
    iter_ = highlowcontainer_->getContainerAtIndex(pos_)->getReverseIterator();
    hs_ = uint32_t(highlowcontainer_->getKeyAtIndex(pos_)) << 16;
  }
  int64_t pos_;
  uint32_t hs_ = 0;
  std::unique_ptr<shortIterable> iter_;
  const roaringArray* highlowcontainer_;
};

class manyIntIterator final : public ManyIntIterable {
 public:
  explicit manyIntIterator(const roaringArray* a) : highlowcontainer_(a) { init(); }
  int64_t NextMany(std::span<uint32_t> buf) override {
    size_t written = 0;
    // Testing written first keeps an empty buffer away from nextMany, whose answer 0 would be
    // taken below for the end of the container.
    while (written < buf.size() && iter_) {
      const int64_t k = iter_->nextMany(hs_, buf.subspan(written));
      written += size_t(k);
      // A short count does not end a container, only 0 does. With 3 values left and 10 places
      // free, one call writes 3, the next answers 0, and the next key continues in the same
      // buffer.
      if (k == 0) {
        ++pos_;
        init();
      }
    }
    return int64_t(written);
  }

 private:
  void init() {
    if (pos_ < highlowcontainer_->size()) {
      iter_ = highlowcontainer_->getContainerAtIndex(pos_)->getManyIterator();
      hs_ = uint32_t(highlowcontainer_->getKeyAtIndex(pos_)) << 16;
    } else {
      iter_.reset();
    }
  }
  int64_t pos_ = 0;
  uint32_t hs_ = 0;
  std::unique_ptr<manyIterable> iter_;
  const roaringArray* highlowcontainer_;
};

}  // namespace

// ---- Values -----------------------------------------------------------------

void Bitmap::Add(uint32_t x) {
  roaringArray& ra = highlowcontainer;
  const uint16_t hb = highbits(x);
  // A missing key gives a negative index that encodes its insertion point as -i - 1: with keys 1
  // and 5, key 3 gives -2, so position 1, which keeps the keys sorted.
  const int64_t i = ra.getIndex(hb);
  if (i >= 0) {
    const ContainerRef& c = ra.getWritableContainerAtIndex(i);
    // The returned container must be stored: a bitmap container that reaches 65536 values, for
    // example, comes back as a run container.
    ra.setContainerAtIndex(i, c->iaddReturnMinimized(lowbits(x)));
  } else {
    ra.insertNewKeyValueAt(-i - 1, hb, newArrayContainer()->iaddReturnMinimized(lowbits(x)));
  }
}

std::pair<int64_t, container*> Bitmap::addwithptr(uint32_t x) {
  roaringArray& ra = highlowcontainer;
  const uint16_t hb = highbits(x);
  int64_t i = ra.getIndex(hb);
  if (i >= 0) {
    const ContainerRef& c = ra.getWritableContainerAtIndex(i);
    ra.setContainerAtIndex(i, c->iaddReturnMinimized(lowbits(x)));
  } else {
    i = -i - 1;
    ra.insertNewKeyValueAt(i, hb, newArrayContainer()->iaddReturnMinimized(lowbits(x)));
  }
  return {i, ra.getContainerAtIndex(i).get()};
}

bool Bitmap::CheckedAdd(uint32_t x) {
  roaringArray& ra = highlowcontainer;
  const uint16_t hb = highbits(x);
  const int64_t i = ra.getIndex(hb);
  if (i < 0) {
    ra.insertNewKeyValueAt(-i - 1, hb, newArrayContainer()->iaddReturnMinimized(lowbits(x)));
    return true;
  }
  const ContainerRef& c = ra.getWritableContainerAtIndex(i);
  // Read before the add, which may work in place and alter this very count.
  const int64_t before = c->getCardinality();
  ra.setContainerAtIndex(i, c->iaddReturnMinimized(lowbits(x)));
  return ra.getContainerAtIndex(i)->getCardinality() > before;
}

void Bitmap::AddMany(std::span<const uint32_t> xs) {
  if (xs.empty()) return;
  roaringArray& ra = highlowcontainer;
  uint32_t prev = xs[0];
  auto [idx, c] = addwithptr(prev);
  for (size_t k = 1; k < xs.size(); ++k) {
    const uint32_t v = xs[k];
    if (highbits(v) == highbits(prev)) {
      // idx stays valid because no key is inserted while the high bits repeat, but c must be
      // fetched again: the slot may now hold another container.
      ra.setContainerAtIndex(idx, c->iaddReturnMinimized(lowbits(v)));
      c = ra.getContainerAtIndex(idx).get();
    } else {
      std::tie(idx, c) = addwithptr(v);
    }
    prev = v;
  }
}

void Bitmap::Remove(uint32_t x) {
  roaringArray& ra = highlowcontainer;
  const int64_t i = ra.getIndex(highbits(x));
  if (i < 0) return;
  const ContainerRef& c = ra.getWritableContainerAtIndex(i);
  ra.setContainerAtIndex(i, c->iremoveReturnMinimized(lowbits(x)));
  // An emptied container leaves with its key; otherwise IsEmpty would answer false for a bitmap
  // without values and the iterators would meet an empty container.
  if (ra.getContainerAtIndex(i)->getCardinality() == 0) ra.removeAtIndex(i);
}

bool Bitmap::CheckedRemove(uint32_t x) {
  roaringArray& ra = highlowcontainer;
  const int64_t i = ra.getIndex(highbits(x));
  if (i < 0) return false;
  const ContainerRef& c = ra.getWritableContainerAtIndex(i);
  const int64_t before = c->getCardinality();
  ra.setContainerAtIndex(i, c->iremoveReturnMinimized(lowbits(x)));
  // Stored containers are not empty, so a count of 0 means x was the last value. After
  // removeAtIndex, i no longer refers to this key, hence the immediate return.
  if (ra.getContainerAtIndex(i)->getCardinality() == 0) {
    ra.removeAtIndex(i);
    return true;
  }
  return ra.getContainerAtIndex(i)->getCardinality() < before;
}

bool Bitmap::Contains(uint32_t x) const {
  const container* c = highlowcontainer.getContainer(highbits(x));
  return c != nullptr && c->contains(lowbits(x));
}

// ---- Queries ----------------------------------------------------------------

uint64_t Bitmap::GetCardinality() const {
  // 64 bits are needed: with all 65536 keys full the sum is 2^32, one more than uint32_t holds.
  uint64_t n = 0;
  for (const ContainerRef& c : highlowcontainer.containers) n += uint64_t(c->getCardinality());
  return n;
}

uint32_t Bitmap::Minimum() const {
  if (IsEmpty()) return uint32_t(MaxUint32);
  return (uint32_t(highlowcontainer.keys.front()) << 16) | highlowcontainer.containers.front()->minimum();
}

uint32_t Bitmap::Maximum() const {
  if (IsEmpty()) return 0;
  return (uint32_t(highlowcontainer.keys.back()) << 16) | highlowcontainer.containers.back()->maximum();
}

// Adds whole containers below the key of x and part of the one at that key: for x = 65540 (key 1,
// low bits 4), all values under key 0 plus rank(4).
uint64_t Bitmap::Rank(uint32_t x) const {
  const roaringArray& ra = highlowcontainer;
  uint64_t sum = 0;
  for (int64_t i = 0; i < ra.size(); ++i) {
    const uint16_t key = ra.getKeyAtIndex(i);
    if (key > highbits(x)) return sum;
    if (key == highbits(x)) return sum + uint64_t(ra.getContainerAtIndex(i)->rank(lowbits(x)));
    sum += uint64_t(ra.getContainerAtIndex(i)->getCardinality());
  }
  return sum;
}

Result<uint32_t> Bitmap::Select(uint32_t x) const {
  const uint64_t card = GetCardinality();
  if (x >= card) return Failf("can't find {}th integer in a bitmap with only {} items", x, card);
  const roaringArray& ra = highlowcontainer;
  // The position relative to the current container: with counts 10 and 5, x = 12 leaves 2 for the
  // second. Being below a count of at most 65536, it fits uint16_t.
  uint64_t remaining = x;
  for (int64_t i = 0; i < ra.size(); ++i) {
    const uint64_t c = uint64_t(ra.getContainerAtIndex(i)->getCardinality());
    if (remaining < c) {
      return (uint32_t(ra.getKeyAtIndex(i)) << 16) + uint32_t(ra.getContainerAtIndex(i)->selectInt(uint16_t(remaining)));
    }
    remaining -= c;
  }
  return Failf("can't find {}th integer in a bitmap with only {} items", x, card);
}

std::vector<uint32_t> Bitmap::ToArray() const {
  // Sized once from the counts, by which pos advances too, so the containers need true counts
  // here, not the -1 of a lazy union.
  std::vector<uint32_t> out(GetCardinality());
  const roaringArray& ra = highlowcontainer;
  int64_t pos = 0;
  for (int64_t i = 0; i < ra.size(); ++i) {
    const ContainerRef& c = ra.getContainerAtIndex(i);
    c->fillLeastSignificant16bits(out, pos, uint32_t(ra.getKeyAtIndex(i)) << 16);
    pos += c->getCardinality();
  }
  return out;
}

std::unique_ptr<IntIterable> Bitmap::Iterator() const { return std::make_unique<intIterator>(&highlowcontainer); }

std::unique_ptr<IntIterable> Bitmap::ReverseIterator() const {
  return std::make_unique<intReverseIterator>(&highlowcontainer);
}

std::unique_ptr<ManyIntIterable> Bitmap::ManyIterator() const {
  return std::make_unique<manyIntIterator>(&highlowcontainer);
}

std::string Bitmap::String() const {
  constexpr uint64_t kMaxPrinted = 0x40000;
  std::string s = "{";
  auto it = Iterator();
  uint64_t printed = 0;
  while (it->HasNext()) {
    // Tested before printing, so exactly 262144 values are shown in full and the dots appear only
    // when another value follows.
    if (printed == kMaxPrinted) {
      s += ",...";
      break;
    }
    if (printed > 0) s += ',';
    fmt::format_to(std::back_inserter(s), "{}", it->Next());
    ++printed;
  }
  s += "}";
  return s;
}

uint64_t Bitmap::GetSizeInBytes() const {
  uint64_t size = 8;
  for (const ContainerRef& c : highlowcontainer.containers) size += uint64_t(c->getSizeInBytes()) + 2;
  return size;
}

Statistics Bitmap::Stats() const {
  Statistics st;
  for (const ContainerRef& c : highlowcontainer.containers) {
    const uint64_t card = uint64_t(c->getCardinality());
    const uint64_t bytes = uint64_t(c->getSizeInBytes());
    st.Cardinality += card;
    switch (c->containerType()) {
      case arrayContype:
        ++st.ArrayContainers;
        st.ArrayContainerBytes += bytes;
        st.ArrayContainerValues += card;
        break;
      case bitmapContype:
        ++st.BitmapContainers;
        st.BitmapContainerBytes += bytes;
        st.BitmapContainerValues += card;
        break;
      case run16Contype:
        ++st.RunContainers;
        st.RunContainerBytes += bytes;
        st.RunContainerValues += card;
        break;
      default:
        unsupportedContainerType();
    }
  }
  st.Containers = uint64_t(highlowcontainer.size());
  return st;
}

Bitmap Bitmap::Clone() const {
  Bitmap b;
  b.highlowcontainer = highlowcontainer.clone();
  return b;
}

}  // namespace vorn::roaring
