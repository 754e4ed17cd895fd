// Helpers of the digest and key cursor tests: TSM files of encoded blocks,
// and a decoder of the framed Snappy stream written from its chunk layout,
// with its own bitwise CRC-32C.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <snappy.h>

#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/tsm_fixture_test_util.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1::testutil {

// One key's blocks, each block a list of values of one type.
struct KeyBlocks {
  std::string key;
  std::vector<Values> blocks;
};

// Writes a TSM file of encoded blocks; keys must come in ascending order.
inline void WriteValuesFile(const std::string& path, const std::vector<KeyBlocks>& keys) {
  auto out = FileSink::Create(path);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto w = NewTSMWriter(out->get());
  ASSERT_TRUE(w.has_value()) << w.error().message();
  for (const KeyBlocks& k : keys) {
    for (const Values& b : k.blocks) {
      auto block = Encode(b);
      ASSERT_TRUE(block.has_value()) << block.error().message();
      ASSERT_TRUE((*w)->WriteBlock(k.key, b.front().UnixNano(), b.back().UnixNano(), *block).ok());
    }
  }
  ASSERT_TRUE((*w)->WriteIndex().ok());
  ASSERT_TRUE((*w)->Close().ok());
}

inline uint32_t BitwiseCRC32C(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline uint32_t MaskCRC(uint32_t c) { return ((c >> 15) | (c << 17)) + 0xa282ead8u; }

// The data of a framed stream, checking the stream identifier first, every
// data chunk's length limit and masked checksum. *chunks counts the data
// chunks.
inline std::string DecodeFramed(const std::string& s, int* chunks = nullptr) {
  std::string out;
  size_t p = 0;
  bool first = true;
  if (chunks) *chunks = 0;
  while (p < s.size()) {
    EXPECT_LE(p + 4, s.size());
    if (p + 4 > s.size()) return out;
    const uint8_t typ = uint8_t(s[p]);
    const size_t len = size_t(uint8_t(s[p + 1])) | size_t(uint8_t(s[p + 2])) << 8 | size_t(uint8_t(s[p + 3])) << 16;
    EXPECT_LE(p + 4 + len, s.size());
    if (p + 4 + len > s.size()) return out;
    std::string body = s.substr(p + 4, len);
    p += 4 + len;
    if (first) {
      EXPECT_EQ(typ, 0xff);
      EXPECT_EQ(body, "sNaPpY");
      first = false;
      continue;
    }
    EXPECT_TRUE(typ == 0x00 || typ == 0x01) << int(typ);
    const uint32_t stored = uint32_t(uint8_t(body[0])) | uint32_t(uint8_t(body[1])) << 8 |
                            uint32_t(uint8_t(body[2])) << 16 | uint32_t(uint8_t(body[3])) << 24;
    std::string data = body.substr(4);
    if (typ == 0x00) {
      std::string raw;
      EXPECT_TRUE(snappy::Uncompress(data.data(), data.size(), &raw));
      data = raw;
    }
    EXPECT_LE(data.size(), 65536u);
    EXPECT_EQ(stored, MaskCRC(BitwiseCRC32C(data))) << "chunk at " << p - 4 - len;
    out += data;
    if (chunks) ++*chunks;
  }
  return out;
}

}  // namespace vorn::tsm1::testutil
