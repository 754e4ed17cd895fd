// HyperLogLog++ Add next to raw XXH64 of the same keys, the floor it cannot
// go below.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "bench/series_keys.h"
#include "pkg/estimator/hll/hll.h"

namespace {

void BM_PlusAdd(benchmark::State& state) {
  const auto keys = vorn::bench::SeriesKeys(state.range(0));
  for (auto _ : state) {
    auto s = vorn::hll::NewPlus(16);
    for (const auto& k : keys) s->Add(k);
    benchmark::DoNotOptimize(s->Sparse());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_XXH64(benchmark::State& state) {
  const auto keys = vorn::bench::SeriesKeys(state.range(0));
  for (auto _ : state) {
    uint64_t acc = 0;
    for (const auto& k : keys) acc ^= XXH64(k.data(), k.size(), 0);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlusCount(benchmark::State& state) {
  auto s = vorn::hll::NewPlus(16);
  for (const auto& k : vorn::bench::SeriesKeys(state.range(0))) s->Add(k);
  for (auto _ : state) benchmark::DoNotOptimize(s->Count());
}

// 1000 keys stay sparse at precision 16; 100000 end dense.
BENCHMARK(BM_PlusAdd)->Arg(1000)->Arg(100000);
BENCHMARK(BM_XXH64)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PlusCount)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
