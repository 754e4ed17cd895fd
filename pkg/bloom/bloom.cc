/*
 * Sets and tests k bits per value, with every position computed from one pair of hashes as h1 + i
 * * h2. Insert and Contains must use the same formula, or inserted values would be missed. The
 * macro has to precede xxhash.h, which otherwise leaves the state type incomplete and unusable as
 * a local variable.
 */
#define XXH_STATIC_LINKING_ONLY
#include "pkg/bloom/bloom.h"

#include <algorithm>
#include <bit>
#include <utility>

#include <xxhash.h>

namespace vorn::bloom {

std::pair<uint64_t, uint64_t> Hash(std::string_view v) {
  const uint64_t h1 = XXH64(v.data(), v.size(), 0);
  // Without this return, size() - 1 below would wrap around. A second hash of 0 puts all probes on
  // one bit.
  if (v.empty()) return {h1, 0};
  // Stream the value with its last byte as 0 instead of changing a copy.
  XXH64_state_t st;
  XXH64_reset(&st, 0);
  XXH64_update(&st, v.data(), v.size() - 1);
  const char zero = 0;
  XXH64_update(&st, &zero, 1);
  return {h1, XXH64_digest(&st)};
}

// The upper clamp keeps bit_ceil representable. For m = 100 it gives 128 bits, hence 16 bytes.
Filter::Filter(uint64_t m, uint64_t k) : Filter(std::vector<uint8_t>(std::bit_ceil(std::clamp<uint64_t>(m, 8, uint64_t(1) << 62)) / 8), k) {}

Result<Filter> Filter::FromBuffer(std::vector<uint8_t> b, uint64_t k) {
  // Positions are reduced with a mask, which reaches every bit only when the size is a power of
  // two.
  if (b.empty() || !std::has_single_bit(b.size())) {
    return Failf("bloom filter: bit array of {} bytes is not a power of two", b.size());
  }
  return Filter(std::move(b), k);
}

void Filter::Insert(std::string_view v) {
  auto [h1, h2] = Hash(v);
  for (uint64_t i = 0; i < k_; ++i) {
    const uint64_t loc = (h1 + h2 * i) & mask_;
    // Position 13 is bit 5 of byte 1.
    b_[loc >> 3] |= uint8_t(1u << (loc & 7));
  }
}

bool Filter::Contains(std::string_view v) const {
  auto [h1, h2] = Hash(v);
  for (uint64_t i = 0; i < k_; ++i) {
    const uint64_t loc = (h1 + h2 * i) & mask_;
    // One clear bit proves the value was never inserted; all bits set may be chance.
    if ((b_[loc >> 3] & (1u << (loc & 7))) == 0) return false;
  }
  return true;
}

Error Filter::Merge(const Filter* other) {
  if (other == nullptr) return Error();
  if (other->b_.size() != b_.size()) {
    return Errorf("bloom.Filter.Merge(): m mismatch: {} <> {}", b_.size(), other->b_.size());
  }
  if (other->k_ != k_) return Errorf("bloom.Filter.Merge(): k mismatch: {} <> {}", k_, other->k_);
  for (size_t i = 0; i < b_.size(); ++i) b_[i] |= other->b_[i];
  return Error();
}

}  // namespace vorn::bloom
