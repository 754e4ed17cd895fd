#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/pool/task.h"
#include "tsdb/cursors/arrays.h"
#include "tsdb/engine/tsm1/array_encoding.h"
#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/cache_key_iterator.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/tsm_key_iterator.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

constexpr int kKeys = 200;
constexpr int kBlocksPerKey = 5;
constexpr int kPoints = 1000;

// The second input of the merge starts half a block later and falls
// between the points of the first, so the merged times stay regular.
constexpr int64_t kHalfShift = int64_t(kPoints / 2) * 10'000'000'000 + 5'000'000'000;

std::string KeyName(int k) { return "cpu,host=server" + std::to_string(1000 + k) + "#!~#value"; }

// Float blocks of kPoints points, kBlocksPerKey per key; with `offset` the
// times shift by half a block, so two such files overlap everywhere.
std::vector<std::pair<std::string, std::vector<uint8_t>>> MakeBlocks(int64_t offset) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (int k = 0; k < kKeys; ++k) {
    for (int b = 0; b < kBlocksPerKey; ++b) {
      FloatValues v;
      for (int i = 0; i < kPoints; ++i) {
        int64_t t = offset + (int64_t(b) * kPoints + i) * 10'000'000'000;
        v.push_back(NewFloatValue(t, 20.0 + double((i * 7 + k) % 50) * 0.25));
      }
      auto bytes = Encode(v);
      if (!bytes) std::abort();
      out.emplace_back(KeyName(k), std::move(*bytes));
    }
  }
  return out;
}

// A TSM file in a scratch directory, open for reading; removed at exit.
class BenchFile {
 public:
  explicit BenchFile(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& blocks) {
    static int n = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("compact_bench_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".tsm"))
                .string();
    auto sink = FileSink::Create(path_);
    auto w = NewTSMWriter(sink->get());
    for (const auto& [key, b] : blocks) {
      Values v;
      DecodeBlock(b, &v);
      (void)(*w)->WriteBlock(key, v.front().UnixNano(), v.back().UnixNano(), b);
    }
    (void)(*w)->WriteIndex();
    (void)(*w)->Close();
    auto f = OSFile::Open(path_);
    reader_ = std::move(*NewTSMReader(std::move(*f)));
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
  ~BenchFile() {
    (void)reader_->Close();
    std::filesystem::remove(path_);
  }
  TSMReader* reader() { return reader_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<TSMReader> reader_;
};

int64_t TotalBytes(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& blocks) {
  int64_t n = 0;
  for (const auto& [k, b] : blocks) n += int64_t(b.size());
  return n;
}

// Clean full blocks of one file pass through the merge iterator as bytes;
// each block is copied once, as the writer would.
void BM_CleanBlocks(benchmark::State& state) {
  auto blocks = MakeBlocks(0);
  BenchFile f(blocks);
  std::vector<uint8_t> sink(1 << 16);
  for (auto _ : state) {
    auto it = NewTSMBatchKeyIterator(kPoints, false, nullptr, {f.path()}, {f.reader()});
    while (it->Next()) {
      KeyBlock b = it->Read();
      if (sink.size() < b.block.size()) sink.resize(b.block.size());
      std::memcpy(sink.data(), b.block.data(), b.block.size());
      benchmark::DoNotOptimize(sink.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(blocks));
}
BENCHMARK(BM_CleanBlocks)->Unit(benchmark::kMillisecond);

// memcpy of the same blocks, the floor of the clean path.
void BM_CleanBlocksMemcpy(benchmark::State& state) {
  auto blocks = MakeBlocks(0);
  std::vector<uint8_t> sink(1 << 16);
  for (auto _ : state) {
    for (const auto& [k, b] : blocks) {
      std::memcpy(sink.data(), b.data(), b.size());
      benchmark::DoNotOptimize(sink.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(blocks));
}
BENCHMARK(BM_CleanBlocksMemcpy)->Unit(benchmark::kMillisecond);

// Two files whose blocks overlap everywhere: every point is decoded,
// merged and re-encoded.
void BM_MergeOverlapping(benchmark::State& state) {
  BenchFile a(MakeBlocks(0)), b(MakeBlocks(kHalfShift));
  int64_t points = 0;
  for (auto _ : state) {
    auto it = NewTSMBatchKeyIterator(kPoints, false, nullptr, {a.path(), b.path()}, {a.reader(), b.reader()});
    while (it->Next()) benchmark::DoNotOptimize(it->Read().block.data());
  }
  points = int64_t(2) * kKeys * kBlocksPerKey * kPoints;
  state.SetItemsProcessed(state.iterations() * points);
}
BENCHMARK(BM_MergeOverlapping)->Unit(benchmark::kMillisecond);

// Decoding the same blocks and encoding them again, without merging.
void BM_DecodeEncodeAlone(benchmark::State& state) {
  auto blocks = MakeBlocks(0);
  auto more = MakeBlocks(kHalfShift);
  blocks.insert(blocks.end(), more.begin(), more.end());
  cursors::FloatArray a;
  for (auto _ : state) {
    for (const auto& [k, b] : blocks) {
      (void)DecodeFloatArrayBlock(b, &a);
      auto out = EncodeFloatArrayBlock(a);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(blocks.size()) * kPoints);
}
BENCHMARK(BM_DecodeEncodeAlone)->Unit(benchmark::kMillisecond);

// A cache of 2000 keys with 2500 float values each, encoded by 1 to all
// processors while one consumer reads.
std::shared_ptr<Cache> BenchCache() {
  static std::shared_ptr<Cache> c = [] {
    auto cache = NewCache(0);
    for (int k = 0; k < 2000; ++k) {
      Values v;
      for (int i = 0; i < 2500; ++i) v.push_back(NewFloatValue(int64_t(i) * 1'000'000'000, double((i + k) % 97)));
      (void)cache->Write(KeyName(k), v);
    }
    return cache;
  }();
  return c;
}

void BM_CacheKeyIterator(benchmark::State& state) {
  auto cache = BenchCache();
  for (auto _ : state) {
    auto it = newCacheKeyIteratorWorkers(cache, 1000, nullptr, unsigned(state.range(0)));
    while (it->Next()) benchmark::DoNotOptimize(it->Read().block.data());
  }
  state.SetItemsProcessed(state.iterations() * 2000 * 2500);
}
BENCHMARK(BM_CacheKeyIterator)
    ->ArgName("workers")
    ->DenseRange(1, int(pool::Processors()), 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vorn::tsm1
