// Hits in the tag-value series-ID cache (three nested lookups and a move to
// the front of the recency list, under the exclusive lock) next to
// std::unordered_map::find of the same triples joined into one key.
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/index/tsi1/cache.h"

namespace {

constexpr int kEntries = 100;

struct Triple {
  std::string name, key, value;
};

std::vector<Triple> Triples() {
  std::vector<Triple> out;
  for (int i = 0; i < kEntries; ++i) {
    out.push_back({"measurement" + std::to_string(i % 4), "tagkey" + std::to_string(i % 7), "value-" + std::to_string(i)});
  }
  return out;
}

void BM_TagValueCacheGet(benchmark::State& state) {
  const auto ts = Triples();
  vorn::tsi1::TagValueSeriesIDCache c(kEntries);
  auto ss = vorn::tsdb::NewSeriesIDSet({1, 2, 3});
  for (const auto& t : ts) c.Put(t.name, t.key, t.value, ss.get());
  size_t i = 0;
  for (auto _ : state) {
    const Triple& t = ts[i++ % ts.size()];
    benchmark::DoNotOptimize(c.Get(t.name, t.key, t.value));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TagValueCacheGet);

void BM_TagValueUnorderedMapFind(benchmark::State& state) {
  const auto ts = Triples();
  std::unordered_map<std::string, std::shared_ptr<vorn::tsdb::SeriesIDSet>> m;
  std::vector<std::string> keys;
  for (const auto& t : ts) {
    keys.push_back(t.name + '\0' + t.key + '\0' + t.value);
    m[keys.back()] = vorn::tsdb::NewSeriesIDSet({1, 2, 3});
  }
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.find(keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(it->second);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TagValueUnorderedMapFind);

}  // namespace

BENCHMARK_MAIN();
