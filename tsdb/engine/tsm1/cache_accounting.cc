/*
 * Refuses a write only when its total passes a nonzero limit; landing exactly on it is allowed.
 */
#include "tsdb/engine/tsm1/cache_accounting.h"

namespace vorn::tsm1 {

Error CheckCacheLimit(uint64_t held, uint64_t added, uint64_t limit) {
  if (limit == 0) return Error();
  const uint64_t total = held + added;
  if (total <= limit) return Error();
  return Errorf("cache-max-memory-size exceeded: ({}/{})", total, limit);
}

}  // namespace vorn::tsm1
