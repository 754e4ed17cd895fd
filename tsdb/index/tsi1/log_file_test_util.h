// Test helpers of TSI log files: an independent decoder of .tsl bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::tsi1::testutil {

// A decoder of .tsl bytes written from the entry table: flag, varint ID,
// three length-prefixed strings, big-endian CRC-32 (checked with zlib).
inline std::vector<std::string> DecodeLog(const std::string& b) {
  std::vector<std::string> out;
  size_t p = 0;
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; p < b.size(); shift += 7) {
      const uint8_t c = uint8_t(b[p++]);
      v |= uint64_t(c & 0x7F) << shift;
      if (c < 0x80) break;
    }
    return v;
  };
  while (p < b.size()) {
    const size_t start = p;
    const int flag = uint8_t(b[p++]);
    const uint64_t id = varint();
    std::string s[3];
    for (auto& str : s) {
      const uint64_t n = varint();
      str = b.substr(p, n);
      p += n;
    }
    const uint32_t want = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data() + start), uInt(p - start)));
    uint32_t got = 0;
    for (int i = 0; i < 4; ++i) got = (got << 8) | uint8_t(b[p++]);
    EXPECT_EQ(got, want) << "entry at " << start;
    out.push_back(fmt::format("{}/{}/{}/{}/{}", flag, id, s[0], s[1], s[2]));
  }
  return out;
}

}  // namespace vorn::tsi1::testutil
