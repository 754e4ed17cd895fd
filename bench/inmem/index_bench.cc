// The database-wide in-memory index over a real series file:
// - creating 10^6 series in batches of 10^4 through shard views on 1 and 8
//   threads (one view per thread), new series and then the same series
//   again, next to inserting the same keys into a std::unordered_map;
// - the memory of 10^6 series: the growth of the process's anonymous
//   resident memory per series while the index fills (the series file holds
//   the keys already), next to Bytes() per series.
//
// - measurement tag values by a condition next to a loop over the series'
//   tags; the series-ID iterator over 10^6 series in 10^3 measurements next
//   to sorting the same keys; the rebuild of a measurement of 10^6 series
//   with a tenth dropped next to building it afresh with AddSeries.
//
// Series files are made under $VORN_BENCH_DIR (default /tmp) and removed
// afterwards.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <algorithm>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/points.h"
#include "models/tags.h"
#include "tsdb/engine.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "vornql/parser.h"

namespace {

using vorn::inmem::Index;
using vorn::inmem::ShardIndex;

constexpr size_t kSeries = 1'000'000;
constexpr size_t kBatch = 10'000;

// A batch of n series "m<i%measurements>,host=h<i>,region=r<i%16>,zone=z<i%7>".
struct Keys {
  std::vector<std::string> keyText, nameText;
  std::vector<std::string_view> keys, names;
  std::vector<vorn::models::Tags> tags;

  Keys(size_t n, size_t measurements) {
    keyText.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      nameText.push_back("m" + std::to_string(i % measurements));
      keyText.push_back(nameText.back() + ",host=h" + std::to_string(i) + ",region=r" + std::to_string(i % 16) +
                        ",zone=z" + std::to_string(i % 7));
    }
    for (const std::string& key : keyText) tags.push_back(vorn::models::ParseKey(key).second);
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(keyText[i]);
      names.push_back(nameText[i]);
    }
  }

  // 10^6 series over 100 measurements.
  static const Keys& Get() {
    static const Keys k(kSeries, 100);
    return k;
  }
};

std::string benchDir() {
  const char* d = std::getenv("VORN_BENCH_DIR");
  static int counter = 0;
  return std::string(d && *d ? d : "/tmp") + "/vorn_inmem_bench_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++);
}

// An open series file in a fresh directory, removed at the end, with a
// database-wide index and n shard views over it.
struct Fixture {
  std::string dir = benchDir();
  vorn::tsdb::SeriesFile sfile{dir};
  std::shared_ptr<Index> idx;
  std::vector<std::shared_ptr<ShardIndex>> views;

  explicit Fixture(size_t n) {
    if (sfile.Open()) std::abort();
    idx = vorn::inmem::NewIndex("db", &sfile);
    vorn::tsdb::EngineOptions opt;
    opt.InmemIndex = idx;
    for (size_t i = 0; i < n; ++i) {
      views.push_back(std::make_shared<ShardIndex>(i + 1, idx, std::make_shared<vorn::tsdb::SeriesIDSet>(), opt));
    }
  }
  ~Fixture() {
    views.clear();
    idx.reset();
    sfile.Close();
    std::filesystem::remove_all(dir);
  }

  // Creates every key in batches, thread t taking batch t, t + n, ... into
  // view t.
  void createAll(const Keys& k = Keys::Get()) {
    const size_t total = k.keys.size();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < views.size(); ++t) {
      threads.emplace_back([&, t] {
        for (size_t b = t * kBatch; b < total; b += views.size() * kBatch) {
          const size_t n = std::min(kBatch, total - b);
          if (views[t]->CreateSeriesListIfNotExists(std::span(k.keys).subspan(b, n), std::span(k.names).subspan(b, n),
                                                    std::span(k.tags).subspan(b, n))) {
            std::abort();
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
};

void BM_CreateSeriesNew(benchmark::State& state) {
  Keys::Get();
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>(size_t(state.range(0)));
    state.ResumeTiming();
    f->createAll();
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kSeries));
}
BENCHMARK(BM_CreateSeriesNew)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateSeriesExisting(benchmark::State& state) {
  Keys::Get();
  Fixture f(size_t(state.range(0)));
  f.createAll();
  for (auto _ : state) f.createAll();
  state.SetItemsProcessed(int64_t(state.iterations() * kSeries));
}
BENCHMARK(BM_CreateSeriesExisting)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnorderedMapInsertKeys(benchmark::State& state) {
  const Keys& k = Keys::Get();
  for (auto _ : state) {
    std::unordered_map<std::string, uint64_t> m;
    for (size_t i = 0; i < kSeries; ++i) m.emplace(k.keyText[i], i + 1);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kSeries));
}
BENCHMARK(BM_UnorderedMapInsertKeys)->Unit(benchmark::kMillisecond);

// The anonymous resident memory of the process in bytes.
int64_t rssAnon() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8)) * 1024;
  }
  return -1;
}

struct Memory {
  double rssPerSeries = 0, bytesPerSeries = 0;

  static const Memory& Get() {
    static const Memory m = [] {
      Memory m;
      const Keys& k = Keys::Get();
      Fixture f(1);
      // The series file learns the keys first, so that what grows below is
      // the index alone.
      for (size_t b = 0; b < kSeries; b += kBatch) {
        if (!f.sfile.CreateSeriesListIfNotExists(std::span(k.names).subspan(b, kBatch),
                                                 std::span(k.tags).subspan(b, kBatch))) {
          std::abort();
        }
      }
      const int64_t before = rssAnon();
      f.createAll();
      m.rssPerSeries = double(rssAnon() - before) / double(kSeries);
      m.bytesPerSeries = double(f.idx->Bytes()) / double(kSeries);
      return m;
    }();
    return m;
  }
};

void BM_IndexRSSPerSeries(benchmark::State& state) {
  const Memory& m = Memory::Get();
  for (auto _ : state) benchmark::DoNotOptimize(m.rssPerSeries);
  state.counters["bytes_per_series"] = m.rssPerSeries;
}
BENCHMARK(BM_IndexRSSPerSeries)->Iterations(1);

void BM_IndexBytesPerSeries(benchmark::State& state) {
  const Memory& m = Memory::Get();
  for (auto _ : state) benchmark::DoNotOptimize(m.bytesPerSeries);
  state.counters["bytes_per_series"] = m.bytesPerSeries;
}
BENCHMARK(BM_IndexBytesPerSeries)->Iterations(1);

// ---- Queries, the series-ID iterator and rebuilds ----------------------------

// The values of host and zone among the series of one measurement of 10^5
// that a condition on region selects.
constexpr size_t kQuerySeries = 100'000;

struct QueryFixture {
  Keys keys{kQuerySeries, 1};
  Fixture f{1};
  vorn::vornql::ExprPtr cond = *vorn::vornql::ParseExpr("region = 'r1' OR region = 'r2'");

  QueryFixture() { f.createAll(keys); }
  static QueryFixture& Get() {
    static QueryFixture q;
    return q;
  }
};

void BM_TagKeyValuesByExpr(benchmark::State& state) {
  QueryFixture& q = QueryFixture::Get();
  size_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> keys = {"zone", "host"};
    n = q.f.idx->MeasurementTagKeyValuesByExpr(nullptr, "m0", keys, q.cond, false)[0].size();
  }
  if (n != kQuerySeries / 8) state.SkipWithError("wrong answer");
  state.SetItemsProcessed(int64_t(state.iterations() * kQuerySeries));
}
BENCHMARK(BM_TagKeyValuesByExpr)->Unit(benchmark::kMillisecond);

void BM_TagKeyValuesLoop(benchmark::State& state) {
  QueryFixture& q = QueryFixture::Get();
  size_t n = 0;
  for (auto _ : state) {
    std::set<std::string> hosts, zones;
    for (const vorn::models::Tags& t : q.keys.tags) {
      const std::string_view region = t.Get("region");
      if (region != "r1" && region != "r2") continue;
      hosts.insert(t.Get("host").str());
      zones.insert(t.Get("zone").str());
    }
    std::vector<std::string> h(hosts.begin(), hosts.end()), z(zones.begin(), zones.end());
    n = h.size();
    benchmark::DoNotOptimize(z.data());
  }
  if (n != kQuerySeries / 8) state.SkipWithError("wrong answer");
  state.SetItemsProcessed(int64_t(state.iterations() * kQuerySeries));
}
BENCHMARK(BM_TagKeyValuesLoop)->Unit(benchmark::kMillisecond);

// The series-ID iterator over 10^6 series in 10^3 measurements, next to
// sorting the same keys.
struct WalkFixture {
  Keys keys{kSeries, 1000};
  Fixture f{1};

  WalkFixture() { f.createAll(keys); }
  static WalkFixture& Get() {
    static WalkFixture w;
    return w;
  }
};

void BM_SeriesIDIteratorWalk(benchmark::State& state) {
  WalkFixture& w = WalkFixture::Get();
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    auto itr = w.f.idx->SeriesIDIterator(vorn::query::IteratorOptions{});
    while ((*itr->Next()).SeriesID != 0) ++n;
  }
  if (n != kSeries) state.SkipWithError("wrong count");
  state.SetItemsProcessed(int64_t(state.iterations() * kSeries));
}
BENCHMARK(BM_SeriesIDIteratorWalk)->Unit(benchmark::kMillisecond);

void BM_StdSortKeys(benchmark::State& state) {
  WalkFixture& w = WalkFixture::Get();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string_view> keys = w.keys.keys;
    state.ResumeTiming();
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kSeries));
}
BENCHMARK(BM_StdSortKeys)->Unit(benchmark::kMillisecond);

// Rebuild of a measurement of 10^6 series with a tenth dropped, next to
// building one of the live series afresh with AddSeries.
struct RebuildFixture {
  std::vector<vorn::inmem::seriesPtr> all, live;

  RebuildFixture() {
    const Keys& k = Keys::Get();
    for (size_t i = 0; i < kSeries; ++i) {
      all.push_back(std::make_shared<vorn::inmem::series>(i + 1, k.keyText[i], k.tags[i]));
      if (i % 10 != 0) live.push_back(all.back());
    }
  }
  static RebuildFixture& Get() {
    static RebuildFixture r;
    return r;
  }
  // A measurement of every series with a tenth dropped.
  vorn::inmem::measurementPtr dirty() const {
    auto mm = vorn::inmem::newMeasurement("db", "m");
    for (const auto& s : all) mm->AddSeries(s);
    for (size_t i = 0; i < all.size(); i += 10) mm->DropSeries(*all[i]);
    return mm;
  }
};

void BM_MeasurementRebuild(benchmark::State& state) {
  RebuildFixture& r = RebuildFixture::Get();
  for (auto _ : state) {
    state.PauseTiming();
    vorn::inmem::measurementPtr mm = r.dirty();
    state.ResumeTiming();
    vorn::inmem::measurementPtr fresh = mm->Rebuild();
    benchmark::DoNotOptimize(fresh.get());
    state.PauseTiming();
    fresh.reset();
    mm.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * r.live.size()));
}
BENCHMARK(BM_MeasurementRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MeasurementAddSeriesAfresh(benchmark::State& state) {
  RebuildFixture& r = RebuildFixture::Get();
  for (auto _ : state) {
    auto mm = vorn::inmem::newMeasurement("db", "m");
    for (const auto& s : r.live) mm->AddSeries(s);
    benchmark::DoNotOptimize(mm.get());
    state.PauseTiming();
    mm.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * r.live.size()));
}
BENCHMARK(BM_MeasurementAddSeriesAfresh)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
