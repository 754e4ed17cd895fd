// Costs of the text forms that dumps print once per value, and of the
// column writer that aligns their tables.
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/format/format.h"
#include "pkg/tabwriter/tabwriter.h"

namespace {

void BM_FormatFloat(benchmark::State& state) {
  double v = 1.234567;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::format::FormatFloat(v));
    v *= 1.0001;
  }
}
BENCHMARK(BM_FormatFloat);

void BM_Quote(benchmark::State& state) {
  const std::string s = "cpu,host=server01,region=us-west#!~#usage_idle\t\xff";
  for (auto _ : state) benchmark::DoNotOptimize(vorn::format::Quote(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Quote);

void BM_FormatTime(benchmark::State& state) {
  int64_t t = 1257894000123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::format::FormatTime(t));
    t += 1000000007;
  }
}
BENCHMARK(BM_FormatTime);

// One table of 1000 three-column rows, written and flushed.
void BM_TabwriterTable(benchmark::State& state) {
  std::string rows;
  for (int i = 0; i < 1000; i++) rows += "/data/db/rp/1/000000001-00000000" + std::to_string(i) + ".tsm\thealthy\t" + std::to_string(i * 37) + "\n";
  for (auto _ : state) {
    std::ostringstream out;
    vorn::tabwriter::Writer w(&out, 16, 8, 0, '\t', 0);
    (void)w.Write(rows);
    (void)w.Flush();
    benchmark::DoNotOptimize(out.str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_TabwriterTable);

}  // namespace

BENCHMARK_MAIN();
