// Index keys walked per second by a delete of 10,000 series (every 100th)
// from a shard whose TSM file holds 1M keys, with a range that meets the
// file's time range but none of its values, so that every delete walks the
// same keys; beside a plain walk of the same index keys (key, series part,
// comparison with the next series to delete), in the same run.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/engine/inmem_shard.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

constexpr int kKeys = 1000000;
constexpr int kEvery = 100;  // one series of every 100 is deleted

std::string seriesKey(int i) { return fmt::format("cpu,host=h{:07d}", i); }

// An engine over one TSM file of kKeys keys, each with values at 0 and 100,
// an in-memory index and an empty series file.
class Shard {
 public:
  Shard() : s_("delete_bench") {
    err_ = writeFile(s_.ShardDir() + "/" + DefaultFormatFileName(1, 1) + ".tsm");
    if (!err_) err_ = s_.Open();
    for (int i = 0; i < kKeys; i += kEvery) deleted_.push_back(seriesKey(i));
  }

  Engine& engine() { return s_.engine(); }
  const std::vector<std::string>& deleted() const { return deleted_; }
  const Error& err() const { return err_; }

 private:
  static Error writeFile(const std::string& path) {
    auto out = FileSink::Create(path);
    if (!out) return out.error();
    auto w = NewTSMWriter(out->get());
    if (!w) return w.error();
    FloatValues vals{FloatValue{0, 1}, FloatValue{100, 2}};
    auto block = Encode(vals);
    if (!block) return block.error();
    for (int i = 0; i < kKeys; ++i) {
      VORN_RETURN_IF_ERROR((*w)->WriteBlock(seriesKey(i) + "#!~#v", 0, 100, *block));
    }
    VORN_RETURN_IF_ERROR((*w)->WriteIndex());
    return (*w)->Close();
  }

  bench::InmemShard s_;
  std::vector<std::string> deleted_;
  Error err_;
};

Shard& shard() {
  static Shard s;
  return s;
}

void BM_DeleteSeriesRange(benchmark::State& state) {
  Shard& s = shard();
  if (s.err()) return state.SkipWithError(s.err().message().c_str());
  int64_t t = 1;
  for (auto _ : state) {
    std::vector<std::string> keys = s.deleted();
    // A new empty range each time: tombstones are recorded, no key goes.
    if (Error err = s.engine().deleteSeriesRange(keys, t, t)) state.SkipWithError(err.message().c_str());
    t += 2;
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_DeleteSeriesRange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkIndexKeys(benchmark::State& state) {
  Shard& s = shard();
  if (s.err()) return state.SkipWithError(s.err().message().c_str());
  const std::vector<std::string>& keys = s.deleted();
  std::shared_ptr<TSMFile> f = s.engine().FileStore->Files()->front();
  int64_t matched = 0;
  for (auto _ : state) {
    size_t j = 0;
    for (int i = 0, n = f->KeyCount(); i < n; ++i) {
      const std::string_view series = SeriesAndFieldFromCompositeKey(f->KeyAt(i).first).first;
      while (j < keys.size() && keys[j] < series) ++j;
      if (j >= keys.size()) break;
      if (keys[j] == series) ++matched;
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_WalkIndexKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
