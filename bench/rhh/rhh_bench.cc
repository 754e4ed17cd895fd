// Put and Get of the Robin Hood map next to std::unordered_map on the same
// keys.
#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/series_keys.h"
#include "pkg/rhh/rhh.h"

namespace {

// The same keys in a fixed random order, so that lookups do not walk memory
// in insertion order.
std::vector<std::string> Shuffled(std::vector<std::string> keys) {
  // The fixed seed gives both Get benchmarks the same lookup order for the same keys.
  std::mt19937_64 rng(42);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

void BM_RHHPut(benchmark::State& state) {
  const auto keys = vorn::bench::SeriesKeys(state.range(0));
  for (auto _ : state) {
    // The map starts empty in each round; kept across rounds, it would make later Puts hit keys
    // already present. Its construction and destruction are part of the time.
    vorn::rhh::HashMap<int64_t> m(vorn::rhh::DefaultOptions);
    for (size_t i = 0; i < keys.size(); ++i) m.Put(keys[i], int64_t(i));
    benchmark::DoNotOptimize(m.Len());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapPut(benchmark::State& state) {
  const auto keys = vorn::bench::SeriesKeys(state.range(0));
  for (auto _ : state) {
    std::unordered_map<std::string, int64_t> m;
    // Nothing is reserved in advance, so rehashing as the map grows is timed along with the node
    // allocations and key copies.
    for (size_t i = 0; i < keys.size(); ++i) m[keys[i]] = int64_t(i);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RHHGet(benchmark::State& state) {
  const auto keys = vorn::bench::SeriesKeys(state.range(0));
  vorn::rhh::HashMap<int64_t> m(vorn::rhh::DefaultOptions);
  // Filling happens before the loop, so only lookups are timed.
  for (size_t i = 0; i < keys.size(); ++i) m.Put(keys[i], int64_t(i));
  // The lookups are copies of the keys, so comparing a match reads two separate strings.
  const auto lookups = Shuffled(keys);
  for (auto _ : state) {
    for (const auto& k : lookups) benchmark::DoNotOptimize(m.Get(k));
  }
  // One round looks up the whole key list, hence rounds times keys.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["avg_probes"] = m.AverageProbeCount();
}

void BM_UnorderedMapGet(benchmark::State& state) {
  const auto keys = vorn::bench::SeriesKeys(state.range(0));
  std::unordered_map<std::string, int64_t> m;
  for (size_t i = 0; i < keys.size(); ++i) m[keys[i]] = int64_t(i);
  const auto lookups = Shuffled(keys);
  for (auto _ : state) {
    // find is used because operator[] would insert a key that is missing.
    for (const auto& k : lookups) benchmark::DoNotOptimize(m.find(k));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Both maps run at the same two sizes, so their figures compare directly at each size.
BENCHMARK(BM_RHHPut)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapPut)->Arg(1000)->Arg(100000);
BENCHMARK(BM_RHHGet)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapGet)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
