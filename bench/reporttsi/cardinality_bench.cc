// The counting of reporttsi: IDs per second through the cardinality records
// of one shard (cardinality::add) and through the summary's union of every
// shard's records (result::unite), next to CRoaring's roaring_bitmap_add_many
// and roaring_bitmap_or_many on the same IDs.
//
// The shape is a database's: 8 shards of 2000 measurements each, most with
// a few series and some with thousands, every measurement's series spread
// over all the shards with half of them in two shards.
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "cmd/vorn_inspect/reporttsi/cardinality.h"

namespace {

using vorn::reporttsi::cardinality;
using vorn::reporttsi::result;

constexpr int kShards = 8;
constexpr int kMeasurements = 2000;

struct Inputs {
  // ids[shard][measurement]: ascending, distinct.
  std::vector<std::vector<std::vector<uint32_t>>> ids;
  int64_t total = 0;
  Inputs() {
    std::mt19937_64 rng(11);
    ids.assign(kShards, std::vector<std::vector<uint32_t>>(kMeasurements));
    uint32_t next = 1;
    for (int m = 0; m < kMeasurements; ++m) {
      // Nine of ten measurements hold 1 to 40 series, the rest up to 8000.
      const int series = m % 10 == 0 ? int(rng() % 8000) + 1 : int(rng() % 40) + 1;
      for (int s = 0; s < series; ++s) {
        const uint32_t id = next++;
        const int shard = int(rng() % kShards);
        ids[shard][m].push_back(id);
        if (s % 2 == 0) ids[(shard + 1) % kShards][m].push_back(id);
      }
    }
    for (auto& shard : ids) {
      for (auto& v : shard) {
        std::sort(v.begin(), v.end());
        total += int64_t(v.size());
      }
    }
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// Every shard's records, as the workers leave them.
std::vector<std::vector<std::unique_ptr<cardinality>>> records() {
  const Inputs& in = inputs();
  std::vector<std::vector<std::unique_ptr<cardinality>>> out(kShards);
  for (int s = 0; s < kShards; ++s) {
    for (int m = 0; m < kMeasurements; ++m) {
      auto c = std::make_unique<cardinality>("m");
      for (uint32_t id : in.ids[s][m]) c->add(id);
      out[s].push_back(std::move(c));
    }
  }
  return out;
}

void BM_CardinalityAdd(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    for (int s = 0; s < kShards; ++s) {
      for (int m = 0; m < kMeasurements; ++m) {
        cardinality c("m");
        for (uint32_t id : in.ids[s][m]) c.add(id);
        benchmark::DoNotOptimize(vorn::reporttsi::cardinalityOf(&c));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * in.total);
}

void BM_CRoaringAddMany(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    for (int s = 0; s < kShards; ++s) {
      for (int m = 0; m < kMeasurements; ++m) {
        const auto& v = in.ids[s][m];
        roaring_bitmap_t* r = roaring_bitmap_create();
        roaring_bitmap_add_many(r, v.size(), v.data());
        benchmark::DoNotOptimize(roaring_bitmap_get_cardinality(r));
        roaring_bitmap_free(r);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * in.total);
}

void BM_SummaryUnite(benchmark::State& state) {
  const Inputs& in = inputs();
  const auto recs = records();
  for (auto _ : state) {
    for (int m = 0; m < kMeasurements; ++m) {
      result r("m");
      for (int s = 0; s < kShards; ++s) r.unite(*recs[s][size_t(m)]);
      benchmark::DoNotOptimize(r.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * in.total);
}

void BM_CRoaringOrMany(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<std::vector<roaring_bitmap_t*>> bitmaps(kMeasurements);
  for (int m = 0; m < kMeasurements; ++m) {
    for (int s = 0; s < kShards; ++s) {
      const auto& v = in.ids[s][m];
      roaring_bitmap_t* r = roaring_bitmap_create();
      roaring_bitmap_add_many(r, v.size(), v.data());
      bitmaps[m].push_back(r);
    }
  }
  for (auto _ : state) {
    for (int m = 0; m < kMeasurements; ++m) {
      const roaring_bitmap_t** those = const_cast<const roaring_bitmap_t**>(bitmaps[m].data());
      roaring_bitmap_t* u = roaring_bitmap_or_many(kShards, those);
      benchmark::DoNotOptimize(roaring_bitmap_get_cardinality(u));
      roaring_bitmap_free(u);
    }
  }
  state.SetItemsProcessed(state.iterations() * in.total);
  for (auto& v : bitmaps) {
    for (roaring_bitmap_t* r : v) roaring_bitmap_free(r);
  }
}

BENCHMARK(BM_CardinalityAdd);
BENCHMARK(BM_CRoaringAddMany);
BENCHMARK(BM_SummaryUnite);
BENCHMARK(BM_CRoaringOrMany);

}  // namespace

BENCHMARK_MAIN();
