// Key walks over overlapping files, and the open of a directory of files.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

std::string KeyName(int i) { return fmt::format("cpu,host=server{:07d}#!~#usage", i); }

// A scratch directory of `files` TSM files; file f holds every key i with
// i % files != f (so each key sits in most files), one small block each.
class Shard {
 public:
  Shard(int files, int keys) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("filestore_bench_{}_{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
    std::vector<uint8_t> block(32, 7);
    block[0] = 0;
    for (int f = 0; f < files; ++f) {
      auto out = FileSink::Create((dir_ / (DefaultFormatFileName(f + 1, 1) + ".tsm")).string());
      auto w = NewTSMWriter(out->get());
      for (int i = 0; i < keys; ++i) {
        if (files > 1 && i % files == f) continue;
        (void)(*w)->WriteBlock(KeyName(i), 0, 10, block);
      }
      (void)(*w)->WriteIndex();
      (void)(*w)->Close();
    }
  }
  ~Shard() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

// Distinct keys per second of WalkKeys over range(0) files.
void BM_WalkKeys(benchmark::State& state) {
  const int files = int(state.range(0));
  const int keys = 20000;
  Shard shard(files, keys);
  FileStore s(shard.path());
  if (Error err = s.Open()) state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    int64_t n = 0;
    (void)s.WalkKeys("", [&](std::string_view, uint8_t) {
      ++n;
      return Error();
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * keys);
  (void)s.Close();
}
BENCHMARK(BM_WalkKeys)->Arg(1)->Arg(4)->Arg(16);

// Files opened per second, for range(0) files of 1000 keys.
void BM_Open(benchmark::State& state) {
  const int files = int(state.range(0));
  Shard shard(files, 1000);
  for (auto _ : state) {
    FileStore s(shard.path());
    if (Error err = s.Open()) state.SkipWithError(err.message().c_str());
    (void)s.Close();
  }
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_Open)->Arg(8)->Arg(64);

}  // namespace
}  // namespace vorn::tsm1
