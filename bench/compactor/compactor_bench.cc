/*
 * Times compaction planning and compaction itself separately. The planning benchmark gives the
 * planner a file listing that exists only in memory, and hands each plan's groups back before
 * asking for the next. The compaction benchmark writes real TSM files into a scratch directory,
 * closes them, opens a file store over that directory, and compacts the same inputs in every
 * iteration, removing the output files each time.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <random>

#include "tsdb/engine/tsm1/compactor.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

// A store of level-1 generations held in memory.
class memStore final : public fileStore {
 public:
  // Each generation has one file, at sequence 1, and all have the same size of 1 MiB. The paths
  // are names only: nothing is created under /d.
  explicit memStore(int generations) {
    for (int g = 1; g <= generations; g++) {
      FileStat f;
      f.Path = "/d/" + DefaultFormatFileName(g, 1) + ".tsm";
      f.Size = 1 << 20;
      stats_->push_back(f);
    }
  }
  int BlockCount(const std::string&, int) const override { return 0; }
  int64_t LastModified() const override { return lastModified; }
  Result<FileNameParts> ParseFileName(const std::string& path) const override { return DefaultParseFileName(path); }
  // Hands out the shared vector itself, not a copy. Its contents stay fixed after construction, so
  // a changed lastModified is the only sign of a new listing.
  std::shared_ptr<const std::vector<FileStat>> Stats() override { return stats_; }
  int64_t lastModified = 1;

 private:
  std::shared_ptr<std::vector<FileStat>> stats_ = std::make_shared<std::vector<FileStat>>();
};

// PlanLevel(1) and Release over range(0) generations; range(1) set makes the
// store change before every plan, so the listing is rebuilt each time.
void BM_PlanLevel(benchmark::State& state) {
  auto store = std::make_shared<memStore>(static_cast<int>(state.range(0)));
  auto planner = NewDefaultPlanner(store, std::chrono::nanoseconds(0));
  for (auto _ : state) {
    if (state.range(1) != 0) store->lastModified++;
    auto groups = planner->PlanLevel(1);
    benchmark::DoNotOptimize(groups);
    planner->Release(groups);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanLevel)->Args({1000, 0})->Args({1000, 1});

// CompactFull (range(0) = 0) or CompactFast (1) of four files of 100 keys of
// 1000 points each; bytes are those of the inputs.
void BM_Compact(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("compactor_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The fixed seed gives the same values, and so the same work, in every run.
  std::mt19937_64 rng(1);
  std::vector<std::string> inputs;
  int64_t bytes = 0;
  for (int g = 1; g <= 4; g++) {
    std::string path = (dir / (DefaultFormatFileName(g, 1) + ".tsm")).string();
    auto out = FileSink::Create(path);
    auto w = NewTSMWriter(out->get());
    for (int k = 0; k < 100; k++) {
      Values v;
      // File g covers times g * 1000 to g * 1000 + 999: 1000-1999 in the first, 2000-2999 in the
      // second. All four files hold the same keys, but their time ranges never overlap.
      for (int t = 0; t < 1000; t++) v.push_back(NewFloatValue(g * 1000 + t, double(rng() % 1000)));
      (void)(*w)->Write("key" + std::to_string(1000 + k), v);
    }
    (void)(*w)->WriteIndex();
    (void)(*w)->Close();
    bytes += static_cast<int64_t>(std::filesystem::file_size(path));
    inputs.push_back(path);
  }
  auto store = NewFileStore(dir.string());
  if (store->Open()) {
    state.SkipWithError("open store");
    return;
  }
  Compactor c;
  c.Dir = dir.string();
  c.FileStore = CompactorFileStore(store.get());
  c.Open();
  for (auto _ : state) {
    CompactionOutput out = state.range(0) != 0 ? c.CompactFast(inputs) : c.CompactFull(inputs);
    // The break, unlike a return, still reaches the closing of the store and the removal of the
    // directory below.
    if (out.err) {
      state.SkipWithError(out.err.message().c_str());
      break;
    }
    (void)removeTmpFiles(out.files);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  (void)store->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Compact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::tsm1
