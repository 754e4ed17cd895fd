// Helpers shared by the TSM file tests: a scratch directory, file access,
// block fixtures, and a reader of the file layout written independently of
// the project's own index reader.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/testutil/temp_dir.h"

namespace vorn::tsm1::testutil {

using TempDir = ::vorn::testutil::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

// The content of every gzip member after the 4-byte header of a tombstone
// file, as gzip itself reads it.
inline std::string GunzipTail(const std::string& path) {
  std::string cmd = "tail -c +5 '" + path + "' | gzip -dc";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// A block of n bytes whose first byte is the block type.
inline std::vector<uint8_t> MakeBlock(uint8_t type, size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  if (n > 0) b[0] = type;
  return b;
}

// ---- An independent reader of the file layout ------------------------------

struct RawEntry {
  int64_t min, max, offset;
  uint32_t size;
  std::string block;  // the block bytes after the CRC
};
struct RawKey {
  std::string key;
  uint8_t type;
  std::vector<RawEntry> entries;
};

inline uint64_t BE(const std::string& s, size_t pos, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | uint8_t(s[pos + size_t(i)]);
  return v;
}

// Reads a whole TSM file by its layout, checking every field: header, footer,
// key records in ascending order, each block record inside the block area
// with a CRC-32 (zlib) that matches, and block records that tile the area
// from offset 5 to the index without gaps.
inline std::vector<RawKey> ReadLayout(const std::string& f) {
  std::vector<RawKey> keys;
  EXPECT_GE(f.size(), 13u);
  if (f.size() < 13) return keys;
  EXPECT_EQ(BE(f, 0, 4), 0x16D116D1u);
  EXPECT_EQ(uint8_t(f[4]), 1);
  const uint64_t indexStart = BE(f, f.size() - 8, 8);
  EXPECT_LE(indexStart, f.size() - 8);
  size_t p = indexStart;
  const size_t end = f.size() - 8;
  std::vector<std::pair<int64_t, uint32_t>> records;
  while (p < end) {
    RawKey k;
    size_t klen = BE(f, p, 2);
    k.key = f.substr(p + 2, klen);
    p += 2 + klen;
    k.type = uint8_t(f[p]);
    size_t count = BE(f, p + 1, 2);
    p += 3;
    EXPECT_GE(count, 1u);
    EXPECT_LE(p + count * 28, end);
    if (p + count * 28 > end) return keys;
    for (size_t i = 0; i < count; ++i, p += 28) {
      RawEntry e{int64_t(BE(f, p, 8)), int64_t(BE(f, p + 8, 8)), int64_t(BE(f, p + 16, 8)),
                 uint32_t(BE(f, p + 24, 4)), {}};
      EXPECT_GE(e.offset, 5);
      EXPECT_LE(uint64_t(e.offset) + e.size, indexStart);
      if (e.offset < 5 || e.size < 5 || uint64_t(e.offset) + e.size > indexStart) return keys;
      e.block = f.substr(size_t(e.offset) + 4, e.size - 4);
      uint32_t stored = uint32_t(BE(f, size_t(e.offset), 4));
      uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.block.data()), uInt(e.block.size())));
      EXPECT_EQ(stored, crc) << "key " << k.key << " entry " << i;
      if (i > 0) {
        EXPECT_LE(k.entries.back().min, e.min);
      }
      records.emplace_back(e.offset, e.size);
      k.entries.push_back(std::move(e));
    }
    if (!keys.empty()) {
      EXPECT_LT(keys.back().key, k.key);
    }
    keys.push_back(std::move(k));
  }
  EXPECT_EQ(p, end);
  std::sort(records.begin(), records.end());
  int64_t next = 5;
  for (auto [off, size] : records) {
    EXPECT_EQ(off, next);
    next = off + size;
  }
  EXPECT_EQ(uint64_t(next), indexStart);
  return keys;
}

}  // namespace vorn::tsm1::testutil
