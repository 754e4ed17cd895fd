// The lazy many-way union.
#include "roaring/array_container.h"
#include "roaring/bitmap.h"
#include "roaring/bitmap_container.h"
#include "roaring/popcnt_slices.h"
#include "roaring/run_container.h"

namespace vorn::roaring {

namespace {

// The container that a lazy union of a key starts from: arrays and runs
// that are not full become bitmap containers, so that later inputs are
// folded in by word ORs.
bool needsBitmapForm(const container& c) {
  if (c.containerType() == arrayContype) return true;
  // A full run stays as it is, since no later input can add to it.
  return c.containerType() == run16Contype && !c.isFull();
}

// Call this only when needsBitmapForm holds: whatever is not an array is cast to a run, so a
// bitmap container would be misread.
ContainerRef bitmapFormOf(const container& c) {
  if (c.containerType() == arrayContype) return static_cast<const arrayContainer&>(c).toBitmapContainer();
  return static_cast<const runContainer16&>(c).toBitmapContainer();
}

}  // namespace

// Merges the two key lists in ascending order. Keys 1, 5 and 3 give 1 from x1, 3 from x2, then 5
// from the tail. Containers under shared keys may be left with count -1, so repairAfterLazy must
// run before the counts are used.
Bitmap lazyOR(const Bitmap& x1, const Bitmap& x2) {
  Bitmap answer;
  roaringArray& out = answer.highlowcontainer;
  const roaringArray &a = x1.highlowcontainer, &b = x2.highlowcontainer;
  const int64_t length1 = a.size(), length2 = b.size();
  int64_t pos1 = 0, pos2 = 0;
  if (length1 > 0 && length2 > 0) {
    uint16_t s1 = a.getKeyAtIndex(0), s2 = b.getKeyAtIndex(0);
    while (true) {
      if (s1 < s2) {
        out.appendCopy(a, pos1);
        if (++pos1 == length1) break;
        s1 = a.getKeyAtIndex(pos1);
      } else if (s1 > s2) {
        out.appendCopy(b, pos2);
        if (++pos2 == length2) break;
        s2 = b.getKeyAtIndex(pos2);
      } else {
        const container& c1 = *a.getContainerAtIndex(pos1);
        ContainerRef start = needsBitmapForm(c1) ? bitmapFormOf(c1) : a.getContainerAtIndex(pos1);
        out.appendContainer(s1, start->lazyOR(*b.getContainerAtIndex(pos2)), false);
        ++pos1;
        ++pos2;
        if (pos1 == length1 || pos2 == length2) break;
        s1 = a.getKeyAtIndex(pos1);
        s2 = b.getKeyAtIndex(pos2);
      }
    }
  }
  // If either input is empty the loop is skipped and the other is copied whole. If both ended
  // together, the copied range is empty.
  if (pos1 == length1) {
    out.appendCopyMany(b, pos2, length2);
  } else if (pos2 == length2) {
    out.appendCopyMany(a, pos1, length1);
  }
  return answer;
}

void Bitmap::lazyOR(const Bitmap& x2) {
  roaringArray& ra = highlowcontainer;
  const roaringArray& rb = x2.highlowcontainer;
  uniteInPlace(ra, rb, [&](int64_t p1, int64_t p2) {
    const container& c1 = *ra.getContainerAtIndex(p1);
    // lazyIOR changes its receiver, so a container that is kept must first be made writable; it
    // may be shared with another bitmap. A converted one is already new.
    ContainerRef start = needsBitmapForm(c1) ? bitmapFormOf(c1) : ra.getWritableContainerAtIndex(p1);
    return start->lazyIOR(*rb.getContainerAtIndex(p2));
  });
}

void Bitmap::repairAfterLazy() {
  roaringArray& ra = highlowcontainer;
  for (int64_t i = 0; i < ra.size(); ++i) {
    const container& c = *ra.getContainerAtIndex(i);
    // Other containers have exact counts already. Testing through a const reference first avoids
    // asking for a writable container where nothing needs repair.
    if (c.containerType() != bitmapContype || c.getCardinality() != invalidCardinality) continue;
    auto& bc = static_cast<bitmapContainer&>(*ra.getWritableContainerAtIndex(i));
    // The count must be stored before the choice of kind: 7 and 9 united give 2 here and become an
    // array. Replacing the container may free bc, so it is not used afterwards.
    bc.cardinality = popcntSlice(bc.words());
    if (bc.cardinality <= arrayDefaultMaxSize) {
      ra.setContainerAtIndex(i, bc.toArrayContainer());
    } else if (bc.isFull()) {
      ra.setContainerAtIndex(i, newRunContainer16Range(0, maxLowBit));
    }
  }
}

Bitmap FastOr(std::span<const Bitmap* const> bitmaps) {
  if (bitmaps.empty()) return Bitmap();
  if (bitmaps.size() == 1) return bitmaps[0]->Clone();
  Bitmap answer = lazyOR(*bitmaps[0], *bitmaps[1]);
  // Counting waits until all inputs are folded in, so each container is counted once, not once per
  // input.
  for (size_t i = 2; i < bitmaps.size(); ++i) answer.lazyOR(*bitmaps[i]);
  answer.repairAfterLazy();
  return answer;
}

}  // namespace vorn::roaring
