// Field lookups of a measurement's fields next to std::unordered_map::find of
// the same names in a map of the same fields.
#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/shard.h"

namespace {

// Both benchmarks build the same n names, fill their container in creation order, and then time
// one lookup per name in shuffled order. Setup stays outside the timed loops, so the reported rate
// covers lookups alone.
std::vector<std::string> FieldNames(int64_t n) {
  std::vector<std::string> names;
  for (int64_t i = 0; i < n; ++i) names.push_back("usage_field_" + std::to_string(i));
  return names;
}

// The same names in a fixed random order.
std::vector<std::string> Shuffled(std::vector<std::string> names) {
  // The constant seed gives both benchmarks the same permutation for equal n, so access order does
  // not account for a difference between them.
  std::mt19937_64 rng(42);
  std::shuffle(names.begin(), names.end(), rng);
  return names;
}

void BM_MeasurementFieldsField(benchmark::State& state) {
  const auto names = FieldNames(state.range(0));
  vorn::tsdb::MeasurementFields mf;
  for (const auto& n : names) (void)mf.CreateFieldIfNotExists(n, vorn::vornql::DataType::Float);
  const auto lookups = Shuffled(names);
  for (auto _ : state) {
    // The lookups are the names created above, and DoNotOptimize keeps the compiler from
    // discarding the unused result.
    for (const auto& n : lookups) benchmark::DoNotOptimize(mf.Field(n));
  }
  // One iteration makes range(0) lookups, so 50 iterations at Arg(1000) count as 50000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapFindField(benchmark::State& state) {
  const auto names = FieldNames(state.range(0));
  std::unordered_map<std::string, vorn::tsdb::Field> m;
  for (const auto& n : names) m.emplace(n, vorn::tsdb::Field{0, n, vorn::vornql::DataType::Float});
  const auto lookups = Shuffled(names);
  for (auto _ : state) {
    for (const auto& n : lookups) benchmark::DoNotOptimize(m.find(n));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_MeasurementFieldsField)->Arg(10)->Arg(1000);
BENCHMARK(BM_UnorderedMapFindField)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
