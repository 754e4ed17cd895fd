// dumptsi -series over a series file of 10^6 series (bench/series_file_dir.h)
// next to a bare walk of the same series file: every ID in order, its key
// read and split into name and tags. Both count series per second; each
// figure also carries the peak resident memory of one run in a child
// process of its own, "peak_rss_MiB" (the listing keeps every line until
// its end, to align its column).
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/peak_rss.h"
#include "bench/sample_dir.h"
#include "bench/series_file_dir.h"
#include "cmd/vorn_inspect/dumptsi/dumptsi.h"
#include "tsdb/series_file.h"
#include "tsdb/series_key.h"

namespace vorn {
namespace {

using bench::PeakMiB;

// An empty log file beside the series file: the path the command needs.
const std::string& LogPath() {
  static const std::string path = [] {
    std::string p = std::filesystem::path(bench::SeriesFileDir()).parent_path().string() + "/L0-00000001.tsl";
    if (!std::filesystem::exists(p)) std::ofstream(p).close();
    return p;
  }();
  return path;
}

bool WalkKeys() {
  tsdb::SeriesFile sfile(bench::SeriesFileDir());
  sfile.WithReadOnly();
  if (sfile.Open()) return false;
  auto itr = sfile.SeriesIDIterator();
  if (!itr) return false;
  size_t n = 0;
  for (;;) {
    auto e = (*itr)->Next();
    if (!e) return false;
    if (e->SeriesID == 0) break;
    auto parsed = tsdb::ParseSeriesKey(sfile.SeriesKey(e->SeriesID));
    if (!parsed) return false;
    n += parsed->second.size();
  }
  benchmark::DoNotOptimize(n);
  return !sfile.Close();
}

bool DumpSeries() {
  bench::NullBuf buf;
  std::ostream out(&buf);
  dumptsi::Command c;
  c.Stdout = &out;
  c.Stderr = &out;
  return !c.Run({"-series-file", bench::SeriesFileDir(), "-series", LogPath()});
}

void Run(benchmark::State& state, bool (*fn)()) {
  const double peak = PeakMiB(fn);
  if (peak < 0) state.SkipWithError("run failed");
  for (auto _ : state) {
    if (!fn()) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations() * bench::kSeriesFileSeries);
  state.counters["peak_rss_MiB"] = peak;
}

void BM_WalkSeriesKeys(benchmark::State& state) { Run(state, WalkKeys); }
BENCHMARK(BM_WalkSeriesKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DumpTSISeries(benchmark::State& state) { Run(state, DumpSeries); }
BENCHMARK(BM_DumpTSISeries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
