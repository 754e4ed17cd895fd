// Batch decoding of float sections, next to copying the decoded values.
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/engine/tsm1/float.h"

namespace vorn::tsm1 {
namespace {

// Series builds one of three value shapes, picked by the benchmark argument. The decoding
// benchmarks encode that series once and then decode the same section on each pass, either in one
// call or value by value, while the encoding benchmark repeats the opposite direction. The same
// argument selects the label, so figures can be matched across benchmarks by shape.
constexpr size_t kValues = 1000;  // one full block

std::vector<double> Series(int kind) {
  std::mt19937_64 rng(1);
  std::vector<double> v(kValues);
  double x = 100;
  std::normal_distribution<double> step(0, 1);
  for (double& d : v) {
    switch (kind) {
      case 0:  // constant
        d = 42.5;
        break;
      case 1:  // random walk
        // x carries the walk from value to value; the first value is already one step away from
        // 100.
        d = (x += step(rng));
        break;
      default:  // random bits
        // Random bits can form a NaN, and those are drawn again; infinities and subnormals stay
        // in.
        do {
          d = std::bit_cast<double>(rng());
        } while (std::isnan(d));
    }
  }
  return v;
}

// Indexed by the benchmark argument, so the order must match the cases in Series and the length
// must cover DenseRange(0, 2).
const char* kKinds[] = {"constant", "random_walk", "random_bits"};

void BM_FloatArrayDecodeAll(benchmark::State& state) {
  std::vector<uint8_t> section;
  if (FloatArrayEncodeAll(Series(int(state.range(0))), &section)) state.SkipWithError("encode");
  std::vector<double> dst;
  dst.reserve(kValues);
  for (auto _ : state) {
    Error err = FloatArrayDecodeAll(section, &dst);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetLabel(kKinds[state.range(0)]);
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
  // Compare with 8000, the size of 1000 plain doubles.
  state.counters["section_bytes"] = double(section.size());
}
BENCHMARK(BM_FloatArrayDecodeAll)->DenseRange(0, 2);

void BM_FloatDecoderStreaming(benchmark::State& state) {
  std::vector<uint8_t> section;
  if (FloatArrayEncodeAll(Series(int(state.range(0))), &section)) state.SkipWithError("encode");
  std::vector<double> dst(kValues);
  FloatDecoder dec;
  for (auto _ : state) {
    // The decoder outlives a pass, so it must be given the section again to restart at the first
    // value.
    dec.SetBytes(section);
    // Next is called before the bound is tested, so after 1000 values it runs once more; i never
    // passes the end of dst.
    size_t i = 0;
    while (dec.Next() && i < kValues) dst[i++] = dec.Values();
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetLabel(kKinds[state.range(0)]);
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
}
BENCHMARK(BM_FloatDecoderStreaming)->DenseRange(0, 2);

void BM_FloatArrayEncodeAll(benchmark::State& state) {
  std::vector<double> values = Series(int(state.range(0)));
  std::vector<uint8_t> section;
  // Room for 16000 bytes, twice the raw size, so growth up to there happens outside the loop.
  section.reserve(16 * kValues);
  for (auto _ : state) {
    Error err = FloatArrayEncodeAll(values, &section);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(section.data());
  }
  state.SetLabel(kKinds[state.range(0)]);
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
}
BENCHMARK(BM_FloatArrayEncodeAll)->DenseRange(0, 2);

// The floor: copying the decoded values.
void BM_FloatMemcpy(benchmark::State& state) {
  std::vector<double> src = Series(1);
  std::vector<double> dst(kValues);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kValues * sizeof(double));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
}
BENCHMARK(BM_FloatMemcpy);

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
