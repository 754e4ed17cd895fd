// Values per second of the engine's cursors over one key of 1M float values
// in blocks of 1000, with a cache of 100k values interleaved with the file
// values over the whole time range. Beside them, in the same run: decoding
// the same blocks into one array without merging (DecodeArrayBlock), and
// copying 1M timestamps and values (16 bytes a value). Points per second of
// a series iterator over the same key, with 0, 2 or 4 auxiliary cursors and
// one condition cursor, each reading the key again, go beside the bare
// value cursor (BM_ValueCursor).
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/array_cursor.h"
#include "tsdb/engine/tsm1/array_encoding.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/iterator.h"
#include "tsdb/engine/tsm1/key_cursor.h"
#include "tsdb/engine/tsm1/value_cursor.h"
#include "tsdb/engine/tsm1/writer.h"
#include "vornql/parser.h"

namespace vorn::tsm1 {
namespace {

const std::string kKey = "cpu,host=server01#!~#usage";
constexpr int kBlocks = 1000;
constexpr int kPointsPerBlock = 1000;
constexpr int64_t kStep = 10;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The shard of one file, the encoded blocks it holds and the cache, made
// once for all benchmarks.
class Shard {
 public:
  Shard() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("engine_bench_{}", ::getpid());
    std::filesystem::create_directories(dir_);
    auto out = FileSink::Create((dir_ / (DefaultFormatFileName(1, 1) + ".tsm")).string());
    if (!out) {
      err_ = out.error();
      return;
    }
    auto w = NewTSMWriter(out->get());
    for (int b = 0; b < kBlocks && !err_; ++b) {
      FloatValues vals;
      for (int i = 0; i < kPointsPerBlock; ++i) {
        const int64_t n = int64_t(b) * kPointsPerBlock + i;
        vals.push_back(FloatValue{n * kStep, double(n % 97) * 0.25});
      }
      auto block = Encode(vals);
      if (!block) {
        err_ = block.error();
        break;
      }
      err_ = (*w)->WriteBlock(kKey, vals.front().unixnano, vals.back().unixnano, *block);
      blocks_.push_back(std::move(*block));
    }
    if (!err_) err_ = (*w)->WriteIndex();
    if (!err_) err_ = (*w)->Close();
    // Every tenth file value has a cache value half a step after it.
    for (int64_t n = 0; n < int64_t(kBlocks) * kPointsPerBlock; n += 10) {
      cache_.push_back(NewFloatValue(n * kStep + kStep / 2, double(n)));
    }
    store_ = NewFileStore(dir_.string());
    if (!err_) err_ = store_->Open();
  }
  ~Shard() {
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }

  FileStore& store() { return *store_; }
  const std::vector<std::vector<uint8_t>>& blocks() const { return blocks_; }
  const Values& cache() const { return cache_; }
  const Error& err() const { return err_; }

 private:
  std::filesystem::path dir_;
  std::vector<std::vector<uint8_t>> blocks_;
  Values cache_;
  std::unique_ptr<FileStore> store_;
  Error err_;
};

Shard& shard() {
  static Shard s;
  return s;
}

void BM_ValueCursor(benchmark::State& state) {
  Shard& s = shard();
  if (s.err()) return state.SkipWithError(s.err().message().c_str());
  const bool ascending = state.range(0) != 0;
  const int64_t seek = ascending ? kMin : kMax;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Values cache = s.cache();
    state.ResumeTiming();
    auto c = newFloatCursor(seek, ascending, std::move(cache),
                            s.store().KeyCursor(context::Context::Background(), kKey, seek, ascending));
    double sum = 0;
    for (;;) {
      auto [t, v] = c->nextFloat();
      if (t == tsdb::EOF_) break;
      sum += v;
      ++n;
    }
    benchmark::DoNotOptimize(sum);
    if (Error err = c->close()) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_ValueCursor)->Arg(1)->Arg(0)->ArgName("asc")->Unit(benchmark::kMillisecond);

void BM_ArrayCursor(benchmark::State& state) {
  Shard& s = shard();
  if (s.err()) return state.SkipWithError(s.err().message().c_str());
  const bool ascending = state.range(0) != 0;
  floatArrayAscendingCursor asc;
  floatArrayDescendingCursor desc;
  cursors::FloatArrayCursor* c = ascending ? static_cast<cursors::FloatArrayCursor*>(&asc) : &desc;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Values cache = s.cache();
    state.ResumeTiming();
    auto key = s.store().KeyCursor(context::Context::Background(), kKey, ascending ? kMin : kMax, ascending);
    if (ascending) {
      asc.reset(kMin, kMax, std::move(cache), std::move(key));
    } else {
      desc.reset(kMax, kMin, std::move(cache), std::move(key));
    }
    for (;;) {
      const cursors::FloatArray* a = c->Next();
      if (a->Len() == 0) break;
      benchmark::DoNotOptimize(a->Values.data());
      n += a->Len();
    }
    if (Error err = c->Err()) state.SkipWithError(err.message().c_str());
    c->Close();
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_ArrayCursor)->Arg(1)->Arg(0)->ArgName("asc")->Unit(benchmark::kMillisecond);

void BM_SeriesIterator(benchmark::State& state) {
  Shard& s = shard();
  if (s.err()) return state.SkipWithError(s.err().message().c_str());
  const int auxN = int(state.range(0));
  query::IteratorOptions opt;
  opt.StartTime = kMin;
  opt.EndTime = kMax;
  opt.Ascending = true;
  auto cond = vornql::ParseExpr("c >= 0");
  if (!cond) return state.SkipWithError(cond.error().message().c_str());
  opt.Condition = *cond;
  // A value cursor over the key with its own copy of the cache.
  auto valueCursor = [&] {
    state.PauseTiming();
    Values cache = s.cache();
    state.ResumeTiming();
    return newFloatCursor(kMin, true, std::move(cache),
                          s.store().KeyCursor(context::Context::Background(), kKey, kMin, true));
  };
  int64_t n = 0;
  for (auto _ : state) {
    cursorsAt aux;
    for (int i = 0; i < auxN; ++i) aux.push_back(newBufCursor(valueCursor(), true));
    cursorsAt conds = {newBufCursor(valueCursor(), true)};
    auto itr = newFloatIterator("cpu", {}, opt, valueCursor(), std::move(aux), std::move(conds), {"c"});
    double sum = 0;
    for (;;) {
      Result<query::FloatPoint*> p = itr->Next();
      if (!p) return state.SkipWithError(p.error().message().c_str());
      if (*p == nullptr) break;
      sum += (*p)->Value;
      ++n;
    }
    benchmark::DoNotOptimize(sum);
    if (Error err = itr->Close()) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SeriesIterator)->Arg(0)->Arg(2)->Arg(4)->ArgName("aux")->Unit(benchmark::kMillisecond);

// The same blocks decoded one after the other into one array.
void BM_CursorDecodeArrayBlock(benchmark::State& state) {
  Shard& s = shard();
  if (s.err()) return state.SkipWithError(s.err().message().c_str());
  cursors::FloatArray a;
  int64_t n = 0;
  for (auto _ : state) {
    for (const auto& b : s.blocks()) {
      if (Error err = DecodeFloatArrayBlock(b, &a)) return state.SkipWithError(err.message().c_str());
      benchmark::DoNotOptimize(a.Values.data());
      n += a.Len();
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_CursorDecodeArrayBlock)->Unit(benchmark::kMillisecond);

// Copying the timestamps and values of the key, 16 bytes a value.
void BM_CursorMemcpy(benchmark::State& state) {
  const size_t count = size_t(kBlocks) * kPointsPerBlock;
  std::vector<int64_t> ts(count, 7), tsOut(count);
  std::vector<double> vs(count, 0.5), vsOut(count);
  for (auto _ : state) {
    std::memcpy(tsOut.data(), ts.data(), count * sizeof(int64_t));
    std::memcpy(vsOut.data(), vs.data(), count * sizeof(double));
    benchmark::DoNotOptimize(tsOut.data());
    benchmark::DoNotOptimize(vsOut.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
}
BENCHMARK(BM_CursorMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::tsm1
