// The TSI index: one run over its 8 partitions next to asking the same 8
// partitions in a loop on one thread; batch creation of 1M series in
// batches of 10k by 1 to 15 writers next to the series file's batch
// creation of the same series; a tag value's series answered from the cache
// and merged over the partitions next to CRoaring's or of the partitions'
// bitmaps.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "models/points.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/series_file.h"

namespace {

using namespace vorn;

// A scratch directory with a series file, removed when done.
struct Scratch {
  explicit Scratch(const std::string& tag) {
    // The tag keeps apart the scratch directories of one process, and the process ID those of
    // processes running at the same time. A directory left by an earlier process with the same ID
    // is removed first.
    dir = std::filesystem::temp_directory_path() / ("vorn_tsi_index_bench_" + tag + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    sfile = std::make_unique<tsdb::SeriesFile>((dir / "_series").string());
    if (sfile->Open()) std::abort();
  }
  ~Scratch() {
    (void)sfile->Close();
    std::filesystem::remove_all(dir);
  }
  // The index is opened on a subdirectory and borrows the series file through a raw pointer, so it
  // must be destroyed before this Scratch. Fsync is off and the log limit is 1 GiB, which keeps
  // disk syncs and log rotation from dominating the numbers.
  std::unique_ptr<tsi1::Index> NewIndex(const std::string& name, int cacheSize = tsi1::DefaultSeriesIDSetCacheSize) {
    auto idx = tsi1::NewIndex(sfile.get(), "db", {tsi1::WithPath((dir / name).string()), tsi1::DisableFsync(),
                                                   tsi1::WithMaximumLogFileSize(int64_t(1) << 30),
                                                   tsi1::WithSeriesIDCacheSize(cacheSize)});
    if (idx->Open()) std::abort();
    return idx;
  }
  std::filesystem::path dir;
  std::unique_ptr<tsdb::SeriesFile> sfile;
};

// Series cpu,host=h<i % hosts>,id=<i> in the parallel lists of a batch.
struct Series {
  // Builds series first to first + n - 1. With 1000 hosts, series 10007 gets host h7 and id 10007,
  // so the id tag makes each series unique while the hosts repeat.
  Series(int64_t first, int64_t n, int hosts) {
    for (int64_t i = first; i < first + n; ++i) {
      hostStore.push_back("h" + std::to_string(i % hosts));
      idStore.push_back(std::to_string(i));
    }
    // Tags hold views into the two stores, so this loop starts only when both are complete; a
    // store that grew later would move its strings and leave the views dangling.
    for (size_t i = 0; i < hostStore.size(); ++i) {
      tags.push_back(models::Tags{models::Tag{"host", std::string_view(hostStore[i])},
                                  models::Tag{"id", std::string_view(idStore[i])}});
      keyStore.push_back(models::MakeKey("cpu", tags.back()));
    }
    // For the same reason the key views are taken after the last key has been stored.
    for (const auto& k : keyStore) keys.push_back(k);
    names.assign(keys.size(), "cpu");
  }
  std::vector<std::string> hostStore, idStore, keyStore;
  std::vector<std::string_view> keys, names;
  std::vector<models::Tags> tags;
};

// ---- One run over the partitions ----

Scratch& RunScratch() {
  static Scratch s("fanout");
  return s;
}
tsi1::Index& RunIndex() {
  // The scratch is constructed while this initializer runs and so is finished first. Statics are
  // destroyed in reverse order, so at exit the index goes before the series file it points to.
  static std::unique_ptr<tsi1::Index> idx = [] {
    auto i = RunScratch().NewIndex("idx");
    Series s(0, 10000, 100);
    if (i->CreateSeriesListIfNotExists(s.keys, s.names, s.tags)) std::abort();
    return i;
  }();
  return *idx;
}

// A name no partition holds, so every partition is asked.
void BM_IndexFanOut(benchmark::State& state) {
  tsi1::Index& idx = RunIndex();
  for (auto _ : state) benchmark::DoNotOptimize(idx.MeasurementExists("absent"));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IndexFanOut);

void BM_IndexPartitionsLoop(benchmark::State& state) {
  tsi1::Index& idx = RunIndex();
  for (auto _ : state) {
    bool any = false;
    // The || stops asking at the first partition that answers true; for a name that is absent from
    // all of them it goes through every one.
    for (uint64_t p = 0; p < idx.PartitionN; ++p) any = any || *idx.PartitionAt(p)->MeasurementExists("absent");
    benchmark::DoNotOptimize(any);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IndexPartitionsLoop);

// ---- Batch creation ----

constexpr int64_t kCreateSeries = 1000000, kCreateBatch = 10000;

// Each of n writers creates its share of the series in batches.
template <typename Create>
void Writers(int n, const std::vector<Series>& batches, Create create) {
  // The writers share no queue. Writer w takes batches w, w + n, w + 2n and so on: with 4 writers,
  // writer 1 gets 1, 5, 9. For 100 batches and 15 writers, the first 10 writers get 7 batches and
  // the rest 6.
  std::vector<std::thread> threads;
  for (int w = 0; w < n; ++w) {
    // w is captured by value because the loop changes it while threads are starting; the rest can
    // be captured by reference because all threads are joined before the function returns.
    threads.emplace_back([&, w] {
      for (size_t b = size_t(w); b < batches.size(); b += size_t(n)) create(batches[b]);
    });
  }
  for (auto& t : threads) t.join();
}

const std::vector<Series>& CreateBatches() {
  static const std::vector<Series> batches = [] {
    std::vector<Series> out;
    // 100 batches over 1000 hosts. When out grows, its batches are moved and their vectors keep
    // their heap blocks, so the views inside stay valid; copying a batch would leave its views
    // pointing into the old one.
    for (int64_t i = 0; i < kCreateSeries; i += kCreateBatch) out.emplace_back(i, kCreateBatch, 1000);
    return out;
  }();
  return batches;
}

void BM_IndexCreateSeriesList(benchmark::State& state) {
  const auto& batches = CreateBatches();
  for (auto _ : state) {
    // Each pass needs an empty series file and index, or the series would already exist; making
    // them is not timed.
    state.PauseTiming();
    auto s = std::make_unique<Scratch>("create");
    auto idx = s->NewIndex("idx");
    state.ResumeTiming();
    Writers(int(state.range(0)), batches, [&](const Series& b) {
      if (idx->CreateSeriesListIfNotExists(b.keys, b.names, b.tags)) std::abort();
    });
    state.PauseTiming();
    (void)idx->Close();
    // The index goes before the scratch, whose series file it uses, and both go while the clock is
    // stopped.
    idx.reset();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCreateSeries);
}
// The work is done on other threads, so real time is reported; the CPU time of the main thread
// would mostly leave it out.
BENCHMARK(BM_IndexCreateSeriesList)->Arg(1)->Arg(4)->Arg(8)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeriesFileCreateSeriesList(benchmark::State& state) {
  const auto& batches = CreateBatches();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Scratch>("sfile");
    state.ResumeTiming();
    Writers(int(state.range(0)), batches, [&](const Series& b) {
      // Here a false result means failure, while the index call above returns an error that tests
      // true; hence the opposite tests. The series file takes names and tags without the
      // ready-made keys.
      if (!s->sfile->CreateSeriesListIfNotExists(b.names, b.tags)) std::abort();
    });
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCreateSeries);
}
BENCHMARK(BM_SeriesFileCreateSeriesList)->Arg(1)->Arg(4)->Arg(8)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- A tag value's series ----

// 200k series over 1000 hosts: each host value lists 200 series spread over
// the 8 partitions.
Scratch& ValueScratch() {
  static Scratch s("values");
  return s;
}
tsi1::Index& ValueIndex(bool cached) {
  // Both indexes are opened on the first call, whichever is asked for, and in this order: the
  // second reads the files that this one creates.
  static std::unique_ptr<tsi1::Index> with = [] {
    auto i = ValueScratch().NewIndex("idx");
    Series s(0, 200000, 1000);
    if (i->CreateSeriesListIfNotExists(s.keys, s.names, s.tags)) std::abort();
    return i;
  }();
  // The same files read by an index without a cache.
  static std::unique_ptr<tsi1::Index> without = [] {
    // Read-only and without compactions, so it can share the directory with the writing index.
    auto i = tsi1::NewIndex(ValueScratch().sfile.get(), "db",
                            {tsi1::WithPath((ValueScratch().dir / "idx").string()), tsi1::WithSeriesIDCacheSize(0),
                             tsi1::WithReadOnly(), tsi1::DisableCompactions()});
    if (i->Open()) std::abort();
    return i;
  }();
  return cached ? *with : *without;
}

void TagValueSeries(benchmark::State& state, bool cached) {
  tsi1::Index& idx = ValueIndex(cached);
  for (auto _ : state) {
    // Host h7 has series 7, 1007, 2007 and so on up to 199007, 200 in all.
    auto itr = idx.TagValueSeriesIDIterator("cpu", "host", "h7");
    benchmark::DoNotOptimize(itr->get());
    (void)(*itr)->Close();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
void BM_IndexTagValueSeriesCacheHit(benchmark::State& state) { TagValueSeries(state, true); }
void BM_IndexTagValueSeriesMerged(benchmark::State& state) { TagValueSeries(state, false); }
BENCHMARK(BM_IndexTagValueSeriesCacheHit);
BENCHMARK(BM_IndexTagValueSeriesMerged);

void BM_CRoaringOrOfPartitions(benchmark::State& state) {
  tsi1::Index& idx = ValueIndex(false);
  std::vector<roaring_bitmap_t*> sets;
  // Before the timed loop, each partition's series for h7 are copied into a CRoaring bitmap of
  // their own, so the loop measures nothing but the union.
  for (uint64_t p = 0; p < idx.PartitionN; ++p) {
    roaring_bitmap_t* b = roaring_bitmap_create();
    auto itr = idx.PartitionAt(p)->TagValueSeriesIDIterator("cpu", "host", "h7");
    if (!itr) std::abort();
    for (;;) {
      auto e = (*itr)->Next();
      // A series ID of 0 marks the end of the iterator, so it is not added to the bitmap.
      if (!e || e->SeriesID == 0) break;
      roaring_bitmap_add(b, uint32_t(e->SeriesID));
    }
    (void)(*itr)->Close();
    sets.push_back(b);
  }
  // roaring_bitmap_or_many takes an array of pointers to const, so the pointers are copied into
  // one; sets still owns the bitmaps and frees them after the loop.
  std::vector<const roaring_bitmap_t*> in(sets.begin(), sets.end());
  for (auto _ : state) {
    roaring_bitmap_t* u = roaring_bitmap_or_many(in.size(), in.data());
    benchmark::DoNotOptimize(roaring_bitmap_get_cardinality(u));
    roaring_bitmap_free(u);
  }
  for (auto* b : sets) roaring_bitmap_free(b);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CRoaringOrOfPartitions);

}  // namespace
