// Series-ID sets: Merge of 2 to 1000 sets (input IDs per second) next to
// CRoaring's roaring_bitmap_or_many on the same values, and Contains under
// the set's read lock, alone and with 8 readers, next to Bitmap::Contains
// without a lock.
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "tsdb/series_set.h"

namespace {

using vorn::tsdb::NewSeriesIDSet;
using vorn::tsdb::SeriesIDSet;

// 1000 sets of 2000 IDs each, spread over the first ten million IDs, as the
// series of tag values are.
struct Inputs {
  std::vector<std::vector<uint64_t>> ids;
  std::vector<std::shared_ptr<SeriesIDSet>> sets;
  std::vector<roaring_bitmap_t*> theirs;
  Inputs() {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 1000; ++i) {
      std::vector<uint64_t> v;
      for (int k = 0; k < 2000; ++k) v.push_back(rng() % 10000000);
      sets.push_back(NewSeriesIDSet(v));
      roaring_bitmap_t* r = roaring_bitmap_create();
      for (uint64_t x : v) roaring_bitmap_add(r, uint32_t(x));
      theirs.push_back(r);
      ids.push_back(std::move(v));
    }
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_SeriesIDSetMerge(benchmark::State& state) {
  const Inputs& in = inputs();
  const size_t n = size_t(state.range(0));
  std::vector<const SeriesIDSet*> others;
  for (size_t i = 0; i < n; ++i) others.push_back(in.sets[i].get());
  for (auto _ : state) {
    SeriesIDSet s;
    s.Merge(others);
    benchmark::DoNotOptimize(s.bitmap.IsEmpty());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n) * 2000);
}

void BM_CRoaringOrMany(benchmark::State& state) {
  const Inputs& in = inputs();
  const size_t n = size_t(state.range(0));
  std::vector<const roaring_bitmap_t*> bitmaps(in.theirs.begin(), in.theirs.begin() + ptrdiff_t(n));
  for (auto _ : state) {
    roaring_bitmap_t* r = roaring_bitmap_or_many(n, bitmaps.data());
    benchmark::DoNotOptimize(r);
    roaring_bitmap_free(r);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n) * 2000);
}

// One large set read by one or more threads.
const std::shared_ptr<SeriesIDSet>& large() {
  static const std::shared_ptr<SeriesIDSet> s = [] {
    std::vector<uint64_t> v;
    std::mt19937_64 rng(4);
    for (int i = 0; i < 1000000; ++i) v.push_back(rng() % 50000000);
    return NewSeriesIDSet(v);
  }();
  return s;
}

void BM_SeriesIDSetContains(benchmark::State& state) {
  const SeriesIDSet& s = *large();
  std::mt19937_64 rng(uint64_t(state.thread_index()) + 7);
  int64_t found = 0;
  for (auto _ : state) found += s.Contains(rng() % 50000000);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_BitmapContainsUnlocked(benchmark::State& state) {
  const SeriesIDSet& s = *large();
  std::mt19937_64 rng(uint64_t(state.thread_index()) + 7);
  int64_t found = 0;
  for (auto _ : state) found += s.bitmap.Contains(uint32_t(rng() % 50000000));
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SeriesIDSetMerge)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CRoaringOrMany)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_SeriesIDSetContains)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BitmapContainsUnlocked)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
