// The keys of WAL segments read without their values, against the cache a
// replay of the same segments fills: the same keys, and the same failure
// (byte limit, type conflict, a damaged frame) at the same place.
#include "cmd/vorn_inspect/buildtsi/wal_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/cache_loader.h"
#include "tsdb/engine/tsm1/wal.h"
#include "tsdb/series_test_util.h"

namespace vorn::buildtsi {
namespace {

namespace fs = std::filesystem;
using tsdb::testutil::TempDir;

struct Replayed {
  std::string err;
  std::vector<std::string> keys;
  bool operator==(const Replayed&) const = default;
};

Replayed ByCache(const std::vector<std::string>& files, uint64_t limit) {
  auto cache = tsm1::NewCache(limit);
  tsm1::CacheLoader loader = tsm1::NewCacheLoader(files);
  loader.Repair = false;
  Replayed r;
  if (Error err = loader.Load(*cache)) r.err = err.message();
  r.keys = cache->Keys();
  return r;
}

Replayed ByKeySet(const std::vector<std::string>& files, uint64_t limit) {
  walKeySet set(limit);
  tsm1::CacheLoader loader = tsm1::NewCacheLoader(files);
  loader.Repair = false;
  Replayed r;
  if (Error err = loader.Load(set)) r.err = err.message();
  for (std::string_view k : set.TakeKeys()) r.keys.emplace_back(k);
  return r;
}

// Random writes of every value kind, a key's kind sometimes changed (a
// conflict), and deletes of whole keys; in segments of a few entries.
std::vector<std::string> WriteRandomWAL(const std::string& dir, std::mt19937_64& rng, bool ranges) {
  tsm1::WAL wal(dir);
  EXPECT_FALSE(wal.Open());
  const int writes = 4 + int(rng() % 8);
  for (int w = 0; w < writes; ++w) {
    std::map<std::string, tsm1::Values> values;
    std::map<std::string, int> kinds;
    for (int k = 0, n = 1 + int(rng() % 30); k < n; ++k) {
      const int key = int(rng() % 60);
      const std::string name = fmt::format("cpu,host=h{}#!~#f{}", key, key % 3);
      // Each key has its kind; now and then another one in a write.
      if (kinds.count(name) == 0) kinds[name] = rng() % 17 == 0 ? int(rng() % 5) : key % 5;
      const int kind = kinds[name];
      tsm1::Values& list = values[name];
      for (int p = 0, m = 1 + int(rng() % 6); p < m; ++p) {
        const int64_t t = int64_t(rng() % 1000);
        switch (kind) {
          case 0: list.push_back(tsm1::NewFloatValue(t, 1.5)); break;
          case 1: list.push_back(tsm1::NewIntegerValue(t, 7)); break;
          case 2: list.push_back(tsm1::NewUnsignedValue(t, 9)); break;
          case 3: list.push_back(tsm1::NewBooleanValue(t, true)); break;
          default: list.push_back(tsm1::NewStringValue(t, std::string(rng() % 40, 's'))); break;
        }
      }
    }
    EXPECT_TRUE(wal.WriteMulti(std::move(values)).has_value());
    if (rng() % 3 == 0) {
      std::vector<std::string> keys;
      for (int k = 0; k < 5; ++k) keys.push_back(fmt::format("cpu,host=h{}#!~#f{}", rng() % 60, rng() % 3));
      EXPECT_TRUE(wal.Delete(keys).has_value());
    }
    if (ranges && rng() % 4 == 0) {
      EXPECT_TRUE(wal.DeleteRange({fmt::format("cpu,host=h{}#!~#f0", rng() % 60)}, 10, 500).has_value());
    }
    if (rng() % 3 == 0) {
      EXPECT_FALSE(wal.CloseSegment());
    }
  }
  EXPECT_FALSE(wal.Close());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(WALKeySet, AgreesWithTheCache) {
  std::mt19937_64 rng(91);
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    const std::vector<std::string> files = WriteRandomWAL(dir.Join("wal"), rng, false);
    auto ranged = walHasRangeDeletes(files);
    ASSERT_TRUE(ranged.has_value());
    EXPECT_FALSE(*ranged);
    // Limits from none to below the first write.
    for (uint64_t limit : {uint64_t(0), uint64_t(100000), uint64_t(4000), uint64_t(1500), uint64_t(50)}) {
      const Replayed want = ByCache(files, limit);
      EXPECT_EQ(ByKeySet(files, limit), want) << round << " limit " << limit << ": " << want.err;
    }
    // A damaged frame: the rest of its file is passed over by both.
    const std::string& last = files.back();
    std::string bytes;
    {
      std::ifstream in(last, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (bytes.size() > 20) {
      bytes[bytes.size() / 2] ^= char(0x5A);
      std::ofstream(last, std::ios::binary | std::ios::trunc) << bytes;
      EXPECT_EQ(ByKeySet(files, 0), ByCache(files, 0)) << round;
      std::ofstream(last, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 7);
      EXPECT_EQ(ByKeySet(files, 0), ByCache(files, 0)) << round;
    }
  }
}

TEST(WALKeySet, RangeDeletesAreFoundFromTheFrames) {
  std::mt19937_64 rng(7);
  TempDir with, without;
  // Writes and deletes of whole keys only, then with a delete of a range.
  EXPECT_EQ(walHasRangeDeletes(WriteRandomWAL(without.Join("wal"), rng, false)).value_or(true), false);
  std::vector<std::string> files = WriteRandomWAL(with.Join("wal"), rng, false);
  {
    tsm1::WAL wal(with.Join("wal"));
    ASSERT_FALSE(wal.Open());
    ASSERT_TRUE(wal.DeleteRange({"cpu#!~#v"}, 1, 2).has_value());
    ASSERT_FALSE(wal.Close());
  }
  files.clear();
  for (const auto& e : fs::directory_iterator(with.Join("wal"))) files.push_back(e.path().string());
  EXPECT_EQ(walHasRangeDeletes(files).value_or(false), true);
  EXPECT_FALSE(walHasRangeDeletes({with.Join("wal/_99999.wal")}).has_value());
}

}  // namespace
}  // namespace vorn::buildtsi
