// Series per second of the engine's CreateIterator over one measurement of
// 100,000 series (one tag set, one value each in a TSM file), building a
// raw-read series iterator with its cursor for every series, with the series
// split over P workers (P: the processors the process may use) beside the
// same build on one thread, in the same run. Each figure carries the peak
// resident memory of one build in a child process of its own,
// "peak_rss_MiB" (the shard's own memory included, the same for both).
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/engine/inmem_shard.h"
#include "bench/peak_rss.h"
#include "pkg/pool/task.h"
#include "query/iterator.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/point_test_util.h"
#include "vornql/ast.h"

namespace vorn::tsm1 {
namespace {

constexpr int kSeries = 100000;

using ::vorn::bench::PeakMiB;

// An engine over an in-memory index and a series file holding field v of
// cpu,host=hNNNNNN for kSeries hosts, one value each, in one TSM file.
class Shard {
 public:
  Shard() : s_("iterator_bench") {
    err_ = s_.Open();
    if (err_) return;
    Engine& e = s_.engine();
    err_ = e.MeasurementFields("cpu")->CreateFieldIfNotExists("v", vornql::DataType::Float);
    std::vector<std::string> lines;
    lines.reserve(kSeries);
    for (int i = 0; i < kSeries && !err_; ++i) {
      const std::string key = fmt::format("cpu,host=h{:06d}", i);
      err_ = e.CreateSeriesIfNotExists(key, "cpu", models::ParseKey(key).second);
      lines.push_back(fmt::format("{} v={} {}", key, i, 1000 + i));
    }
    if (!err_) err_ = e.WritePoints(testutil::Points(lines));
    if (!err_) err_ = e.WriteSnapshot();
  }

  Engine& engine() { return s_.engine(); }
  const Error& err() const { return err_; }

 private:
  bench::InmemShard s_;
  Error err_;
};

Shard& shard() {
  static Shard s;
  return s;
}

// Builds the iterator over every series and closes it unread.
bool BuildOnce(Engine& e) {
  query::IteratorOptions opt;
  opt.Expr = std::make_shared<vornql::VarRef>("v");
  opt.StartTime = 0;
  opt.EndTime = 1'000'000'000'000;
  opt.Ascending = true;
  Result<query::IteratorPtr> itr = e.CreateIterator(context::Context::Background(), "cpu", opt);
  if (!itr || *itr == nullptr) return false;
  return (*itr)->Close().ok();
}

// Arg 0: the processors the process may use; otherwise that many workers.
void BM_CreateIterator(benchmark::State& state) {
  Shard& s = shard();
  if (s.err()) return state.SkipWithError(s.err().message().c_str());
  const int workers = state.range(0) == 0 ? int(pool::Processors()) : int(state.range(0));
  s.engine().setIteratorWorkers(workers);
  const double peak = PeakMiB([&] { return BuildOnce(s.engine()); });
  if (peak < 0) return state.SkipWithError("CreateIterator failed");
  for (auto _ : state) {
    if (!BuildOnce(s.engine())) state.SkipWithError("CreateIterator failed");
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  state.counters["workers"] = workers;
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_CreateIterator)->ArgName("workers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
