// Reading speed of the snapshot reader alone, plain and gzip. The files come
// from TAMSEL_BENCH_SNAPSHOT and TAMSEL_BENCH_SNAPSHOT_GZ (snapshot_bench.js
// beside this file writes them and runs this binary); a benchmark without its file is skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tamsel/src/worker/heap_snapshot/aggregate_snapshot_file.h"

namespace {

void ReadSnapshot(benchmark::State& state, const char* variable, bool gzip) {
  const char* path = std::getenv(variable);
  if (path == nullptr || !std::filesystem::exists(path)) {
    state.SkipWithError((std::string(variable) + " names no file").c_str());
    return;
  }
  uint64_t bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    tamsel::ParseResult result = tamsel::ParseSnapshotStream(in, 0, gzip);
    if (result.failed) {
      state.SkipWithError(result.message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result.snapshot->nodes.size());
  }
  // Bytes of the file as stored: compressed bytes for the gzip variant.
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void BM_ReadPlain(benchmark::State& state) { ReadSnapshot(state, "TAMSEL_BENCH_SNAPSHOT", false); }
void BM_ReadGzip(benchmark::State& state) { ReadSnapshot(state, "TAMSEL_BENCH_SNAPSHOT_GZ", true); }

BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadGzip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
