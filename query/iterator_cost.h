// The estimated cost of an iterator: what a read over some series and time
// range would touch.
#pragma once

#include <cstdint>

namespace vorn::query {

// All counts start at 0; a zeroed record means no cost.
struct IteratorCost {
  int64_t NumShards = 0;
  int64_t NumSeries = 0;
  int64_t CachedValues = 0;
  int64_t NumFiles = 0;
  int64_t BlocksRead = 0;
  int64_t BlockSize = 0;  // bytes

  // A cost whose every count is the sum of the two.
  IteratorCost Combine(const IteratorCost& other) const {
    return {NumShards + other.NumShards,   NumSeries + other.NumSeries, CachedValues + other.CachedValues,
            NumFiles + other.NumFiles,     BlocksRead + other.BlocksRead, BlockSize + other.BlockSize};
  }

  bool operator==(const IteratorCost&) const = default;
};

}  // namespace vorn::query
