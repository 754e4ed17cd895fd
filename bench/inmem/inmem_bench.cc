// The series-ID list merges of the in-memory index over two lists of about
// 10^6 IDs each, next to std::set_intersection, std::set_union and
// std::set_difference on the same lists; the series without a tag (an
// eviction list over 10^6 series marked with each of the tag's 500 value
// lists, then evicted) next to 500 Rejects in a row; and a two-term AND
// condition over a measurement of 10^6 series next to the Intersect of its
// two value lists; and the tag sets of that measurement by two dimensions
// next to a loop of MakeTagsKey over the same series' tags.
#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/points.h"
#include "tsdb/index/inmem/meta.h"
#include "tsdb/index/inmem/series_ids.h"
#include "tsdb/meta.h"
#include "tsdb/series_set.h"
#include "vornql/parser.h"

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

// A measurement of 10^6 series: a has values x and y, b values p and q
// (each about half of the series), host 1000 values.
struct Million {
  vorn::inmem::measurementPtr m = vorn::inmem::newMeasurement("db", "cpu");

  static const Million& Get() {
    static const Million v = [] {
      Million v;
      for (uint64_t id = 1; id <= 1'000'000; ++id) {
        vorn::models::Tags tags{vorn::models::Tag{"a", id % 2 ? "x" : "y"},
                                vorn::models::Tag{"b", (id / 2) % 2 ? "p" : "q"}};
        const std::string host = "h" + std::to_string(id % 1000);
        tags.Set("host", host);
        std::string key = vorn::models::MakeKey("cpu", tags);
        v.m->AddSeries(std::make_shared<vorn::inmem::series>(id, std::move(key), tags));
      }
      return v;
    }();
    return v;
  }
};

void BM_WalkWhereAnd(benchmark::State& state) {
  const Million& v = Million::Get();
  const auto cond = *vorn::vornql::ParseExpr("a = 'x' AND b = 'p'");
  // The value lists' caches are built by the first reader; warm them.
  v.m->WalkWhereForSeriesIds(cond);
  size_t n = 0;
  for (auto _ : state) {
    auto r = v.m->WalkWhereForSeriesIds(cond);
    n = r->ids.size();
    benchmark::DoNotOptimize(r->ids.begin());
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
  state.counters["matched"] = double(n);
}
BENCHMARK(BM_WalkWhereAnd);

void BM_IntersectValueLists(benchmark::State& state) {
  const Million& v = Million::Get();
  const seriesIDs x = v.m->SeriesIDsByTagValue("a", "x"), p = v.m->SeriesIDsByTagValue("b", "p");
  for (auto _ : state) {
    seriesIDs out = x.Intersect(p);
    benchmark::DoNotOptimize(out.begin());
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_IntersectValueLists);

void BM_TagSets(benchmark::State& state) {
  const Million& v = Million::Get();
  auto shard = vorn::tsdb::NewSeriesIDSet();
  for (uint64_t id = 1; id <= 1'000'000; ++id) shard->Add(id);
  vorn::query::IteratorOptions opt;
  opt.Dimensions = {"b", "a"};
  for (auto _ : state) {
    auto sets = v.m->TagSets(*shard, opt);
    benchmark::DoNotOptimize(sets->data());
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_TagSets)->Unit(benchmark::kMillisecond);

void BM_MakeTagsKeyLoop(benchmark::State& state) {
  const Million& v = Million::Get();
  std::vector<vorn::inmem::seriesPtr> all;
  for (uint64_t id = 1; id <= 1'000'000; ++id) all.push_back(v.m->SeriesByID(id));
  const std::vector<std::string> dims{"a", "b"};
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& s : all) n += vorn::tsdb::MakeTagsKey(dims, s->Tags).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_MakeTagsKeyLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
