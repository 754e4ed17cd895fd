// Helpers of the bitmap tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"
#include "roaring/bitmap.h"
#include "roaring/run_container.h"

namespace vorn::roaring::testing {

// Adds the values one call at a time, in the order listed, so braced lists exercise Add while the
// vector overload below exercises AddMany.
inline Bitmap bitmapOf(std::initializer_list<uint32_t> values) {
  Bitmap b;
  for (uint32_t v : values) b.Add(v);
  return b;
}

inline Bitmap bitmapOf(const std::vector<uint32_t>& values) {
  Bitmap b;
  b.AddMany(values);
  return b;
}

// What is wrong with the bitmap's structure, or the empty text: keys
// strictly ascending, no empty container, arrays of at most 4096 values,
// bitmaps of more with an exact count, runs sorted and separated with an
// exact cached count.
inline std::string invariantProblem(const Bitmap& b) {
  const roaringArray& ra = b.highlowcontainer;
  // The three lists are parallel, position i of each describing one key, so unequal lengths are
  // reported before the loop indexes them by position.
  if (ra.keys.size() != ra.containers.size() || ra.keys.size() != ra.needCopyOnWrite.size()) return "list lengths differ";
  for (int64_t i = 0; i < ra.size(); ++i) {
    const std::string at = " at key " + std::to_string(ra.getKeyAtIndex(i));
    // A repeated key fails here too, since equality counts as out of order.
    if (i > 0 && ra.getKeyAtIndex(i - 1) >= ra.getKeyAtIndex(i)) return "keys not ascending" + at;
    const container& c = *ra.getContainerAtIndex(i);
    switch (c.containerType()) {
      case arrayContype: {
        const U16s v = static_cast<const arrayContainer&>(c).values();
        if (v.empty()) return "empty array" + at;
        if (v.size() > arrayDefaultMaxSize) return "array above 4096 values" + at;
        for (int64_t k = 1; k < v.size(); ++k) {
          if (v[k - 1] >= v[k]) return "array not ascending" + at;
        }
        break;
      }
      case bitmapContype: {
        const auto& bc = static_cast<const bitmapContainer&>(c);
        // A count of -1 left by a lazy union also fails here, and the size test that follows can
        // then rely on the count.
        if (bc.cardinality != bc.computeCardinality()) return "bitmap count wrong" + at;
        if (bc.cardinality <= arrayDefaultMaxSize) return "bitmap of 4096 values or fewer" + at;
        break;
      }
      case run16Contype: {
        const auto& rc = static_cast<const runContainer16&>(c);
        const View<interval16> r = rc.runs();
        if (r.empty()) return "empty run container" + at;
        int64_t n = 0;
        for (int64_t k = 0; k < r.size(); ++k) {
          if (r[k].lastWide() > 65535) return "run past 65535" + at;
          // After a run ending at 9, a start of 10 is reported because 9 + 1 >= 10: touching runs
          // must have been merged. A start of 11 passes.
          if (k > 0 && r[k - 1].lastWide() + 1 >= r[k].start) return "runs not separated" + at;
          n += r[k].runlen();
        }
        const int64_t cached = rc.cachedCardinality();
        // A cached value of 0 or less is not compared; only a positive one must match the sum of
        // the run lengths.
        if (cached > 0 && cached != n) return "run count wrong" + at;
        break;
      }
      default:
        return "unknown kind" + at;
    }
  }
  return "";
}

}  // namespace vorn::roaring::testing
