// Storage trees of hand-made TSM files for the report commands' tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/sampledata.h"

namespace vorn::report::testutil {

// Writes root/rel as a TSM file holding one float block per key, with the
// points at times (in seconds) first..last.
inline void WriteKeys(const std::filesystem::path& root, const std::string& rel, const std::vector<std::string>& keys,
                      int64_t first = 1, int64_t last = 2) {
  std::filesystem::path p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  std::vector<int64_t> t = {first * 1000000000, last * 1000000000};
  auto data = sampledata::FloatBlock(t, std::vector<double>{1.5, 2.5});
  ASSERT_TRUE(data.has_value());
  std::vector<sampledata::Block> blocks;
  for (const std::string& key : keys) blocks.push_back({key, t.front(), t.back(), *data});
  ASSERT_FALSE(sampledata::WriteTSMFile(p.string(), blocks));
}

}  // namespace vorn::report::testutil
