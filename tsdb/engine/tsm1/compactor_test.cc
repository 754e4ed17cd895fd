/*
 * Checks the compactor against real TSM files in a temporary directory, reading its outputs back
 * with the TSM reader and comparing values, block counts and names. The fixture ties a directory,
 * a file store and a compactor together; input files are written before the store is opened over
 * them, because compactions get their readers from it. A fake rate limit and a fake iterator stand
 * in for the clock and the merge, and their callbacks run in the middle of a write, so a test can
 * disable work at a chosen moment. Directory listings then show which temporary files a run left
 * behind.
 */
#include "tsdb/engine/tsm1/compactor.h"

#include <zlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

using testutil::TempDir;
using std::chrono::seconds;
using KeyValues = std::map<std::string, Values>;

// Both ends are included: floats(1, 3, v) gives points at 1, 2 and 3. With `from` above `to` the
// result is empty.
Values floats(int64_t from, int64_t to, double v) {
  Values out;
  for (int64_t t = from; t <= to; t++) out.push_back(NewFloatValue(t, v));
  return out;
}

// Writes one finished TSM file; the map hands its keys to the writer in sorted order. A failing
// ASSERT returns from this helper only, so the calling test goes on after the recorded failure.
void writeTSM(const std::string& path, const KeyValues& data) {
  auto out = FileSink::Create(path);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The writer gets a bare pointer while `out` keeps owning the sink. Declared first, `out` is
  // destroyed after the writer.
  auto w = NewTSMWriter(out->get());
  ASSERT_TRUE(w.has_value());
  for (const auto& [key, values] : data) ASSERT_TRUE((*w)->Write(key, values).ok());
  ASSERT_TRUE((*w)->WriteIndex().ok());
  ASSERT_TRUE((*w)->Close().ok());
}

// Opens a written file with the TSM reader, checks every block's stored
// CRC-32 against zlib's, and returns every key's values.
KeyValues readTSM(const std::string& path, int* blocks = nullptr) {
  // gtest's ASSERT macros need a void function, so this one records failures with EXPECT and
  // returns early with what it has.
  KeyValues out;
  auto f = OSFile::Open(path);
  EXPECT_TRUE(f.has_value()) << path;
  if (!f) return out;
  auto r = NewTSMReader(std::move(*f));
  EXPECT_TRUE(r.has_value()) << path << ": " << r.error().message();
  if (!r) return out;
  auto it = (*r)->BlockIterator();
  int n = 0;
  while (it->Next()) {
    auto b = it->Read();
    EXPECT_TRUE(b.has_value());
    if (!b) break;
    EXPECT_EQ(b->checksum, crc32(0, b->block.data(), static_cast<uInt>(b->block.size()))) << b->key;
    n++;
  }
  EXPECT_TRUE(it->Err().ok());
  // The count covers the blocks of all keys together, so a test adds up the blocks it expects per
  // key.
  if (blocks != nullptr) *blocks = n;
  for (int i = 0; i < (*r)->KeyCount(); i++) {
    std::string key(std::get<0>((*r)->KeyAt(i)));
    auto v = (*r)->ReadAll(key);
    EXPECT_TRUE(v.has_value());
    if (v) out[key] = *v;
  }
  EXPECT_TRUE((*r)->Close().ok());
  return out;
}

std::vector<std::string> dirFiles(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // directory_iterator gives entries in no specified order; sorting makes the list comparable with
  // a literal one.
  std::sort(names.begin(), names.end());
  return names;
}

// A token bucket on a fake clock: every wait moves the clock by the time the
// bytes take at the rate. onWait runs on the writing thread.
struct fakeRate final : limiter::Rate {
  fakeRate(int burst, int64_t bytesPerSecond) : burst(burst), bytesPerSecond(bytesPerSecond) {}
  int Burst() override { return burst; }
  Error WaitN(const context::Context&, int n) override {
    EXPECT_LE(n, burst);
    bytes += n;
    waits++;
    // Widened to 64 bits before multiplying, as the product soon passes the int range. At 1000
    // bytes a second, 64 bytes move the clock by 64,000,000 ns.
    clockNanos += int64_t{n} * 1'000'000'000 / bytesPerSecond;
    if (onWait) onWait();
    return Error();
  }
  int burst;
  int64_t bytesPerSecond;
  int64_t bytes = 0, waits = 0, clockNanos = 0;
  std::function<void()> onWait;
};

// Blocks handed out as given; onNext runs before each Next.
struct fakeIterator final : KeyIterator {
  struct block {
    std::string key;
    int64_t min, max;
  };
  Error Close() override { return Error(); }
  Error Err() override { return err; }
  int64_t EstimatedIndexSize() override { return 0; }
  bool Next() override {
    // Gets the index of the block about to be handed out, and runs once more at the end with pos
    // equal to the number of blocks.
    if (onNext) onNext(pos);
    if (pos >= blocks.size()) return false;
    cur = pos++;
    return true;
  }
  // Every block carries the same encoded bytes, whatever its key and time range. Tests may
  // therefore set min and max freely, even to an invalid range, but can't compare the values read
  // back with those ranges.
  KeyBlock Read() override { return {blocks[cur].key, blocks[cur].min, blocks[cur].max, bytes, Error()}; }

  std::vector<block> blocks;
  std::vector<uint8_t> bytes = *Encode(floats(1, 2, 1.5));
  size_t pos = 0, cur = 0;
  // Reported by Err() from the start, not only once the blocks run out.
  Error err;
  std::function<void(size_t)> onNext;
};

class CompactorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (store) {
      EXPECT_TRUE(store->Close().ok());
    }
  }
  std::string P(const std::string& name) const { return dir.Join(name); }
  void OpenStore() {
    // Input files must be in the directory by now for the store to load them when it opens.
    store = NewFileStore(dir.path());
    ASSERT_TRUE(store->Open().ok());
    c.Dir = dir.path();
    c.FileStore = CompactorFileStore(store.get());
    c.Open();
  }
  // Generation 4 (sequence 1) and generation 5 (sequences 1 and 3): "a"
  // overlaps across files, "b" is partly deleted, "c" is alone.
  std::vector<std::string> ThreeFiles() {
    writeTSM(P("000000004-000000001.tsm"), {{"a", floats(1, 3, 1)}, {"b", floats(1, 10, 1)}});
    writeTSM(P("000000005-000000001.tsm"), {{"a", floats(2, 4, 2)}});
    writeTSM(P("000000005-000000003.tsm"), {{"c", floats(5, 6, 3)}});
    OpenStore();
    // Both bounds are deleted: of b's points 1 to 10, those at 1, 2, 9 and 10 remain.
    EXPECT_TRUE(store->DeleteRange({"b"}, 3, 8).ok());
    return {P("000000004-000000001.tsm"), P("000000005-000000001.tsm"), P("000000005-000000003.tsm")};
  }
  static KeyValues ThreeFilesMerged() {
    Values a = floats(1, 1, 1), b = floats(1, 2, 1);
    // Times 2 and 3 exist in both files for "a"; the later file's value 2 wins, and only time 1
    // keeps value 1.
    for (const Value& v : floats(2, 4, 2)) a.push_back(v);
    for (const Value& v : floats(9, 10, 1)) b.push_back(v);
    return {{"a", a}, {"b", b}, {"c", floats(5, 6, 3)}};
  }

  // Members are destroyed in reverse order: the compactor before the store it looks into, and the
  // store before its directory.
  TempDir dir;
  std::unique_ptr<FileStore> store;
  Compactor c;
};

// Pins both limits from each side. Reaching 3,000,000 keys gives four unthrottled writers; a mean
// of exactly 15 seconds only lifts the throttle and leaves one writer.
TEST(SnapshotShape, WritersAndThrottleFollowKeyCountAndLatency) {
  struct Case {
    size_t keys;
    std::chrono::nanoseconds avg;
    int writers;
    bool throttle;
  };
  const Case cases[] = {
      {0, seconds(0), 1, true},            // no snapshot recorded yet
      {2'999'999, seconds(0), 1, true},
      {3'000'000, seconds(0), 4, false},
      {100, seconds(15), 1, false},        // recent snapshots were slow
      {100, seconds(15) - std::chrono::nanoseconds(1), 1, true},
  };
  for (const Case& cs : cases) {
    snapshotShape s = planSnapshot(cs.keys, cs.avg);
    EXPECT_EQ(s.writers, cs.writers) << cs.keys;
    EXPECT_EQ(s.throttle, cs.throttle) << cs.keys;
  }
}

TEST_F(CompactorTest, DisabledUntilOpenedAndAfterClose) {
  auto cache = NewCache(0);
  EXPECT_EQ(c.WriteSnapshot(cache).err, errSnapshotsDisabled);
  // "x" is no valid TSM name, so this result also shows that the enabled check comes before the
  // names are parsed.
  EXPECT_EQ(c.CompactFull({"x"}).err, errCompactionsDisabled);
  OpenStore();
  c.Close();
  EXPECT_EQ(c.WriteSnapshot(cache).err, errSnapshotsDisabled);
  EXPECT_EQ(c.CompactFast({"x"}).err, errCompactionsDisabled);
  c.DisableCompactions();  // after Close: nothing left to fire
  c.EnableCompactions();
  // The store holds no such file. Getting as far as the bad plan error proves that compactions are
  // enabled again.
  EXPECT_EQ(c.CompactFast({P("000000001-000000001.tsm")}).err.message(),
            "compaction aborted: bad plan: " + P("000000001-000000001.tsm"))
      << "a fresh signal after Close";
}

TEST_F(CompactorTest, WriteSnapshotWritesTheCache) {
  OpenStore();
  auto cache = NewCache(0);
  KeyValues want = {{"cpu#!~#v", floats(1, 2500, 0.5)},
                    {"mem#!~#n", {NewIntegerValue(3, 7), NewIntegerValue(9, -1)}},
                    {"str#!~#s", {NewStringValue(1, "x")}}};
  for (const auto& [k, v] : want) ASSERT_TRUE(cache->Write(k, v).ok());
  auto snap = cache->Snapshot();
  ASSERT_TRUE(snap.has_value());

  fakeRate rate(4096, 1 << 20);
  c.RateLimit = &rate;
  CompactionOutput out = c.WriteSnapshot(*snap);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  ASSERT_EQ(out.files, std::vector<std::string>{P("000000001-000000001.tsm.tmp")});
  int blocks = 0;
  EXPECT_EQ(readTSM(out.files[0], &blocks), want);
  // 2500 points make blocks of 1000, 1000 and 500; the two short keys add one block each.
  EXPECT_EQ(blocks, 5) << "1000 points per block";
  EXPECT_GT(rate.waits, 0) << "no snapshot recorded yet: throttled";
}

TEST_F(CompactorTest, LargeSnapshotRunsFourUnthrottledWriters) {
  OpenStore();
  auto cache = NewCache(0);
  KeyValues want;
  // Each key gets its own times and value, so values written under the wrong key would show in the
  // comparison.
  for (int k = 0; k < 64; k++) want[fmt::format("m{:02}#!~#f", k)] = floats(k, k + 10, k);
  for (const auto& [k, v] : want) ASSERT_TRUE(cache->Write(k, v).ok());
  auto snap = cache->Snapshot();
  ASSERT_TRUE(snap.has_value());

  fakeRate rate(4096, 1 << 20);
  c.RateLimit = &rate;
  // Returns exactly the threshold, which lets 64 keys take the path of a huge cache.
  c.keyCount = [](Cache&) { return snapshotParallelKeys; };
  CompactionOutput out = c.WriteSnapshot(*snap);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  // Each writer has its own generation, numbered 1 to 4; sorting keeps the check independent of
  // the order in which the paths are returned.
  std::sort(out.files.begin(), out.files.end());
  EXPECT_EQ(out.files, (std::vector<std::string>{P("000000001-000000001.tsm.tmp"), P("000000002-000000001.tsm.tmp"),
                                                 P("000000003-000000001.tsm.tmp"), P("000000004-000000001.tsm.tmp")}));
  KeyValues got;
  for (const std::string& f : out.files) {
    KeyValues part = readTSM(f);
    EXPECT_FALSE(part.empty()) << f;
    got.merge(part);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(rate.waits, 0);
}

TEST_F(CompactorTest, SnapshotFinishedAfterDisablingLeavesItsFiles) {
  OpenStore();
  auto cache = NewCache(0);
  ASSERT_TRUE(cache->Write("k", floats(1, 5, 1)).ok());
  auto snap = cache->Snapshot();
  ASSERT_TRUE(snap.has_value());
  fakeRate rate(1 << 16, 1 << 30);
  rate.onWait = [this] { c.DisableSnapshots(); };  // the first wait comes when the file is closed
  c.RateLimit = &rate;
  CompactionOutput out = c.WriteSnapshot(*snap);
  EXPECT_EQ(out.err, errSnapshotsDisabled);
  EXPECT_TRUE(out.files.empty());
  // Unlike an aborted compaction, a snapshot that ends after disabling keeps its temporary file on
  // disk, though its path is not returned.
  EXPECT_EQ(dirFiles(dir), std::vector<std::string>{"000000001-000000001.tsm.tmp"});
}

TEST_F(CompactorTest, WriteSnapshotOfEmptyCacheWritesNothing) {
  OpenStore();
  auto cache = NewCache(0);
  auto snap = cache->Snapshot();
  ASSERT_TRUE(snap.has_value());
  CompactionOutput out = c.WriteSnapshot(*snap);
  EXPECT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(out.files.empty());
  EXPECT_TRUE(dirFiles(dir).empty());
}

TEST_F(CompactorTest, CompactMergesLaterFilesWinningAndTombstonesApplied) {
  std::vector<std::string> inputs = ThreeFiles();
  for (bool fast : {false, true}) {
    CompactionOutput out = fast ? c.CompactFast(inputs) : c.CompactFull(inputs);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    ASSERT_EQ(out.files, std::vector<std::string>{P("000000005-000000004.tsm.tmp")});
    EXPECT_EQ(readTSM(out.files[0]), ThreeFilesMerged()) << "fast=" << fast;
    // Both passes write to the same path, and an output that exists already would make the second
    // fail as "compaction in progress".
    ASSERT_TRUE(removeTmpFiles(out.files).ok());
  }
}

TEST_F(CompactorTest, CompactionIsThrottledByTheRateLimit) {
  std::vector<std::string> inputs = ThreeFiles();
  fakeRate rate(64, 1000);
  c.RateLimit = &rate;
  CompactionOutput out = c.CompactFull(inputs);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(out.files[0]));
  // Equality means that the whole file, index included, passes through the limiter.
  EXPECT_EQ(rate.bytes, size);
  // No wait may exceed the burst of 64 bytes. A file of 200 bytes needs at least 4 waits; the
  // integer division asks for 3.
  EXPECT_GE(rate.waits, size / 64);
  EXPECT_EQ(rate.clockNanos, size * 1'000'000) << "1000 bytes a second on the fake clock";
}

TEST_F(CompactorTest, FullFileRollsToTheNextSequence) {
  std::vector<std::string> inputs = ThreeFiles();
  c.maxFileSize = 1;  // every block completes a file
  CompactionOutput out = c.CompactFull(inputs);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  // One file per key, since the overlapping blocks of "a" merge into one. Numbering continues
  // after 3, the highest sequence of generation 5 among the inputs.
  ASSERT_EQ(out.files, (std::vector<std::string>{P("000000005-000000004.tsm.tmp"), P("000000005-000000005.tsm.tmp"),
                                                 P("000000005-000000006.tsm.tmp")}));
  KeyValues got;
  // merge keeps the first entry of a key, so the comparison below holds only if no key is split
  // between files.
  for (const std::string& f : out.files) got.merge(readTSM(f));
  EXPECT_EQ(got, ThreeFilesMerged());
}

TEST_F(CompactorTest, KeyAtTheBlockLimitRollsToTheNextFile) {
  OpenStore();
  fakeIterator it;
  // Gives "k" one block more than a file's index can hold for a key, with rising, disjoint ranges:
  // 1-2, 3-4, 5-6. The extra block opens the second file, where "l" joins it, hence two blocks and
  // two keys there.
  for (int i = 0; i < int(maxIndexEntries) + 1; i++) it.blocks.push_back({"k", 2 * i + 1, 2 * i + 2});
  it.blocks.push_back({"l", 1, 2});
  CompactionOutput out = c.writeNewFiles(7, 2, it, false);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  ASSERT_EQ(out.files, (std::vector<std::string>{P("000000007-000000003.tsm.tmp"), P("000000007-000000004.tsm.tmp")}));
  int first = 0, second = 0;
  readTSM(out.files[0], &first);
  KeyValues rest = readTSM(out.files[1], &second);
  EXPECT_EQ(first, int(maxIndexEntries));
  EXPECT_EQ(second, 2);
  EXPECT_EQ(rest.size(), 2u);
}

TEST_F(CompactorTest, ClaimedFileGivesInProgressAndNoClaimIsKept) {
  std::vector<std::string> inputs = ThreeFiles();
  ASSERT_TRUE(c.add({inputs[1]}));
  EXPECT_EQ(c.CompactFull(inputs).err, errCompactionInProgress);
  EXPECT_EQ(errCompactionInProgress.message(), "compaction in progress");
  c.remove({inputs[1]});
  // Fails if the rejected compaction had kept a claim on either file it could have taken before or
  // after the busy one.
  ASSERT_TRUE(c.add({inputs[0], inputs[2]})) << "the other files were released";
  c.remove({inputs[0], inputs[2]});
  EXPECT_TRUE(c.CompactFull(inputs).err.ok());
}

TEST_F(CompactorTest, ExistingOutputPathIsLeftAlone) {
  std::vector<std::string> inputs = ThreeFiles();
  // This is the name the compaction will pick: generation 5, one past sequence 3.
  testutil::WriteFile(P("000000005-000000004.tsm.tmp"), "someone else's");
  CompactionOutput out = c.CompactFull(inputs);
  EXPECT_TRUE(isCompactionInProgress(out.err));
  EXPECT_EQ(out.err.message(),
            "compaction in progress: open " + P("000000005-000000004.tsm.tmp") + ": file exists");
  EXPECT_TRUE(out.files.empty());
  EXPECT_EQ(testutil::ReadFile(P("000000005-000000004.tsm.tmp")), "someone else's");
}

TEST_F(CompactorTest, RejectedPlans) {
  std::vector<std::string> inputs = ThreeFiles();
  struct Case {
    std::vector<std::string> files;
    std::string err;
  };
  // The first name can't be parsed; the second parses but is not in the store. Both plans start
  // with a valid input, whose claim has to be given back.
  const Case cases[] = {
      {{inputs[0], "/x/junk.tsm"}, "file /x/junk.tsm is named incorrectly"},
      {{inputs[0], P("000000009-000000001.tsm")},
       "compaction aborted: bad plan: " + P("000000009-000000001.tsm")},
  };
  for (const Case& cs : cases) {
    CompactionOutput out = c.CompactFull(cs.files);
    EXPECT_EQ(out.err.message(), cs.err);
    EXPECT_TRUE(out.files.empty());
  }
  EXPECT_TRUE(c.add(inputs)) << "claims released after a rejected plan";
}

TEST_F(CompactorTest, FailedWriteRemovesItsFiles) {
  OpenStore();
  struct Case {
    std::string name;
    std::vector<fakeIterator::block> blocks;
    Error iterErr;
    std::string err;
  };
  // The first case fails on its second block, after "a" was handed over; the second has only a
  // good block and fails through Err().
  const Case cases[] = {
      {"min above max", {{"a", 1, 2}, {"b", 7, 3}}, Error(), "invalid index entry for block. min=7, max=3"},
      {"iterator error", {{"a", 1, 2}}, Errorf("block read error on f"), "block read error on f"},
  };
  for (const Case& cs : cases) {
    fakeIterator it;
    it.blocks = cs.blocks;
    it.err = cs.iterErr;
    c.maxFileSize = cs.name == "iterator error" ? 1 : maxTSMFileSize;  // a completed file is removed too
    CompactionOutput out = c.writeNewFiles(3, 0, it, false);
    EXPECT_EQ(out.err.message(), cs.err) << cs.name;
    EXPECT_TRUE(out.files.empty()) << cs.name;
    // Both cases write to generation 3 from sequence 1, so a leftover of the first would also get
    // in the way of the second.
    EXPECT_TRUE(dirFiles(dir).empty()) << cs.name;
  }
}

TEST_F(CompactorTest, DisablingBothAbortsTheWrite) {
  OpenStore();
  fakeIterator it;
  it.blocks = {{"a", 1, 2}, {"b", 1, 2}};
  it.onNext = [this](size_t pos) {
    // Position 1 means "a" has been handed out and "b" has not, so the abort hits a write under
    // way. Called directly, writeNewFiles reports the abort itself, not the "compactions disabled"
    // that CompactFull returns.
    if (pos == 1) c.Close();
  };
  CompactionOutput out = c.writeNewFiles(3, 0, it, false);
  EXPECT_EQ(out.err, errCompactionAborted);
  EXPECT_TRUE(dirFiles(dir).empty());
}

// Compactions disabled from another thread, while the merge is still reading
// (large input) and after it has read everything (small input): the outputs
// are removed and the caller is told compactions are disabled.
TEST_F(CompactorTest, DisableCompactionsDuringACompaction) {
  // Random values compress badly, so 200 keys of 1000 points far exceed the 64 KiB burst and the
  // first wait comes during the merge. The fixed seed repeats the same input.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d;
  KeyValues big;
  for (int k = 0; k < 200; k++) {
    Values v;
    for (int t = 0; t < 1000; t++) v.push_back(NewFloatValue(t, d(rng)));
    big[fmt::format("k{:03}", k)] = v;
  }
  writeTSM(P("000000001-000000001.tsm"), big);
  writeTSM(P("000000002-000000001.tsm"), {{"k000", floats(2000, 2001, 1)}});
  writeTSM(P("000000003-000000001.tsm"), {{"a", floats(1, 2, 1)}});
  writeTSM(P("000000004-000000001.tsm"), {{"b", floats(1, 2, 1)}});
  OpenStore();

  const std::vector<std::vector<std::string>> groups = {
      {P("000000001-000000001.tsm"), P("000000002-000000001.tsm")},
      {P("000000003-000000001.tsm"), P("000000004-000000001.tsm")},
  };
  for (const auto& group : groups) {
    // Needed for the second group, as the first pass ends with compactions disabled.
    c.EnableCompactions();
    fakeRate rate(1 << 16, 1 << 30);
    bool disabled = false;
    rate.onWait = [&] {
      if (disabled) return;
      disabled = true;
      // Joining makes the disabling complete before the write resumes. It also means the writing
      // thread must not hold the compactor's mutex while it waits for the rate limit, or both
      // threads would block for good.
      std::thread([this] { c.DisableCompactions(); }).join();
    };
    c.RateLimit = &rate;
    CompactionOutput out = c.CompactFull(group);
    EXPECT_EQ(out.err, errCompactionsDisabled) << out.err.message();
    EXPECT_TRUE(out.files.empty());
    EXPECT_TRUE(disabled);
    for (const std::string& f : dirFiles(dir)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
  }
}

TEST(RemoveTmpFiles, StopsAtTheFirstFailure) {
  TempDir dir;
  testutil::WriteFile(dir.Join("a"), "x");
  std::filesystem::create_directories(dir.Join("d"));
  // "a" is removed, the directory "d" fails, and "missing" is not reached: the error names "d".
  Error err = removeTmpFiles({dir.Join("a"), dir.Join("d"), dir.Join("missing")});
  EXPECT_EQ(err.message(), "error removing temp compaction file: remove " + dir.Join("d") +
                               ": is a directory");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("a")));
}

}  // namespace
}  // namespace vorn::tsm1
