// Keys of a TSM file of 10^6 keys (10^6 series of one field) added to a new
// TSI index as buildtsi adds them, in batches of 10000, next to a bare walk
// over the same keys (KeyAt and the split of the series key from the field).
// Both report keys per second.
//
// The TSM file is generated on first use into $VORN_BENCH_DIR (default
// /tmp/vorn_buildtsi_bench) and kept for later runs; remove it to regenerate.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/series_file.h"

namespace vorn {
namespace {

constexpr int kKeys = 1000000;

std::string BenchDir() {
  const char* d = std::getenv("VORN_BENCH_DIR");
  return std::string(d != nullptr ? d : "/tmp/vorn_buildtsi_bench");
}

// The TSM file, written once.
const std::string& TSMFile() {
  static const std::string path = [] {
    const std::string p = BenchDir() + "/000000001-000000001.tsm";
    if (std::filesystem::exists(p)) return p;
    std::filesystem::create_directories(BenchDir());
    auto block = sampledata::FloatBlock(std::vector<int64_t>{1}, std::vector<double>{1});
    std::vector<sampledata::Block> blocks;
    blocks.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
      blocks.push_back({fmt::format("cpu,host=server{:07d},region=us-west#!~#usage", i), 1, 1, *block});
    }
    if (Error err = sampledata::WriteTSMFile(p, blocks)) {
      std::fprintf(stderr, "generate %s: %s\n", p.c_str(), err.message().c_str());
      std::exit(1);
    }
    return p;
  }();
  return path;
}

void BM_IndexTSMFile(benchmark::State& state) {
  const std::string& path = TSMFile();
  const std::string work = BenchDir() + "/work";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(work);
    tsdb::SeriesFile sfile(work + "/_series");
    if (sfile.Open()) state.SkipWithError("series file");
    auto idx = tsi1::NewIndex(&sfile, "", {tsi1::WithPath(work + "/index"), tsi1::DisableFsync(),
                                           tsi1::WithLogFileBufferSize(buildtsi::LogFileBufferSize(10000))});
    if (idx->Open()) state.SkipWithError("index open");
    state.ResumeTiming();
    if (Error err = buildtsi::IndexTSMFile(idx.get(), path, buildtsi::defaultBatchSize, logger::Logger(), false)) {
      state.SkipWithError(err.message().c_str());
    }
    idx->Compact();
    idx->Wait();
    state.PauseTiming();
    (void)idx->Close();
    (void)sfile.Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_IndexTSMFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_KeyAtWalk(benchmark::State& state) {
  auto f = tsm1::OSFile::Open(TSMFile());
  auto r = tsm1::NewTSMReader(std::move(*f));
  if (!r) {
    state.SkipWithError("reader");
    return;
  }
  size_t sum = 0;
  for (auto _ : state) {
    for (int i = 0, n = (*r)->KeyCount(); i < n; ++i) {
      sum += tsm1::SeriesAndFieldFromCompositeKey((*r)->KeyAt(i).first).first.size();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
  (void)(*r)->Close();
}
BENCHMARK(BM_KeyAtWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
