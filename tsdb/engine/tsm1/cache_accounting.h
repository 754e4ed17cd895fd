// A cache's byte accounting (see Cache): the limit test of a write, what a
// key of a write adds once the store has taken or refused its values, and
// what the removal of a key's entry frees. The cache keeps its size by these
// rules, and so does a replay of WAL segments that keeps only their keys
// (buildtsi's key set), so that both reach the same size and refuse the
// same write with the same error.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/cache_store.h"

namespace vorn::tsm1 {

// The limit test of a write whose values count `added` bytes (their summed
// Size; key lengths are no part of the test) into a cache holding `held`
// bytes, live and snapshot alike: with a limit (0 is none) the total may
// not pass it. Fails with "cache-max-memory-size exceeded: (%d/%d)", the
// total and the limit.
Error CheckCacheLimit(uint64_t held, uint64_t added, uint64_t limit);

// What one key of a write adds to the size beyond its values' bytes, which
// the write counted for all of its keys before storing any: a key whose
// entry the write created counts its length from then on; a key whose
// values the store refused (their type conflicts with the entry's) takes
// their bytes back, as valueBytes() gives them (called only then). Modulo
// 2^64, so that the keys' changes add up to the write's net change.
template <typename ValueBytes>
uint64_t KeyWritten(WriteOutcome outcome, std::string_view key, ValueBytes valueBytes) {
  switch (outcome) {
    case WriteOutcome::kAdded: break;
    case WriteOutcome::kCreated: return key.size();
    case WriteOutcome::kConflict: return 0 - uint64_t(valueBytes());
  }
  return 0;
}

// What the removal of a key's entry frees: its values' bytes and the key's
// length.
inline uint64_t EntryRemoved(std::string_view key, uint64_t valueBytes) { return valueBytes + key.size(); }

}  // namespace vorn::tsm1
