// Combinations of two bitmaps key by key, and the range operations.
#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"
#include "roaring/bitmap.h"
#include "roaring/run_container.h"

namespace vorn::roaring {

namespace {

// The walk shared by the intersection forms: equal keys call onEqual(pos1,
// pos2); unmatched keys are skipped by galloping. onEqual answers false to
// stop the walk.
template <typename OnEqual>
void walkCommonKeys(const roaringArray& a, const roaringArray& b, OnEqual onEqual) {
  // The lengths are read once, so onEqual must not insert or remove entries. Bitmap::And only
  // overwrites slots up to pos1, which the walk has finished with.
  const int64_t length1 = a.size(), length2 = b.size();
  if (length1 == 0 || length2 == 0) return;
  int64_t pos1 = 0, pos2 = 0;
  uint16_t s1 = a.getKeyAtIndex(0), s2 = b.getKeyAtIndex(0);
  while (true) {
    if (s1 == s2) {
      if (!onEqual(pos1, pos2)) return;
      if (++pos1 == length1 || ++pos2 == length2) return;
      s1 = a.getKeyAtIndex(pos1);
      s2 = b.getKeyAtIndex(pos2);
    } else if (s1 < s2) {
      // Jumps to the first later key that is at least s2, or to length1 if there is none: with
      // keys {1, 2, 3, 50} against {50}, pos1 goes from 0 to 3.
      pos1 = a.advanceUntil(s2, pos1);
      if (pos1 == length1) return;
      s1 = a.getKeyAtIndex(pos1);
    } else {
      pos2 = b.advanceUntil(s1, pos2);
      if (pos2 == length2) return;
      s2 = b.getKeyAtIndex(pos2);
    }
  }
}

}  // namespace

ContainerRef rangeOfOnes(int64_t start, int64_t last) {
  if (start > int64_t(MaxUint16)) Panic("rangeOfOnes called with start > MaxUint16");
  if (last > int64_t(MaxUint16)) Panic("rangeOfOnes called with last > MaxUint16");
  if (start < 0) Panic("rangeOfOnes called with start < 0");
  if (last < 0) Panic("rangeOfOnes called with last < 0");
  return newRunContainer16Range(start, last);
}

namespace {

// The split of [start, end) over keys: the container range of key hb.
struct KeyRange {
  uint32_t hbStart, hbLast;
  uint16_t lbStart, lbLast;
  int64_t containerStart(uint32_t hb) const { return hb == hbStart ? lbStart : 0; }
  int64_t containerLast(uint32_t hb) const { return hb == hbLast ? lbLast : int64_t(maxLowBit); }
};

// Needs start < end and end - 1 within 32 bits, since start is cut to 32 bits and end - 1 must not
// wrap. For [65530, 131080), end - 1 is 131079, so the keys run from 0 to 2 with lbStart 65530 and
// lbLast 7: key 0 gets 65530 to 65535, key 1 everything, key 2 gets 0 to 7.
KeyRange splitRange(uint64_t start, uint64_t end) {
  return {uint32_t(uint32_t(start) >> 16), uint32_t((end - 1) >> 16), uint16_t(start & 0xFFFF),
          uint16_t((end - 1) & 0xFFFF)};
}

// Ranges over more keys than this rebuild the lists in one pass rather
// than inserting (and, for Flip, removing) keys one at a time.
constexpr uint32_t kInPlaceKeys = 16;

// Every key hb of the range, in order: change(c, first, last) gives the new
// container of an existing key (an empty one drops the key); a missing key
// gets the run [first, last]. The container passed is writable.
template <typename Change>
void applyToKeyRange(roaringArray& ra, const KeyRange& r, Change change) {
  if (r.hbLast - r.hbStart < kInPlaceKeys) {
    // hb is wider than a key so that the loop ends when hbLast is 65535; a 16-bit counter would
    // wrap to 0 and never pass it.
    for (uint32_t hb = r.hbStart; hb <= r.hbLast; ++hb) {
      const int64_t first = r.containerStart(hb), last = r.containerLast(hb);
      // Looked up afresh for each key, because an insertion or removal in the previous round
      // shifts the indexes.
      const int64_t i = ra.getIndex(uint16_t(hb));
      if (i >= 0) {
        ContainerRef c = change(ra.getWritableContainerAtIndex(i), first, last);
        if (c->getCardinality() > 0) {
          ra.setContainerAtIndex(i, std::move(c));
        } else {
          ra.removeAtIndex(i);
        }
      } else {
        // A missing key comes back as -(insertion point) - 1, so i == -3 inserts at index 2 and
        // the keys stay in order.
        ra.insertNewKeyValueAt(-i - 1, uint16_t(hb), rangeOfOnes(first, last));
      }
    }
    return;
  }
  const int64_t n = ra.size();
  int64_t p = ra.getIndex(uint16_t(r.hbStart));
  if (p < 0) p = -p - 1;
  roaringArray out;
  // An upper bound: the entries before the range, one for every key in it, and everything from p
  // on, though some of those may be replaced or dropped.
  out.reserve(p + int64_t(r.hbLast - r.hbStart) + 1 + n - p);
  out.moveEntriesFrom(ra, 0, p);
  for (uint32_t hb = r.hbStart; hb <= r.hbLast; ++hb) {
    const int64_t first = r.containerStart(hb), last = r.containerLast(hb);
    if (p < n && ra.getKeyAtIndex(p) == hb) {
      ContainerRef c = change(ra.getWritableContainerAtIndex(p), first, last);
      if (c->getCardinality() > 0) out.appendContainer(uint16_t(hb), std::move(c), false);
      // Advances even when the key was dropped, so after the loop p is the first entry past hbLast
      // and the rest can move as a block.
      ++p;
    } else {
      out.appendContainer(uint16_t(hb), rangeOfOnes(first, last), false);
    }
  }
  out.moveEntriesFrom(ra, p, n);
  ra.takeLists(std::move(out));
}

}  // namespace

// Compacts the receiver while walking it: newsize never passes pos1, so a result goes only to a
// slot already read. With keys {1, 4, 7} and {4, 7, 9} and overlapping containers, 4 goes to slot
// 0, 7 to slot 1, and the resize cuts the list to 2.
void Bitmap::And(const Bitmap& x2) {
  if (&x2 == this) return;
  roaringArray& ra = highlowcontainer;
  int64_t newsize = 0;
  walkCommonKeys(ra, x2.highlowcontainer, [&](int64_t pos1, int64_t pos2) {
    ContainerRef c = ra.getWritableContainerAtIndex(pos1)->iand(*x2.highlowcontainer.getContainerAtIndex(pos2));
    if (c->getCardinality() > 0) ra.replaceKeyAndContainerAtIndex(newsize++, ra.getKeyAtIndex(pos1), std::move(c), false);
    return true;
  });
  // Also empties the receiver when x2 is empty or shares no key, since newsize is then still 0.
  ra.resize(newsize);
}

Bitmap And(const Bitmap& x1, const Bitmap& x2) {
  Bitmap answer;
  const roaringArray &a = x1.highlowcontainer, &b = x2.highlowcontainer;
  walkCommonKeys(a, b, [&](int64_t pos1, int64_t pos2) {
    ContainerRef c = a.getContainerAtIndex(pos1)->and_(*b.getContainerAtIndex(pos2));
    if (c->getCardinality() > 0) answer.highlowcontainer.appendContainer(a.getKeyAtIndex(pos1), std::move(c), false);
    return true;
  });
  return answer;
}

// Or and Xor insert the keys of x2 that the receiver lacks, and Xor drops
// the keys whose containers cancel. Inserting or removing entries in the
// middle one at a time costs time in proportion to the receiver's length
// each, so the walks work in place only until the first such change, and
// then finish by merging into new lists (mergeRest).

void Bitmap::Or(const Bitmap& x2) {
  if (&x2 == this) return;
  roaringArray& ra = highlowcontainer;
  const roaringArray& rb = x2.highlowcontainer;
  uniteInPlace(ra, rb, [&](int64_t p1, int64_t p2) {
    return ra.getWritableContainerAtIndex(p1)->ior(*rb.getContainerAtIndex(p2));
  });
}

void Bitmap::Xor(const Bitmap& x2) {
  if (&x2 == this) {
    Clear();
    return;
  }
  roaringArray& ra = highlowcontainer;
  const roaringArray& rb = x2.highlowcontainer;
  const int64_t length1 = ra.size(), length2 = rb.size();
  int64_t pos1 = 0, pos2 = 0;
  // Uses xor_ and not an in-place form, so the receiver's container is only read and no writable
  // one is asked for.
  auto combine = [&](int64_t p1, int64_t p2) {
    return ra.getContainerAtIndex(p1)->xor_(*rb.getContainerAtIndex(p2));
  };
  while (pos1 < length1 && pos2 < length2) {
    const uint16_t s1 = ra.getKeyAtIndex(pos1), s2 = rb.getKeyAtIndex(pos2);
    if (s1 < s2) {
      pos1 = ra.advanceUntil(s2, pos1);
      continue;
    }
    // Left null when s1 > s2, which marks a key of x2 to insert.
    ContainerRef c = s1 == s2 ? combine(pos1, pos2) : ContainerRef();
    if (!c || c->getCardinality() == 0) {
      // A key to insert, or one whose containers cancel. A combined
      // container keeps the mark its key had.
      mergeRest(
          ra, rb, pos1, pos2, [&](int64_t p2) { return rb.getContainerAtIndex(p2)->clone(); },
          [&](int64_t p1, int64_t p2) {
            // The container combined just before the handover is used up here instead of being
            // computed twice; later pairs are combined afresh.
            ContainerRef r = p1 == pos1 && c ? std::move(c) : combine(p1, p2);
            return std::make_pair(std::move(r), ra.needsCopyOnWrite(p1));
          });
      return;
    }
    ra.setContainerAtIndex(pos1, std::move(c));
    ++pos1;
    ++pos2;
  }
  // Here the receiver ran out first, and its keys are all below the rest of x2, so appending keeps
  // the order. If x2 ended first, the remaining entries are already in place.
  if (pos1 == length1) ra.appendCopyMany(rb, pos2, length2);
}

// Compacts in place like And, but entries without a match survive. With keys {1, 2, 3} less {2}
// and equal containers at 2, key 1 stays in slot 0, key 2 drops out, key 3 moves from slot 2 to
// slot 1, and the list is cut to 2.
void Bitmap::AndNot(const Bitmap& x2) {
  if (&x2 == this) {
    Clear();
    return;
  }
  roaringArray& ra = highlowcontainer;
  const roaringArray& rb = x2.highlowcontainer;
  int64_t pos1 = 0, pos2 = 0, kept = 0;
  const int64_t length1 = ra.size(), length2 = rb.size();
  if (length1 > 0 && length2 > 0) {
    uint16_t s1 = ra.getKeyAtIndex(0), s2 = rb.getKeyAtIndex(0);
    while (true) {
      if (s1 == s2) {
        ContainerRef c = ra.getWritableContainerAtIndex(pos1)->iandNot(*rb.getContainerAtIndex(pos2));
        if (c->getCardinality() > 0) ra.replaceKeyAndContainerAtIndex(kept++, s1, std::move(c), false);
        ++pos1;
        ++pos2;
        if (pos1 == length1 || pos2 == length2) break;
        s1 = ra.getKeyAtIndex(pos1);
        s2 = rb.getKeyAtIndex(pos2);
      } else if (s1 < s2) {
        // The container is unchanged, so its copy-on-write mark must move with it; clearing the
        // mark could let a later write reach a shared container.
        ra.replaceKeyAndContainerAtIndex(kept++, s1, ra.getContainerAtIndex(pos1), ra.needsCopyOnWrite(pos1));
        if (++pos1 == length1) break;
        s1 = ra.getKeyAtIndex(pos1);
      } else {
        pos2 = rb.advanceUntil(s1, pos2);
        if (pos2 == length2) break;
        s2 = rb.getKeyAtIndex(pos2);
      }
    }
  }
  // Moves down what is left after x2 ran out. When x2 is empty the main loop is skipped and each
  // entry is written back to its own slot.
  for (; pos1 < length1; ++pos1, ++kept) {
    ra.replaceKeyAndContainerAtIndex(kept, ra.getKeyAtIndex(pos1), ra.getContainerAtIndex(pos1),
                                     ra.needsCopyOnWrite(pos1));
  }
  ra.resize(kept);
}

Bitmap AndNot(const Bitmap& x1, const Bitmap& x2) {
  Bitmap answer;
  roaringArray& out = answer.highlowcontainer;
  const roaringArray &a = x1.highlowcontainer, &b = x2.highlowcontainer;
  int64_t pos1 = 0, pos2 = 0;
  const int64_t length1 = a.size(), length2 = b.size();
  if (length1 > 0 && length2 > 0) {
    uint16_t s1 = a.getKeyAtIndex(0), s2 = b.getKeyAtIndex(0);
    while (true) {
      if (s1 < s2) {
        out.appendCopy(a, pos1);
        if (++pos1 == length1) break;
        s1 = a.getKeyAtIndex(pos1);
      } else if (s1 == s2) {
        ContainerRef c = a.getContainerAtIndex(pos1)->andNot(*b.getContainerAtIndex(pos2));
        if (c->getCardinality() > 0) out.appendContainer(s1, std::move(c), false);
        ++pos1;
        ++pos2;
        if (pos1 == length1 || pos2 == length2) break;
        s1 = a.getKeyAtIndex(pos1);
        s2 = b.getKeyAtIndex(pos2);
      } else {
        pos2 = b.advanceUntil(s1, pos2);
        if (pos2 == length2) break;
        s2 = b.getKeyAtIndex(pos2);
      }
    }
  }
  // Holds for an empty x2 as well, where both are 0 and all of x1 is copied. If both lists ended
  // together, the range is empty.
  if (pos2 == length2) out.appendCopyMany(a, pos1, length1);
  return answer;
}

uint64_t Bitmap::AndCardinality(const Bitmap& x2) const {
  uint64_t n = 0;
  walkCommonKeys(highlowcontainer, x2.highlowcontainer, [&](int64_t pos1, int64_t pos2) {
    n += uint64_t(highlowcontainer.getContainerAtIndex(pos1)->andCardinality(*x2.highlowcontainer.getContainerAtIndex(pos2)));
    return true;
  });
  return n;
}

uint64_t Bitmap::OrCardinality(const Bitmap& x2) const {
  const roaringArray &a = highlowcontainer, &b = x2.highlowcontainer;
  const int64_t length1 = a.size(), length2 = b.size();
  int64_t pos1 = 0, pos2 = 0;
  uint64_t n = 0;
  while (pos1 < length1 && pos2 < length2) {
    const uint16_t s1 = a.getKeyAtIndex(pos1), s2 = b.getKeyAtIndex(pos2);
    if (s1 < s2) {
      n += uint64_t(a.getContainerAtIndex(pos1++)->getCardinality());
    } else if (s1 > s2) {
      n += uint64_t(b.getContainerAtIndex(pos2++)->getCardinality());
    } else {
      // Values in both containers must count once, so the union is formed and then measured;
      // adding the two cardinalities would count them twice.
      n += uint64_t(a.getContainerAtIndex(pos1++)->or_(*b.getContainerAtIndex(pos2++))->getCardinality());
    }
  }
  for (; pos1 < length1; ++pos1) n += uint64_t(a.getContainerAtIndex(pos1)->getCardinality());
  for (; pos2 < length2; ++pos2) n += uint64_t(b.getContainerAtIndex(pos2)->getCardinality());
  return n;
}

bool Bitmap::Intersects(const Bitmap& x2) const {
  bool found = false;
  walkCommonKeys(highlowcontainer, x2.highlowcontainer, [&](int64_t pos1, int64_t pos2) {
    found = highlowcontainer.getContainerAtIndex(pos1)->intersects(*x2.highlowcontainer.getContainerAtIndex(pos2));
    return !found;
  });
  return found;
}

// ---- Ranges -------------------------------------------------------------------

void Bitmap::AddRange(uint64_t start, uint64_t end) {
  // Tested first so that end - 1 cannot wrap: end == 0 always stops here.
  if (start >= end) return;
  if (end - 1 > MaxUint32) Panic("rangeEnd-1 > MaxUint32");
  applyToKeyRange(highlowcontainer, splitRange(start, end), [](const ContainerRef& c, int64_t first, int64_t last) {
    return c->iaddRange(first, last + 1);
  });
}

void Bitmap::RemoveRange(uint64_t start, uint64_t end) {
  // The end is clamped before the empty test, so that a range wholly beyond
  // the 32-bit values removes nothing.
  if (end > MaxRange) end = MaxRange;
  if (start >= end) return;
  roaringArray& ra = highlowcontainer;
  const KeyRange r = splitRange(start, end);
  // One container needs a single removal with both limits. The two partial removals below would
  // clear from lbStart to the top and from 0 to lbLast, losing values outside the range.
  if (r.hbStart == r.hbLast) {
    const int64_t i = ra.getIndex(uint16_t(r.hbStart));
    if (i < 0) return;
    ContainerRef c = ra.getWritableContainerAtIndex(i)->iremoveRange(r.lbStart, int64_t(r.lbLast) + 1);
    if (c->getCardinality() > 0) {
      ra.setContainerAtIndex(i, std::move(c));
    } else {
      ra.removeAtIndex(i);
    }
    return;
  }
  // ifirst and ilast end up as the half-open index range to drop. Trimmed containers are replaced
  // in their slots, so both indexes stay valid until the one removal at the end. With keys {0, 1,
  // 2, 5} and range [10, 131080), if keys 0 and 2 keep values, ifirst becomes 1 and ilast stays 2,
  // so just key 1 goes.
  int64_t ifirst = ra.getIndex(uint16_t(r.hbStart));
  int64_t ilast = ra.getIndex(uint16_t(r.hbLast));
  if (ifirst >= 0) {
    if (r.lbStart != 0) {
      ContainerRef c = ra.getWritableContainerAtIndex(ifirst)->iremoveRange(r.lbStart, maxCapacity);
      if (c->getCardinality() > 0) {
        ra.setContainerAtIndex(ifirst, std::move(c));
        // Stepped over only if values remain; an emptied or fully covered first container stays in
        // the range to drop.
        ++ifirst;
      }
    }
  } else {
    ifirst = -ifirst - 1;
  }
  if (ilast >= 0) {
    if (r.lbLast != maxLowBit) {
      ContainerRef c = ra.getWritableContainerAtIndex(ilast)->iremoveRange(0, int64_t(r.lbLast) + 1);
      if (c->getCardinality() > 0) {
        ra.setContainerAtIndex(ilast, std::move(c));
      } else {
        ++ilast;
      }
    } else {
      ++ilast;
    }
  } else {
    ilast = -ilast - 1;
  }
  ra.removeIndexRange(ifirst, ilast);
}

void Bitmap::Flip(uint64_t start, uint64_t end) {
  // Both limits are checked before the empty test, so an out-of-range bound panics even when start
  // >= end.
  if (end > MaxRange) Panic("rangeEnd > MaxUint32+1");
  if (start > MaxRange) Panic("rangeStart > MaxUint32+1");
  if (start >= end) return;
  // A missing key holds no values, so its flip is the run that applyToKeyRange inserts; a
  // container whose values all flip off comes back empty and its key is dropped.
  applyToKeyRange(highlowcontainer, splitRange(start, end), [](const ContainerRef& c, int64_t first, int64_t last) {
    return c->inot(first, last + 1);
  });
}

}  // namespace vorn::roaring
