// Cost of committing and walking tombstone files.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/tombstone.h"

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;

// Zero-padding to seven digits makes the keys sort in numeric order for numbers below 10^7; offset
// 3000 with n = 1000 gives server0003000 to server0003999.
std::vector<std::string> Keys(int n, int offset) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(fmt::format("cpu,host=server{:07d}#!~#usage", offset + i));
  return keys;
}

// Both benchmarks get the same path, as the process id does not change, so anything left there is
// cleared first.
fs::path BenchDir() {
  fs::path dir = fs::temp_directory_path() / fmt::format("tombstone_bench_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// One commit of `range(0)` keys appended to a version 4 file.
void BM_CommitMember(benchmark::State& state) {
  const fs::path dir = BenchDir();
  Tombstoner t((dir / "000000001-000000001.tsm").string());
  const auto keys = Keys(int(state.range(0)), 0);
  for (auto _ : state) {
    (void)t.AddRange(keys, 0, 100);
    (void)t.Flush();
    // The delete is untimed and keeps the keys of earlier iterations from piling up under the next
    // commit.
    state.PauseTiming();
    (void)t.Delete();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_CommitMember)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A full walk of a version 4 file of 100 members of `range(0)` keys each.
void BM_WalkVersion4(benchmark::State& state) {
  const fs::path dir = BenchDir();
  const std::string path = (dir / "000000001-000000001.tsm").string();
  {
    Tombstoner w(path);
    // With 1000 keys per member, m = 3 writes keys 3000 to 3999 over the range 3 to 13, so no key
    // occurs in two members.
    for (int m = 0; m < 100; ++m) {
      (void)w.AddRange(Keys(int(state.range(0)), m * int(state.range(0))), m, m + 10);
      (void)w.Flush();
    }
  }
  int64_t seen = 0;
  for (auto _ : state) {
    // A new object per iteration, so that nothing held from the previous walk can shorten this
    // one.
    Tombstoner t(path);
    (void)t.Walk([&](const Tombstone& ts) {
      seen += int64_t(ts.Key.size());
      return Error();
    });
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(int64_t(state.iterations()) * 100 * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_WalkVersion4)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
