#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <string>

#include "tsdb/engine/tsm1/cache.h"

namespace vorn::tsm1 {
namespace {

constexpr int kKeys = 100;
constexpr int kValuesPerKey = 10;

std::string keyName(int i) { return "cpu,host=server" + std::to_string(i) + ",region=west#!~#usage"; }

std::shared_ptr<Cache> shared;

// Batches of 100 keys with 10 float values each; every thread writes its
// batch again and again. Argument 0: all threads write the same keys (they
// meet on the entries' locks); 1: each thread writes keys of its own.
void BM_WriteMulti(benchmark::State& state) {
  if (state.thread_index() == 0) shared = NewCache(0);
  std::map<std::string, Values> batch;
  for (int k = 0; k < kKeys; ++k) {
    int key = state.range(0) == 0 ? k : state.thread_index() * kKeys + k;
    Values& vs = batch[keyName(key)];
    for (int i = 0; i < kValuesPerKey; ++i) {
      vs.push_back(NewFloatValue(int64_t(state.thread_index()) * 1000 + i, double(i)));
    }
  }
  int n = 0;
  for (auto _ : state) {
    if (Error err = shared->WriteMulti(batch)) state.SkipWithError(err.message().c_str());
    // Keep the cache from growing without end: drop what was written.
    if (++n % 256 == 0 && state.thread_index() == 0) {
      if (auto snap = shared->Snapshot()) shared->ClearSnapshot(true);
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys * kValuesPerKey);
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_WriteMulti)->ArgName("own_keys")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

size_t heapInUse() { return mallinfo2().uordblks; }

// Heap bytes per cached value after writing 1,000,000 values over 1,000
// keys in batches of 100 per key, beside the bytes the cache accounts.
template <typename MakeValue>
void memoryPerValue(benchmark::State& state, MakeValue make) {
  constexpr int kMemKeys = 1000, kBatches = 10, kBatch = 100;
  constexpr double kValues = double(kMemKeys) * kBatches * kBatch;
  double heap = 0, accounted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::map<std::string, Values>> batches(kBatches);
    for (int b = 0; b < kBatches; ++b) {
      for (int k = 0; k < kMemKeys; ++k) {
        Values& vs = batches[size_t(b)][keyName(k)];
        for (int i = 0; i < kBatch; ++i) vs.push_back(make(int64_t(b) * kBatch + i));
      }
    }
    state.ResumeTiming();
    size_t before = heapInUse();
    auto cache = NewCache(0);
    for (const auto& batch : batches) cache->WriteMulti(batch);
    heap = double(heapInUse() - before);
    uint64_t keyBytes = 0;
    for (int k = 0; k < kMemKeys; ++k) keyBytes += keyName(k).size();
    accounted = double(cache->Size() - keyBytes);
    benchmark::DoNotOptimize(cache);
  }
  state.counters["heap_bytes_per_value"] = heap / kValues;
  state.counters["accounted_bytes_per_value"] = accounted / kValues;
}

void BM_MemoryPerFloatValue(benchmark::State& state) {
  memoryPerValue(state, [](int64_t t) { return Value(NewFloatValue(t, double(t))); });
}
void BM_MemoryPerIntegerValue(benchmark::State& state) {
  memoryPerValue(state, [](int64_t t) { return Value(NewIntegerValue(t, t)); });
}
void BM_MemoryPerBooleanValue(benchmark::State& state) {
  memoryPerValue(state, [](int64_t t) { return Value(NewBooleanValue(t, t % 2 == 0)); });
}
void BM_MemoryPerShortStringValue(benchmark::State& state) {
  memoryPerValue(state, [](int64_t t) { return Value(NewStringValue(t, "value" + std::to_string(t % 10))); });
}
BENCHMARK(BM_MemoryPerFloatValue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerIntegerValue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerBooleanValue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerShortStringValue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::tsm1
