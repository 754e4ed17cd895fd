/*
 * Searches and combines sorted arrays of distinct 16-bit values, writing results to buffers the
 * caller provides or only counting them. Union, difference and symmetric difference are one merge
 * walk, mergeSets, whose flags choose what to keep and whose output type decides between writing
 * and counting. Intersections use a linear merge or, when one side is over 64 times longer, a walk
 * of the short side that gallops through the long one with advanceUntil. Inputs must be in
 * ascending order, and buffers need room for the largest possible result.
 */
#include "roaring/setutil.h"

#include <cstring>

namespace vorn::roaring {

namespace {

// Copies set[from, end) to out; the two may overlap (the in-place forms).
int64_t moveTail(uint16_t* out, U16s set, int64_t from) {
  const int64_t n = set.size() - from;
  moveBytes(out, set.bytes() + from * 2, size_t(n > 0 ? n : 0) * 2);
  return n;
}

}  // namespace

// Returns the index of ikey, or -(insertion point) - 1. For {3, 7, 9} and 8 the scan stops at
// index 2 and gives -3; an empty array gives -1. The extra 1 keeps an insertion at 0 apart from a
// hit at 0.
int64_t binarySearch(U16s array, uint16_t ikey) {
  int64_t low = 0;
  int64_t high = array.size() - 1;
  // Halving stops at 16 or fewer candidates, which the scan below finishes.
  while (low + 16 <= high) {
    const int64_t mid = int64_t((uint32_t(low) + uint32_t(high)) >> 1);
    const uint16_t v = array[mid];
    if (v < ikey) {
      low = mid + 1;
    } else if (v > ikey) {
      high = mid - 1;
    } else {
      return mid;
    }
  }
  for (; low <= high; ++low) {
    const uint16_t v = array[low];
    if (v == ikey) return low;
    if (v > ikey) break;
  }
  return -(low + 1);
}

// Gives the first index after pos whose value is at least min, or length if there is none;
// array[pos] itself is not looked at. For {1, 3, 5, 7, 9, 11}, pos 0 and min 8, the span grows 1,
// 2, 4 and reaches index 5; the search between 3 and 5 then returns 4.
int64_t advanceUntil(U16s array, int64_t pos, int64_t length, uint16_t min) {
  int64_t lower = pos + 1;
  if (lower >= length || array[lower] >= min) return lower;
  int64_t spansize = 1;
  while (lower + spansize < length && array[lower + spansize] < min) spansize *= 2;
  int64_t upper = lower + spansize < length ? lower + spansize : length - 1;
  if (array[upper] == min) return upper;
  if (array[upper] < min) return length;
  // The previous probe was below min, so the search can begin there. From here array[lower] < min
  // < array[upper] holds, which is why upper is the answer once the two are neighbours.
  lower += spansize / 2;
  while (lower + 1 != upper) {
    const int64_t mid = (lower + upper) / 2;
    const uint16_t v = array[mid];
    if (v == min) return mid;
    if (v < min) {
      lower = mid;
    } else {
      upper = mid;
    }
  }
  return upper;
}

namespace {

// Outputs of mergeSets: written to a buffer, or only counted.
struct Writer {
  uint16_t* buffer;
  int64_t pos = 0;
  void put(uint16_t v) { buffer[pos++] = v; }
  void tail(U16s set, int64_t from) { pos += moveTail(buffer + pos, set, from); }
};

struct Counter {
  int64_t pos = 0;
  void put(uint16_t) { ++pos; }
  void tail(U16s set, int64_t from) { pos += set.size() - from; }
};

// One merge walk for the union, the difference and the symmetric
// difference: values only in set1, only in set2, and in both are kept as the
// flags say. The write position never passes the read position in set1, nor
// (for the union) overtakes set1 placed behind room for set2.
template <bool kOnly1, bool kOnly2, bool kBoth, typename Out>
int64_t mergeSets(U16s set1, U16s set2, Out out) {
  // With {1, 3, 5} and {3, 4} the union gives 1, 3, 4, 5, the difference 1, 5 and the symmetric
  // difference 1, 4, 5.
  const int64_t n1 = set1.size(), n2 = set2.size();
  if (n2 == 0) {
    if (kOnly1) out.tail(set1, 0);
    return out.pos;
  }
  if (n1 == 0) {
    if (kOnly2) out.tail(set2, 0);
    return out.pos;
  }
  int64_t k1 = 0, k2 = 0;
  uint16_t s1 = set1[0], s2 = set2[0];
  while (true) {
    if (s1 < s2) {
      if (kOnly1) out.put(s1);
      // s2 was read but not yet put out, so the tail starts at k2 and not after it.
      if (++k1 >= n1) {
        if (kOnly2) out.tail(set2, k2);
        return out.pos;
      }
      s1 = set1[k1];
    } else if (s1 > s2) {
      if (kOnly2) out.put(s2);
      if (++k2 >= n2) {
        if (kOnly1) out.tail(set1, k1);
        return out.pos;
      }
      s2 = set2[k2];
    } else {
      if (kBoth) out.put(s1);
      ++k1;
      ++k2;
      // Both positions have moved past the shared value, so neither tail repeats it; if both sets
      // ended, the tail is empty.
      if (k1 >= n1) {
        if (kOnly2) out.tail(set2, k2);
        return out.pos;
      }
      if (k2 >= n2) {
        if (kOnly1) out.tail(set1, k1);
        return out.pos;
      }
      s1 = set1[k1];
      s2 = set2[k2];
    }
  }
}

}  // namespace

// The buffer needs room for set1.size() + set2.size() values, the count when no value is shared.
int64_t union2by2(U16s set1, U16s set2, uint16_t* buffer) {
  return mergeSets<true, true, true>(set1, set2, Writer{buffer});
}

int64_t union2by2Cardinality(U16s set1, U16s set2) { return mergeSets<true, true, true>(set1, set2, Counter{}); }

int64_t intersection2by2(U16s set1, U16s set2, uint16_t* buffer) {
  // Strictly more than 64 times: 10 values against 641 gallop, against 640 they merge. The shorter
  // set goes first.
  if (64 * set1.size() < set2.size()) return onesidedgallopingintersect2by2(set1, set2, buffer);
  if (64 * set2.size() < set1.size()) return onesidedgallopingintersect2by2(set2, set1, buffer);
  return localintersect2by2(set1, set2, buffer);
}

int64_t intersection2by2Cardinality(U16s set1, U16s set2) {
  if (64 * set1.size() < set2.size()) return onesidedgallopingintersect2by2Cardinality(set1, set2);
  if (64 * set2.size() < set1.size()) return onesidedgallopingintersect2by2Cardinality(set2, set1);
  return localintersect2by2Cardinality(set1, set2);
}

namespace {

// The merge intersection; emit(v) is called for each common value.
template <typename Emit>
void localIntersect(U16s set1, U16s set2, Emit emit) {
  const int64_t n1 = set1.size(), n2 = set2.size();
  if (n1 == 0 || n2 == 0) return;
  int64_t k1 = 0, k2 = 0;
  uint16_t s1 = set1[0], s2 = set2[0];
  while (true) {
    while (s2 < s1) {
      if (++k2 == n2) return;
      s2 = set2[k2];
    }
    if (s1 < s2) {
      while (s1 < s2) {
        if (++k1 == n1) return;
        s1 = set1[k1];
      }
    } else {
      emit(s1);
      if (++k1 == n1) return;
      s1 = set1[k1];
      if (++k2 == n2) return;
      s2 = set2[k2];
    }
  }
}

// The galloping intersection through the large set.
template <typename Emit>
void gallopingIntersect(U16s smallset, U16s largeset, Emit emit) {
  const int64_t ns = smallset.size(), nl = largeset.size();
  if (ns == 0 || nl == 0) return;
  int64_t k1 = 0, k2 = 0;
  // s1 follows the large set and s2 the small one.
  uint16_t s1 = largeset[0], s2 = smallset[0];
  while (true) {
    if (s1 < s2) {
      k1 = advanceUntil(largeset, k1, nl, s2);
      if (k1 == nl) return;
      s1 = largeset[k1];
    }
    if (s2 < s1) {
      if (++k2 == ns) return;
      s2 = smallset[k2];
    } else if (s1 == s2) {
      emit(s2);
      if (++k2 == ns) return;
      s2 = smallset[k2];
      // The next small value exceeds the match, so the search can start from the matched position.
      k1 = advanceUntil(largeset, k1, nl, s2);
      if (k1 == nl) return;
      s1 = largeset[k1];
    }
  }
}

}  // namespace

int64_t localintersect2by2(U16s set1, U16s set2, uint16_t* buffer) {
  int64_t pos = 0;
  localIntersect(set1, set2, [&](uint16_t v) { buffer[pos++] = v; });
  return pos;
}

int64_t localintersect2by2Cardinality(U16s set1, U16s set2) {
  int64_t n = 0;
  localIntersect(set1, set2, [&](uint16_t) { ++n; });
  return n;
}

int64_t onesidedgallopingintersect2by2(U16s smallset, U16s largeset, uint16_t* buffer) {
  int64_t pos = 0;
  gallopingIntersect(smallset, largeset, [&](uint16_t v) { buffer[pos++] = v; });
  return pos;
}

int64_t onesidedgallopingintersect2by2Cardinality(U16s smallset, U16s largeset) {
  int64_t n = 0;
  gallopingIntersect(smallset, largeset, [&](uint16_t) { ++n; });
  return n;
}

// Walks like localIntersect but stops at the first common value, so it needs no buffer or count.
bool intersects2by2(U16s set1, U16s set2) {
  const int64_t n1 = set1.size(), n2 = set2.size();
  if (n1 == 0 || n2 == 0) return false;
  int64_t k1 = 0, k2 = 0;
  uint16_t s1 = set1[0], s2 = set2[0];
  while (true) {
    while (s2 < s1) {
      if (++k2 == n2) return false;
      s2 = set2[k2];
    }
    if (s1 == s2) return true;
    while (s1 < s2) {
      if (++k1 == n1) return false;
      s1 = set1[k1];
    }
  }
}

int64_t difference(U16s set1, U16s set2, uint16_t* buffer) {
  return mergeSets<true, false, false>(set1, set2, Writer{buffer});
}

int64_t exclusiveUnion2by2(U16s set1, U16s set2, uint16_t* buffer) {
  return mergeSets<true, true, false>(set1, set2, Writer{buffer});
}

}  // namespace vorn::roaring
