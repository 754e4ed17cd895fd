// Whole blocks of 1000 points per value type: decoding into arrays (the
// batch codecs), into typed lists and into general value lists (the
// streaming codecs), and encoding from arrays and typed lists. Items are
// points, so the figures read as values per second next to the column-only
// codec benchmarks.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/engine/tsm1/array_encoding.h"
#include "tsdb/engine/tsm1/encoding.h"

namespace vorn::tsm1 {
namespace {

// One benchmark template serves several value types because kind bundles a type with its generator
// and its block functions. The decoding benchmarks take their input from block, which encodes the
// generated points once before timing starts; the encoding ones begin with the points themselves
// or with arrays built from them. Outputs and buffers are declared outside the timed loops so that
// their storage can be reused from pass to pass. Each rate is computed from kPoints, so points()
// must go on producing exactly that many.
constexpr size_t kPoints = 1000;

// Timestamps about 10 s apart with a jitter of whole milliseconds, so the
// section is packed with a divisor.
int64_t timeAt(size_t i, std::mt19937_64& rng) {
  // The jitter stays below 1 s and the step is 10 s, so timestamps strictly increase, and each is
  // a multiple of 1,000,000. For i = 2 and a jitter draw of 5 the result is 1600000020005000000.
  return 1'600'000'000'000'000'000 + int64_t(i) * 10'000'000'000 + int64_t(rng() % 1000) * 1'000'000;
}

// The base cycles through 100 to 149 and the noise is a multiple of 1/64, so each value is exact
// in binary: i = 51 with a draw of 32 gives 101.5.
double floatAt(size_t i, std::mt19937_64& rng) { return 100.0 + double(i % 50) + double(rng() % 100) / 64.0; }
// Noise of 0 to 15 on a slope of 3 makes neighbours fall as well as rise: differences run from -12
// to 18.
int64_t integerAt(size_t i, std::mt19937_64& rng) { return int64_t(i * 3) + int64_t(rng() % 16); }
// Draws from rng just as integerAt does, so under the same seed both types get the same numbers.
uint64_t unsignedAt(size_t i, std::mt19937_64& rng) { return uint64_t(i * 3) + rng() % 16; }
bool booleanAt(size_t, std::mt19937_64& rng) { return (rng() & 1) != 0; }
// At most 80 distinct strings (20 hosts by 4 statuses), so 1000 points repeat them often; i = 23
// with a draw of 2 gives host-3/status-2.
std::string stringAt(size_t i, std::mt19937_64& rng) {
  return "host-" + std::to_string(i % 20) + "/status-" + std::to_string(rng() % 4);
}

// One value type's sample data and block functions.
template <typename V, auto ValueAt, auto DecodeArray, auto EncodeArray, auto DecodeTyped>
struct kind {
  using Value = V;
  static std::vector<V> points() {
    // The fixed seed makes each call return the same points, so decoding and encoding a type work
    // on equal data.
    std::mt19937_64 rng(7);
    std::vector<V> out;
    for (size_t i = 0; i < kPoints; ++i) {
      // Time and value draw from one generator, time first; another order would change the sample
      // data.
      const int64_t t = timeAt(i, rng);
      out.push_back(V{t, ValueAt(i, rng)});
    }
    return out;
  }
  // Splits the points into two parallel columns, where index i in both belongs to the same point.
  // A is a parameter because kind knows only the list's element type.
  template <typename A>
  static A array(const std::vector<V>& ps) {
    A a;
    for (const auto& p : ps) {
      a.Timestamps.push_back(p.unixnano);
      a.Values.push_back(p.value);
    }
    return a;
  }
  // Only the functions whose names differ by type are carried here; Encode and DecodeBlock are
  // called by one name for all types.
  static constexpr auto decodeArray = DecodeArray;
  static constexpr auto encodeArray = EncodeArray;
  static constexpr auto decodeTyped = DecodeTyped;
};

using Float = kind<FloatValue, floatAt, DecodeFloatArrayBlock, EncodeFloatArrayBlock, DecodeFloatBlock>;
using Integer = kind<IntegerValue, integerAt, DecodeIntegerArrayBlock, EncodeIntegerArrayBlock, DecodeIntegerBlock>;
using Unsigned =
    kind<UnsignedValue, unsignedAt, DecodeUnsignedArrayBlock, EncodeUnsignedArrayBlock, DecodeUnsignedBlock>;
using Boolean = kind<BooleanValue, booleanAt, DecodeBooleanArrayBlock, EncodeBooleanArrayBlock, DecodeBooleanBlock>;
using String = kind<StringValue, stringAt, DecodeStringArrayBlock, EncodeStringArrayBlock, DecodeStringBlock>;

// If encoding fails, the state is marked as skipped and an empty vector returned. The caller's
// timed loop then runs no passes, so the empty block is never decoded.
template <typename K>
std::vector<uint8_t> block(benchmark::State& state) {
  auto b = Encode(K::points());
  if (!b) state.SkipWithError(b.error().message().c_str());
  // Divide by kPoints for the encoded bytes per point.
  state.counters["block_bytes"] = double(b ? b->size() : 0);
  return b ? *b : std::vector<uint8_t>{};
}

template <typename K, typename A>
void BM_DecodeArrayBlock(benchmark::State& state) {
  const auto b = block<K>(state);
  A a;
  for (auto _ : state) {
    Error err = K::decodeArray(b, &a);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(a.Values.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}
// Name replaces the templated function name in the report and is what a benchmark filter matches.
BENCHMARK(BM_DecodeArrayBlock<Float, cursors::FloatArray>)->Name("DecodeArrayBlock/float");
BENCHMARK(BM_DecodeArrayBlock<Integer, cursors::IntegerArray>)->Name("DecodeArrayBlock/integer");
BENCHMARK(BM_DecodeArrayBlock<Unsigned, cursors::UnsignedArray>)->Name("DecodeArrayBlock/unsigned");
BENCHMARK(BM_DecodeArrayBlock<Boolean, cursors::BooleanArray>)->Name("DecodeArrayBlock/boolean");
BENCHMARK(BM_DecodeArrayBlock<String, cursors::StringArray>)->Name("DecodeArrayBlock/string");

template <typename K>
void BM_DecodeTypedBlock(benchmark::State& state) {
  const auto b = block<K>(state);
  std::vector<typename K::Value> out;
  for (auto _ : state) {
    Error err = K::decodeTyped(b, &out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}
BENCHMARK(BM_DecodeTypedBlock<Float>)->Name("DecodeTypedBlock/float");
BENCHMARK(BM_DecodeTypedBlock<Integer>)->Name("DecodeTypedBlock/integer");
BENCHMARK(BM_DecodeTypedBlock<Unsigned>)->Name("DecodeTypedBlock/unsigned");
BENCHMARK(BM_DecodeTypedBlock<Boolean>)->Name("DecodeTypedBlock/boolean");
BENCHMARK(BM_DecodeTypedBlock<String>)->Name("DecodeTypedBlock/string");

template <typename K>
void BM_DecodeBlock(benchmark::State& state) {
  const auto b = block<K>(state);
  Values out;
  for (auto _ : state) {
    // The call gives no value type and the same Values list serves each kind, so the type has to
    // come from the block itself.
    Error err = DecodeBlock(b, &out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}
BENCHMARK(BM_DecodeBlock<Float>)->Name("DecodeBlock/float");
BENCHMARK(BM_DecodeBlock<Integer>)->Name("DecodeBlock/integer");
BENCHMARK(BM_DecodeBlock<String>)->Name("DecodeBlock/string");

// The array encoders consume their array, so each pass encodes a fresh copy;
// the copy is timed too, next to encoding the typed list.
template <typename K, typename A>
void BM_EncodeArrayBlock(benchmark::State& state) {
  const A src = K::template array<A>(K::points());
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    A a = src;
    // buf is handed over and taken back from the result, which lets the encoder write into the
    // previous pass's storage instead of allocating anew.
    auto b = K::encodeArray(a, std::move(buf));
    if (b) buf = std::move(*b);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}
BENCHMARK(BM_EncodeArrayBlock<Float, cursors::FloatArray>)->Name("EncodeArrayBlock/float");
BENCHMARK(BM_EncodeArrayBlock<Integer, cursors::IntegerArray>)->Name("EncodeArrayBlock/integer");
BENCHMARK(BM_EncodeArrayBlock<String, cursors::StringArray>)->Name("EncodeArrayBlock/string");

template <typename K>
void BM_EncodeTypedBlock(benchmark::State& state) {
  // The list is const, so it needs no copy per pass as the arrays do, and the loop times encoding
  // alone.
  const auto points = K::points();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    auto b = Encode(points, std::move(buf));
    if (b) buf = std::move(*b);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}
BENCHMARK(BM_EncodeTypedBlock<Float>)->Name("EncodeTypedBlock/float");
BENCHMARK(BM_EncodeTypedBlock<Integer>)->Name("EncodeTypedBlock/integer");
BENCHMARK(BM_EncodeTypedBlock<String>)->Name("EncodeTypedBlock/string");

}  // namespace
}  // namespace vorn::tsm1
