// The series file's batch creation: a batch of new series in a new series
// file, and the same batch again once it exists, next to XXH64 of each
// binary key plus insertion into a std::unordered_map (the work of a plain
// in-memory key map). Items are series.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <xxhash.h>

#include "models/tags.h"
#include "tsdb/series_file.h"
#include "tsdb/series_key.h"

namespace vorn {
namespace {

// The host tag values are views into hosts, while keys owns its encoded bytes. The batch is
// therefore filled in place and handed out by reference, not copied.
struct Batch {
  std::vector<std::string> hosts;
  std::vector<std::string_view> names;
  std::vector<models::Tags> tags;
  std::vector<std::string> keys;  // the binary keys
};

const Batch& batch(size_t n) {
  static std::unordered_map<size_t, std::unique_ptr<Batch>> cache;
  // The first request for n inserts a null pointer, which the next lines fill. Later benchmarks of
  // the same size get the same batch, and it stays in memory until exit.
  auto& b = cache[n];
  if (b == nullptr) {
    b = std::make_unique<Batch>();
    b->hosts.reserve(n);
    // Zero padding gives hosts of equal length: 7 becomes server0000007. The loop finishes before
    // any tag takes a view of these strings.
    for (size_t i = 0; i < n; ++i) b->hosts.push_back(fmt::format("server{:07d}", i));
    for (size_t i = 0; i < n; ++i) {
      b->names.push_back("cpu");
      b->tags.push_back(models::Tags{models::Tag{"host", std::string_view(b->hosts[i])}, models::Tag{"region", "us-west"}});
      b->keys.push_back(tsdb::AppendSeriesKey("", "cpu", b->tags.back()));
    }
  }
  return *b;
}

std::string benchDir(const char* what) {
  return (std::filesystem::temp_directory_path() / fmt::format("vorn_shard_bench_{}_{}", what, ::getpid())).string();
}

void BM_CreateSeriesNew(benchmark::State& state) {
  const Batch& b = batch(size_t(state.range(0)));
  const std::string dir = benchDir("new");
  for (auto _ : state) {
    state.PauseTiming();
    // Clears what the previous iteration stored; otherwise only the first iteration would create
    // new series.
    std::filesystem::remove_all(dir);
    auto f = std::make_unique<tsdb::SeriesFile>(dir);
    if (f->Open()) state.SkipWithError("open");
    state.ResumeTiming();
    auto ids = f->CreateSeriesListIfNotExists(b.names, b.tags);
    if (!ids) state.SkipWithError(ids.error().message().c_str());
    state.PauseTiming();
    // Destroyed while the clock is stopped, so closing the file is not counted as creation.
    f.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CreateSeriesExisting(benchmark::State& state) {
  const Batch& b = batch(size_t(state.range(0)));
  const std::string dir = benchDir("existing");
  std::filesystem::remove_all(dir);
  {
    tsdb::SeriesFile f(dir);
    // This first series file lives only in its block, so it is gone before the one below opens the
    // same directory and finds the series already stored.
    if (f.Open() || !f.CreateSeriesListIfNotExists(b.names, b.tags)) state.SkipWithError("setup");
  }
  tsdb::SeriesFile f(dir);
  if (f.Open()) state.SkipWithError("open");
  for (auto _ : state) {
    auto ids = f.CreateSeriesListIfNotExists(b.names, b.tags);
    if (!ids) state.SkipWithError(ids.error().message().c_str());
    benchmark::DoNotOptimize(ids->data());
  }
  (void)f.Close();
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashMapInsert(benchmark::State& state) {
  const Batch& b = batch(size_t(state.range(0)));
  for (auto _ : state) {
    // A new map each iteration, so every insert is of a new key; growing and freeing the map are
    // timed too.
    std::unordered_map<std::string, uint64_t> m;
    uint64_t id = 0;
    for (const std::string& k : b.keys) {
      // The hash is computed as extra work and not given to the map, which hashes the key again
      // with std::hash.
      benchmark::DoNotOptimize(XXH64(k.data(), k.size(), 0));
      m.emplace(k, ++id);
    }
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Rates use wall-clock time, which also counts waiting for the disk and work on other threads that
// CPU time of the main thread would miss.
BENCHMARK(BM_CreateSeriesNew)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateSeriesExisting)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashMapInsert)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
