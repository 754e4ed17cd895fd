// The verify command over a generated data directory of about 1 GiB, next
// to a plain read of the same files (read(2) into a 128 KiB buffer, as cat
// does), so the ratio of verify's speed to the read speed reads off one run.
// Both read from the page cache once the first iteration has warmed it.
//
// The directory is generated on first use into $VORN_BENCH_DIR (default
// /tmp/vorn_verify_bench) and kept for later runs; remove it to regenerate.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "cmd/vorn_inspect/verify/tsm/verify.h"

namespace vorn {
namespace {

// About 1 GiB: 3 shards x 2 files x 145 hosts x 5 fields x 100000 points.
sampledata::Options BenchOptions() {
  sampledata::Options o;
  o.hosts = 145;
  o.points = 100000;
  o.noisy = true;
  return o;
}

const std::string& Dir() {
  static const std::string dir = [] {
    const char* env = std::getenv("VORN_BENCH_DIR");
    std::string d = env ? env : "/tmp/vorn_verify_bench";
    if (!std::filesystem::exists(d + "/data")) {
      if (Error err = sampledata::Generate(d, BenchOptions())) {
        std::fprintf(stderr, "generate %s: %s\n", d.c_str(), err.message().c_str());
        std::exit(1);
      }
    }
    return d;
  }();
  return dir;
}

int64_t TotalBytes(const std::vector<std::string>& files) {
  int64_t n = 0;
  for (const std::string& f : files) n += int64_t(std::filesystem::file_size(f));
  return n;
}

void BM_Cat(benchmark::State& state) {
  std::vector<std::string> files = sampledata::TSMFiles(Dir(), BenchOptions());
  std::vector<char> buf(128 * 1024);
  for (auto _ : state) {
    for (const std::string& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY);
      if (fd < 0) {
        state.SkipWithError("open failed");
        return;
      }
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(files));
}
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime();

// Discards what is written.
struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_Verify(benchmark::State& state) {
  std::vector<std::string> files = sampledata::TSMFiles(Dir(), BenchOptions());
  NullBuf nb;
  std::ostream null(&nb);
  for (auto _ : state) {
    tsm::Command c;
    c.Stdout = &null;
    c.Stderr = &null;
    if (Error err = c.Run({"-dir", Dir()})) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(files));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
