#include "pkg/rhh/rhh.h"

#include <xxhash.h>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::rhh {

int64_t HashFromXXH64(uint64_t x) {
  if (x == 0) return 1;
  // Negate in unsigned arithmetic: the smallest value maps onto itself
  // instead of overflowing.
  if (x >> 63) x = ~x + 1;
  return static_cast<int64_t>(x);
}

int64_t HashKey(std::string_view key) { return HashFromXXH64(XXH64(key.data(), key.size(), 0)); }

int64_t HashUint64(uint64_t v) {
  uint8_t b[8];
  binaryutil::PutUint64BE(b, v);
  return HashKey(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace vorn::rhh
