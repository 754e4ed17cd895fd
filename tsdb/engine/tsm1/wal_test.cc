/*
 * Drives a WAL through its public calls and judges it by the files it leaves: ReadSegment decodes
 * a segment from disk, and FrameSize works out how many bytes a write must add, so statistics and
 * file sizes can be compared exactly. The first tests cover opening, rolling, closing and removing
 * segments. The later ones replace or delay the fsync with SetSyncFunc and SetSyncDelay, and use
 * bytes counted in CurrentBytes as the signal that a writer has appended its frame while its
 * answer is still pending. The last two check the log messages and the statistics record.
 */
#include "tsdb/engine/tsm1/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "tsdb/engine/tsm1/wal_test_util.h"

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;

// The WALs and log outputs of these tests live on the heap: see
// engine_test_util.h.

std::map<std::string, Values> Point(int64_t t, double v) { return {{"cpu#!~#value", {NewFloatValue(t, v)}}}; }

// The bytes one frame of `values` takes in a segment.
int64_t FrameSize(std::map<std::string, Values> values) {
  // This repeats the steps a write goes through, encoding, compressing and adding the 5-byte
  // header, because the compressed size cannot be told from the values alone.
  std::string payload = *WriteWALEntry(std::move(values)).MarshalBinary();
  std::string compressed;
  snappy::Compress(payload.data(), payload.size(), &compressed);
  return int64_t(kWALFrameHeaderSize + compressed.size());
}

// The entries of one segment file, and the reader's first error.
struct Segment {
  // kinds has an item for every decoded entry but writes only for write entries, so the indexes of
  // the two lists need not match.
  std::vector<WalEntryType> kinds;
  std::vector<std::map<std::string, Values>> writes;
  std::string err;
};

Segment ReadSegment(const std::string& path) {
  Segment s;
  auto r = OpenWALSegmentReader(path);
  // A file that does not open is reported through err, like a damaged one, with both lists empty.
  if (!r) return {{}, {}, r.error().message()};
  while ((*r)->Next()) {
    auto e = (*r)->Read();
    if (!e) {
      s.err = e.error().message();
      break;
    }
    s.kinds.push_back((*e)->Type());
    // Moving the values out is allowed until the next call of Next, which may replace the reader's
    // entry.
    if (auto* w = dynamic_cast<WriteWALEntry*>(*e)) s.writes.push_back(std::move(w->Values));
  }
  return s;
}

class WALTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
  // A test's local WAL is destroyed before this member, so the directory object outlives the WAL
  // that uses it.
  TempDir dir_;
};

TEST_F(WALTest, FirstWriteCreatesFirstSegment) {
  auto wal = NewWAL(Path("db/rp/1"));
  WAL& w = *wal;
  ASSERT_FALSE(w.Open());
  EXPECT_TRUE(fs::is_directory(Path("db/rp/1")));
  // Open creates the directory path but no segment; the first file appears with the first write.
  EXPECT_TRUE(fs::is_empty(Path("db/rp/1")));
  EXPECT_EQ(w.LastWriteTime(), WAL::Clock::time_point{});

  auto id = w.WriteMulti(Point(1, 1.5));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The returned number is the ID of the segment that took the entry, not a count of writes.
  EXPECT_EQ(*id, 1);
  EXPECT_GT(w.LastWriteTime(), WAL::Clock::time_point{});
  EXPECT_EQ(w.stats.WriteOK.load(), 1);
  EXPECT_EQ(w.stats.CurrentBytes.load(), FrameSize(Point(1, 1.5)));
  // With no closed segments, the size on disk is the current segment's size alone.
  EXPECT_EQ(w.DiskSizeBytes(), FrameSize(Point(1, 1.5)));

  // The write is on disk before WriteMulti returns.
  Segment s = ReadSegment(Path("db/rp/1/_00001.wal"));
  EXPECT_EQ(s.err, "");
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0], Point(1, 1.5));

  auto del = w.Delete({"a"});
  auto rng = w.DeleteRange({"b"}, 1, 2);
  ASSERT_TRUE(del && rng);
  // Deletes go into the same segment as writes and return its ID too.
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(*rng, 1);
  EXPECT_EQ(ReadSegment(Path("db/rp/1/_00001.wal")).kinds,
            (std::vector<WalEntryType>{WriteWALEntryType, DeleteWALEntryType, DeleteRangeWALEntryType}));
  // Only WriteMulti counts.
  EXPECT_EQ(w.stats.WriteOK.load(), 1);
}

TEST_F(WALTest, DeletesWithoutKeysWriteNothing) {
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  ASSERT_FALSE(w.Open());
  auto del = w.Delete({});
  auto rng = w.DeleteRange({}, 0, 10);
  ASSERT_TRUE(del && rng);
  // ID 0 means that no segment was touched; real segments start at 1.
  EXPECT_EQ(*del, 0);
  EXPECT_EQ(*rng, 0);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(WALTest, OpenAppendsToLastSegmentWithData) {
  {
    // The inner scope leaves two segments of one frame each, and its WAL is destroyed before the
    // next one opens the same directory.
    auto wal = NewWAL(dir_.path());
    WAL& w = *wal;
    ASSERT_FALSE(w.Open());
    ASSERT_TRUE(w.WriteMulti(Point(1, 1)));
    ASSERT_FALSE(w.CloseSegment());
    ASSERT_TRUE(w.WriteMulti(Point(2, 2)));
  }
  // The points of this test differ only in their numbers, and one frame size is taken to hold for
  // all of them.
  const int64_t frame = FrameSize(Point(1, 1));
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  ASSERT_FALSE(w.Open());
  // The last segment is continued and counts as current; the earlier one counts as old.
  EXPECT_EQ(w.stats.CurrentBytes.load(), frame);
  EXPECT_EQ(w.stats.OldBytes.load(), frame);
  // The time is set by Open from what it finds, as this WAL has not written anything yet.
  EXPECT_GT(w.LastWriteTime(), WAL::Clock::time_point{});
  auto id = w.WriteMulti(Point(3, 3));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 2);
  EXPECT_EQ(w.stats.CurrentBytes.load(), 2 * frame);
  Segment s = ReadSegment(Path("_00002.wal"));
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.writes, (std::vector<std::map<std::string, Values>>{Point(2, 2), Point(3, 3)}));
}

TEST_F(WALTest, OpenRemovesEmptyLastSegment) {
  // Ten bytes of "x" are no valid frame, yet Open succeeds and counts them: it does not decode the
  // segments.
  WriteFile(Path("_00001.wal"), std::string(10, 'x'));
  WriteFile(Path("_00003.wal"), "");
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  ASSERT_FALSE(w.Open());
  EXPECT_FALSE(fs::exists(Path("_00003.wal")));
  EXPECT_EQ(w.stats.OldBytes.load(), 10);
  EXPECT_EQ(w.stats.CurrentBytes.load(), 0);
  auto id = w.WriteMulti(Point(1, 1));
  ASSERT_TRUE(id);
  // The removed file's ID is not used again: the highest ID found was 3, so the next segment is 4,
  // even though only segment 1 is left.
  EXPECT_EQ(*id, 4);
  EXPECT_TRUE(fs::exists(Path("_00004.wal")));
  EXPECT_EQ(fs::file_size(Path("_00001.wal")), 10u);
}

TEST_F(WALTest, OpenFollowsIDsPastFiveDigits) {
  // By byte order "_99999.wal" would be the last file. Appending to it would put new entries into
  // a segment that is replayed before "_100000.wal".
  WriteFile(Path("_99999.wal"), "x");
  WriteFile(Path("_100000.wal"), "y");
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  ASSERT_FALSE(w.Open());
  auto id = w.WriteMulti(Point(1, 1));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 100000);
  // The frame lands after the one byte already there, which shows an append and not a rewrite.
  EXPECT_EQ(fs::file_size(Path("_100000.wal")), 1u + uint64_t(FrameSize(Point(1, 1))));
}

TEST_F(WALTest, RollsOnlyPastTenMiB) {
  for (int64_t size : {DefaultSegmentSize, DefaultSegmentSize + 1}) {
    TempDir dir;
    const std::string first = dir.path() + "/_00001.wal";
    WriteFile(first, "");
    // Growing the empty file gives it the wanted length without writing 10 MiB of data; only the
    // length matters to the roll.
    fs::resize_file(first, uint64_t(size));
    auto wal = NewWAL(dir.path());
    WAL& w = *wal;
    ASSERT_FALSE(w.Open());
    auto id = w.WriteMulti(Point(1, 1));
    ASSERT_TRUE(id);
    if (size == DefaultSegmentSize) {
      // Exactly the limit: the write still goes in, and the next one rolls.
      EXPECT_EQ(*id, 1);
      // The size is compared before the write and must be above the limit, so a segment of exactly
      // 10,485,760 bytes takes one more frame and ends up larger than the limit.
      EXPECT_EQ(int64_t(fs::file_size(first)), size + FrameSize(Point(1, 1)));
      id = w.WriteMulti(Point(2, 2));
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, 2);
      EXPECT_EQ(w.stats.OldBytes.load(), size + FrameSize(Point(1, 1)));
    } else {
      // One byte over the limit is enough: the very first write goes to segment 2 and the old file
      // keeps its length.
      EXPECT_EQ(*id, 2);
      EXPECT_EQ(int64_t(fs::file_size(first)), size);
      EXPECT_EQ(w.stats.OldBytes.load(), size);
    }
    // Both paths end with one frame in segment 2: the second point when the size was exactly the
    // limit, the first point otherwise.
    EXPECT_EQ(w.stats.CurrentBytes.load(), FrameSize(Point(1, 1)));
    auto closed = w.ClosedSegments();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, std::vector<std::string>{first});
  }
}

TEST_F(WALTest, CloseSegmentAndRemove) {
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  ASSERT_FALSE(w.Open());
  // No segment yet: an empty one is made; an empty one stays current.
  ASSERT_FALSE(w.CloseSegment());
  ASSERT_FALSE(w.CloseSegment());
  EXPECT_TRUE(fs::exists(Path("_00001.wal")));
  EXPECT_FALSE(fs::exists(Path("_00002.wal")));
  // The current segment is not a closed one, so the list is empty although a file exists.
  EXPECT_EQ(*w.ClosedSegments(), std::vector<std::string>{});

  ASSERT_EQ(*w.WriteMulti(Point(1, 1)), 1);
  ASSERT_FALSE(w.CloseSegment());
  ASSERT_EQ(*w.WriteMulti(Point(2, 2)), 2);
  ASSERT_FALSE(w.CloseSegment());
  auto closed = w.ClosedSegments();
  ASSERT_TRUE(closed);
  // After the second roll the current segment is a new empty one, which is left out of the list.
  EXPECT_EQ(*closed, (std::vector<std::string>{Path("_00001.wal"), Path("_00002.wal")}));
  EXPECT_EQ(w.stats.OldBytes.load(), 2 * FrameSize(Point(1, 1)));

  ASSERT_FALSE(w.Remove({Path("_00001.wal")}));
  EXPECT_FALSE(fs::exists(Path("_00001.wal")));
  // Remove deletes the file and also takes its size off OldBytes, so one frame remains of the two.
  EXPECT_EQ(w.stats.OldBytes.load(), FrameSize(Point(1, 1)));
  EXPECT_EQ(*w.ClosedSegments(), std::vector<std::string>{Path("_00002.wal")});
}

TEST_F(WALTest, WritesFailAfterCloseOncePerOpen) {
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  // The same object is opened twice. WriteErr is not reset by Open, so it reads 1 after the first
  // round and 2 after the second; the failed Delete of round one adds nothing to it.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_FALSE(w.Open());
    ASSERT_TRUE(w.WriteMulti(Point(round, 1)));
    EXPECT_FALSE(w.Close());
    EXPECT_FALSE(w.Close());
    auto id = w.WriteMulti(Point(9, 9));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), ErrWALClosed);
    EXPECT_EQ(id.error().message(), "WAL closed");
    EXPECT_EQ(w.stats.WriteErr.load(), round);
    EXPECT_EQ(w.Delete({"a"}).error(), ErrWALClosed);
  }
  Segment s = ReadSegment(Path("_00001.wal"));
  // The second Open continued segment 1, so both rounds are in one file, and the refused points
  // are not.
  EXPECT_EQ(s.writes, (std::vector<std::map<std::string, Values>>{Point(1, 1), Point(2, 1)}));
}

TEST_F(WALTest, EntryThatFailsToEncodeWritesNothing) {
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  ASSERT_FALSE(w.Open());
  // A float and an integer under one key cannot be encoded together. The encoding comes before any
  // segment is created, so the failure leaves the directory empty.
  auto id = w.WriteMulti({{"k", {NewFloatValue(1, 1), NewIntegerValue(2, 2)}}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "incorrect value found in float64 slice: tsm1.IntegerValue");
  EXPECT_EQ(w.stats.WriteErr.load(), 1);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(WALTest, SyncErrorReachesWriter) {
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  // The hook stands in for the fsync, so its error must come back from the write that was waiting
  // on it.
  w.SetSyncFunc([](SegmentFile&) { return NewError("disk on fire"); });
  ASSERT_FALSE(w.Open());
  auto id = w.WriteMulti(Point(1, 1));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "disk on fire");
}

TEST_F(WALTest, FailedRollRefusesOldSegment) {
  // The fsync hook can turn the segment's descriptor read-only, so that the
  // next write to the file fails and the roll cannot close it cleanly.
  std::atomic<bool> sabotage = false;
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  w.SetSyncFunc([&](SegmentFile& f) {
    // exchange clears the flag as it reads it, so the descriptor is swapped once. dup2 puts a
    // read-only file under the same descriptor number: the WAL still holds an open descriptor, but
    // writes to it fail.
    if (sabotage.exchange(false)) {
      int ro = ::open("/dev/null", O_RDONLY);
      ::dup2(ro, f.fd());
      ::close(ro);
    }
    return Error();
  });
  ASSERT_FALSE(w.Open());
  ASSERT_EQ(*w.WriteMulti(Point(1, 1)), 1);
  sabotage = true;
  // This frame is already in the file when the hook swaps the descriptor, so the write succeeds
  // and can be read back at the end.
  ASSERT_EQ(*w.WriteMulti(Point(2, 2)), 1);
  // A frame larger than the write buffer goes to the file at once and fails.
  std::string big(40000, '\0');
  std::mt19937 rng(1);
  // Random bytes keep the compressed frame above the 16,384-byte write buffer; zeros would
  // compress and fit into it.
  for (char& c : big) c = char(rng());
  auto failed = w.WriteMulti({{"s", {NewStringValue(1, big)}}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("error writing WAL entry: write ")) << failed.error().message();

  Error roll = w.CloseSegment();
  // The segment writer keeps its first write error and returns it again when the roll flushes and
  // closes it, hence "write" in this message. It names segment 1, while the retry below gets as
  // far as opening segment 2.
  EXPECT_TRUE(roll.message().starts_with("error opening new segment file for wal (1): write ")) << roll.message();
  // The retried roll cannot open the next segment either: writes are
  // refused, and none reaches the old segment.
  fs::create_directory(Path("_00002.wal"));
  auto refused = w.WriteMulti(Point(3, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error rolling WAL segment: error opening new segment file for wal (2): " +
                                           Path("_00002.wal") + ": not a regular file");
  fs::remove(Path("_00002.wal"));
  auto id = w.WriteMulti(Point(4, 4));
  ASSERT_TRUE(id) << id.error().message();
  // Once the directory is out of the way, the next write retries the roll by itself and still gets
  // ID 2; the failed attempts used up no number.
  EXPECT_EQ(*id, 2);
  EXPECT_EQ(ReadSegment(Path("_00002.wal")).writes, (std::vector<std::map<std::string, Values>>{Point(4, 4)}));
  // Neither the oversized entry nor the refused third point can be read from the old segment.
  EXPECT_EQ(ReadSegment(Path("_00001.wal")).writes,
            (std::vector<std::map<std::string, Values>>{Point(1, 1), Point(2, 2)}));
}

// Writers queued behind an fsync are answered together by the next one. In
// each round every writer writes one value, and the round's first fsync is
// held until all of them have appended their frames; so the round takes at
// most two fsyncs (the held one, and one for the writers it did not cover),
// whatever the scheduling. Every write is answered, each writer's values in
// the order it wrote them. (How many writers gather behind a slow fsync
// without holding it is a figure of the WAL benchmarks.)
TEST_F(WALTest, GroupCommitSharesSyncs) {
  constexpr int kWriters = 64, kRounds = 20;
  auto values = [](int writer, int round) -> std::map<std::string, Values> {
    return {{fmt::format("k{:02d}", writer), {NewIntegerValue(round, round)}}};
  };
  // The segment's size once every writer has written round r.
  std::vector<int64_t> roundEnd;
  int64_t size = 0;
  for (int r = 0; r < kRounds; ++r) {
    // The sum does not depend on the order in which the writers append, so each round's end offset
    // is known before any thread starts.
    for (int t = 0; t < kWriters; ++t) size += FrameSize(values(t, r));
    roundEnd.push_back(size);
  }
  std::atomic<int> syncs = 0;
  std::atomic<bool> heldTooLong = false;
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  w.SetSyncFunc([&](SegmentFile& f) {
    ++syncs;
    // The frames written so far belong to one round; wait for the rest of
    // it (none, for the round's second fsync and for Close's).
    const int64_t end = *std::lower_bound(roundEnd.begin(), roundEnd.end(), w.stats.CurrentBytes.load());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The end is the first round total not below the current size. With totals of 100 and 200, a
    // size of 130 waits for 200, while a size of exactly 200 does not wait at all.
    while (w.stats.CurrentBytes.load() < end) {
      if (std::chrono::steady_clock::now() > deadline) {
        // After two minutes the hook gives up with an error, so the writers are answered and the
        // test fails instead of hanging.
        heldTooLong = true;
        return NewError("the round's writers never queued");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return f.Sync();
  });
  ASSERT_FALSE(w.Open());
  // No writer starts round r + 1 before all 64 have their answer for round r. Without this, frames
  // of two rounds could mix and the wait in the hook would aim at the wrong total.
  std::barrier roundDone(kWriters);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // A failure is counted and not acted on here: a thread that left early would never reach
        // the barrier, and the others would wait forever.
        if (!w.WriteMulti(values(t, r))) ++failures;
        roundDone.arrive_and_wait();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(heldTooLong.load());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(w.stats.WriteOK.load(), kWriters * kRounds);
  // An fsync of an earlier round cannot cover later frames, so 20 rounds need at least 20. The
  // upper bound is 40, against 1,280 if every write had its own.
  EXPECT_GE(syncs.load(), kRounds);
  EXPECT_LE(syncs.load(), 2 * kRounds);
  // Close comes after the sync counts are checked, because it may run the hook once more.
  ASSERT_FALSE(w.Close());

  // Every write is in the segment, each key's values in order.
  Segment s = ReadSegment(Path("_00001.wal"));
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.writes.size(), size_t(kWriters * kRounds));
  std::map<std::string, int64_t> next;
  for (const auto& written : s.writes) {
    // The timestamp equals the round number and next[key] starts at 0, so each key must show 0, 1,
    // 2 and so on up to 19, without gaps or repeats.
    for (const auto& [key, list] : written) EXPECT_EQ(list[0].UnixNano(), next[key]++) << key;
  }
  EXPECT_EQ(next.size(), size_t(kWriters));
}

TEST_F(WALTest, WriterBeyondTheSyncQueueFails) {
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  // The first fsync is an hour away, so every writer stays queued.
  w.SetSyncDelay(std::chrono::hours(1));
  ASSERT_FALSE(w.Open());
  const int64_t frame = FrameSize(Point(1, 1));
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  // One thread per place in the queue; each stays blocked in WriteMulti until its frame is synced.
  for (size_t i = 0; i < kWALMaxSyncWaiters; ++i) {
    threads.emplace_back([&] {
      if (w.WriteMulti(Point(1, 1))) ++ok;
    });
  }
  while (w.stats.CurrentBytes.load() < int64_t(kWALMaxSyncWaiters) * frame) std::this_thread::sleep_for(1ms);

  auto id = w.WriteMulti(Point(1, 1));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "error syncing wal");
  EXPECT_EQ(w.stats.WriteErr.load(), 1);
  // None of the queued writers has been answered yet, so the failure concerns the extra writer
  // alone.
  EXPECT_EQ(ok.load(), 0);

  // Close answers the queued writers; the refused frame is in the segment.
  ASSERT_FALSE(w.Close());
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), int(kWALMaxSyncWaiters));
  // The extra frame was appended before the queue turned its writer away. An error from WriteMulti
  // therefore does not mean that the entry is missing from the file.
  EXPECT_EQ(int64_t(fs::file_size(Path("_00001.wal"))), int64_t(kWALMaxSyncWaiters + 1) * frame);
}

TEST_F(WALTest, WritersAppendWhileAnFsyncRuns) {
  // entered reports that the first fsync has begun; release lets it finish. Together they fix the
  // order of events without relying on timing.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  w.SetSyncFunc([&](SegmentFile&) {
    // Only the first call blocks. A promise can be set once, so setting entered again in the
    // second call would throw.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
    return Error();
  });
  ASSERT_FALSE(w.Open());
  std::thread first([&] { EXPECT_TRUE(w.WriteMulti(Point(1, 1))); });
  entered.get_future().wait();
  // The first fsync is held; a second writer still appends its frame.
  std::thread second([&] { EXPECT_TRUE(w.WriteMulti(Point(2, 2))); });
  while (w.stats.CurrentBytes.load() < 2 * FrameSize(Point(1, 1))) std::this_thread::sleep_for(1ms);
  // The release comes only after the second frame is counted. If appending had to wait for the
  // running fsync, the loop above would never end.
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(w.stats.WriteOK.load(), 2);
  // The second frame was appended after the first fsync had started, so that one cannot vouch for
  // it and a second is needed.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(WALTest, ALoneWriterSyncsOnItsOwnThread) {
  // The list has no lock: WriteMulti returns only once its fsync has run, so the hook is finished
  // before the test reads the list.
  std::vector<std::thread::id> syncers;
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  w.SetSyncFunc([&](SegmentFile& f) {
    syncers.push_back(std::this_thread::get_id());
    return f.Sync();
  });
  ASSERT_FALSE(w.Open());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.WriteMulti(Point(i, i)));
  // All three IDs must be the calling thread's own, which means no handover to another thread when
  // nobody else is writing.
  EXPECT_EQ(syncers, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  // With a delay the fsync waits for the sync task's tick instead.
  w.SetSyncDelay(1ms);
  ASSERT_TRUE(w.WriteMulti(Point(3, 3)));
  ASSERT_EQ(syncers.size(), 4u);
  EXPECT_NE(syncers.back(), std::this_thread::get_id());
  EXPECT_EQ(ReadSegment(Path("_00001.wal")).writes.size(), 4u);
}

TEST_F(WALTest, SyncDelayHoldsAnswerUntilTick) {
  auto wal = NewWAL(dir_.path());
  WAL& w = *wal;
  w.SetSyncDelay(std::chrono::milliseconds(50));
  ASSERT_FALSE(w.Open());
  // The clock starts before the write, and only a lower bound is checked, so a slow machine cannot
  // make the test fail.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.WriteMulti(Point(1, 1)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace vorn::tsm1

namespace vorn::tsm1 {
namespace {

class CapturedLog : public logger::Output {
 public:
  std::string text;

 protected:
  void Write(std::string_view data) override { text.append(data); }
};

TEST(WALLogging, OwnMessagesNeedTraceLogging) {
  TempDir dir;
  // The log output is declared before both WALs and so is destroyed after them, which keeps it
  // alive for anything they log while going away.
  auto captured = std::make_unique<CapturedLog>();
  CapturedLog& out = *captured;
  // The level lets informational messages through, so the silence of the first WAL comes from its
  // trace switch and not from the level.
  logger::Logger log(out, logger::Encoding::kLogfmt, logger::Level::kInfo);

  auto quietWAL = NewWAL(dir.path() + "/quiet");
  WAL& quiet = *quietWAL;
  quiet.WithLogger(log);
  ASSERT_FALSE(quiet.Open());
  quiet.Close();
  EXPECT_EQ(out.text, "");

  auto tracedWAL = NewWAL(dir.path() + "/traced");
  WAL& traced = *tracedWAL;
  traced.WithLogger(log);
  // Tracing is switched on before Open because the starting message is logged during Open.
  traced.enableTraceLogging(true);
  ASSERT_FALSE(traced.Open());
  traced.Close();
  // The segment size in the message is the 10 MiB default: 10 * 1024 * 1024 = 10485760.
  EXPECT_NE(out.text.find("msg=\"tsm1 WAL starting\" service=wal segment_size=10485760"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("msg=\"tsm1 WAL writing\" service=wal path="), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("msg=\"Closing WAL file\""), std::string::npos) << out.text;
}

TEST(WALStatistics, NamedRecordWithTheFourCounters) {
  TempDir dir;
  auto wal = NewWAL(dir.path());
  WAL& w = *wal;
  ASSERT_FALSE(w.Open());
  ASSERT_TRUE(w.WriteMulti({{"cpu#!~#v", {NewFloatValue(1, 1.5)}}}).has_value());
  auto stats = w.Statistics({{"path", "x"}});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Name, "tsm1_wal");
  EXPECT_EQ(stats[0].Tags.at("path"), "x");
  // at throws when a name is missing and std::get throws when the value is not an int64_t, so
  // these lines fix the names and the types as well as the numbers.
  EXPECT_EQ(std::get<int64_t>(stats[0].Values.at("writeOk")), 1);
  EXPECT_EQ(std::get<int64_t>(stats[0].Values.at("writeErr")), 0);
  EXPECT_GT(std::get<int64_t>(stats[0].Values.at("currentSegmentDiskBytes")), 0);
  // No segment has been rolled, so every byte is counted under the current one.
  EXPECT_EQ(std::get<int64_t>(stats[0].Values.at("oldSegmentsDiskBytes")), 0);
  w.Close();
}

}  // namespace
}  // namespace vorn::tsm1
