#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "models/points.h"
#include "tsdb/errors.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/index/tsi1/index_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsi1 {
namespace {

using models::Tag;
using models::Tags;

// A batch of series that owns its bytes, in the parallel lists the index
// takes.
struct Batch {
  std::vector<std::string> keyStore, nameStore, hostStore, regionStore;
  std::vector<std::string_view> keys, names;
  std::vector<Tags> tags;

  void Add(const std::string& name, const std::string& host, const std::string& region = "") {
    nameStore.push_back(name);
    hostStore.push_back(host);
    regionStore.push_back(region);
  }
  // Makes the views once every series is added.
  Batch& Done() {
    keys.clear(), names.clear(), tags.clear();
    for (size_t i = 0; i < nameStore.size(); ++i) {
      Tags t{Tag{"host", std::string_view(hostStore[i])}};
      if (!regionStore[i].empty()) t.push_back(Tag{"region", std::string_view(regionStore[i])});
      tags.push_back(t);
      keyStore.push_back(models::MakeKey(nameStore[i], t));
    }
    for (size_t i = 0; i < nameStore.size(); ++i) {
      keys.push_back(keyStore[i]);
      names.push_back(nameStore[i]);
    }
    return *this;
  }
  Error CreateIn(tsdb::Index& idx) const { return idx.CreateSeriesListIfNotExists(keys, names, tags); }
};

std::vector<uint64_t> Sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

Batch One(const std::string& name, const std::string& host, const std::string& region = "") {
  Batch b;
  b.Add(name, host, region);
  return std::move(b.Done());
}

class IndexOpsTest : public IndexTest {
 protected:
  uint64_t ID(const Batch& b, size_t i = 0) {
    std::string buf;
    return sfile->SeriesID(b.names[i], b.tags[i], &buf);
  }
  std::vector<uint64_t> TagValueIDs(Index& idx, std::string_view name, std::string_view key, std::string_view value) {
    auto itr = idx.TagValueSeriesIDIterator(name, key, value);
    EXPECT_TRUE(itr.has_value());
    return itr ? DrainIDs(itr->get()) : std::vector<uint64_t>{};
  }
  std::vector<uint64_t> MeasurementIDs(Index& idx, std::string_view name) {
    auto itr = idx.MeasurementSeriesIDIterator(name);
    EXPECT_TRUE(itr.has_value());
    return itr ? DrainIDs(itr->get()) : std::vector<uint64_t>{};
  }
  std::vector<std::string> Names(Index& idx) {
    auto itr = idx.MeasurementIterator();
    EXPECT_TRUE(itr.has_value());
    return itr ? Drain(itr->get()) : std::vector<std::string>{};
  }
};

// The index rebuild's sequence, then a reopen: every read equals a model
// kept beside it.
TEST_F(IndexOpsTest, BatchesCompactionAndReopenMatchAModel) {
  constexpr int kSeries = 100000, kBatch = 10000;
  const std::vector<std::string> measurements = {"cpu", "disk", "mem", "net"};
  std::map<std::string, std::set<uint64_t>> byName;
  std::map<std::pair<std::string, std::string>, std::set<uint64_t>> byRegion;
  tsdb::testutil::CaptureOutput out;
  {
    auto idx = NewIndex(sfile.get(), "",
                        {WithPath(path), WithMaximumLogFileSize(256 * 1024), DisableFsync(), WithLogFileBufferSize(4096)});
    idx->WithLogger(logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo));
    ASSERT_TRUE(idx->Open().ok());
    for (int start = 0; start < kSeries; start += kBatch) {
      Batch b;
      for (int i = start; i < start + kBatch; ++i) {
        b.Add(measurements[i % measurements.size()], "h" + std::to_string(i), "r" + std::to_string(i % 7));
      }
      b.Done();
      Error err = b.CreateIn(*idx);
      ASSERT_TRUE(err.ok()) << err.message();
      // buildtsi reuses its storage: the index keeps nothing of it.
      for (size_t i = 0; i < b.keys.size(); ++i) {
        const uint64_t id = ID(b, i);
        ASSERT_NE(id, 0u);
        byName[b.nameStore[i]].insert(id);
        byRegion[{b.nameStore[i], b.regionStore[i]}].insert(id);
      }
      std::fill(b.keyStore.begin(), b.keyStore.end(), std::string(40, 'x'));
    }
    idx->Compact();
    idx->Wait();
    auto ss = idx->SeriesSketches();
    ASSERT_TRUE(ss.has_value());
    EXPECT_NEAR(double(ss->added->Count()), kSeries, kSeries * 0.02);
    ASSERT_TRUE(idx->Close().ok());
  }

  auto idx = New();
  ASSERT_TRUE(idx->Open().ok());
  EXPECT_EQ(Names(*idx), measurements);
  EXPECT_EQ(idx->SeriesN(), kSeries);
  for (const auto& [name, ids] : byName) {
    EXPECT_EQ(MeasurementIDs(*idx, name), std::vector<uint64_t>(ids.begin(), ids.end())) << name;
  }
  for (const auto& [nr, ids] : byRegion) {
    EXPECT_EQ(TagValueIDs(*idx, nr.first, "region", nr.second), std::vector<uint64_t>(ids.begin(), ids.end()))
        << nr.first << " " << nr.second;
  }
  EXPECT_TRUE(TagValueIDs(*idx, "cpu", "region", "none").empty());

  // The sketches come back from the partitions' files; they hold the text
  // series keys, so creating the same series again counts nothing new.
  Batch again;
  for (int i = 0; i < 1000; ++i) again.Add(measurements[i % measurements.size()], "h" + std::to_string(i), "r" + std::to_string(i % 7));
  ASSERT_TRUE(again.Done().CreateIn(*idx).ok());
  auto ss = idx->SeriesSketches();
  ASSERT_TRUE(ss.has_value());
  EXPECT_NEAR(double(ss->added->Count()), kSeries, kSeries * 0.02);
  auto ms = idx->MeasurementsSketches();
  ASSERT_TRUE(ms.has_value());
  EXPECT_NEAR(double(ms->added->Count()), double(measurements.size()), 0.5);
  EXPECT_EQ(ms->removed->Count(), 0u);
  ASSERT_TRUE(idx->Close().ok());
}

TEST_F(IndexOpsTest, BatchesThatWriteNothing) {
  auto idx = MustOpen();
  Batch b;
  b.Add("cpu", "a");
  b.Add("cpu", "b");
  b.Done();

  std::vector<Tags> shortTags(b.tags.begin(), b.tags.begin() + 1);
  EXPECT_EQ(idx->CreateSeriesListIfNotExists(b.keys, b.names, shortTags).message(),
            "names/tags length mismatch in index");
  std::vector<std::string_view> shortKeys(b.keys.begin(), b.keys.begin() + 1);
  EXPECT_EQ(idx->CreateSeriesListIfNotExists(shortKeys, b.names, b.tags).message(),
            "keys/names length mismatch in index");
  ASSERT_TRUE(idx->CreateSeriesListIfNotExists({}, {}, {}).ok());
  EXPECT_EQ(idx->SeriesN(), 0);
  EXPECT_EQ(sfile->SeriesCount(), 0u);
  EXPECT_TRUE(Names(*idx).empty());

  ASSERT_TRUE(b.CreateIn(*idx).ok());
  std::vector<uint64_t> ids = {ID(b, 0), ID(b, 1)};
  std::vector<uint64_t> oneID(ids.begin(), ids.begin() + 1);
  EXPECT_EQ(idx->DropSeriesList(oneID, b.keys, false).message(), "seriesIDs/keys length mismatch in index");
  EXPECT_EQ(idx->SeriesN(), 2);

  // Nothing of the interface's loading, global drops or counts changes it.
  EXPECT_TRUE(idx->InitializeSeries(b.keys, b.names, b.tags).ok());
  EXPECT_TRUE(idx->DropSeriesGlobal(b.keys[0]).ok());
  EXPECT_EQ(idx->TagKeyCardinality("cpu", "host"), 0);
  EXPECT_EQ(idx->SeriesN(), 2);
  EXPECT_EQ(MeasurementIDs(*idx, "cpu"), Sorted(ids));
  ASSERT_TRUE(idx->Close().ok());
}

TEST_F(IndexOpsTest, WithSixPartitionsOnlyFourReceiveSeries) {
  auto idx = New();
  idx->PartitionN = 6;
  ASSERT_TRUE(idx->Open().ok());
  EXPECT_EQ(SubDirsOf(path), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  Batch b;
  for (int i = 0; i < 200; ++i) b.Add("cpu", "h" + std::to_string(i));
  ASSERT_TRUE(b.Done().CreateIn(*idx).ok());
  std::vector<uint64_t> perPartition;
  for (int i = 0; i < 6; ++i) perPartition.push_back(idx->PartitionAt(i)->SeriesIDSet()->Cardinality());
  EXPECT_EQ(perPartition[2], 0u);
  EXPECT_EQ(perPartition[3], 0u);
  for (int i : {0, 1, 4, 5}) EXPECT_GT(perPartition[i], 0u) << i;
  EXPECT_EQ(idx->SeriesN(), 200);
  ASSERT_TRUE(idx->Close().ok());
}

// A cached tag-value answer follows created series, and every kind of drop
// takes the dropped series out of it.
TEST_F(IndexOpsTest, TheTagValueCacheFollowsCreatesAndDrops) {
  enum Drop { kSeries, kSeriesCascade, kSeriesList, kMeasurement };
  for (Drop drop : {kSeries, kSeriesCascade, kSeriesList, kMeasurement}) {
    SCOPED_TRACE(int(drop));
    std::filesystem::remove_all(path);
    auto idx = MustOpen();
    const Batch first = One("cpu", "a", "r1");
    ASSERT_TRUE(first.CreateIn(*idx).ok());
    const uint64_t id1 = ID(first);
    EXPECT_EQ(TagValueIDs(*idx, "cpu", "host", "a"), Sorted({id1}));

    // A repeated series changes no cached set; a new one joins it.
    ASSERT_TRUE(first.CreateIn(*idx).ok());
    const Batch second = One("cpu", "a", "r2");
    ASSERT_TRUE(idx->CreateSeriesIfNotExists(second.keys[0], second.names[0], second.tags[0]).ok());
    const uint64_t id2 = ID(second);
    EXPECT_EQ(TagValueIDs(*idx, "cpu", "host", "a"), Sorted({id1, id2}));
    const Batch third = One("cpu", "a", "r3");
    ASSERT_TRUE(third.CreateIn(*idx).ok());
    const uint64_t id3 = ID(third);
    EXPECT_EQ(TagValueIDs(*idx, "cpu", "host", "a"), Sorted({id1, id2, id3}));

    std::vector<uint64_t> want = {id1, id3};
    switch (drop) {
      case kSeries:
        ASSERT_TRUE(idx->DropSeries(id2, second.keys[0], false).ok());
        break;
      case kSeriesCascade:
        ASSERT_TRUE(idx->DropSeries(id2, second.keys[0], true).ok());
        break;
      case kSeriesList: {
        std::vector<uint64_t> ids = {id2};
        ASSERT_TRUE(idx->DropSeriesList(ids, second.keys, false).ok());
        break;
      }
      case kMeasurement:
        ASSERT_TRUE(idx->DropMeasurement("cpu").ok());
        want.clear();
        break;
    }
    EXPECT_EQ(TagValueIDs(*idx, "cpu", "host", "a"), Sorted(want));
    // What the cache answers equals what the partitions answer.
    auto uncached = NewIndex(sfile.get(), "", {WithPath(path), WithSeriesIDCacheSize(0), WithReadOnly()});
    ASSERT_TRUE(idx->Close().ok());
    ASSERT_TRUE(uncached->Open().ok());
    EXPECT_EQ(TagValueIDs(*uncached, "cpu", "host", "a"), Sorted(want));
    ASSERT_TRUE(uncached->Close().ok());
  }
}

TEST_F(IndexOpsTest, CascadingDropsAndDropsOfEmptyMeasurements) {
  auto idx = MustOpen();
  Batch b;
  b.Add("cpu", "a");
  b.Add("cpu", "b");
  b.Add("mem", "a");
  b.Add("disk", "a");
  ASSERT_TRUE(b.Done().CreateIn(*idx).ok());
  const uint64_t cpuA = ID(b, 0), cpuB = ID(b, 1), mem = ID(b, 2);

  // Without cascade, and with it while a series is left, the measurement stays.
  ASSERT_TRUE(idx->DropSeries(cpuA, b.keys[0], true).ok());
  EXPECT_TRUE(*idx->MeasurementExists("cpu"));
  ASSERT_TRUE(idx->DropSeries(cpuB, b.keys[1], true).ok());
  EXPECT_FALSE(*idx->MeasurementExists("cpu"));
  auto ms = idx->MeasurementsSketches();
  ASSERT_TRUE(ms.has_value());
  EXPECT_GE(ms->removed->Count(), 1u);

  // The list's cascade flag drops no measurement.
  std::vector<uint64_t> memIDs = {mem};
  std::vector<std::string_view> memKeys = {b.keys[2]};
  ASSERT_TRUE(idx->DropSeriesList(memIDs, memKeys, true).ok());
  EXPECT_TRUE(*idx->MeasurementExists("mem"));
  EXPECT_FALSE(*idx->MeasurementHasSeries("mem"));

  auto kept = idx->DropMeasurementIfSeriesNotExist("disk");
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(*idx->MeasurementExists("disk"));
  auto dropped = idx->DropMeasurementIfSeriesNotExist("mem");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(*dropped);
  EXPECT_FALSE(*idx->MeasurementExists("mem"));
  EXPECT_EQ(Names(*idx), (std::vector<std::string>{"disk"}));
  EXPECT_EQ(idx->SeriesN(), 1);
  ASSERT_TRUE(idx->Close().ok());
}

TEST_F(IndexOpsTest, ReadsAcrossPartitions) {
  auto idx = MustOpen();
  Batch b;
  // Enough series of each name to reach every partition.
  for (int i = 0; i < 64; ++i) {
    b.Add("cpu", "h" + std::to_string(i));
    b.Add("mem", "h" + std::to_string(i));
  }
  b.Add("net", "only");
  ASSERT_TRUE(b.Done().CreateIn(*idx).ok());

  auto re = std::make_shared<re2::RE2>("^(cpu|mem|net)$");
  auto names = idx->MeasurementNamesByRegex(*re);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"cpu", "mem", "net"}));

  std::vector<std::string> seen;
  ASSERT_TRUE(idx->ForEachMeasurementName([&](std::string_view n) {
                   seen.emplace_back(n);
                   return Error();
                 }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"cpu", "mem", "net"}));

  // One partition holds "net"; the answer is still yes.
  EXPECT_TRUE(*idx->MeasurementExists("net"));
  EXPECT_TRUE(*idx->HasTagKey("net", "host"));
  EXPECT_TRUE(*idx->HasTagValue("net", "host", "only"));
  EXPECT_FALSE(*idx->HasTagValue("net", "host", "other"));
  EXPECT_FALSE(*idx->MeasurementExists("nothing"));

  auto keys = idx->TagKeyIterator("cpu");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(Drain(keys->get()), (std::vector<std::string>{"host"}));
  auto values = idx->TagValueIterator("net", "host");
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(Drain(values->get()), (std::vector<std::string>{"only"}));
  auto byKey = idx->TagKeySeriesIDIterator("cpu", "host");
  ASSERT_TRUE(byKey.has_value());
  EXPECT_EQ(DrainIDs(byKey->get()).size(), 64u);
  auto tagKeys = idx->MeasurementTagKeysByExpr("cpu", nullptr);
  ASSERT_TRUE(tagKeys.has_value());
  EXPECT_EQ(*tagKeys, (std::set<std::string>{"host"}));

  // A partition that fails on purpose fails every existence check it is
  // asked in (a worker that comes after a yes asks nothing).
  ASSERT_TRUE(idx->PartitionAt(3)->Close().ok());
  for (auto r : {idx->MeasurementExists("gpu"), idx->HasTagKey("cpu", "rack"), idx->HasTagValue("cpu", "host", "x")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), tsdb::ErrIndexClosing);
  }
  EXPECT_FALSE(idx->MeasurementIterator().has_value());
  EXPECT_FALSE(idx->MeasurementSeriesIDIterator("cpu").has_value());
  EXPECT_FALSE(idx->MeasurementNamesByRegex(*re).has_value());
  ASSERT_TRUE(idx->Close().ok());
}

// A series created while a reader merges its tag value's answer is never
// missing from a later answer, cached or not.
TEST_F(IndexOpsTest, ASeriesCreatedDuringAMergeIsNeverLostFromTheCache) {
  auto idx = MustOpen();
  constexpr int kSeries = 300;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)TagValueIDs(*idx, "cpu", "host", "a");
  });
  for (int i = 0; i < kSeries; ++i) {
    ASSERT_TRUE(One("cpu", "a", "r" + std::to_string(i)).CreateIn(*idx).ok());
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(TagValueIDs(*idx, "cpu", "host", "a").size(), size_t(kSeries));
  ASSERT_TRUE(idx->Close().ok());
}

TEST_F(IndexOpsTest, BatchesDropsAndReadsAtOnce) {
  auto idx = MustOpen();
  constexpr int kWriters = 4, kBatches = 10, kPerBatch = 50;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kBatches; ++n) {
        Batch b;
        for (int i = 0; i < kPerBatch; ++i) b.Add(w % 2 ? "cpu" : "mem", fmt::format("w{}-{}-{}", w, n, i));
        b.Done();
        EXPECT_TRUE(b.CreateIn(*idx).ok());
        // Every other batch goes again, half by one call, half by series.
        if (n % 2 == 0) {
          std::vector<uint64_t> ids;
          std::string buf;
          for (size_t i = 0; i < b.keys.size(); ++i) ids.push_back(sfile->SeriesID(b.names[i], b.tags[i], &buf));
          EXPECT_TRUE(idx->DropSeriesList(std::span(ids).first(25), std::span(b.keys).first(25), false).ok());
          for (size_t i = 25; i < ids.size(); ++i) EXPECT_TRUE(idx->DropSeries(ids[i], b.keys[i], false).ok());
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      (void)MeasurementIDs(*idx, "cpu");
      (void)TagValueIDs(*idx, "mem", "host", "w0-1-1");
      (void)idx->MeasurementExists("cpu");
      (void)idx->SeriesN();
      (void)idx->DiskSizeBytes();
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done.store(true);
  threads.back().join();
  EXPECT_EQ(idx->SeriesN(), kWriters * kBatches / 2 * kPerBatch);
  ASSERT_TRUE(idx->Close().ok());
}


// A dropped measurement's tag keys and values stay gone, on both index
// kinds, also once the drop and the series it hides live in different TSI
// files (and after a reopen and further compactions); keys written again
// after the drop show again.
class DropMeasurementOverIndex : public ::testing::TestWithParam<bool>, public IndexFixture {
 protected:
  bool tsi() const { return GetParam(); }
  void Open() {
    if (tsi()) {
      tsi_ = NewIndex(sfile.get(), "db0", {WithPath(path), WithMaximumLogFileSize(8192), DisableFsync()});
      if (onePartition) tsi_->PartitionN = 1;
      Error err = tsi_->Open();
      ASSERT_TRUE(err.ok()) << err.message();
      idx = tsi_;
      // Nothing is compacting yet: every task reads the hook it starts with.
      if (onePartition) {
        tsi_->PartitionAt(0)->compactionFault = [this](CompactionStep step, int level) {
          std::unique_lock lock(swapMu);
          if (step == CompactionStep::kBegin) swapped.wait(lock, [&] { return level != parked; });
          if (step == CompactionStep::kCloseOld) ++swaps;
          swapped.notify_all();
          return Error();
        };
      }
    } else {
      tsdb::EngineOptions opt;
      opt.InmemIndex = inmem::NewIndex("db0", sfile.get());
      idx = inmem::NewShardIndex(1, "db0", path, std::make_shared<tsdb::SeriesIDSet>(), sfile.get(), opt);
      ASSERT_TRUE(idx->Open().ok());
    }
  }
  ~DropMeasurementOverIndex() override { Park(0); }
  // Opens the index of one case in a directory of its own, writes
  // cpu,host=a,region=west and then `before` batches of other series.
  void Begin(const std::string& name, int before) {
    caseName = name;
    batch = 0;
    path = base + "/" + name;
    Open();
    ASSERT_TRUE(One("cpu", "a", "west").CreateIn(*idx).ok());
    for (int i = 0; i < before; ++i) Others();
    AwaitLevels(before == 1 ? "0 1" : "0 2");
    ExpectCPU(true, {"host", "region"}, {"a"});
  }
  // A batch of other series, which compacts the one partition's log once.
  void Others() {
    Batch b;
    for (int i = 0; i < 15000; ++i) b.Add("mem", fmt::format("{}-{}-{}", caseName, batch, i));
    ++batch;
    ASSERT_TRUE(b.Done().CreateIn(*idx).ok());
  }
  // Closes and opens the TSI index again; the in-memory one stays.
  void Reopen() {
    if (!tsi()) return;
    ASSERT_TRUE(idx->Close().ok());
    Open();
  }
  void Settle() {
    if (tsi_) tsi_->Wait();
  }
  // Level merges into the level wait before they begin until another level
  // is parked (0: none).
  void Park(int level) {
    std::lock_guard lock(swapMu);
    parked = level;
    swapped.notify_all();
  }
  // The levels of the one partition's files, newest first, such as "0 1 2".
  std::string Levels() {
    auto fs = tsi_->PartitionAt(0)->RetainFileSet();
    EXPECT_TRUE(fs.has_value());
    if (!fs) return "";
    std::vector<int> levels;
    for (const auto& f : (*fs)->Files()) levels.push_back(f->Level());
    (*fs)->Release();
    return fmt::format("{}", fmt::join(levels, " "));
  }
  // Waits until the compactions have left the partition's files at the
  // given levels; each swap of files wakes it. A minute is a failure.
  void AwaitLevels(const std::string& want) {
    if (!tsi_) return;
    std::unique_lock lock(swapMu);
    for (;;) {
      const int seen = swaps;
      lock.unlock();
      const std::string got = Levels();
      lock.lock();
      if (got == want) return;
      if (!swapped.wait_for(lock, std::chrono::minutes(1), [&] { return swaps != seen; })) {
        ADD_FAILURE() << "files at levels " << got << ", not " << want;
        return;
      }
    }
  }
  std::vector<std::string> Keys(std::string_view name) {
    auto itr = idx->TagKeyIterator(name);
    EXPECT_TRUE(itr.has_value());
    return itr ? Drain(itr->get()) : std::vector<std::string>{};
  }
  std::vector<std::string> Values(std::string_view name, std::string_view key) {
    auto itr = idx->TagValueIterator(name, key);
    EXPECT_TRUE(itr.has_value());
    return itr ? Drain(itr->get()) : std::vector<std::string>{};
  }
  std::vector<std::string> KeysByExpr(std::string_view name, const std::string& cond) {
    auto keys = idx->MeasurementTagKeysByExpr(name, cond.empty() ? nullptr : *vornql::ParseExpr(cond));
    EXPECT_TRUE(keys.has_value());
    return keys ? std::vector<std::string>(keys->begin(), keys->end()) : std::vector<std::string>{};
  }
  // What the reads tell of cpu: its keys by every read, and each key's
  // values.
  void ExpectCPU(bool exists, const std::vector<std::string>& keys, const std::vector<std::string>& hosts) {
    EXPECT_EQ(*idx->MeasurementExists("cpu"), exists);
    EXPECT_EQ(Keys("cpu"), keys);
    EXPECT_EQ(KeysByExpr("cpu", ""), keys);
    EXPECT_EQ(KeysByExpr("cpu", "_tagKey = 'host'"),
              std::find(keys.begin(), keys.end(), "host") != keys.end() ? std::vector<std::string>{"host"}
                                                                         : std::vector<std::string>{});
    for (const char* k : {"host", "region"}) {
      const bool want = std::find(keys.begin(), keys.end(), k) != keys.end();
      EXPECT_EQ(*idx->HasTagKey("cpu", k), want) << k;
    }
    EXPECT_EQ(Values("cpu", "host"), hosts);
    for (const char* h : {"a", "b"}) {
      const bool want = std::find(hosts.begin(), hosts.end(), h) != hosts.end();
      EXPECT_EQ(*idx->HasTagValue("cpu", "host", h), want) << h;
    }
  }

  std::shared_ptr<Index> tsi_;
  std::shared_ptr<tsdb::Index> idx;
  // One TSI partition, whose swaps of files the test follows.
  bool onePartition = false;
  std::mutex swapMu;
  std::condition_variable swapped;
  int swaps = 0;
  int parked = 0;
  std::string caseName;
  int batch = 0;
};

INSTANTIATE_TEST_SUITE_P(Index, DropMeasurementOverIndex, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tsi1" : "inmem"; });

TEST_P(DropMeasurementOverIndex, ADroppedMeasurementsTagsStayGone) {
  Open();
  ASSERT_TRUE(One("cpu", "a").CreateIn(*idx).ok());
  // Enough other series that every partition's log compacts into index
  // files, the one holding cpu among them.
  auto others = [&](const std::string& prefix) {
    Batch b;
    for (int i = 0; i < 15000; ++i) b.Add("mem", prefix + std::to_string(i));
    ASSERT_TRUE(b.Done().CreateIn(*idx).ok());
    Settle();
  };
  others("m");
  ExpectCPU(true, {"host"}, {"a"});

  ASSERT_TRUE(idx->DropMeasurement("cpu").ok());
  ExpectCPU(false, {}, {});
  if (tsi()) {
    ASSERT_TRUE(idx->Close().ok());
    Open();
    ExpectCPU(false, {}, {});
    // Compactions move the drop into index files and merge them.
    others("n");
    tsi_->Compact();
    Settle();
    ExpectCPU(false, {}, {});
  }

  // Written again after the drop: only what is new shows.
  Batch again;
  again.Add("cpu", "b", "r");
  ASSERT_TRUE(again.Done().CreateIn(*idx).ok());
  ExpectCPU(true, {"host", "region"}, {"b"});
  if (tsi()) {
    others("o");
    tsi_->Compact();
    Settle();
    ExpectCPU(true, {"host", "region"}, {"b"});
    ASSERT_TRUE(idx->Close().ok());
    Open();
    ExpectCPU(true, {"host", "region"}, {"b"});
  }
  ASSERT_TRUE(idx->Close().ok());
}

// A level merge that joins the file holding the drop with a newer file
// that lists cpu again writes what the files showed together: the dropped
// keys and values stay gone, whether they sit in the file that the drop
// was merged with before (carried under the tombstone) or in an older file
// of a higher level that stays outside the merge. One partition, so that
// cpu's series, its drop and its rewrite meet in the same files; each batch
// of other series compacts the log once.
TEST_P(DropMeasurementOverIndex, ALevelMergeKeepsTheDroppedTagsGone) {
  struct Case {
    const char* name;
    int before;           // batches of other series before the drop
    const char* dropped;  // the levels once the drop is compacted
    const char* written;  // once the rewrite is compacted
    const char* merged;   // after one more batch
  };
  onePartition = true;
  for (const Case& c : {
           // The drop merges with the file holding host=a, region=west,
           // and that file with the rewrite's.
           Case{"carried", 1, "0 2", "0 1 2", "0 3"},
           // host=a, region=west sit in a level-2 file while the drop's
           // level-1 file merges with the rewrite's.
           Case{"outside", 2, "0 1 2", "0 3", "0 1 3"},
       }) {
    SCOPED_TRACE(c.name);
    Begin(c.name, c.before);

    ASSERT_TRUE(idx->DropMeasurement("cpu").ok());
    Others();
    AwaitLevels(c.dropped);
    ExpectCPU(false, {}, {});
    Reopen();
    ExpectCPU(false, {}, {});

    // Written again after the drop: host=b shows, host=a and region not.
    ASSERT_TRUE(One("cpu", "b").CreateIn(*idx).ok());
    ExpectCPU(true, {"host"}, {"b"});
    Others();
    AwaitLevels(c.written);
    ExpectCPU(true, {"host"}, {"b"});
    Others();
    AwaitLevels(c.merged);
    ExpectCPU(true, {"host"}, {"b"});
    Reopen();
    ExpectCPU(true, {"host"}, {"b"});
    ASSERT_TRUE(idx->Close().ok());
  }
}

// The drop and the rewrite in one log file: the log keeps hiding what the
// older files hold under cpu (host=a, region=west) while host=b, written
// after the drop, shows; so it does once replayed on reopen, once compacted
// into an index file beside the older one, and after a level merge of
// that file, with the older file in the merge or still outside it beside
// the merged one. Each batch of other series compacts the log once; the
// merge into the parked level waits until the reads are done.
TEST_P(DropMeasurementOverIndex, ADropAndARewriteInOneLogKeepTheDroppedTagsGone) {
  struct Case {
    const char* name;
    int before;                       // batches of other series before the drop
    int parked;                       // the level whose merge waits
    std::vector<const char*> after;   // the levels after each further batch
    const char* merged;               // once the parked merge has run
  };
  onePartition = true;
  for (const Case& c : {
           // The compacted log merges with the file holding the old keys.
           Case{"carried", 1, 2, {"0 1 1"}, "0 2"},
           // The old keys sit in a level-2 file, outside the merge of the
           // compacted log with the next one.
           Case{"outside", 2, 3, {"0 1 2", "0 2 2"}, "0 3"},
       }) {
    SCOPED_TRACE(c.name);
    Begin(c.name, c.before);

    ASSERT_TRUE(idx->DropMeasurement("cpu").ok());
    ASSERT_TRUE(One("cpu", "b").CreateIn(*idx).ok());
    ExpectCPU(true, {"host"}, {"b"});
    // Both are in the active log still; then it is replayed.
    if (tsi()) {
      EXPECT_EQ(Levels(), c.before == 1 ? "0 1" : "0 2");
    }
    Reopen();
    ExpectCPU(true, {"host"}, {"b"});

    Park(c.parked);
    for (const char* levels : c.after) {
      Others();
      AwaitLevels(levels);
      ExpectCPU(true, {"host"}, {"b"});
    }
    Park(0);
    AwaitLevels(c.merged);
    ExpectCPU(true, {"host"}, {"b"});
    Reopen();
    ExpectCPU(true, {"host"}, {"b"});
    ASSERT_TRUE(idx->Close().ok());
  }
}

}  // namespace
}  // namespace vorn::tsi1
