// Batch and streaming decode of timestamp sections, in timestamps per
// second, and the memcpy of a decoded column of a full block that every
// decode benchmark of this binary compares with.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "tsdb/engine/tsm1/timestamp.h"

namespace vorn::tsm1 {
namespace {

constexpr size_t kPoints = 1000;  // a full block

// Every 10 seconds: a run-length section.
std::vector<int64_t> Regular() {
  std::vector<int64_t> ts(kPoints);
  for (size_t i = 0; i < kPoints; ++i) ts[i] = 1600000000000000000 + int64_t(i) * 10000000000;
  return ts;
}

// Every 10 seconds give or take a few milliseconds: a packed section.
std::vector<int64_t> Jittered() {
  std::mt19937_64 rng(1);
  std::vector<int64_t> ts(kPoints);
  int64_t t = 1600000000000000000;
  for (size_t i = 0; i < kPoints; ++i, t += 10000000000 + int64_t(rng() % 5000) * 1000000) ts[i] = t;
  return ts;
}

std::vector<uint8_t> Encode(std::vector<int64_t> ts) {
  std::vector<uint8_t> b;
  if (Error err = TimeArrayEncodeAll(ts, &b)) std::abort();
  return b;
}

void BM_TimeArrayDecodeAll(benchmark::State& state, std::vector<int64_t> (*make)()) {
  const auto b = Encode(make());
  std::vector<int64_t> dst;
  for (auto _ : state) {
    Error err = TimeArrayDecodeAll(b, &dst);
    benchmark::DoNotOptimize(dst.data());
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPoints));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPoints * 8));
}

void BM_TimeDecoder(benchmark::State& state, std::vector<int64_t> (*make)()) {
  const auto b = Encode(make());
  std::vector<int64_t> dst(kPoints);
  TimeDecoder dec;
  for (auto _ : state) {
    dec.Init(b);
    size_t i = 0;
    while (dec.Next()) dst[i++] = dec.Read();
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPoints));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPoints * 8));
}

// The baseline: copying the 8000 bytes that a decode of a full block writes.
void BM_MemcpyDecodedColumn(benchmark::State& state) {
  const auto src = Regular();
  std::vector<int64_t> dst(kPoints);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPoints * 8);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPoints));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPoints * 8));
}

BENCHMARK_CAPTURE(BM_TimeArrayDecodeAll, regular, Regular);
BENCHMARK_CAPTURE(BM_TimeArrayDecodeAll, jittered, Jittered);
BENCHMARK_CAPTURE(BM_TimeDecoder, regular, Regular);
BENCHMARK_CAPTURE(BM_TimeDecoder, jittered, Jittered);
BENCHMARK(BM_MemcpyDecodedColumn);

}  // namespace
}  // namespace vorn::tsm1
