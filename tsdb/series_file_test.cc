/*
 * Runs a SeriesFile against directories made afresh for each test, and checks ID assignment,
 * lookups, deletion, iteration, routing to partitions, failed opens and read-only mode. Tests that
 * add series fill a Batch, pass it to Create and compare the returned IDs, which stand at the
 * positions of their names. The expected IDs rest on one rule: partition p issues p + 1 first and
 * then steps by 8, so partition 5 gives 6 and then 14. Where a call must leave the disk alone, the
 * directory's snapshots from before and after it are compared.
 */
#include "tsdb/series_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/index.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsdb {
namespace {

using models::Tag;
using models::Tags;
using testutil::TempDir;

// A batch of series given as name and tag pairs.
struct Batch {
  // names[i] and tags[i] describe one series. Add appends to both, which keeps the two lists at
  // the same length.
  std::vector<std::string> names;
  std::vector<Tags> tags;

  void Add(std::string name, Tags t = {}) {
    names.push_back(std::move(name));
    tags.push_back(std::move(t));
  }
  // The views point into names, so they hold only as long as the batch lives and no further series
  // is added.
  std::vector<std::string_view> Names() const { return {names.begin(), names.end()}; }
};

Result<std::vector<uint64_t>> Create(SeriesFile& f, const Batch& b) {
  // The views need a named vector that lives through the call below; the result carries only IDs
  // and does not refer to them.
  const auto names = b.Names();
  return f.CreateSeriesListIfNotExists(names, b.tags);
}

// Tags of one host tag holding its own copy of the value.
Tags Host(const std::string& v) { return Tags{Tag{"host", models::Slice::Copy(v)}}; }

// Collects IDs until the iterator returns the ID 0, its end mark. An error is recorded as a test
// failure and also ends the loop, so a failing iterator cannot keep it running. The iterator is
// left open, and callers may go on to use it.
std::vector<uint64_t> Drain(SeriesIDIterator* itr) {
  std::vector<uint64_t> ids;
  for (;;) {
    auto e = itr->Next();
    EXPECT_TRUE(e.has_value());
    if (!e || e->SeriesID == 0) return ids;
    ids.push_back(e->SeriesID);
  }
}

// The first measurement name "m<i>" without tags whose key falls into
// partition p.
std::string NameInPartition(int p) {
  // The search has no upper bound, so p must be a partition a key can hash to, 0 to 7.
  for (int i = 0;; ++i) {
    std::string name = "m" + std::to_string(i);
    if (SeriesKeyPartitionID(AppendSeriesKey("", name, {})) == p) return name;
  }
}

TEST(SeriesFile, OpenOnAnEmptyDirectoryMakesEightPartitions) {
  TempDir dir;
  SeriesFile f(dir.Join("_series"));
  ASSERT_TRUE(f.Open().ok());
  ASSERT_EQ(f.Partitions().size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::string p = dir.Join("_series/0" + std::to_string(i));
    EXPECT_EQ(f.SeriesPartitionPath(i), p);
    // Every partition starts with one segment file, 0000, which has its full 4 MiB before any
    // series is written.
    EXPECT_EQ(std::filesystem::file_size(p + "/0000"), 4u << 20) << p;
    // A new partition has no index file. SeriesIndex::Open accepts a missing file as an empty
    // index.
    EXPECT_FALSE(std::filesystem::exists(p + "/index")) << p;
    EXPECT_EQ(f.Partitions()[size_t(i)]->ID(), i);
  }
  auto size = f.FileSize();
  ASSERT_TRUE(size.has_value());
  // Eight partitions of one 4 MiB segment each make 32 MiB, and 8 << 22 is the same 33554432
  // bytes.
  EXPECT_EQ(*size, int64_t(8) << 22);
  EXPECT_EQ(f.SeriesCount(), 0u);
  EXPECT_TRUE(f.Close().ok());
}

TEST(SeriesFile, IssuesLooksUpAndDeletesSeries) {
  TempDir dir;
  SeriesFile f(dir.Join("_series"));
  ASSERT_TRUE(f.Open().ok());

  Batch b;
  b.Add("cpu");
  b.Add("cpu", Tags{Tag{"host", "a"}});
  auto ids = Create(f, b);
  ASSERT_TRUE(ids.has_value());
  // The IDs follow from the partitions and not from the order in the batch: "cpu" hashes to
  // partition 5, whose first ID is 6, and the tagged series to partition 6, whose first ID is 7.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{6, 7}));

  auto s = f.Series(6);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->first, "cpu");
  EXPECT_TRUE(s->second.empty());
  s = f.Series(7);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->second.String(), "[{host a}]");
  EXPECT_EQ(f.SeriesKey(7), AppendSeriesKey("", "cpu", Tags{Tag{"host", "a"}}));
  // The result keeps the positions of the request: ID 0 belongs to no series and leaves an empty
  // key in the middle instead of being dropped.
  EXPECT_EQ(f.SeriesKeys(std::vector<uint64_t>{7, 0, 6}),
            (std::vector<std::string_view>{f.SeriesKey(7), {}, f.SeriesKey(6)}));

  // The same series again, also twice in one batch, get the same IDs and
  // write nothing.
  const auto before = testutil::Snapshot(dir.Join("_series"));
  Batch again;
  again.Add("cpu", Tags{Tag{"host", "a"}});
  again.Add("cpu");
  again.Add("cpu", Tags{Tag{"host", "a"}});
  ids = Create(f, again);
  ASSERT_TRUE(ids.has_value());
  // The IDs come back in the order of this batch, 7 before 6, and the repeated series fills its
  // second position too.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{7, 6, 7}));
  EXPECT_EQ(testutil::Snapshot(dir.Join("_series")), before);

  // A new series named twice in one batch gets one ID.
  Batch twice;
  twice.Add("mem", Tags{Tag{"host", "b"}});
  twice.Add("mem", Tags{Tag{"host", "b"}});
  ids = Create(f, twice);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ((*ids)[0], (*ids)[1]);
  // Three distinct keys were created so far: cpu without tags, cpu with host a, and mem with host
  // b.
  EXPECT_EQ(f.SeriesCount(), 3u);

  // Lookups by name and tags build the series key in this buffer. It is passed in so that one
  // allocation can serve many lookups.
  std::string buf;
  EXPECT_EQ(f.SeriesID("cpu", Tags{Tag{"host", "a"}}, &buf), 7u);
  EXPECT_TRUE(f.HasSeries("cpu", {}, &buf));
  EXPECT_FALSE(f.HasSeries("cpu", Tags{Tag{"host", "z"}}, &buf));

  EXPECT_EQ(f.SeriesKey(0), "");
  EXPECT_FALSE(f.Series(0).has_value());
  EXPECT_TRUE(f.IsDeleted(1000));  // never issued
  EXPECT_FALSE(f.IsDeleted(7));

  // A deleted series has no ID by key, but its key answers until the
  // partition's next rebuild.
  ASSERT_TRUE(f.DeleteSeriesID(7).ok());
  EXPECT_TRUE(f.IsDeleted(7));
  EXPECT_EQ(f.SeriesID("cpu", Tags{Tag{"host", "a"}}, &buf), 0u);
  EXPECT_EQ(f.SeriesKey(7), AppendSeriesKey("", "cpu", Tags{Tag{"host", "a"}}));
  // The deletion does not lower the count, which still includes series 7.
  EXPECT_EQ(f.SeriesCount(), 3u);
  EXPECT_TRUE(f.Close().ok());
}

TEST(SeriesFile, SeriesIDIteratorYieldsEveryIssuedIDAscending) {
  TempDir dir;
  SeriesFile f(dir.Join("_series"));
  ASSERT_TRUE(f.Open().ok());
  // IDs 7, 6, then 14: the second ID of partition 5.
  Batch b;
  b.Add("cpu", Tags{Tag{"host", "a"}});
  b.Add("cpu");
  b.Add(NameInPartition(5));
  auto ids = Create(f, b);
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(*ids, (std::vector<uint64_t>{7, 6, 14}));
  ASSERT_TRUE(f.DeleteSeriesID(6).ok());

  auto itr = f.SeriesIDIterator();
  ASSERT_TRUE(itr.has_value());
  EXPECT_EQ(Drain(itr->get()), (std::vector<uint64_t>{6, 7, 14}));  // the deleted one too
  // A drained iterator can be asked again and repeats the end mark instead of failing.
  auto end = (*itr)->Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->SeriesID, 0u);
  EXPECT_TRUE((*itr)->Close().ok());
  EXPECT_TRUE(f.Close().ok());
}

// The partitions' lists are merged: the result is every ID of every
// segment sorted, also when a partition's segments hold IDs out of order
// (here a later segment repeats the partition's first ID), at any
// concurrency.
TEST(SeriesFile, SeriesIDIteratorMergesThePartitionsLists) {
  TempDir dir;
  const std::string path = dir.Join("_series");
  std::vector<uint64_t> all;
  {
    SeriesFile f(path);
    ASSERT_TRUE(f.Open().ok());
    Batch b;
    // 300 keys spread over the eight partitions, so that the merge has several long lists to work
    // on.
    for (int i = 0; i < 300; ++i) b.Add("cpu", Tags{Tag{"host", models::Slice::Own("h" + std::to_string(i))}});
    auto ids = Create(f, b);
    ASSERT_TRUE(ids.has_value());
    all = *ids;
    ASSERT_TRUE(f.Close().ok());
  }
  // The segment is written by hand while no series file is open. CreateSeriesListIfNotExists hands
  // out a new ID for each new key, so a repeated ID cannot be made through it.
  auto late = CreateSeriesSegment(1, path + "/00/0001");
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE((*late)->InitForWrite().ok());
  ASSERT_TRUE((*late)->WriteLogEntry(AppendSeriesEntry("", SeriesEntryInsertFlag, 1, AppendSeriesKey("", "late", {}))).has_value());
  ASSERT_TRUE((*late)->Close().ok());
  // ID 1 is expected twice, since the iterator yields one ID per insert entry and drops no
  // duplicates.
  all.push_back(1);
  std::sort(all.begin(), all.end());
  // 0 stands for a plain writable open with the default settings; 1 and 8 open read-only with that
  // many partitions at a time.
  for (int concurrency : {0, 1, 8}) {
    SCOPED_TRACE(concurrency);
    SeriesFile f(path);
    if (concurrency > 0) {
      f.WithReadOnly();
      f.WithOpenConcurrency(concurrency);
    }
    ASSERT_TRUE(f.Open().ok());
    auto itr = f.SeriesIDIterator();
    ASSERT_TRUE(itr.has_value());
    EXPECT_EQ(Drain(itr->get()), all);
    EXPECT_TRUE(f.Close().ok());
  }
}

TEST(SeriesFile, RoutesKeysAndIDsToTheirPartitions) {
  TempDir dir;
  SeriesFile f(dir.Join("_series"));
  // Before Open there are no partitions: lookups answer nothing.
  EXPECT_EQ(f.SeriesIDPartition(6), nullptr);
  // Without partitions the answer is false. Once the file is open, an ID that was not issued
  // counts as deleted, as the lookup of ID 1000 in an earlier test shows.
  EXPECT_FALSE(f.IsDeleted(6));
  EXPECT_EQ(f.SeriesKey(6), "");
  EXPECT_EQ(f.DeleteSeriesID(6), ErrInvalidSeriesPartitionID);
  ASSERT_TRUE(f.Open().ok());
  EXPECT_EQ(SeriesFile::SeriesIDPartitionID(6), 5);
  // The partition of an ID is (id - 1) % 8: 6 gives 5, 8 gives 7, and 14 gives 13 % 8 = 5 again.
  EXPECT_EQ(SeriesFile::SeriesIDPartitionID(8), 7);
  EXPECT_EQ(f.SeriesIDPartition(14), f.Partitions()[5]);
  const std::string key = AppendSeriesKey("", "cpu", {});
  EXPECT_EQ(SeriesFile::SeriesKeyPartitionID(key), 5);
  EXPECT_EQ(f.SeriesKeyPartition(key), f.Partitions()[5]);
  EXPECT_EQ(SeriesFile::SeriesKeysPartitionIDs(std::vector<std::string_view>{key, key}), (std::vector<int>{5, 5}));
  EXPECT_EQ(ErrInvalidSeriesPartitionID.message(), "tsdb: invalid series partition id");
  EXPECT_TRUE(f.Close().ok());
}

TEST(SeriesFile, PartsTooLongForAKeyAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  SeriesFile f(dir.Join("_series"));
  ASSERT_TRUE(f.Open().ok());
  // One byte more than the 65535 that a key part may have.
  const std::string longValue(65536, 'v');
  Batch b;
  // The valid series comes first on purpose: it must not be created either when a later one in the
  // batch is refused.
  b.Add("cpu");
  b.Add("cpu", Host(longValue));
  const auto before = testutil::Snapshot(dir.Join("_series"));
  auto ids = Create(f, b);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message(), "series key: value of tag key host of 65536 bytes is longer than 65535 bytes");
  EXPECT_EQ(testutil::Snapshot(dir.Join("_series")), before);
  EXPECT_EQ(f.SeriesCount(), 0u);

  std::string buf;
  // A lookup has no error to return, so parts that are too long for a key simply name no series.
  EXPECT_EQ(f.SeriesID("cpu", Host(longValue), &buf), 0u);
  EXPECT_FALSE(f.HasSeries(std::string(65536, 'n'), {}, &buf));
  EXPECT_TRUE(f.Close().ok());
}

TEST(SeriesFile, APartitionThatFailsToOpenIsLoggedAndClosesTheEarlierOnes) {
  TempDir dir;
  const std::string path = dir.Join("_series");
  std::filesystem::create_directories(path);
  // A regular file stands where the directory of partition 3 has to be, so opening fails there
  // after partitions 0, 1 and 2.
  testutil::WriteFile(path + "/03", "not a directory");
  testutil::CaptureOutput out;
  SeriesFile f(path);
  f.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  Error err = f.Open();
  ASSERT_TRUE(err);
  const std::string text = out.Text();
  EXPECT_NE(text.find("lvl=error msg=\"Unable to open series file\" path=" + path + " partition=3 error="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(err.message()), std::string::npos) << text;

  // The three partitions opened before are closed.
  ASSERT_EQ(f.Partitions().size(), 3u);
  const std::string key = AppendSeriesKey("", "cpu", {});
  std::vector<std::string_view> keys{key};
  for (SeriesPartition* p : f.Partitions()) {
    // The key is assigned to whichever partition is asked, whatever its hash says, so that each of
    // the three gets work and must refuse it because it is closed.
    std::vector<int> pids{p->ID()};
    std::vector<uint64_t> ids(1);
    EXPECT_EQ(p->CreateSeriesListIfNotExists(keys, pids, ids), ErrSeriesPartitionClosed);
  }
}

// Partitions open side by side: with two failing partitions the
// first in partition order is the one reported, at any concurrency, as a
// loop over them would.
TEST(SeriesFile, ReadOnlyOpenReportsTheFirstFailingPartitionAtAnyConcurrency) {
  TempDir dir;
  const std::string path = dir.Join("_series");
  {
    SeriesFile w(path);
    ASSERT_TRUE(w.Open().ok());
  }
  std::filesystem::remove_all(path + "/02");
  testutil::WriteFile(path + "/02", "not a directory");
  std::filesystem::remove_all(path + "/06");
  testutil::WriteFile(path + "/06", "not a directory");
  // One at a time, one worker for each partition, and far more workers than there are partitions.
  for (int concurrency : {1, 8, 1000}) {
    SCOPED_TRACE(concurrency);
    testutil::CaptureOutput out;
    SeriesFile f(path);
    f.WithReadOnly();
    f.WithOpenConcurrency(concurrency);
    f.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
    Error err = f.Open();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(path + "/02"), std::string::npos) << err.message();
    EXPECT_NE(out.Text().find(" partition=2 error="), std::string::npos) << out.Text();
    // Partition 6 fails as well, but its error must not be logged, even if it was opened at the
    // same time as partition 2.
    EXPECT_EQ(out.Text().find(" partition=6 "), std::string::npos) << out.Text();
    // Only partitions 0 and 1, those before the first failure, remain in the list, also when later
    // ones had opened successfully.
    EXPECT_EQ(f.Partitions().size(), 2u);
  }
}

TEST(SeriesFile, AFailingPartitionFailsTheBatchAndTheOthersKeepTheirWork) {
  TempDir dir;
  SeriesFile f(dir.Join("_series"));
  ASSERT_TRUE(f.Open().ok());
  // Closing one partition behind the file's back makes just that one refuse its share of the
  // batch.
  ASSERT_TRUE(f.Partitions()[2]->Close().ok());
  Batch b;
  for (int i = 0; i < 64; ++i) b.Add("cpu", Host("h" + std::to_string(i)));
  auto ids = Create(f, b);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error(), ErrSeriesPartitionClosed);

  std::string buf;
  int kept = 0;
  for (size_t i = 0; i < b.names.size(); ++i) {
    const int p = SeriesKeyPartitionID(AppendSeriesKey("", b.names[i], b.tags[i]));
    const uint64_t id = f.SeriesID(b.names[i], b.tags[i], &buf);
    // The error was returned for the batch as a whole, so the lookups have to show which keys were
    // created: none in partition 2, and all of them in the others.
    if (p == 2) {
      EXPECT_EQ(id, 0u);
    } else {
      EXPECT_NE(id, 0u) << i;
      EXPECT_EQ(SeriesIDPartitionID(id), p);
      ++kept;
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_EQ(f.SeriesCount(), uint64_t(kept));
  EXPECT_TRUE(f.Close().ok());
}

TEST(SeriesFile, ConcurrentOverlappingBatchesGetOneIDPerKey) {
  TempDir dir;
  SeriesFile f(dir.Join("_series"));
  ASSERT_TRUE(f.Open().ok());
  constexpr int kKeys = 300;
  // Each thread appends only to its own element of got and picked, so neither needs a lock, and
  // they are read only after the joins.
  std::vector<std::vector<uint64_t>> got(8);
  std::vector<std::vector<int>> picked(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The seed is the thread number, so each run picks the same keys and only the interleaving
      // differs. Eight threads with 4 rounds of 60 picks make 1920 picks from 300 keys, which
      // forces many overlaps within and between batches.
      std::mt19937 rng{unsigned(t)};
      Batch b;
      for (int round = 0; round < 4; ++round) {
        b = Batch();
        std::vector<int> keys;
        for (int i = 0; i < 60; ++i) keys.push_back(int(rng() % kKeys));
        for (int k : keys) b.Add("cpu", Host("h" + std::to_string(k)));
        auto ids = Create(f, b);
        ASSERT_TRUE(ids.has_value());
        picked[size_t(t)].insert(picked[size_t(t)].end(), keys.begin(), keys.end());
        got[size_t(t)].insert(got[size_t(t)].end(), ids->begin(), ids->end());
      }
    });
  }
  for (auto& th : threads) th.join();

  std::map<int, uint64_t> idOf;
  std::set<uint64_t> distinct;
  for (size_t t = 0; t < 8; ++t) {
    ASSERT_EQ(picked[t].size(), got[t].size());
    for (size_t i = 0; i < got[t].size(); ++i) {
      ASSERT_NE(got[t][i], 0u);
      // emplace keeps the ID first seen for a key, and every later result for that key must equal
      // it.
      auto [it, fresh] = idOf.emplace(picked[t][i], got[t][i]);
      EXPECT_EQ(it->second, got[t][i]) << "key " << picked[t][i];
      if (fresh) distinct.insert(got[t][i]);
    }
  }
  // Equal sizes mean that no two keys share an ID; the check in the loop only showed that no key
  // has two.
  EXPECT_EQ(distinct.size(), idOf.size());
  EXPECT_EQ(f.SeriesCount(), idOf.size());
  EXPECT_TRUE(f.Close().ok());
}

TEST(SeriesFile, CloseWaitsForEveryHold) {
  // A hold of no series file does nothing.
  SeriesFileHold none(nullptr);
  none.Release();
  none.Release();

  TempDir dir;
  SeriesFile f(dir.Join("_series"));
  ASSERT_TRUE(f.Open().ok());
  SeriesFileHold hold = f.Retain();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(f.Close().ok());
    closed = true;
  });
  // Retaining again while Close waits does not block.
  SeriesFileHold again = f.Retain();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The sleeps can only let a wrong early return go unnoticed. They cannot fail a correct Close,
  // which stays blocked while a hold exists however slow the threads are.
  EXPECT_FALSE(closed.load());
  hold.Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());
  {
    // The last hold ends with this scope through the destructor of moved. The moved-from again
    // must not release a second time when it is destroyed.
    SeriesFileHold moved = std::move(again);
  }
  closer.join();
  EXPECT_TRUE(closed.load());
  f.Wait();  // no hold: returns at once
}

TEST(SeriesFile, ReadOnlyOpenChangesNothing) {
  TempDir dir;
  {
    // A missing directory is an error naming it, and nothing is created.
    SeriesFile f(dir.Join("missing/_series"));
    f.WithReadOnly();
    Error err = f.Open();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(dir.Join("missing/_series")), std::string::npos) << err.message();
    EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
  }

  const std::string path = dir.Join("_series");
  {
    SeriesFile f(path);
    ASSERT_TRUE(f.Open().ok());
    Batch b;
    for (int i = 0; i < 20; ++i) b.Add("cpu", Host("h" + std::to_string(i)));
    ASSERT_TRUE(Create(f, b).has_value());
    ASSERT_TRUE(f.Close().ok());
  }
  // A partition directory that is gone is an empty partition.
  std::filesystem::remove_all(path + "/07");
  // Taken after partition 7 was removed, so the comparison at the end also shows that a read-only
  // open does not create the directory again.
  const auto before = testutil::Snapshot(path);

  SeriesFile f(path);
  f.WithReadOnly();
  ASSERT_TRUE(f.Open().ok());
  std::string buf;
  EXPECT_NE(f.SeriesID("cpu", Tags{Tag{"host", "h3"}}, &buf), 0u);
  Batch b;
  b.Add("new");
  auto ids = Create(f, b);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error(), ErrSeriesPartitionReadOnly);
  // The ID is looked up first so that the refusal concerns an existing series and not an unknown
  // ID.
  EXPECT_EQ(f.DeleteSeriesID(f.SeriesID("cpu", Tags{Tag{"host", "h3"}}, &buf)), ErrSeriesPartitionReadOnly);
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(testutil::Snapshot(path), before);
}

}  // namespace
}  // namespace vorn::tsdb
