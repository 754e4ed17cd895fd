// Batch decoding of string sections, next to the decompressor alone on the
// same bytes and to copying the decompressed data.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <snappy.h>

#include "tsdb/engine/tsm1/string.h"

namespace vorn::tsm1 {
namespace {

// The argument of each benchmark is the mean string length, from which Strings builds the same
// 1000 values on each call. Section encodes them, and the decoding benchmarks, the bare
// decompressor and the copy all derive their work from that section. Their byte rates are based on
// the decompressed length found by RawLength, which makes them comparable with each other.
constexpr size_t kValues = 1000;

// Strings of 0 to 2 * range(0) bytes from a small alphabet, as tag-like
// text values are.
std::vector<std::string> Strings(size_t mean) {
  std::mt19937 rng(5);
  std::vector<std::string> v(kValues);
  for (std::string& s : v) {
    // For a mean of 8 the modulus is 17, giving lengths 0 to 16 that average 8; empty strings do
    // occur.
    s.resize(rng() % (2 * mean + 1));
    // Only the letters a to h are used, which leaves the compressor something to gain.
    for (char& c : s) c = char('a' + rng() % 8);
  }
  return v;
}

std::vector<uint8_t> Section(size_t mean) {
  std::vector<uint8_t> b;
  if (StringArrayEncodeAll(Strings(mean), &b)) return {};
  return b;
}

// Skips the one byte ahead of the snappy payload, then reads the length stored at the start of the
// stream; nothing is decompressed. The section must therefore hold at least that leading byte.
size_t RawLength(const std::vector<uint8_t>& section) {
  size_t n = 0;
  snappy::GetUncompressedLength(reinterpret_cast<const char*>(section.data() + 1), section.size() - 1,
                                &n);
  return n;
}

void BM_StringArrayDecodeAll(benchmark::State& state) {
  std::vector<uint8_t> section = Section(size_t(state.range(0)));
  // The batch decoder fills SharedString elements, while the streaming benchmark stores
  // std::string, so the two also differ in how the results are held.
  std::vector<SharedString> dst;
  dst.reserve(kValues);
  for (auto _ : state) {
    Error err = StringArrayDecodeAll(section, &dst);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
  state.SetBytesProcessed(int64_t(state.iterations() * RawLength(section)));
}
BENCHMARK(BM_StringArrayDecodeAll)->Arg(8)->Arg(64);

void BM_StringDecoderStreaming(benchmark::State& state) {
  std::vector<uint8_t> section = Section(size_t(state.range(0)));
  std::vector<std::string> dst(kValues);
  StringDecoder dec;
  for (auto _ : state) {
    // Setting the bytes again rewinds the reused decoder to the first string.
    dec.SetBytes(section);
    // i also guards dst: the loop stops at kValues even if the section held more strings.
    size_t i = 0;
    while (dec.Next() && i < kValues) dst[i++] = dec.Read();
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
  state.SetBytesProcessed(int64_t(state.iterations() * RawLength(section)));
}
BENCHMARK(BM_StringDecoderStreaming)->Arg(8)->Arg(64);

// The decompressor alone, on the payload of the same section.
void BM_StringSnappyRawUncompress(benchmark::State& state) {
  std::vector<uint8_t> section = Section(size_t(state.range(0)));
  // RawUncompress writes into memory the caller provides and does not grow it, so out must have
  // the full decompressed length beforehand.
  std::vector<char> out(RawLength(section));
  for (auto _ : state) {
    bool ok = snappy::RawUncompress(reinterpret_cast<const char*>(section.data() + 1),
                                    section.size() - 1, out.data());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
  state.SetBytesProcessed(int64_t(state.iterations() * out.size()));
}
BENCHMARK(BM_StringSnappyRawUncompress)->Arg(8)->Arg(64);

// The floor: copying the decompressed data.
void BM_StringMemcpy(benchmark::State& state) {
  std::vector<uint8_t> section = Section(size_t(state.range(0)));
  // Only the size is taken from the section; the content is filler, as a copy costs the same for
  // any bytes.
  std::vector<char> src(RawLength(section), 'x'), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
  state.SetBytesProcessed(int64_t(state.iterations() * src.size()));
}
BENCHMARK(BM_StringMemcpy)->Arg(8)->Arg(64);

void BM_StringArrayEncodeAll(benchmark::State& state) {
  // The strings are built once and passed to the encoder on each pass without a fresh copy, so the
  // loop times no copying of its own.
  std::vector<std::string> values = Strings(size_t(state.range(0)));
  std::vector<uint8_t> section;
  for (auto _ : state) {
    Error err = StringArrayEncodeAll(values, &section);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(section.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kValues));
}
BENCHMARK(BM_StringArrayEncodeAll)->Arg(8)->Arg(64);

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
