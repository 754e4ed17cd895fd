/*
 * Runs partitions on temporary directories and compares IDs, lookups and segment files with
 * numbers worked out beforehand. Helpers encode keys, write segments by hand and decode segment
 * files from their layout, so a test sees what reached the disk and not just what the partition
 * reports. Partition 0 issues 1, 9, 17 and so on, partition 3 issues 4, 12, 20. Tests of the
 * background rebuild hold it at chosen stages with a Gate in CompactionHook, which must be set
 * before the batch that starts the rebuild; that keeps their results independent of timing.
 */
#include "tsdb/series_partition.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/file/walk.h"
#include "tsdb/series_key.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsdb {
namespace {

namespace fs = std::filesystem;
using models::Tag;
using testutil::FileSizeLimit;
using testutil::DecodedEntry;
using testutil::LayoutDecoder;
using testutil::ReadFile;
using testutil::TempDir;

std::string Key(std::string_view name, models::Tags tags = {}) { return AppendSeriesKey("", name, tags); }
// Five zero-padded digits make each key 21 bytes long for i up to 99999; FailedWriteThenRetry
// counts on equal entry sizes.
std::string HostKey(int i) { return Key("cpu", {Tag{"host", models::Slice::Own(fmt::format("h{:05d}", i))}}); }

std::vector<std::string> HostKeys(int from, int to) {
  std::vector<std::string> keys;
  for (int i = from; i < to; ++i) keys.push_back(HostKey(i));
  return keys;
}

// A batch of keys that all belong to partition p.
Result<std::vector<uint64_t>> Create(SeriesPartition& p, const std::vector<std::string>& keys) {
  // All IDs start at 0, which asks for each position to be filled. The views point into keys,
  // which outlives the call.
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::vector<int> parts(keys.size(), p.ID());
  std::vector<uint64_t> ids(keys.size(), 0);
  if (Error err = p.CreateSeriesListIfNotExists(views, parts, ids)) return Fail(err);
  return ids;
}

// Every entry of every segment file of a partition directory, decoded from
// the layout.
std::vector<DecodedEntry> Entries(const std::string& dir) {
  std::vector<DecodedEntry> all;
  const auto names = file::ReadDirNames(dir);
  EXPECT_TRUE(names.has_value());
  for (const auto& name : names.value_or(std::vector<std::string>{})) {
    if (!ParseSeriesSegmentFilename(name)) continue;
    bool ok = false;
    auto e = LayoutDecoder(ReadFile(dir + "/" + name), &ok);
    EXPECT_TRUE(ok) << name;
    all.insert(all.end(), e.begin(), e.end());
  }
  return all;
}

// Writes segment files by hand: each list of entries becomes one segment.
void WriteSegments(const std::string& dir, const std::vector<std::vector<std::string>>& segments) {
  // The position in the outer list is the segment ID. This makes logs that a partition would not
  // write by itself, such as IDs of another partition or gaps below the highest ID.
  fs::create_directories(dir);
  for (size_t i = 0; i < segments.size(); ++i) {
    auto s = CreateSeriesSegment(uint16_t(i), dir + "/" + SeriesSegmentFilename(uint16_t(i)));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->InitForWrite().ok());
    for (const auto& e : segments[i]) ASSERT_TRUE((*s)->WriteLogEntry(e).has_value());
    ASSERT_TRUE((*s)->Close().ok());
  }
}
std::string Ins(uint64_t id, const std::string& key) { return AppendSeriesEntry("", SeriesEntryInsertFlag, id, key); }
std::string Tomb(uint64_t id) { return AppendSeriesEntry("", SeriesEntryTombstoneFlag, id, {}); }

// Blocks the rebuild at one stage until released.
class Gate {
 public:
  // The gate stays open, so an Open that comes before Wait is not lost; either side may arrive
  // first.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(SeriesPartition, IssuesIDsOfItsPartition) {
  TempDir dir;
  {
    SeriesPartition p(3, dir.Join("03"), nullptr);
    ASSERT_TRUE(p.Open().ok());
    EXPECT_TRUE(fs::exists(dir.Join("03/0000")));
    EXPECT_FALSE(fs::exists(dir.Join("03/index")));
    auto ids = Create(p, {Key("a"), Key("b"), Key("c")});
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<uint64_t>{4, 12, 20}));
    EXPECT_EQ(p.SeriesCount(), 3u);
    EXPECT_EQ(p.SeriesKey(12), Key("b"));
    EXPECT_EQ(p.Series(12)->first, "b");
    EXPECT_FALSE(p.Series(28).has_value());
    EXPECT_EQ(p.FindIDBySeriesKey(Key("c")), 20u);
    std::vector<uint64_t> all;
    ASSERT_TRUE(p.AppendSeriesIDs(&all).ok());
    EXPECT_EQ(all, (std::vector<uint64_t>{4, 12, 20}));
    // The file has its full 4 MiB from creation, though three short entries use only a few bytes
    // of it.
    EXPECT_EQ(*p.FileSize(), 4194304);
  }
  SeriesPartition again(3, dir.Join("03"), nullptr);
  ASSERT_TRUE(again.Open().ok());
  // No index file was written, so both answers come from the segment: "d" takes 20 + 8 = 28 and
  // "a" is found again as 4.
  EXPECT_EQ(*Create(again, {Key("d"), Key("a")}), (std::vector<uint64_t>{28, 4}));
}

TEST(SeriesPartition, NextIDAfterReopenLiesAboveTheNewestSegments) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> segments;
    uint64_t next;
  } cases[] = {
      {"none", {}, 4},
      {"inserts", {{Ins(4, Key("a")), Ins(12, Key("b")), Ins(20, Key("c"))}}, 28},
      {"tombstone of an older ID after them", {{Ins(4, Key("a")), Ins(20, Key("c"))}, {Tomb(4)}}, 28},
      // The segment holding 20's insert was rewritten without it: its
      // tombstone is all that shows the ID.
      {"tombstone of the highest ID", {{Ins(4, Key("a")), Ins(12, Key("b"))}, {Tomb(20)}}, 28},
      {"empty newest segment", {{Ins(4, Key("a"))}, {}}, 12},
      {"only a kept tombstone", {{Tomb(28)}}, 36},
      // An ID of another partition (damage) still moves the next one past it.
      {"foreign ID", {{Ins(4, Key("a")), Ins(21, Key("x"))}}, 28},
  };
  // The rows differ in where the highest ID shows. An empty newest segment does not end the
  // search, so insert 4 below it gives 12; a lone tombstone of 28 gives 28 + 8 = 36.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteSegments(dir.Join("03"), c.segments);
    SeriesPartition p(3, dir.Join("03"), nullptr);
    ASSERT_TRUE(p.Open().ok());
    auto ids = Create(p, {Key("new")});
    ASSERT_TRUE(ids.has_value()) << ids.error().message();
    EXPECT_EQ((*ids)[0], c.next);
  }
}

TEST(SeriesPartition, BatchesWriteEachNewKeyOnce) {
  TempDir dir;
  SeriesPartition p(0, dir.Join("00"), nullptr);
  ASSERT_TRUE(p.Open().ok());
  // The same new key at three positions, and positions of other partitions.
  const std::vector<std::string> keys = {Key("a"), Key("x"), Key("a"), Key("b"), Key("a")};
  std::vector<std::string_view> views(keys.begin(), keys.end());
  // Position 1 belongs to partition 5 and already carries 99, which must survive. The three
  // positions of "a" share ID 1, "b" gets 9, and two entries reach the file.
  std::vector<int> parts = {0, 5, 0, 0, 0};
  std::vector<uint64_t> ids = {0, 99, 0, 0, 0};
  ASSERT_TRUE(p.CreateSeriesListIfNotExists(views, parts, ids).ok());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 99, 1, 9, 1}));
  EXPECT_EQ(Entries(dir.Join("00")).size(), 2u);

  // All present: nothing is written, other positions stay.
  const int64_t size = p.Segments().back()->Size();
  const std::string before = ReadFile(dir.Join("00/0000"));
  std::vector<uint64_t> again = {0, 7, 0, 0, 0};
  ASSERT_TRUE(p.CreateSeriesListIfNotExists(views, parts, again).ok());
  EXPECT_EQ(again, (std::vector<uint64_t>{1, 7, 1, 9, 1}));
  EXPECT_EQ(p.Segments().back()->Size(), size);
  EXPECT_EQ(ReadFile(dir.Join("00/0000")), before);
}

TEST(SeriesPartition, DeletesWriteOneTombstone) {
  TempDir dir;
  SeriesPartition p(0, dir.Join("00"), nullptr);
  ASSERT_TRUE(p.Open().ok());
  ASSERT_TRUE(Create(p, {Key("a"), Key("b")}).has_value());
  // 9 is deleted twice, 17 is not issued yet and 0 is no ID. For the second 9, for 17 and for 0
  // the index already answers deleted, so a single tombstone joins the two inserts.
  for (uint64_t id : {uint64_t(9), uint64_t(9), uint64_t(17), uint64_t(0)}) ASSERT_TRUE(p.DeleteSeriesID(id).ok());
  const auto entries = Entries(dir.Join("00"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].flag, 2);
  EXPECT_EQ(entries[2].id, 9u);
  EXPECT_TRUE(p.IsDeleted(9));
  EXPECT_FALSE(p.IsDeleted(1));
  // The key no longer leads to an ID, while the ID still leads to the key.
  EXPECT_EQ(p.FindIDBySeriesKey(Key("b")), 0u);
  EXPECT_EQ(p.SeriesKey(9), Key("b"));  // until a rebuild
  EXPECT_EQ(p.SeriesCount(), 2u);
  // Created again, the key gets a new ID.
  EXPECT_EQ(*Create(p, {Key("b")}), (std::vector<uint64_t>{17}));
}

// Tags of 65535-byte values, n of them: keys of several MiB.
models::Tags BigTags(int n, std::vector<std::string>* values) {
  models::Tags tags;
  values->reserve(size_t(n));
  // Filled in full before the first view is taken, because growing the vector later could
  // invalidate views of its strings. The caller keeps the vector for as long as it uses the tags.
  for (int i = 0; i < n; ++i) values->push_back(std::string(65535, char('a' + i % 26)));
  for (int i = 0; i < n; ++i) {
    tags.push_back(Tag{models::Slice::Own(fmt::format("k{:03d}", i)), std::string_view((*values)[size_t(i)])});
  }
  return tags;
}

TEST(SeriesPartition, AFullSegmentRollsOverWithinABatch) {
  TempDir dir;
  std::vector<std::string> values;
  // One insert that leaves less than 64 KiB of segment 0.
  const std::string bigKey = Key("big", BigTags(63, &values));
  WriteSegments(dir.Join("00"), {{Ins(1, bigKey)}});
  SeriesPartition p(0, dir.Join("00"), nullptr);
  ASSERT_TRUE(p.Open().ok());
  // 63 values take 63 * 65535 = 4128705 of 4194304 bytes. Tag keys and sizes bring the rest below
  // 65535.
  const int64_t room = 4194304 - p.Segments().back()->Size();
  ASSERT_LT(room, 65535);
  // A key that does not fit what is left, then one that would have.
  const std::string wide = Key(std::string(size_t(room), 'w'));
  auto ids = Create(p, {wide, Key("s")});
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<uint64_t>{9, 17}));
  // Key("s") follows into segment 1 as well: once a segment is left, no append returns to it.
  ASSERT_EQ(p.Segments().size(), 2u);
  EXPECT_EQ(fs::file_size(dir.Join("00/0001")), 8388608u);
  // Position 5 of segment 1, directly behind the 5-byte segment header.
  EXPECT_EQ(p.Index()->FindOffsetByID(9), JoinSeriesOffset(1, 5));
  EXPECT_EQ(p.SeriesKey(9), wide);
  EXPECT_EQ(p.SeriesKey(17), Key("s"));
  EXPECT_EQ(p.SeriesKey(1), bigKey);

  // An entry larger than the next segment fails without making it.
  std::vector<std::string> more;
  // 260 values of 65535 bytes make over 17 million bytes, more than segment 2 holds.
  auto huge = Create(p, {Key("huge", BigTags(260, &more))});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), ErrSeriesSegmentNotWritable);
  EXPECT_FALSE(fs::exists(dir.Join("00/0002")));
  // The refused entry used no ID and left segment 1 open: 17 + 8 = 25.
  EXPECT_EQ(*Create(p, {Key("t")}), (std::vector<uint64_t>{25}));
}

// One setup and whether the fourth key starts a rebuild. limiter false passes a null limiter;
// busyLimiter takes its only slot beforehand.
struct TriggerCase {
  const char* name;
  int threshold;
  bool limiter;
  const char* toggles;  // D: DisableCompactions, E: EnableCompactions
  bool busyLimiter;
  bool starts;
};

TEST(SeriesPartition, RebuildStartsAtTheThreshold) {
  const TriggerCase cases[] = {
      {"at threshold", 4, true, "", false, true},
      {"below threshold", 5, true, "", false, false},
      {"threshold 0", 0, true, "", false, false},
      {"no limiter", 4, false, "", false, false},
      {"disabled", 4, true, "D", false, false},
      {"enabled again", 4, true, "DE", false, true},
      // The second Enable finds compactions enabled and leaves the counter
      // at 0, so one more Disable disables them.
      {"enabled twice", 4, true, "DEED", false, false},
      {"no free slot", 4, true, "", true, false},
  };
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    limiter::Fixed lim(1);
    if (c.busyLimiter) lim.Take();
    SeriesPartition p(0, dir.Join("00"), c.limiter ? &lim : nullptr);
    p.CompactThreshold = c.threshold;
    Gate release, done;
    // Holding the task at "build" makes Compacting() and the taken slot steady to observe.
    p.CompactionHook = [&](std::string_view stage) {
      if (stage == "build") release.Wait();
      if (stage == "done") done.Open();
    };
    ASSERT_TRUE(p.Open().ok());
    for (const char* t = c.toggles; *t; ++t) {
      if (*t == 'D') p.DisableCompactions();
      if (*t == 'E') p.EnableCompactions();
    }
    ASSERT_TRUE(Create(p, {Key("a"), Key("b"), Key("c")}).has_value());
    EXPECT_FALSE(p.Compacting());
    ASSERT_TRUE(Create(p, {Key("d")}).has_value());
    EXPECT_EQ(p.Compacting(), c.starts);
    if (c.starts) {
      EXPECT_EQ(lim.Available(), 0u);
      release.Open();
      // The "done" stage comes after compacting_ is cleared and the slot returned, so the checks
      // below do not race with the task.
      done.Wait();
      EXPECT_FALSE(p.Compacting());
      EXPECT_EQ(lim.Available(), 1u);
      EXPECT_TRUE(fs::exists(dir.Join("00/index")));
      EXPECT_EQ(p.Index()->InMemCount(), 0u);
      EXPECT_EQ(p.Index()->OnDiskCount(), 4u);
    }
    // Also opened where no rebuild is expected: should one start, Close would otherwise wait
    // forever for a task held at "build".
    release.Open();
    ASSERT_TRUE(p.Close().ok());
    if (!c.starts) {
      EXPECT_FALSE(fs::exists(dir.Join("00/index")));
    }
  }
}

TEST(SeriesPartition, CloseStopsARunningRebuild) {
  TempDir dir;
  limiter::Fixed lim(1);
  testutil::CaptureOutput out;
  SeriesPartition p(0, dir.Join("00"), &lim);
  p.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  p.CompactThreshold = 1000;
  Gate closing;
  // Close fires the cancel signal before the "close" hook, and the task builds only after that
  // hook opens the gate. The build thus finds the signal set whatever the thread timing.
  p.CompactionHook = [&](std::string_view stage) {
    if (stage == "build") closing.Wait();
    if (stage == "close") closing.Open();
  };
  ASSERT_TRUE(p.Open().ok());
  ASSERT_TRUE(Create(p, HostKeys(0, 1000)).has_value());
  ASSERT_TRUE(p.Compacting());
  ASSERT_TRUE(p.Close().ok());
  // A cancelled build leaves no partial file behind, and Compact returns before Swap.
  EXPECT_FALSE(fs::exists(dir.Join("00/index.compacting")));
  EXPECT_FALSE(fs::exists(dir.Join("00/index")));
  const std::string log = out.Text();
  EXPECT_NE(log.find("msg=\"Series partition compaction (start)\""), std::string::npos) << log;
  EXPECT_NE(log.find("op_name=series_partition_compaction"), std::string::npos);
  EXPECT_NE(log.find("lvl=error msg=\"series partition compaction failed\""), std::string::npos) << log;
  EXPECT_NE(log.find("error=\"tsdb: series partition compaction cancelled\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Series partition compaction (end)\""), std::string::npos);
  EXPECT_EQ(lim.Available(), 1u);
}

// Lookups and batches on other threads while the rebuild runs; every answer
// stays as it was, and entries appended meanwhile are found after the swap.
TEST(SeriesPartition, RebuildRunsBesideLookupsAndBatches) {
  TempDir dir;
  limiter::Fixed lim(2);
  SeriesPartition p(0, dir.Join("00"), &lim);
  p.CompactThreshold = 200;
  Gate atSwap, swapping, done;
  std::atomic<bool> built{false};
  // The rebuild stops between Build and Swap until the writer is done, so its batches fall after
  // the clone was taken.
  p.CompactionHook = [&](std::string_view stage) {
    if (stage == "swap") {
      built = true;
      atSwap.Open();
      swapping.Wait();
    }
    if (stage == "done") done.Open();
  };
  ASSERT_TRUE(p.Open().ok());
  auto first = Create(p, HostKeys(0, 200));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(p.Compacting());

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        for (int i = t; i < 200; i += 7) {
          const uint64_t want = (*first)[size_t(i)];
          if (p.FindIDBySeriesKey(HostKey(i)) != want || p.SeriesKey(want) != HostKey(i) || p.IsDeleted(want)) {
            ++wrong;
          }
        }
      }
    });
  }
  std::thread writer([&] {
    // After the rebuild has taken its copy of the index and built from it,
    // before it swaps the new file in.
    atSwap.Wait();
    // Keys 200 to 299 in ten batches. compacting_ is still set, so none of them starts another
    // rebuild.
    for (int b = 0; b < 10; ++b) {
      auto ids = Create(p, HostKeys(200 + b * 10, 210 + b * 10));
      if (!ids) ++wrong;
    }
    // The rebuild swaps its file in only after these batches.
    swapping.Open();
  });
  writer.join();
  done.Wait();
  // The readers run until the swap is over, so they cover lookups before, during and after it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(built);
  EXPECT_EQ(wrong, 0);
  // The file holds the 200 entries of the clone; the 100 appended later were replayed into memory
  // by Recover.
  EXPECT_EQ(p.Index()->OnDiskCount(), 200u);
  EXPECT_EQ(p.Index()->InMemCount(), 100u);
  // All 300 exist, so nothing is issued: key i keeps 1 + 8 * i, for example 2393 for key 299.
  auto all = Create(p, HostKeys(0, 300));
  ASSERT_TRUE(all.has_value());
  for (int i = 0; i < 300; ++i) EXPECT_EQ((*all)[size_t(i)], uint64_t(1 + 8 * i)) << i;
  EXPECT_EQ(Entries(dir.Join("00")).size(), 300u);
}

TEST(SeriesPartition, IDsAreNeverIssuedTwice) {
  TempDir dir;
  const std::string pdir = dir.Join("00");
  {
    SeriesPartition p(0, pdir, nullptr);
    ASSERT_TRUE(p.Open().ok());
    ASSERT_EQ(*Create(p, {Key("a"), Key("b"), Key("c")}), (std::vector<uint64_t>{1, 9, 17}));
    ASSERT_TRUE(p.DeleteSeriesID(17).ok());
  }
  // Rewrite every segment without its deleted series and drop the index.
  {
    std::vector<std::unique_ptr<SeriesSegment>> segs;
    auto s = std::make_unique<SeriesSegment>(0, pdir + "/0000");
    ASSERT_TRUE(s->Open().ok());
    segs.push_back(std::move(s));
    SeriesIndex idx(pdir + "/index");
    // IsDeleted needs an index that knows the tombstone, so it is recovered from the segment
    // first.
    ASSERT_TRUE(idx.Open().ok());
    ASSERT_TRUE(idx.Recover(segs).ok());
    // Drops the insert of 17 but keeps its tombstone, the only trace of the highest ID.
    ASSERT_TRUE(segs[0]->CompactToPath(pdir + "/0000.tmp", [&](uint64_t id) { return idx.IsDeleted(id); }).ok());
    ASSERT_TRUE(segs[0]->Close().ok());
    fs::rename(pdir + "/0000.tmp", pdir + "/0000");
    fs::remove(pdir + "/index");
  }
  SeriesPartition p(0, pdir, nullptr);
  ASSERT_TRUE(p.Open().ok());
  // "c" gets 17 + 8 = 25 though 17 has no insert left; "a" keeps 1.
  EXPECT_EQ(*Create(p, {Key("c"), Key("a")}), (std::vector<uint64_t>{25, 1}));
}

TEST(SeriesPartition, IDsStopBelow2To32) {
  TempDir dir;
  // 4294967289, the highest ID of partition 0 that fits: one more step of 8 gives 4294967297,
  // above the limit of 4294967295.
  WriteSegments(dir.Join("00"), {{Ins((uint64_t(1) << 32) - 7, Key("last"))}});
  SeriesPartition p(0, dir.Join("00"), nullptr);
  ASSERT_TRUE(p.Open().ok());
  auto ids = Create(p, {Key("one more")});
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message(), "series partition " + dir.Join("00") + ": series ID 4294967297 does not fit in 32 bits");
  EXPECT_EQ(p.FindIDBySeriesKey(Key("last")), (uint64_t(1) << 32) - 7);
}

// The file system refuses an append in the middle of a batch (the file-size
// limit ends the write inside an entry); the partition refuses further
// writes, and after a reopen the batch is retried: every key ends up with
// exactly one insert entry and the index agrees with the segments.
TEST(SeriesPartition, FailedWriteThenRetry) {
  TempDir dir;
  const std::string pdir = dir.Join("00");
  const std::vector<std::string> keys = HostKeys(0, 2000);
  const size_t entry = 9 + keys[0].size();
  ASSERT_EQ(entry, 30u);
  {
    testutil::CaptureOutput out;
    SeriesPartition p(0, pdir, nullptr);
    ASSERT_TRUE(p.Open().ok());
    {
      // 500 whole entries and the flag and two ID bytes of the next reach
      // the file.
      FileSizeLimit limit(5 + 500 * entry + 3);
      // The limit is 5 + 500 * 30 + 3 = 15008 bytes, far short of the 60005 that 2000 entries
      // need.
      auto ids = Create(p, keys);
      ASSERT_FALSE(ids.has_value());
      EXPECT_EQ(ids.error().message(), "write " + pdir + "/0000: file too large");
      // The failed write left writeErr_ set, so even an unrelated key is refused; the message
      // carries the first failure.
      auto refused = Create(p, {Key("other")});
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(),
                "series partition " + pdir + " refuses writes after a failed write: write " + pdir + "/0000: file too large");
      EXPECT_FALSE(p.DeleteSeriesID(1).ok());
    }
    (void)p.Close();
  }
  testutil::CaptureOutput out;
  SeriesPartition p(0, pdir, nullptr);
  p.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  ASSERT_TRUE(p.Open().ok());
  // Open cuts off the torn entry, which starts at 5 + 500 * 30 = 15005, and logs its position.
  EXPECT_NE(out.Text().find("position=" + std::to_string(5 + 500 * entry) + " bytes=1"), std::string::npos)
      << out.Text();
  EXPECT_EQ(p.SeriesCount(), 500u);
  // The first 500 keys are found and 1500 appended. IDs of the failed attempt that never reached
  // the file are issued again, so key i has 1 + 8 * i throughout.
  auto ids = Create(p, keys);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  std::map<std::string, int> inserts;
  for (const DecodedEntry& e : Entries(pdir)) {
    ASSERT_EQ(e.flag, 1);
    ++inserts[e.tags[0].second];
  }
  EXPECT_EQ(inserts.size(), keys.size());
  for (const auto& [host, n] : inserts) EXPECT_EQ(n, 1) << host;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*ids)[i], 1 + 8 * i);
    EXPECT_EQ(p.FindIDBySeriesKey(keys[i]), (*ids)[i]);
    EXPECT_EQ(p.SeriesKey((*ids)[i]), keys[i]);
  }
}

TEST(SeriesPartition, AFailedSwapFallsBackToTheSegments) {
  for (bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "segments damaged too" : "rename fails");
    TempDir dir;
    const std::string pdir = dir.Join("00");
    limiter::Fixed lim(1);
    testutil::CaptureOutput out;
    SeriesPartition p(0, pdir, &lim);
    p.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
    p.CompactThreshold = 3;
    Gate done;
    p.CompactionHook = [&](std::string_view stage) {
      if (stage == "swap") {
        // Build has finished by now, so removing its file makes the rename in Swap fail.
        fs::remove(pdir + "/index.compacting");
        if (damage) {
          // The first key's size field now runs past the segment's end.
          std::fstream f(pdir + "/0000", std::ios::in | std::ios::out | std::ios::binary);
          // Behind the 5-byte segment header and the 9-byte entry header, where the first key
          // begins.
          f.seekp(5 + 9);
          f.write("\xff\xff\xff\x7f", 4);
        }
      }
      if (stage == "done") done.Open();
    };
    ASSERT_TRUE(p.Open().ok());
    ASSERT_TRUE(Create(p, {Key("a"), Key("b"), Key("c")}).has_value());
    done.Wait();
    EXPECT_NE(out.Text().find("msg=\"series partition compaction failed\""), std::string::npos) << out.Text();
    // The rename error is logged in both rounds, since swapIndex returns it even when the fallback
    // fails too.
    EXPECT_NE(out.Text().find("error=\"rename " + pdir + "/index.compacting " + pdir +
                              "/index: no such file or directory\""),
              std::string::npos)
        << out.Text();
    if (!damage) {
      // The fallback index knows the same IDs, and writes go on with 17 + 8 = 25.
      EXPECT_EQ(p.FindIDBySeriesKey(Key("b")), 9u);
      EXPECT_EQ(p.SeriesKey(17), Key("c"));
      EXPECT_EQ(*Create(p, {Key("d"), Key("a")}), (std::vector<uint64_t>{25, 1}));
    } else {
      // Neither index could be recovered: lookups answer as for unknown series, and writes are
      // refused with the recovery error, found through the wrapping by Is.
      EXPECT_EQ(p.Index(), nullptr);
      EXPECT_EQ(p.FindIDBySeriesKey(Key("b")), 0u);
      EXPECT_EQ(p.SeriesKey(9), "");
      EXPECT_EQ(p.SeriesCount(), 0u);
      EXPECT_FALSE(p.IsDeleted(9));
      auto r = Create(p, {Key("d")});
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrSeriesDataMalformed)) << r.error().message();
    }
    (void)p.Close();
  }
}

TEST(SeriesPartition, ReadOnlyChangesNothing) {
  TempDir dir;
  {
    SeriesPartition missing(1, dir.Join("01"), nullptr);
    missing.SetReadOnly(true);
    ASSERT_TRUE(missing.Open().ok());
    EXPECT_FALSE(fs::exists(dir.Join("01")));
    EXPECT_EQ(missing.SeriesCount(), 0u);
    EXPECT_EQ(Create(missing, {Key("a")}).error(), ErrSeriesPartitionReadOnly);
  }
  {
    SeriesPartition w(0, dir.Join("00"), nullptr);
    ASSERT_TRUE(w.Open().ok());
    ASSERT_TRUE(Create(w, {Key("a"), Key("b")}).has_value());
  }
  // A segment cut to its entries, as a rewrite leaves it.
  fs::resize_file(dir.Join("00/0000"), 5 + 2 * 14);
  const auto before = testutil::Snapshot(dir.path());
  {
    limiter::Fixed lim(1);
    SeriesPartition p(0, dir.Join("00"), &lim);
    p.SetReadOnly(true);
    // A threshold of 1 and a free limiter slot would start a rebuild on a writable partition.
    p.CompactThreshold = 1;
    ASSERT_TRUE(p.Open().ok());
    EXPECT_EQ(p.FindIDBySeriesKey(Key("b")), 9u);
    EXPECT_EQ(p.SeriesKey(1), Key("a"));
    // Key("a") exists but Key("c") does not, so the batch goes to the write path and fails as a
    // whole.
    EXPECT_EQ(Create(p, {Key("a"), Key("c")}).error(), ErrSeriesPartitionReadOnly);
    EXPECT_EQ(p.DeleteSeriesID(1), ErrSeriesPartitionReadOnly);
    EXPECT_FALSE(p.Compacting());
    ASSERT_TRUE(p.Close().ok());
  }
  EXPECT_EQ(testutil::Snapshot(dir.path()), before);
}

TEST(SeriesPartition, ClosedIsFinal) {
  TempDir dir;
  SeriesPartition p(0, dir.Join("00"), nullptr);
  ASSERT_TRUE(p.Open().ok());
  ASSERT_TRUE(Create(p, {Key("a")}).has_value());
  ASSERT_TRUE(p.Close().ok());
  ASSERT_TRUE(p.Close().ok());
  EXPECT_EQ(p.Open(), ErrCannotReopenSeriesPartition);
  // Refused even for a key that was present, because the closed check comes before any lookup.
  EXPECT_EQ(Create(p, {Key("a")}).error(), ErrSeriesPartitionClosed);
  EXPECT_EQ(p.DeleteSeriesID(1), ErrSeriesPartitionClosed);
  EXPECT_EQ(p.FindIDBySeriesKey(Key("a")), 0u);
  EXPECT_EQ(p.SeriesKey(1), "");
  EXPECT_FALSE(p.IsDeleted(1));
  EXPECT_EQ(p.SeriesCount(), 0u);

  // A failed Open also ends closed.
  fs::create_directories(dir.Join("bad"));
  // Five bytes that do not begin as a segment must, so opening the segment fails.
  testutil::WriteFile(dir.Join("bad/0000"), "XXXX\x01");
  SeriesPartition bad(0, dir.Join("bad"), nullptr);
  EXPECT_TRUE(bad.Open().Is(ErrInvalidSeriesSegment));
  // Open closed the partition on failure, so the second try meets closed_ and not the file.
  EXPECT_EQ(bad.Open(), ErrCannotReopenSeriesPartition);
}

}  // namespace
}  // namespace vorn::tsdb
