// The series-file verifier over a series file of 10^6 series (eight
// partitions of two segments each, with index files), next to a plain read
// of the same files (read(2) into a 128 KiB buffer). Each figure also
// carries the peak resident memory of one run in a child process of its
// own, "peak_rss_MiB".
//
// The series file is generated on first use into $VORN_BENCH_DIR (default
// /tmp/vorn_seriesfile_bench) and kept for later runs; remove it to
// regenerate.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/peak_rss.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "cmd/vorn_inspect/verify/seriesfile/verify.h"
#include "pkg/pool/task.h"
#include "tsdb/series_key.h"
#include "tsdb/series_partition.h"

namespace vorn {
namespace {

constexpr int kSeries = 1000000;

using bench::PeakMiB;

bool Generate(const std::string& dir) {
  std::vector<std::string> keys;
  keys.reserve(kSeries);
  for (int i = 0; i < kSeries; ++i) {
    const std::string host = fmt::format("server{:07d}", i);
    keys.push_back(tsdb::AppendSeriesKey(
        "", "cpu", models::Tags{models::Tag{"host", std::string_view(host)}, models::Tag{"region", "us-west"}}));
  }
  if (Error err = sampledata::WriteSeriesFile(dir, keys)) {
    std::fprintf(stderr, "generate %s: %s\n", dir.c_str(), err.message().c_str());
    return false;
  }
  // Index files, as a rebuild leaves them.
  for (int p = 0; p < tsdb::SeriesFilePartitionN; ++p) {
    tsdb::SeriesPartition part(p, fmt::format("{}/{:02x}", dir, p), nullptr);
    if (part.Open() || tsdb::SeriesPartitionCompactor().Compact(&part) || part.Close()) return false;
  }
  return true;
}

// The series file; generated in a child process, so that this process's
// memory stays that of the benchmarks alone.
const std::string& Dir() {
  static const std::string dir = [] {
    const char* env = std::getenv("VORN_BENCH_DIR");
    std::string d = std::string(env ? env : "/tmp/vorn_seriesfile_bench") + "/_series";
    if (!std::filesystem::exists(d + "/07/index") && PeakMiB([&] { return Generate(d); }) < 0) std::exit(1);
    return d;
  }();
  return dir;
}

std::vector<std::string> Files() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Dir())) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  return files;
}

int64_t TotalBytes(const std::vector<std::string>& files) {
  int64_t n = 0;
  for (const std::string& f : files) n += int64_t(std::filesystem::file_size(f));
  return n;
}

bool ReadAll(const std::vector<std::string>& files) {
  std::vector<char> buf(128 * 1024);
  for (const std::string& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) return false;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  return true;
}

bool VerifyOnce() {
  seriesfile::Verify v = seriesfile::NewVerify();
  seriesfile::verifyResult r = v.VerifySeriesFile(Dir());
  return r.valid && r.err.ok();
}

void BM_ReadSeriesFiles(benchmark::State& state) {
  const std::vector<std::string> files = Files();
  const double peak = PeakMiB([&] { return ReadAll(files); });
  for (auto _ : state) {
    if (!ReadAll(files)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(files));
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_ReadSeriesFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifySeriesFile(benchmark::State& state) {
  const std::vector<std::string> files = Files();
  const double peak = PeakMiB(VerifyOnce);
  if (peak < 0) state.SkipWithError("verification failed");
  for (auto _ : state) {
    if (!VerifyOnce()) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(files));
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_VerifySeriesFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
