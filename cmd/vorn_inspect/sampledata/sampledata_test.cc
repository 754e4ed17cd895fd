#include "cmd/vorn_inspect/sampledata/sampledata.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::sampledata {
namespace {

using tsm1::testutil::ReadFile;
using tsm1::testutil::TempDir;

// The files are complete TSM files (checked by an independent reader of the
// layout, CRCs by zlib), the same on every run, with one tombstone each
// beside the first file of a shard.
TEST(SampleData, LayoutAndRepeatability) {
  TempDir a, b;
  ASSERT_FALSE(Generate(a.path().string()));
  ASSERT_FALSE(Generate(b.path().string()));
  std::vector<std::string> files = TSMFiles(a.path().string());
  ASSERT_EQ(files.size(), Shards().size() * 2);
  for (const std::string& f : files) {
    std::string data = ReadFile(f);
    auto keys = tsm1::testutil::ReadLayout(data);
    ASSERT_EQ(keys.size(), 2u * 5);
    for (const auto& k : keys) EXPECT_EQ(k.entries.size(), 3u) << k.key;  // 2500 points, 1000 per block
    std::string other = b.path().string() + f.substr(a.path().string().size());
    EXPECT_EQ(ReadFile(other), data) << f;

    std::string ts = tsm1::tombstonePath(f);
    bool first = f.ends_with("000000001-000000001.tsm");
    EXPECT_EQ(std::filesystem::exists(ts), first) << ts;
    if (!first) continue;
    tsm1::Tombstoner t(ts);
    int n = 0;
    ASSERT_FALSE(t.Walk([&](const tsm1::Tombstone& x) {
      ++n;
      EXPECT_EQ(x.Key, "cpu,host=server0000#!~#usage");
      EXPECT_EQ(x.Max - x.Min, 99 * 10000000000LL);
      return Error();
    }));
    EXPECT_EQ(n, 1);
  }
}

}  // namespace
}  // namespace vorn::sampledata
