// Values per second of key cursor reads over 1, 2 and 4 files whose blocks
// of the key all overlap, next to decoding the same blocks one by one.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/key_cursor.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

const std::string kKey = "cpu,host=server01#!~#usage";
constexpr int kBlocks = 100;
constexpr int kPointsPerBlock = 1000;

// A scratch shard of `files` files. File f holds the key's timestamps
// i * files + f, in blocks of kPointsPerBlock, so block b of every file
// overlaps block b of every other file and no timestamp is shared.
class Shard {
 public:
  explicit Shard(int files) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("cursor_bench_{}_{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
    for (int f = 0; f < files; ++f) {
      auto out = FileSink::Create((dir_ / (DefaultFormatFileName(f + 1, 1) + ".tsm")).string());
      auto w = NewTSMWriter(out->get());
      for (int b = 0; b < kBlocks; ++b) {
        FloatValues vals;
        for (int i = 0; i < kPointsPerBlock; ++i) {
          int64_t t = int64_t(b * kPointsPerBlock + i) * files + f;
          vals.push_back(FloatValue{t * 1000000000, double(t % 97) * 0.25});
        }
        auto block = Encode(vals);
        (void)(*w)->WriteBlock(kKey, vals.front().unixnano, vals.back().unixnano, *block);
      }
      (void)(*w)->WriteIndex();
      (void)(*w)->Close();
    }
    store_ = NewFileStore(dir_.string());
    err_ = store_->Open();
  }
  ~Shard() {
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  FileStore& store() { return *store_; }
  const Error& err() const { return err_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<FileStore> store_;
  Error err_;
};

void BM_KeyCursorArray(benchmark::State& state) {
  Shard shard(int(state.range(0)));
  if (shard.err()) state.SkipWithError(shard.err().message().c_str());
  const bool ascending = state.range(1) != 0;
  const int64_t seek = ascending ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  cursors::FloatArray a;
  int64_t n = 0;
  for (auto _ : state) {
    auto c = shard.store().KeyCursor(context::Context::Background(), kKey, seek, ascending);
    for (;;) {
      auto r = c->ReadFloatArrayBlock(&a);
      if (!r || (*r)->Len() == 0) break;
      n += (*r)->Len();
      c->Next();
    }
  }
  state.counters["values/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyCursorArray)->ArgsProduct({{1, 2, 4}, {1, 0}})->ArgNames({"files", "asc"});

void BM_KeyCursorList(benchmark::State& state) {
  Shard shard(int(state.range(0)));
  if (shard.err()) state.SkipWithError(shard.err().message().c_str());
  FloatValues buf;
  int64_t n = 0;
  for (auto _ : state) {
    auto c = shard.store().KeyCursor(context::Context::Background(), kKey, std::numeric_limits<int64_t>::min(), true);
    for (;;) {
      auto r = c->ReadFloatBlock(&buf);
      if (!r || r->empty()) break;
      n += int64_t(r->size());
      buf = std::move(*r);
      c->Next();
    }
  }
  state.counters["values/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyCursorList)->Arg(1)->Arg(2)->Arg(4)->ArgName("files");

// Every block of the key decoded once into one array, without merging.
void BM_DecodeOnly(benchmark::State& state) {
  Shard shard(int(state.range(0)));
  if (shard.err()) state.SkipWithError(shard.err().message().c_str());
  auto files = shard.store().Files();
  cursors::FloatArray a;
  int64_t n = 0;
  for (auto _ : state) {
    for (const auto& f : *files) {
      for (const IndexEntry& e : f->Entries(kKey)) {
        if (Error err = f->ReadFloatArrayBlockAt(e, &a)) state.SkipWithError(err.message().c_str());
        n += a.Len();
      }
    }
  }
  state.counters["values/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnly)->Arg(1)->Arg(2)->Arg(4)->ArgName("files");

}  // namespace
}  // namespace vorn::tsm1
