// The series-ID list merges of the in-memory index over two lists of about
// 10^6 IDs each, next to std::set_intersection, std::set_union and
// std::set_difference on the same lists; and the series without a tag (an
// eviction list over 10^6 series marked with each of the tag's 500 value
// lists, then evicted) next to 500 Rejects in a row.
#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/index/inmem/series_ids.h"

namespace {

using vorn::inmem::seriesIDs;

constexpr uint64_t kRange = 2'000'000;

// Two lists drawn independently from 1..kRange, each ID with chance 1/2.
struct TwoLists {
  std::vector<uint64_t> a, b;
  seriesIDs sa, sb;

  static const TwoLists& Get() {
    static const TwoLists lists = [] {
      TwoLists l;
      std::mt19937_64 rng(68);
      for (uint64_t id = 1; id <= kRange; ++id) {
        const uint64_t r = rng();
        if (r & 1) l.a.push_back(id);
        if (r & 2) l.b.push_back(id);
      }
      l.sa = seriesIDs(l.a);
      l.sb = seriesIDs(l.b);
      return l;
    }();
    return lists;
  }
  int64_t items() const { return int64_t(a.size() + b.size()); }
};

template <seriesIDs (seriesIDs::*Op)(const seriesIDs&) const>
void runMerge(benchmark::State& state) {
  const TwoLists& l = TwoLists::Get();
  for (auto _ : state) {
    seriesIDs out = (l.sa.*Op)(l.sb);
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetItemsProcessed(state.iterations() * l.items());
}

void BM_SeriesIDsIntersect(benchmark::State& state) { runMerge<&seriesIDs::Intersect>(state); }
void BM_SeriesIDsUnion(benchmark::State& state) { runMerge<&seriesIDs::Union>(state); }
void BM_SeriesIDsReject(benchmark::State& state) { runMerge<&seriesIDs::Reject>(state); }
BENCHMARK(BM_SeriesIDsIntersect);
BENCHMARK(BM_SeriesIDsUnion);
BENCHMARK(BM_SeriesIDsReject);

// The standard algorithm into a vector reserved at the same upper bound as
// the merges reserve.
template <typename Algo>
void runStd(benchmark::State& state, size_t reserve, Algo algo) {
  const TwoLists& l = TwoLists::Get();
  for (auto _ : state) {
    std::vector<uint64_t> out;
    out.reserve(reserve);
    algo(l.a.begin(), l.a.end(), l.b.begin(), l.b.end(), std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * l.items());
}

void BM_StdSetIntersection(benchmark::State& state) {
  const TwoLists& l = TwoLists::Get();
  runStd(state, std::min(l.a.size(), l.b.size()), [](auto... args) { std::set_intersection(args...); });
}
void BM_StdSetUnion(benchmark::State& state) {
  const TwoLists& l = TwoLists::Get();
  runStd(state, l.a.size() + l.b.size(), [](auto... args) { std::set_union(args...); });
}
void BM_StdSetDifference(benchmark::State& state) {
  runStd(state, TwoLists::Get().a.size(), [](auto... args) { std::set_difference(args...); });
}
BENCHMARK(BM_StdSetIntersection);
BENCHMARK(BM_StdSetUnion);
BENCHMARK(BM_StdSetDifference);

// 10^6 series whose one tag has 500 values (series i has value i mod 500);
// every value list is removed from all series.
struct ValueLists {
  seriesIDs all;
  std::vector<seriesIDs> removed;

  static const ValueLists& Get() {
    static const ValueLists v = [] {
      constexpr uint64_t n = 1'000'000;
      ValueLists v;
      std::vector<uint64_t> all(n);
      std::vector<std::vector<uint64_t>> lists(500);
      for (uint64_t id = 1; id <= n; ++id) {
        all[id - 1] = id;
        lists[id % 500].push_back(id);
      }
      v.all = seriesIDs(std::move(all));
      for (auto& l : lists) v.removed.push_back(seriesIDs(std::move(l)));
      return v;
    }();
    return v;
  }
};

void BM_MarkEvict(benchmark::State& state) {
  const ValueLists& v = ValueLists::Get();
  for (auto _ : state) {
    auto e = vorn::inmem::newEvictSeriesIDs(v.all);
    for (const seriesIDs& l : v.removed) e.mark(l);
    seriesIDs out = e.evict();
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(v.all.size()));
}
BENCHMARK(BM_MarkEvict);

void BM_RepeatedReject(benchmark::State& state) {
  const ValueLists& v = ValueLists::Get();
  for (auto _ : state) {
    seriesIDs out = v.all;
    for (const seriesIDs& l : v.removed) out = out.Reject(l);
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(v.all.size()));
}
BENCHMARK(BM_RepeatedReject);

}  // namespace

BENCHMARK_MAIN();
