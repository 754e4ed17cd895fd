// Encodes the content of a cache snapshot (or of one part of a split
// snapshot) into TSM blocks of at most `size` values, key by key in
// ascending byte order. One worker per processor encodes ahead of the
// consumer; the consumer waits only for the key it needs next.
#pragma once

#include <memory>

#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/compact_iterators.h"

namespace vorn::tsm1 {

// The cache must not change while it is iterated; the iterator keeps it
// alive. Destroying the iterator waits for its workers, which always run to
// the end of the key list (an abort or Close does not stop them). `size` is
// at least 1.
std::unique_ptr<KeyIterator> NewCacheKeyIterator(std::shared_ptr<Cache> cache, int size, Interrupt interrupt);

}  // namespace vorn::tsm1
