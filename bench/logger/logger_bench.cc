// Cost of one log entry per layout, and of one identifier.
#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "pkg/snowflake/snowflake.h"

namespace {

// Receives the entry text and drops it, so the benchmarks measure the work before output and no
// I/O. Both logging benchmarks write through it, one with entries at the logger's level and one
// with entries below it; the identifier benchmark does not use it.
class DiscardOutput : public vorn::logger::Output {
 protected:
  void Write(std::string_view data) override { benchmark::DoNotOptimize(data.data()); }
};

void BM_Entry(benchmark::State& state) {
  DiscardOutput out;
  // The argument is cast unchecked, so 0, 1 and 2 registered below must remain valid Encoding
  // values.
  const auto enc = static_cast<vorn::logger::Encoding>(state.range(0));
  // The three context fields are attached once, outside the timed loop.
  vorn::logger::Logger log =
      vorn::logger::Logger(out, enc, vorn::logger::Level::kInfo)
          .With({vorn::logger::String("log_id", "0Ab3dE5fG7h"), vorn::logger::Database("db0"),
                 vorn::logger::Shard(12)});
  for (auto _ : state) {
    log.Info("Opened file", {vorn::logger::String("path", "/var/lib/data/db0/rp/12/000000001-000000001.tsm"),
                             vorn::logger::Int64("id", 7),
                             vorn::logger::Duration("duration", std::chrono::nanoseconds(1234567))});
  }
}
BENCHMARK(BM_Entry)->Arg(0)->Arg(1)->Arg(2);

void BM_DroppedEntry(benchmark::State& state) {
  DiscardOutput out;
  vorn::logger::Logger log(out, vorn::logger::Encoding::kLogfmt, vorn::logger::Level::kWarn);
  // Info is below kWarn, yet the field list is still built on each call because arguments are
  // evaluated first.
  for (auto _ : state) log.Info("dropped", {vorn::logger::Int64("id", 7)});
}
BENCHMARK(BM_DroppedEntry);

void BM_NextString(benchmark::State& state) {
  vorn::snowflake::Generator g(0);
  for (auto _ : state) benchmark::DoNotOptimize(g.NextString());
}
BENCHMARK(BM_NextString);

}  // namespace

BENCHMARK_MAIN();
