// Byte strings written as hex for the codec tests: Hex("10 7F F8").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vorn::tsm1::testing {

inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Upper-case hex with a blank between bytes, for readable failures.
template <typename Bytes>
std::string ToHex(const Bytes& b) {
  std::string s;
  for (auto c : b) {
    if (!s.empty()) s += ' ';
    s += fmt::format("{:02X}", uint8_t(c));
  }
  return s;
}

}  // namespace vorn::tsm1::testing
