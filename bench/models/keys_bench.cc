// Series key parsing and building, plain and with escapes.
#include <benchmark/benchmark.h>

#include "models/points.h"

namespace vorn::models {
namespace {

// Times splitting a series key into name and tags, joining them again, and checking a single
// token. Argument 0 selects this plain key and 1 the escaped one.
const std::string kPlain = "cpu,host=server-01,region=us-west,service=api,zone=a";
const std::string kEscaped = "c\\ pu,ho\\,st=server\\ 01,region=us\\=west,service=api,zone=a";

void BM_ParseKeyBytesWithTags(benchmark::State& state) {
  const std::string& key = state.range(0) ? kEscaped : kPlain;
  Tags buf;
  for (auto _ : state) {
    // The Tags object moves into the parser and back into buf below, so each pass hands over the
    // previous result instead of a new object.
    auto [name, tags] = ParseKeyBytesWithTags(key, std::move(buf));
    benchmark::DoNotOptimize(name.data());
    buf = std::move(tags);
  }
}
BENCHMARK(BM_ParseKeyBytesWithTags)->Arg(0)->Arg(1);

void BM_MakeKey(benchmark::State& state) {
  // Parsing once up front leaves only MakeKey in the timed loop.
  auto [name, tags] = ParseKey(state.range(0) ? kEscaped : kPlain);
  for (auto _ : state) benchmark::DoNotOptimize(MakeKey(name, tags));
}
BENCHMARK(BM_MakeKey)->Arg(0)->Arg(1);

void BM_ValidKeyToken(benchmark::State& state) {
  // Mixes ASCII with multi-byte characters.
  const std::string s = "server-01.example.com/Zürich/東京";
  for (auto _ : state) benchmark::DoNotOptimize(ValidKeyToken(s));
}
BENCHMARK(BM_ValidKeyToken);

}  // namespace
}  // namespace vorn::models

BENCHMARK_MAIN();
