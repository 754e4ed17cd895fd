// The series-file verifier over a series file of 10^6 series (eight
// partitions of two segments each, with index files), next to a plain read
// of the same files (read(2) into a 128 KiB buffer). Each figure also
// carries the peak resident memory of one run in a child process of its
// own, "peak_rss_MiB".
//
// The series file is that of bench/series_file_dir.h.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peak_rss.h"
#include "bench/series_file_dir.h"
#include "cmd/vorn_inspect/verify/seriesfile/verify.h"

namespace vorn {
namespace {

using bench::PeakMiB;

const std::string& Dir() { return bench::SeriesFileDir(); }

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
