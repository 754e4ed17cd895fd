// Point writes through the engine (points and values per second) beside the
// cache's and the WAL's WriteMulti of the same values alone, in the same
// run. A batch is 5,000 points of 4 fields each (20,000 values) over 500
// series; every 20 batches the cache is flushed outside the timing so that
// it stays small.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_crash_util.h"
#include "tsdb/engine/tsm1/point_test_util.h"
#include "tsdb/engine/tsm1/wal.h"
#include "tsdb/index_set_test_util.h"

namespace vorn::tsm1 {
namespace {

constexpr int kPoints = 5000;
constexpr int kFields = 4;
constexpr int kSeries = 500;

std::vector<std::unique_ptr<models::Point>> Batch() {
  std::vector<std::string> lines;
  for (int i = 0; i < kPoints; i++) {
    lines.push_back(fmt::format("cpu,host=h{},region=r{} a={}.5,b={}i,c=true,d={}u {}", i % kSeries, i % 7, i, i, i,
                                int64_t(i / kSeries) * 1000000000));
  }
  return testutil::Points(lines);
}

// The value map that a write of Batch() makes.
std::map<std::string, Values> BatchValues() {
  std::map<std::string, Values> m;
  for (int i = 0; i < kPoints; i++) {
    const std::string series = fmt::format("cpu,host=h{},region=r{}#!~#", i % kSeries, i % 7);
    const int64_t t = int64_t(i / kSeries) * 1000000000;
    m[series + "a"].push_back(NewFloatValue(t, i + 0.5));
    m[series + "b"].push_back(NewIntegerValue(t, i));
    m[series + "c"].push_back(NewBooleanValue(t, true));
    m[series + "d"].push_back(NewUnsignedValue(t, uint64_t(i)));
  }
  return m;
}

std::filesystem::path TempRoot(const char* what) {
  auto p = std::filesystem::temp_directory_path() / fmt::format("engine_write_bench_{}_{}", what, ::getpid());
  std::filesystem::remove_all(p);
  return p;
}

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["values_per_second"] =
      benchmark::Counter(double(state.iterations()) * kPoints * kFields, benchmark::Counter::kIsRate);
}

// Times write per iteration; every 20 writes, untimed, empties the cache.
template <typename W, typename F>
void WriteLoop(benchmark::State& state, W write, F flush) {
  int n = 0;
  for (auto _ : state) {
    if (Error err = write()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    if (++n % 20 == 0) {
      state.PauseTiming();
      flush();
      state.ResumeTiming();
    }
  }
  Report(state);
}

void BM_WritePoints(benchmark::State& state) {
  const auto root = TempRoot("engine");
  auto index = std::make_shared<tsdb::testutil::FakeIndex>("db", true);
  auto e = NewEngine(1, index, (root / "data").string(), (root / "wal").string(), nullptr, TestOptions());
  e->SetEnabled(false);
  if (Error err = e->Open()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const auto points = Batch();
  WriteLoop(state, [&] { return e->WritePoints(points); }, [&] { (void)e->WriteSnapshot(); });
  (void)e->Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_WritePoints)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePointsCacheWriteMulti(benchmark::State& state) {
  const auto values = BatchValues();
  auto cache = NewCache(0);
  WriteLoop(state, [&] { return cache->WriteMulti(values); }, [&] { cache = NewCache(0); });
}
BENCHMARK(BM_WritePointsCacheWriteMulti)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePointsWALWriteMulti(benchmark::State& state) {
  const auto root = TempRoot("wal");
  std::filesystem::create_directories(root);
  WAL wal(root.string());
  if (Error err = wal.Open()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const auto values = BatchValues();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = values;  // the WAL takes the map over, as a point write hands it on
    state.ResumeTiming();
    if (auto r = wal.WriteMulti(std::move(copy)); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  Report(state);
  (void)wal.Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_WritePointsWALWriteMulti)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn::tsm1
