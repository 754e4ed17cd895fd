// The report commands over a generated tree of 3 shards x 2 files, each file
// holding 20000 keys (4000 hosts x 5 fields) of 200 points; and deletetsm's
// rewrite of one of those files (no block dropped, so every block is copied)
// next to a plain copy of the same bytes with an fsync, so the ratio reads
// off one run.
//
// The tree is generated on first use into $VORN_BENCH_DIR (default
// /tmp/vorn_report_bench) and kept for later runs; remove it to regenerate.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/sample_dir.h"
#include "cmd/vorn_inspect/deletetsm/deletetsm.h"
#include "cmd/vorn_inspect/report/report.h"
#include "cmd/vorn_inspect/reportdisk/reportdisk.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"

namespace vorn {
namespace {

sampledata::Options BenchOptions() {
  sampledata::Options o;
  o.hosts = 4000;
  o.points = 200;
  return o;
}

const std::string& Dir() {
  static const std::string dir = bench::SampleDir("/tmp/vorn_report_bench", BenchOptions());
  return dir;
}

// Runs a command with its output discarded; keys per second are counted
// over all files of the tree.
template <typename C>
void RunReport(benchmark::State& state, std::vector<std::string> args) {
  args.push_back(Dir() + "/data");
  bench::NullBuf nb;
  std::ostream null(&nb);
  for (auto _ : state) {
    C c;
    c.Stdout = &null;
    c.Stderr = &null;
    if (Error err = c.Run(args)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  const int64_t keys = int64_t(sampledata::TSMFiles(Dir(), BenchOptions()).size()) * BenchOptions().hosts * 5;
  state.SetItemsProcessed(state.iterations() * keys);
}

void BM_ReportEstimate(benchmark::State& state) { RunReport<report::Command>(state, {}); }
void BM_ReportExact(benchmark::State& state) { RunReport<report::Command>(state, {"-exact"}); }
void BM_ReportDisk(benchmark::State& state) { RunReport<reportdisk::Command>(state, {}); }
void BM_ReportDiskDetailed(benchmark::State& state) { RunReport<reportdisk::Command>(state, {"-detailed"}); }
BENCHMARK(BM_ReportEstimate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReportExact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReportDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReportDiskDetailed)->Unit(benchmark::kMillisecond)->UseRealTime();

// A copy of the tree's first file beside it, rewritten or copied each round.
std::string CopyPath() {
  std::string src = sampledata::TSMFiles(Dir(), BenchOptions()).front();
  std::string dst = Dir() + "/copy.tsm";
  std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
  return dst;
}

void BM_CopyWithSync(benchmark::State& state) {
  const std::string src = CopyPath();
  const std::string dst = src + ".out";
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int in = ::open(src.c_str(), O_RDONLY);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0) {
      state.SkipWithError("open failed");
      return;
    }
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
      if (::write(out, buf.data(), size_t(n)) != n) state.SkipWithError("write failed");
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(std::filesystem::file_size(src)));
}
BENCHMARK(BM_CopyWithSync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleteTSMRewrite(benchmark::State& state) {
  const std::string path = CopyPath();
  bench::NullBuf nb;
  std::ostream null(&nb);
  for (auto _ : state) {
    deletetsm::Command c;
    c.Stdout = &null;
    c.Stderr = &null;
    if (Error err = c.Run({"-measurement", "absent", path})) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_DeleteTSMRewrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
