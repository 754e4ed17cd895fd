// Batch decoding of boolean sections, next to copying the decoded values.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/engine/tsm1/bool.h"

namespace vorn::tsm1 {
namespace {

// Both benchmarks use the same 1000 seeded random bits: one decodes a section encoded before the
// loop, the other assigns the source vector to an existing one.
constexpr size_t kValues = 1000;

std::vector<bool> Values() {
  std::mt19937 rng(9);
  std::vector<bool> v(kValues);
  for (size_t i = 0; i < kValues; ++i) v[i] = rng() & 1;
  return v;
}

void BM_BooleanArrayDecodeAll(benchmark::State& state) {
  std::vector<uint8_t> section;
  BooleanArrayEncodeAll(Values(), &section);
  std::vector<bool> dst;
  // Reserving here keeps the growth of dst out of the first timed pass.
  dst.reserve(kValues);
  for (auto _ : state) {
    Error err = BooleanArrayDecodeAll(section, &dst);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(dst);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
}
BENCHMARK(BM_BooleanArrayDecodeAll);

void BM_BooleanCopy(benchmark::State& state) {
  std::vector<bool> src = Values();
  std::vector<bool> dst(kValues);
  for (auto _ : state) {
    // Plain assignment stands in for memcpy because vector<bool> offers no data(); with equal
    // sizes it can reuse the storage of dst.
    dst = src;
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
}
BENCHMARK(BM_BooleanCopy);

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
