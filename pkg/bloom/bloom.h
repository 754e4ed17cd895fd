// Bloom filter over byte strings with k probe positions derived from two
// XXH64 hashes (seed 0). Bit j of the array is bit (j & 7) of byte j >> 3,
// bit 0 being the least significant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::bloom {

// No lock: Insert and Merge change the bit array, and callers serialise
// them against each other and against Contains.
class Filter {
 public:
  // A filter of at least m bits (rounded up to a power of two, at least 8)
  // and k probe positions per value.
  Filter(uint64_t m, uint64_t k);

  // A filter over an existing bit array, whose length must be a power of
  // two.
  static Result<Filter> FromBuffer(std::vector<uint8_t> b, uint64_t k);

  void Insert(std::string_view v);
  bool Contains(std::string_view v) const;
  // ORs another filter of the same shape into this one; null is ignored.
  Error Merge(const Filter* other);
  Filter Clone() const { return *this; }

  size_t Len() const { return b_.size(); }
  uint64_t K() const { return k_; }
  // The bit array itself, valid until the filter changes or goes away.
  std::span<const uint8_t> Bytes() const { return b_; }

 private:
  Filter(std::vector<uint8_t> b, uint64_t k) : k_(k), b_(std::move(b)), mask_(uint64_t(b_.size()) * 8 - 1) {}

  uint64_t k_;
  std::vector<uint8_t> b_;
  uint64_t mask_;
};

// The two hashes of a value: XXH64 of the value, and XXH64 of the value with
// its last byte replaced by 0 (0 for an empty value). The value is read,
// never written.
std::pair<uint64_t, uint64_t> Hash(std::string_view v);

}  // namespace vorn::bloom
