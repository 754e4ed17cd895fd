// Series keys, segments and the series index: a walk over a full 256 MiB
// segment next to a memcpy of the same bytes; encoding plus decoding of
// series keys next to XXH64 of the same key bytes; building an index file
// next to XXH64 of its keys; and lookups in the file and in memory next to
// std::unordered_map::find of the same keys.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "tsdb/series_index.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

namespace {

using namespace vorn::tsdb;
using vorn::models::Tag;
using vorn::models::Tags;

// Each tags entry holds views into hosts, so the two vectors must stay together: a copied Series
// would have tags that still point into the hosts of the source.
struct Series {
  std::vector<std::string> names;
  std::vector<Tags> tags;
  std::vector<std::string> hosts;  // backing bytes of the tag values
};

// Names alternate and every third rack value is longer, so key lengths vary. Series 0 is
// disk_usage, server-0, r22; series 1 is cpu, server-1, r1; series 3 is cpu, server-3, r22.
Series MakeSeries(size_t n) {
  Series s;
  s.hosts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    s.names.push_back(i % 2 ? "cpu" : "disk_usage");
    s.hosts.push_back("server-" + std::to_string(i));
  }
  // A second loop, because the views need hosts at its final size: a reallocation would move short
  // strings, whose bytes can lie inside the string object.
  for (size_t i = 0; i < n; ++i) {
    s.tags.push_back(Tags{Tag{"host", std::string_view(s.hosts[i])}, Tag{"region", "us-west"}, Tag{"rack", i % 3 ? "r1" : "r22"}});
  }
  return s;
}

// A segment 6 (256 MiB) filled with inserts, made once per process.
class FullSegment {
 public:
  // Built on the first call, outside any timed loop, and destroyed at process exit, which also
  // removes the directory.
  static FullSegment& Get() {
    static FullSegment seg;
    return seg;
  }
  // Not null once Get has returned, since each failure in the constructor aborts.
  SeriesSegment& segment() { return *seg_; }
  ~FullSegment() {
    // Members are destroyed only after the destructor body, so without this reset the segment
    // would still exist while its file is removed.
    seg_.reset();
    std::filesystem::remove_all(dir_);
  }

 private:
  FullSegment() {
    // The process ID keeps two runs at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("vorn-series-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto s = CreateSeriesSegment(6, (dir_ / "0006").string());
    if (!s || (*s)->InitForWrite()) std::abort();
    std::string key, entry;
    // There is no count to stop at: IDs go 1, 9, 17 and so on until the next entry no longer fits.
    for (uint64_t id = 1;; id += 8) {
      key = AppendSeriesKey(std::move(key), id % 2 ? "cpu" : "disk_usage",
                            Tags{Tag{"host", vorn::models::Slice::Own("server-" + std::to_string(id))}, Tag{"region", "us-west"}});
      // The key is copied into the entry here, so key can be cleared on the next line while its
      // buffer is kept for the next round.
      entry = AppendSeriesEntry(std::move(entry), SeriesEntryInsertFlag, id, key);
      key.clear();
      // Asked before writing, so that a full segment ends the loop while a write that fails
      // aborts.
      if (!(*s)->CanWrite(entry)) break;
      if (!(*s)->WriteLogEntry(entry)) std::abort();
      // The encoder appends to the string it is given; without the clear, each write would repeat
      // the entries before it.
      entry.clear();
    }
    if ((*s)->Flush()) std::abort();
    seg_ = std::move(*s);
  }
  std::filesystem::path dir_;
  std::unique_ptr<SeriesSegment> seg_;
};

void BM_SeriesSegmentWalk(benchmark::State& state) {
  SeriesSegment& s = FullSegment::Get().segment();
  for (auto _ : state) {
    uint64_t sum = 0;
    // The sum takes the ID and the key's length, which gives the walk a result to keep; the
    // callback itself reads no key bytes.
    vorn::Error err = s.ForEachEntry([&sum](uint8_t, uint64_t id, int64_t, std::string_view key) {
      sum += id + key.size();
      return vorn::Error();
    });
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * s.Size());
}

void BM_SeriesSegmentMemcpy(benchmark::State& state) {
  SeriesSegment& s = FullSegment::Get().segment();
  // Allocated and zeroed before the loop, so the first touch of its pages is not timed as part of
  // the copy.
  std::vector<char> dst(size_t(s.Size()));
  for (auto _ : state) {
    std::memcpy(dst.data(), s.Data().data(), dst.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * s.Size());
}

void BM_SeriesKeyAppendParse(benchmark::State& state) {
  const Series s = MakeSeries(size_t(state.range(0)));
  std::string buf;
  // Moved into the parser and taken back from its result for each key, so one Tags object serves
  // the whole run.
  Tags tags;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < s.names.size(); ++i) {
      buf.clear();
      buf = AppendSeriesKey(std::move(buf), s.names[i], s.tags[i]);
      auto parsed = ParseSeriesKeyInto(buf, std::move(tags));
      if (!parsed) state.SkipWithError("parse");
      tags = std::move(parsed->second);
      // A key's bytes count once although it is both encoded and decoded, which keeps the rate
      // comparable with BM_SeriesKeyXXH64.
      bytes += int64_t(buf.size());
    }
  }
  state.SetBytesProcessed(bytes);
}

void BM_SeriesKeyXXH64(benchmark::State& state) {
  const Series s = MakeSeries(size_t(state.range(0)));
  std::vector<std::string> keys;
  // Keys are encoded ahead of the loop, leaving only the hashing to be timed.
  for (size_t i = 0; i < s.names.size(); ++i) keys.push_back(AppendSeriesKey("", s.names[i], s.tags[i]));
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& k : keys) {
      benchmark::DoNotOptimize(XXH64(k.data(), k.size(), 0));
      bytes += int64_t(k.size());
    }
  }
  state.SetBytesProcessed(bytes);
}

// One partition's segment of 50000 series with its index built, the keys
// in a fixed random order for lookups.
class IndexedSegment {
 public:
  static constexpr size_t kSeries = 50000;
  static IndexedSegment& Get() {
    static IndexedSegment x;
    return x;
  }
  ~IndexedSegment() {
    // The indexes go before the segments they were recovered from, and the directory goes last,
    // once nothing here holds its files.
    fileIndex_.reset();
    memIndex_.reset();
    segs_.clear();
    std::filesystem::remove_all(dir_);
  }
  // A vector of unique_ptr cannot be copied, so the result only refers to the segments; they stay
  // owned by segs_.
  SeriesSegments segs() const { return segs_; }
  const SeriesIndex& memory() const { return *memIndex_; }
  const SeriesIndex& file() const { return *fileIndex_; }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& shuffled() const { return shuffled_; }
  std::string IndexPath() const { return (dir_ / "index").string(); }

 private:
  IndexedSegment() {
    dir_ = std::filesystem::temp_directory_path() / ("vorn-series-index-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto s = CreateSeriesSegment(0, (dir_ / "0000").string());
    if (!s || (*s)->InitForWrite()) std::abort();
    const Series series = MakeSeries(kSeries);
    for (size_t i = 0; i < kSeries; ++i) {
      keys_.push_back(AppendSeriesKey("", series.names[i], series.tags[i]));
      // The ID follows from the position: key 0 gets 1, key 1 gets 9, key 49999 gets 399993.
      // BM_SeriesIndexUnorderedMapFind repeats this formula.
      if (!(*s)->WriteLogEntry(AppendSeriesEntry("", SeriesEntryInsertFlag, 1 + 8 * i, keys_.back()))) std::abort();
    }
    if ((*s)->Flush()) std::abort();
    segs_.push_back(std::move(*s));
    // Must come before the build below: there is no index file at this path yet, so Recover has to
    // take the entries from the segment and keep them in memory.
    memIndex_ = std::make_unique<SeriesIndex>(IndexPath());
    if (memIndex_->Open() || memIndex_->Recover(segs_)) std::abort();
    // The build is given a clone, leaving memIndex_ as the in-memory side of the comparison.
    if (BuildSeriesIndex(*memIndex_->Clone(), memIndex_->Count(), segs_, IndexPath(), nullptr)) std::abort();
    fileIndex_ = std::make_unique<SeriesIndex>(IndexPath());
    // A count of 0 in memory shows that the file covers the whole segment, so lookups through
    // fileIndex_ measure the file alone.
    if (fileIndex_->Open() || fileIndex_->Recover(segs_) || fileIndex_->InMemCount() != 0) std::abort();
    shuffled_ = keys_;
    // A fixed seed gives the same lookup order on each run, and the shuffle keeps lookups from
    // following insertion order.
    std::mt19937_64 rng(42);
    std::shuffle(shuffled_.begin(), shuffled_.end(), rng);
  }
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<SeriesSegment>> segs_;
  std::unique_ptr<SeriesIndex> memIndex_, fileIndex_;
  std::vector<std::string> keys_, shuffled_;
};

void BM_SeriesIndexBuild(benchmark::State& state) {
  IndexedSegment& x = IndexedSegment::Get();
  auto clone = x.memory().Clone();
  // A path of its own, because fileIndex_ was opened on IndexPath() and must not have its file
  // replaced.
  const std::string path = x.IndexPath() + ".bench";
  for (auto _ : state) {
    if (BuildSeriesIndex(*clone, clone->Count(), x.segs(), path, nullptr)) state.SkipWithError("build");
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(int64_t(state.iterations() * IndexedSegment::kSeries));
}

void BM_SeriesIndexKeysXXH64(benchmark::State& state) {
  IndexedSegment& x = IndexedSegment::Get();
  for (auto _ : state) {
    for (const std::string& k : x.keys()) benchmark::DoNotOptimize(XXH64(k.data(), k.size(), 0));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * IndexedSegment::kSeries));
}

void BM_SeriesIndexFindFile(benchmark::State& state) {
  IndexedSegment& x = IndexedSegment::Get();
  for (auto _ : state) {
    // Every key looked up was inserted, so this measures hits only; the same holds for the memory
    // and map versions.
    for (const std::string& k : x.shuffled()) benchmark::DoNotOptimize(x.file().FindIDBySeriesKey(x.segs(), k));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * IndexedSegment::kSeries));
}

void BM_SeriesIndexFindMemory(benchmark::State& state) {
  IndexedSegment& x = IndexedSegment::Get();
  for (auto _ : state) {
    for (const std::string& k : x.shuffled()) benchmark::DoNotOptimize(x.memory().FindIDBySeriesKey(x.segs(), k));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * IndexedSegment::kSeries));
}

void BM_SeriesIndexUnorderedMapFind(benchmark::State& state) {
  IndexedSegment& x = IndexedSegment::Get();
  std::unordered_map<std::string, uint64_t> m;
  // Filled before timing starts, with the IDs the segment holds: position 2 maps to 17.
  for (size_t i = 0; i < x.keys().size(); ++i) m[x.keys()[i]] = 1 + 8 * i;
  for (auto _ : state) {
    for (const std::string& k : x.shuffled()) benchmark::DoNotOptimize(m.find(k));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * IndexedSegment::kSeries));
}

BENCHMARK(BM_SeriesIndexBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesIndexKeysXXH64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesIndexFindFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesIndexFindMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesIndexUnorderedMapFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesSegmentWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesSegmentMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesKeyAppendParse)->Arg(10000);
BENCHMARK(BM_SeriesKeyXXH64)->Arg(10000);

}  // namespace

// Stands outside the unnamed namespace, since a main inside it would not be the program's entry
// point.
BENCHMARK_MAIN();
