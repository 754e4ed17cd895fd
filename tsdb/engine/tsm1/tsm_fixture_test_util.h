// Fixtures of the tests of what reads several TSM files (the merge key
// iterator, digests, the file store, the engine): small TSM files written
// through the project's writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1::testutil {

// One block of a fixture file: its key, time range and bytes (a filler of
// the given type when empty).
struct FixtureBlock {
  std::string key;
  int64_t min = 0, max = 0;
  uint8_t type = BlockFloat64;
  std::vector<uint8_t> bytes;
};

// Writes a TSM file of the blocks, which must come in key order.
inline void WriteTSMFile(const std::string& path, const std::vector<FixtureBlock>& blocks) {
  auto out = FileSink::Create(path);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto w = NewTSMWriter(out->get());
  ASSERT_TRUE(w.has_value()) << w.error().message();
  for (const FixtureBlock& b : blocks) {
    std::vector<uint8_t> bytes = b.bytes.empty() ? MakeBlock(b.type, 16) : b.bytes;
    ASSERT_TRUE((*w)->WriteBlock(b.key, b.min, b.max, bytes).ok());
  }
  ASSERT_TRUE((*w)->WriteIndex().ok());
  ASSERT_TRUE((*w)->Close().ok());
}

// A file with one block per key over [0, 10].
inline void WriteKeys(const std::string& path, const std::vector<std::string>& keys, uint8_t type = BlockFloat64) {
  std::vector<FixtureBlock> blocks;
  for (const std::string& k : keys) blocks.push_back({k, 0, 10, type, {}});
  WriteTSMFile(path, blocks);
}

}  // namespace vorn::tsm1::testutil
