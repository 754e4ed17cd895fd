#include "cmd/vorn_inspect/sampledata/sampledata.h"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "cmd/vorn_inspect/verify/tsm/verify.h"
#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/cache_loader.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::sampledata {
namespace {

using tsm1::testutil::ReadFile;
using tsm1::testutil::TempDir;

// Each shard gets one WAL segment whose keys are one TSM series and a "mem"
// series per host.
TEST(SampleData, WALSegments) {
  TempDir dir;
  Options opts;
  opts.hosts = 3;
  ASSERT_FALSE(GenerateWAL(dir.path(), opts));
  for (const ShardDir& s : Shards()) {
    const auto wal = std::filesystem::path(dir.path()) / "wal" / s.db / s.rp / s.id;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(wal)) files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 1u) << wal;
    EXPECT_TRUE(files[0].ends_with(".wal")) << files[0];
    auto cache = tsm1::NewCache(0);
    tsm1::CacheLoader loader = tsm1::NewCacheLoader(files);
    loader.Repair = false;
    ASSERT_FALSE(loader.Load(*cache));
    EXPECT_EQ(cache->Keys(), (std::vector<std::string>{"cpu,host=server0000#!~#usage", "mem,host=server0000#!~#free",
                                                        "mem,host=server0001#!~#free", "mem,host=server0002#!~#free"}));
  }
}

// The files are complete TSM files (checked by an independent reader of the
// layout, CRCs by zlib), the same on every run, with one tombstone each
// beside the first file of a shard.
TEST(SampleData, LayoutAndRepeatability) {
  TempDir a, b;
  ASSERT_FALSE(Generate(a.path()));
  ASSERT_FALSE(Generate(b.path()));
  std::vector<std::string> files = TSMFiles(a.path());
  ASSERT_EQ(files.size(), Shards().size() * 2);
  for (const std::string& f : files) {
    std::string data = ReadFile(f);
    auto keys = tsm1::testutil::ReadLayout(data);
    ASSERT_EQ(keys.size(), 2u * 5);
    for (const auto& k : keys) EXPECT_EQ(k.entries.size(), 3u) << k.key;  // 2500 points, 1000 per block
    std::string other = b.path() + f.substr(a.path().size());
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

// Host numbers of five digits sort before some of four (server10000 <
// server9999): keys are written in byte order for any number of hosts.
TEST(SampleData, ManyHostsGiveAFileThatVerifies) {
  TempDir dir;
  Options opts;
  opts.hosts = 20000;
  opts.points = 1;
  opts.files_per_shard = 1;
  ASSERT_FALSE(Generate(dir.path(), opts));
  const std::string first = TSMFiles(dir.path(), opts).front();
  auto keys = tsm1::testutil::ReadLayout(ReadFile(first));
  ASSERT_EQ(keys.size(), 100000u);
  for (size_t i = 1; i < keys.size(); ++i) ASSERT_LT(keys[i - 1].key, keys[i].key) << i;
  EXPECT_EQ(keys[5000].key, "cpu,host=server1000#!~#bytes");
  EXPECT_EQ(keys[5005].key, "cpu,host=server10000#!~#bytes");

  CommandOutput got = RunCommand<tsm::Command>({"-dir", dir.path()});
  EXPECT_FALSE(got.result) << got.result.message();
  EXPECT_TRUE(got.out.starts_with(TSMFiles(dir.path(), opts).front() + ": healthy\n")) << got.out;
  EXPECT_NE(got.out.find("Broken Blocks: 0 / 300000, in "), std::string::npos) << got.out;
}

// A file that cannot be written whole is not left behind: here the file
// size limit makes a write fail part-way.
TEST(SampleData, AFailedWriteRemovesThePartialFile) {
  TempDir dir;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Options opts;
  opts.hosts = 200;
  opts.points = 300;
  Error err = Generate(dir.path(), opts);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("file too large"), std::string::npos) << err.message();
  for (const std::string& f : TSMFiles(dir.path(), opts)) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

}  // namespace
}  // namespace vorn::sampledata
