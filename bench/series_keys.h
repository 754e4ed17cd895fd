// Keys shaped like series keys, shared by the benchmarks of the hashed
// structures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::bench {

inline std::vector<std::string> SeriesKeys(int64_t n) {
  std::vector<std::string> keys;
  keys.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) keys.push_back("cpu,host=server-" + std::to_string(i) + ",region=us-west");
  return keys;
}

}  // namespace vorn::bench
