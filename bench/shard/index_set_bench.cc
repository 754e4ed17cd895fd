// The index set's series by condition over one measurement of 1,000,000
// series (tag keys host, 100 values, region, 2 values, and serial, one per
// series) held in one
// set-backed index: the condition region = 'west' AND host != 'h7' is two set
// operations (an andnot and an and). Each figure, building the stream alone
// and building and walking it (every ID past the series file's deletion
// test), is next to CRoaring's andnot and and of the same sets, without and
// with a walk of the result. Items are the measurement's series.
//
// TagSets of the whole measurement grouped by host, next to a loop of
// ParseSeriesKeyInto over the same keys (series per second).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <roaring/roaring.h>

#include "tsdb/index_set.h"
#include "tsdb/index_set_test_util.h"
#include "tsdb/series_file.h"
#include "tsdb/series_key.h"
#include "vornql/parser.h"

namespace vorn {
namespace {

constexpr int kSeries = 1000000;

struct Fixture {
  std::string dir;
  std::unique_ptr<tsdb::SeriesFile> sfile;
  std::unique_ptr<tsdb::testutil::FakeIndex> index;
  tsdb::IndexSet set;
  vornql::ExprPtr cond;
  std::vector<uint64_t> ids;
  roaring_bitmap_t* all = roaring_bitmap_create();
  roaring_bitmap_t* west = roaring_bitmap_create();
  roaring_bitmap_t* h7 = roaring_bitmap_create();

  Fixture() {
    dir = (std::filesystem::temp_directory_path() / fmt::format("vorn_index_set_bench_{}", ::getpid())).string();
    std::filesystem::remove_all(dir);
    sfile = std::make_unique<tsdb::SeriesFile>(dir);
    if (sfile->Open()) std::abort();
    index = std::make_unique<tsdb::testutil::FakeIndex>("db", true);
    std::vector<std::string> hosts, regions, serials;
    std::vector<std::string_view> names(kSeries, "cpu");
    std::vector<models::Tags> tags;
    hosts.reserve(kSeries);
    regions.reserve(kSeries);
    for (int i = 0; i < kSeries; ++i) {
      hosts.push_back("h" + std::to_string(i % 100));
      regions.push_back(i % 2 == 0 ? "west" : "east");
      serials.push_back(std::to_string(i));
    }
    for (int i = 0; i < kSeries; ++i) {
      tags.push_back(models::Tags{models::Tag{"host", std::string_view(hosts[size_t(i)])},
                                  models::Tag{"region", std::string_view(regions[size_t(i)])},
                                  models::Tag{"serial", std::string_view(serials[size_t(i)])}});
    }
    auto made = sfile->CreateSeriesListIfNotExists(names, tags);
    if (!made) std::abort();
    ids = *made;
    for (int i = 0; i < kSeries; ++i) {
      const uint64_t id = ids[size_t(i)];
      // The index holds host and region only: a set per serial would only
      // cost memory.
      index->Add(id, "cpu", models::Tags{tags[size_t(i)][0], tags[size_t(i)][1]});
      roaring_bitmap_add(all, uint32_t(id));
      if (i % 2 == 0) roaring_bitmap_add(west, uint32_t(id));
      if (i % 100 == 7) roaring_bitmap_add(h7, uint32_t(id));
    }
    if (roaring_bitmap_get_cardinality(all) != uint64_t(kSeries)) std::abort();
    set.Indexes = {index.get()};
    set.SeriesFile = sfile.get();
    cond = *vornql::ParseExpr("region = 'west' AND host != 'h7'");
  }
  ~Fixture() {
    set.Indexes.clear();
    index.reset();
    sfile.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SeriesByExprBuild(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto itr = f.set.MeasurementSeriesByExprIterator("cpu", f.cond);
    if (!itr || *itr == nullptr) state.SkipWithError("no stream");
    (void)(*itr)->Close();
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
}

void BM_SeriesByExprWalk(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto itr = f.set.MeasurementSeriesByExprIterator("cpu", f.cond);
    if (!itr || *itr == nullptr) state.SkipWithError("no stream");
    int64_t n = 0;
    for (;;) {
      auto e = (*itr)->Next();
      if (!e || e->SeriesID == 0) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
    (void)(*itr)->Close();
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
}

roaring_bitmap_t* croaringPlan(const Fixture& f) {
  roaring_bitmap_t* rest = roaring_bitmap_andnot(f.all, f.h7);
  roaring_bitmap_t* out = roaring_bitmap_and(f.west, rest);
  roaring_bitmap_free(rest);
  return out;
}

void BM_CRoaringAndAndNot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    roaring_bitmap_t* r = croaringPlan(f);
    benchmark::DoNotOptimize(roaring_bitmap_is_empty(r));
    roaring_bitmap_free(r);
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
}

void BM_CRoaringAndAndNotIterate(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    roaring_bitmap_t* r = croaringPlan(f);
    int64_t n = 0;
    roaring_iterate(
        r,
        [](uint32_t, void* p) {
          ++*static_cast<int64_t*>(p);
          return true;
        },
        &n);
    benchmark::DoNotOptimize(n);
    roaring_bitmap_free(r);
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
}

void BM_TagSets(benchmark::State& state) {
  Fixture& f = fixture();
  query::IteratorOptions opt;
  opt.Dimensions = {"host"};
  for (auto _ : state) {
    auto sets = f.set.TagSets(f.sfile.get(), "cpu", opt);
    if (!sets || sets->size() != 100) state.SkipWithError("tag sets");
    benchmark::DoNotOptimize(sets->data());
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
}

void BM_ParseSeriesKeyLoop(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string_view> keys;
  for (uint64_t id : f.ids) keys.push_back(f.sfile->SeriesKey(id));
  models::Tags buf;
  for (auto _ : state) {
    for (std::string_view k : keys) {
      auto parsed = tsdb::ParseSeriesKeyInto(k, std::move(buf));
      if (!parsed) state.SkipWithError("parse");
      buf = std::move(parsed->second);
      benchmark::DoNotOptimize(buf.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
}

BENCHMARK(BM_SeriesByExprBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CRoaringAndAndNot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeriesByExprWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRoaringAndAndNotIterate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagSets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSeriesKeyLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
