// Searches and combinations of sorted sets of 16-bit values (strictly
// ascending lists). They allocate nothing: the caller passes the output
// buffer, of which the functions may use as much as the result needs, and
// sets its list's length to the count returned. Required room:
// union2by2 and exclusiveUnion2by2 length(set1) + length(set2);
// intersection2by2 min(length(set1), length(set2)); difference length(set1).
//
// Aliasing that the in-place container operations rely on:
// - intersection2by2 and difference may write into set1's own storage: the
//   write position never passes the read position in set1 (nor, galloping,
//   in the set the buffer shares storage with);
// - union2by2 may be given a buffer whose positions [length(set2),
//   length(set2) + length(set1)) hold set1 itself: at most length(set2)
//   values precede any value of set1 in the output, so the output never
//   overtakes the unread part of set1;
// - exclusiveUnion2by2 needs a separate buffer.
#pragma once

#include <cstdint>

#include "roaring/storage.h"

namespace vorn::roaring {

using U16s = View<uint16_t>;

// Position of ikey, or -(insertion point + 1) when it is missing.
int64_t binarySearch(U16s array, uint16_t ikey);

// The first position p > pos, p < length, with array[p] >= min; length when
// there is none.
int64_t advanceUntil(U16s array, int64_t pos, int64_t length, uint16_t min);

int64_t union2by2(U16s set1, U16s set2, uint16_t* buffer);
int64_t union2by2Cardinality(U16s set1, U16s set2);

// Picks the galloping strategy when one side is more than 64 times the other.
int64_t intersection2by2(U16s set1, U16s set2, uint16_t* buffer);
int64_t intersection2by2Cardinality(U16s set1, U16s set2);
int64_t localintersect2by2(U16s set1, U16s set2, uint16_t* buffer);
int64_t localintersect2by2Cardinality(U16s set1, U16s set2);
int64_t onesidedgallopingintersect2by2(U16s smallset, U16s largeset, uint16_t* buffer);
int64_t onesidedgallopingintersect2by2Cardinality(U16s smallset, U16s largeset);

bool intersects2by2(U16s set1, U16s set2);

// set1 minus set2.
int64_t difference(U16s set1, U16s set2, uint16_t* buffer);
// The symmetric difference.
int64_t exclusiveUnion2by2(U16s set1, U16s set2, uint16_t* buffer);

}  // namespace vorn::roaring
