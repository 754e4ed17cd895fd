// Unpacking and packing of simple8b words, in values per second; compare
// with BM_MemcpyDecodedColumn of the same run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/encoding/simple8b/simple8b.h"

namespace vorn::simple8b {
namespace {

// The benchmark argument is a bit width, which sets how many values fit in a word and so how many
// words are handled for the same 1000 values.
constexpr size_t kValues = 1000;

// Values below 2^bits.
std::vector<uint64_t> Values(int bits) {
  std::mt19937_64 rng{uint64_t(bits)};
  std::vector<uint64_t> v(kValues);
  // bits must be 1 to 64, since 0 would shift by the full width. With 4, the shift by 60 leaves 0
  // to 15.
  for (auto& e : v) e = rng() >> (64 - bits);
  return v;
}

void BM_DecodeBytesBigEndian(benchmark::State& state) {
  auto v = Values(int(state.range(0)));
  auto words = EncodeAll(v);
  if (!words) std::abort();
  std::vector<uint8_t> bytes(words->size() * 8);
  // The decoder reads a byte stream, so word i is laid out big-endian at offset 8 * i.
  for (size_t i = 0; i < words->size(); ++i) binaryutil::PutUint64BE(bytes.data() + 8 * i, (*words)[i]);
  std::vector<uint64_t> dst(kValues);
  for (auto _ : state) {
    auto n = DecodeBytesBigEndian(dst, bytes);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kValues));
}

void BM_EncodeAll(benchmark::State& state) {
  const auto src = Values(int(state.range(0)));
  std::vector<uint64_t> scratch(kValues);
  for (auto _ : state) {
    // Restores the input before each pass, in case encoding changes it; this copy is timed.
    scratch.assign(src.begin(), src.end());
    auto words = EncodeAll(scratch);
    benchmark::DoNotOptimize(words);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kValues));
}

// A simple8b word has 60 payload bits: two values of width 30 fit, and just one of width 60, the
// widest possible.
BENCHMARK(BM_DecodeBytesBigEndian)->Arg(1)->Arg(4)->Arg(12)->Arg(30)->Arg(60);
BENCHMARK(BM_EncodeAll)->Arg(1)->Arg(4)->Arg(12)->Arg(30)->Arg(60);

}  // namespace
}  // namespace vorn::simple8b
