// Cost of the TSM reader's main paths: opening a file whose tombstones
// delete many keys, walking every raw block, and reading one key's values
// with and without deleted ranges.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;

std::string KeyName(int i) { return fmt::format("cpu,host=server{:07d}#!~#usage", i); }

// A scratch directory removed at the end of the benchmark.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / fmt::format("tsm_reader_bench_{}", ::getpid());
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
};

// Writes `keys` keys of `blocks` float blocks of `points` points each, one
// second apart.
void WriteFile(const std::string& path, int keys, int blocks, int points = 1000) {
  auto out = FileSink::Create(path);
  auto w = NewTSMWriter(out->get());
  Values vals;
  for (int k = 0; k < keys; ++k) {
    const std::string key = KeyName(k);
    for (int b = 0; b < blocks; ++b) {
      vals.clear();
      for (int i = 0; i < points; ++i) {
        const int64_t t = int64_t(b) * points + i;
        vals.push_back(NewFloatValue(t * 1'000'000'000, double(i % 50) + 0.25));
      }
      (void)(*w)->Write(key, vals);
    }
  }
  (void)(*w)->WriteIndex();
  (void)(*w)->Close();
}

std::unique_ptr<TSMReader> Open(const std::string& path) {
  auto f = OSFile::Open(path);
  auto r = NewTSMReader(std::move(*f));
  return r ? std::move(*r) : nullptr;
}

// Opens a file of 100000 one-block keys whose tombstone file deletes every
// other key over one time range: the tombstones reach the index in batches.
void BM_OpenWithTombstones(benchmark::State& state) {
  Scratch s;
  const std::string path = s.Path("1.tsm");
  const int keys = int(state.range(0));
  WriteFile(path, keys, 1, 10);
  {
    auto r = Open(path);
    std::vector<std::string> del;
    for (int k = 0; k < keys; k += 2) del.push_back(KeyName(k));
    (void)r->DeleteRange(del, 0, 5'000'000'000);
    (void)r->Close();
  }
  for (auto _ : state) {
    auto r = Open(path);
    benchmark::DoNotOptimize(r->KeyCount());
    (void)r->Close();
  }
  state.counters["keys"] = keys;
}
BENCHMARK(BM_OpenWithTombstones)->Arg(100000)->Unit(benchmark::kMillisecond);

// Walks every block of a file of 1000 keys with 10 blocks each, reading the
// raw bytes and stored checksum; items are blocks.
void BM_BlockIterator(benchmark::State& state) {
  Scratch s;
  const std::string path = s.Path("1.tsm");
  WriteFile(path, 1000, 10);
  auto r = Open(path);
  int64_t blocks = 0;
  for (auto _ : state) {
    auto it = r->BlockIterator();
    while (it->Next()) {
      auto b = it->Read();
      benchmark::DoNotOptimize(b->checksum);
      ++blocks;
    }
  }
  state.SetItemsProcessed(blocks);
  (void)r->Close();
}
BENCHMARK(BM_BlockIterator)->Unit(benchmark::kMillisecond);

// ReadAll of one key of 100 blocks (10^5 points); with the argument 1 the
// first 30 blocks are deleted whole and a range inside a later block is
// deleted too. Items are points returned.
void BM_ReadAll(benchmark::State& state) {
  Scratch s;
  const std::string path = s.Path("1.tsm");
  WriteFile(path, 1, 100);
  auto r = Open(path);
  if (state.range(0) == 1) {
    (void)r->DeleteRange({KeyName(0)}, 0, 29'999'999'999'999);
    (void)r->DeleteRange({KeyName(0)}, 50'000'000'000'000, 50'100'000'000'000);
  }
  int64_t points = 0;
  for (auto _ : state) {
    auto vals = r->ReadAll(KeyName(0));
    points += int64_t(vals->size());
    benchmark::DoNotOptimize(vals->data());
  }
  state.SetItemsProcessed(points);
  (void)r->Close();
}
BENCHMARK(BM_ReadAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
