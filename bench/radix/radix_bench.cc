// SortUint64s against std::sort around the switch-over length, on random and
// on already sorted input; and the tree's insert and lookup.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/radix/tree.h"

namespace {

// Measures the radix sort and the radix tree. The two sort benchmarks draw their input here, and
// since the generator is seeded with the length, both sort identical values for a given size. A
// third benchmark sorts input that is already in order. The tree benchmarks share one list of
// generated series keys, inserting them into an empty tree or looking them up in a filled one.
std::vector<uint64_t> RandomValues(size_t n) {
  std::mt19937_64 rng(n);
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = rng();
  return v;
}

void BM_SortUint64s(benchmark::State& state) {
  const auto input = RandomValues(static_cast<size_t>(state.range(0)));
  std::vector<uint64_t> x;
  for (auto _ : state) {
    // Sorting destroys the random order, so each round starts from a fresh copy. The copy is
    // timed, but equally in BM_StdSort.
    x = input;
    vorn::radix::SortUint64s(x);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortUint64s)->Arg(255)->Arg(256)->Arg(4096)->Arg(1 << 20);

void BM_StdSort(benchmark::State& state) {
  const auto input = RandomValues(static_cast<size_t>(state.range(0)));
  std::vector<uint64_t> x;
  for (auto _ : state) {
    x = input;
    std::sort(x.begin(), x.end());
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdSort)->Arg(255)->Arg(256)->Arg(4096)->Arg(1 << 20);

void BM_SortUint64sSorted(benchmark::State& state) {
  auto x = RandomValues(static_cast<size_t>(state.range(0)));
  // Sorted once outside the timing; every round then leaves the input sorted, so no copy is needed
  // and none is in the figure.
  std::sort(x.begin(), x.end());
  for (auto _ : state) {
    vorn::radix::SortUint64s(x);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortUint64sSorted)->Arg(1 << 20);

std::vector<std::string> SeriesKeys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; i++) {
    // The keys are distinct and share long prefixes: i = 12345 gives server345 and region r12.
    keys.push_back("cpu,host=server" + std::to_string(i % 1000) + ",region=r" + std::to_string(i / 1000) +
                   "#!~#usage_user");
  }
  return keys;
}

void BM_TreeInsert(benchmark::State& state) {
  const auto keys = SeriesKeys(100000);
  for (auto _ : state) {
    // A new tree each round, since repeating the inserts on a filled tree would meet existing
    // keys.
    vorn::radix::Tree t;
    for (size_t i = 0; i < keys.size(); i++) t.Insert(keys[i], static_cast<int64_t>(i));
    benchmark::DoNotOptimize(t.Len());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_TreeInsert);

void BM_TreeGet(benchmark::State& state) {
  const auto keys = SeriesKeys(100000);
  vorn::radix::Tree t;
  for (size_t i = 0; i < keys.size(); i++) t.Insert(keys[i], static_cast<int64_t>(i));
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps around, so any number of rounds cycles through the keys in insertion order.
    benchmark::DoNotOptimize(t.Get(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_TreeGet);

}  // namespace

BENCHMARK_MAIN();
