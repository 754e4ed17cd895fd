// Batch and streaming decode of integer sections, in values per second;
// compare with BM_MemcpyDecodedColumn of the same run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tsdb/engine/tsm1/int.h"

namespace vorn::tsm1 {
namespace {

// Three generators produce differently shaped input, and each benchmark receives one as a function
// pointer. For decoding, Encode turns the values into a section before timing starts, and the loop
// reads it either in one call or value by value. For encoding, the generated values are kept aside
// and copied into a scratch vector on each pass.
constexpr size_t kValues = 1000;  // a full block

// A random walk with steps of -8 to 8: a packed section.
std::vector<int64_t> SmallDeltas() {
  std::mt19937_64 rng(1);
  std::vector<int64_t> v(kValues);
  int64_t x = 1000000;
  // The chained assignment moves x and stores the new position in e. A draw of 20 leaves 3 after
  // the modulo, which is a step of -5.
  for (auto& e : v) e = x += int64_t(rng() % 17) - 8;
  return v;
}

// Uniformly random 64-bit values: an uncompressed section.
std::vector<int64_t> RandomValues() {
  std::mt19937_64 rng(2);
  std::vector<int64_t> v(kValues);
  for (auto& e : v) e = int64_t(rng());
  return v;
}

// Random values below 2^30: a packed section of mostly one value per word.
std::vector<int64_t> RandomSmallValues() {
  std::mt19937_64 rng(3);
  std::vector<int64_t> v(kValues);
  // Shifting by 34 keeps the top 30 of 64 bits, so the largest value is 1073741823.
  for (auto& e : v) e = int64_t(rng() >> 34);
  return v;
}

// Taking v by value gives the encoder a private copy to work on. There is no benchmark state here
// to report an error to, so a failure aborts the program.
std::vector<uint8_t> Encode(std::vector<int64_t> v) {
  std::vector<uint8_t> b;
  if (Error err = IntegerArrayEncodeAll(v, &b)) std::abort();
  return b;
}

void BM_IntegerArrayDecodeAll(benchmark::State& state, std::vector<int64_t> (*make)()) {
  const auto b = Encode(make());
  std::vector<int64_t> dst;
  for (auto _ : state) {
    Error err = IntegerArrayDecodeAll(b, &dst);
    benchmark::DoNotOptimize(dst.data());
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kValues));
  // Counts decoded bytes, 8 per value, and not the size of the section.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kValues * 8));
}

void BM_IntegerDecoder(benchmark::State& state, std::vector<int64_t> (*make)()) {
  const auto b = Encode(make());
  // The streaming loop ends only when Next returns false, so make must not return more than
  // kValues values.
  std::vector<int64_t> dst(kValues);
  IntegerDecoder dec;
  for (auto _ : state) {
    dec.SetBytes(b);
    size_t i = 0;
    while (dec.Next()) dst[i++] = dec.Read();
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kValues));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kValues * 8));
}

void BM_IntegerArrayEncodeAll(benchmark::State& state, std::vector<int64_t> (*make)()) {
  const auto src = make();
  std::vector<int64_t> scratch(kValues);
  std::vector<uint8_t> b;
  for (auto _ : state) {
    // Refilling scratch keeps whatever the encoder does to its input from reaching the next pass.
    // The copy is timed, but needs no allocation as the capacity is there.
    scratch.assign(src.begin(), src.end());
    Error err = IntegerArrayEncodeAll(scratch, &b);
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kValues));
}

// The second argument becomes the name suffix, as in BM_IntegerArrayDecodeAll/small_deltas.
BENCHMARK_CAPTURE(BM_IntegerArrayDecodeAll, small_deltas, SmallDeltas);
BENCHMARK_CAPTURE(BM_IntegerArrayDecodeAll, random, RandomValues);
BENCHMARK_CAPTURE(BM_IntegerArrayDecodeAll, random_below_2_30, RandomSmallValues);
BENCHMARK_CAPTURE(BM_IntegerDecoder, small_deltas, SmallDeltas);
BENCHMARK_CAPTURE(BM_IntegerDecoder, random, RandomValues);
BENCHMARK_CAPTURE(BM_IntegerArrayEncodeAll, small_deltas, SmallDeltas);
BENCHMARK_CAPTURE(BM_IntegerArrayEncodeAll, random, RandomValues);

}  // namespace
}  // namespace vorn::tsm1
