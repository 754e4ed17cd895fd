// Dispatch of a container operation on the kind of its other operand.
#pragma once

#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"
#include "roaring/container.h"
#include "roaring/run_container.h"

namespace vorn::roaring {

// Calls the function for o's kind with o seen as that kind; an operand of no
// known kind stops the program.
template <typename R, typename OnArray, typename OnBitmap, typename OnRun>
R byKind(const container& o, OnArray onArray, OnBitmap onBitmap, OnRun onRun) {
  switch (o.containerType()) {
    case arrayContype:
      return onArray(static_cast<const arrayContainer&>(o));
    case bitmapContype:
      return onBitmap(static_cast<const bitmapContainer&>(o));
    case run16Contype:
      return onRun(static_cast<const runContainer16&>(o));
  }
  unsupportedContainerType();
}

}  // namespace vorn::roaring
