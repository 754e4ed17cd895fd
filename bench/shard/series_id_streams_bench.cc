// Set-backed series-ID stream combinations: the intersection, union and
// difference of two set streams (one set operation each, no walk), next to
// CRoaring's and, or and andnot of the same IDs. Items are the IDs of both
// inputs.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "tsdb/index.h"
#include "tsdb/series_set.h"

namespace {

using namespace vorn::tsdb;

// Two sets of 500,000 IDs each among the first two million, as the series of
// two tag values of a large measurement are.
struct Inputs {
  std::shared_ptr<SeriesIDSet> a, b;
  roaring_bitmap_t* ra;
  roaring_bitmap_t* rb;
  int64_t n = 0;
  Inputs() {
    std::mt19937_64 rng(51);
    std::vector<uint64_t> x, y;
    for (int i = 0; i < 500000; ++i) {
      x.push_back(rng() % 2000000);
      y.push_back(rng() % 2000000);
    }
    a = NewSeriesIDSet(x);
    b = NewSeriesIDSet(y);
    ra = roaring_bitmap_create();
    rb = roaring_bitmap_create();
    for (uint64_t v : x) roaring_bitmap_add(ra, uint32_t(v));
    for (uint64_t v : y) roaring_bitmap_add(rb, uint32_t(v));
    n = int64_t(a->Cardinality() + b->Cardinality());
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

template <SeriesIDIteratorPtr (*Combine)(SeriesIDIteratorPtr, SeriesIDIteratorPtr)>
void BM_Combine(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto itr = Combine(NewSeriesIDSetIterator(in.a), NewSeriesIDSetIterator(in.b));
    benchmark::DoNotOptimize(AsSeriesIDSetIterator(itr.get())->SeriesIDSet()->bitmap.IsEmpty());
  }
  state.SetItemsProcessed(state.iterations() * in.n);
}

void BM_SeriesIDSetIntersect(benchmark::State& state) { BM_Combine<IntersectSeriesIDIterators>(state); }
void BM_SeriesIDSetUnion(benchmark::State& state) { BM_Combine<UnionSeriesIDIterators>(state); }
void BM_SeriesIDSetDifference(benchmark::State& state) { BM_Combine<DifferenceSeriesIDIterators>(state); }

template <roaring_bitmap_t* (*Op)(const roaring_bitmap_t*, const roaring_bitmap_t*)>
void BM_CRoaring(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    roaring_bitmap_t* r = Op(in.ra, in.rb);
    benchmark::DoNotOptimize(roaring_bitmap_is_empty(r));
    roaring_bitmap_free(r);
  }
  state.SetItemsProcessed(state.iterations() * in.n);
}

void BM_CRoaringAnd(benchmark::State& state) { BM_CRoaring<roaring_bitmap_and>(state); }
void BM_CRoaringOr(benchmark::State& state) { BM_CRoaring<roaring_bitmap_or>(state); }
void BM_CRoaringAndNot(benchmark::State& state) { BM_CRoaring<roaring_bitmap_andnot>(state); }

BENCHMARK(BM_SeriesIDSetIntersect);
BENCHMARK(BM_CRoaringAnd);
BENCHMARK(BM_SeriesIDSetUnion);
BENCHMARK(BM_CRoaringOr);
BENCHMARK(BM_SeriesIDSetDifference);
BENCHMARK(BM_CRoaringAndNot);

}  // namespace

BENCHMARK_MAIN();
