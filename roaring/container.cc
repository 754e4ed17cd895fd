/*
 * Shared helpers for the container kinds: a fatal stop for unknown kinds, and an equality walk
 * that ignores values b holds beyond a's last.
 */
#include "roaring/container.h"

#include "pkg/errors/panic.h"

namespace vorn::roaring {

void unsupportedContainerType() { Panic("unsupported container type"); }

bool equalByWalk(const container& a, const container& b) {
  auto ia = a.getShortIterator();
  auto ib = b.getShortIterator();
  while (ia->hasNext()) {
    if (!ib->hasNext() || ia->next() != ib->next()) return false;
  }
  return true;
}

}  // namespace vorn::roaring
