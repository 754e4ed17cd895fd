// File sets: the tombstone-masked series of one tag value over 1 to 8 index
// files next to CRoaring's or and andnot of the same bitmaps in the same
// order.
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "bench/tsi_index/index_bench_util.h"
#include "tsdb/index/tsi1/file_set.h"

namespace {

using namespace vorn;
using bench::IndexFileFixture;

IndexFileFixture& Files() {
  static IndexFileFixture f(8, 2000, 64, "fileset", true);
  return f;
}

constexpr int kValue = 50;  // a value whose series every file tombstones

void BM_FileSetTagValueSeries(benchmark::State& state) {
  auto fs = Files().Set(int(state.range(0)));
  const std::string value = IndexFileFixture::Value(kValue);
  for (auto _ : state) {
    auto itr = fs->TagValueSeriesIDIterator("cpu", "host", value);
    benchmark::DoNotOptimize(itr->get());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FileSetTagValueSeries)->DenseRange(1, 8);

void BM_CRoaringAndNotOr(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<roaring_bitmap_t*> values = Files().ValueBitmaps(kValue, n);
  std::vector<roaring_bitmap_t*> tombs;
  for (int i = 0; i < n; ++i) tombs.push_back(Files().TombstoneBitmap(i));
  for (auto _ : state) {
    roaring_bitmap_t* s = roaring_bitmap_create();
    for (int i = 0; i < n; ++i) {  // oldest first
      roaring_bitmap_or_inplace(s, values[size_t(i)]);
      roaring_bitmap_andnot_inplace(s, tombs[size_t(i)]);
    }
    benchmark::DoNotOptimize(roaring_bitmap_get_cardinality(s));
    roaring_bitmap_free(s);
  }
  for (auto* b : values) roaring_bitmap_free(b);
  for (auto* b : tombs) roaring_bitmap_free(b);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CRoaringAndNotOr)->DenseRange(1, 8);

}  // namespace
