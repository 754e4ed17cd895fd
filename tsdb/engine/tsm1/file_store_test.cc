/*
 * Exercises the TSM file store against real files in a scratch directory: a test writes small TSM
 * files with the fixture helpers, opens a store over them, and checks both what the store reports
 * and what is left on disk. The fixture owns the directory and the store, and its Open can pass in
 * an observer that records file events and can be told to refuse one, which is how failures in the
 * middle of a delete or a replace are produced. File contents and modification times must be in
 * place before Open or Replace reads them. The last test runs walks, deletes and replaces on
 * several threads at once.
 */
#include "tsdb/engine/tsm1/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/tsm_fixture_test_util.h"

namespace vorn::tsm1 {
namespace {

using testutil::FixtureBlock;
using testutil::TempDir;
using testutil::WriteFile;
using testutil::WriteKeys;
using testutil::WriteTSMFile;
namespace fs = std::filesystem;

// The two limits serve as an unbounded time range; kMax is also the value a modification time
// saturates to.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Gives nanoseconds since the epoch, the unit of LastModified, so the two compare directly. A
// failed stat is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value; the zeroed struct then yields 0.
int64_t ModTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets the modification time of path to sec seconds after the epoch.
void SetModTime(const std::string& path, int64_t sec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  // ASSERT leaves this helper only. The calling test goes on after a failure here.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Keeps the order of the store's list, so comparing the result with a vector checks the order of
// the files as well as their presence.
std::vector<std::string> Paths(const FileStore& s) {
  std::vector<std::string> out;
  for (const auto& f : *s.Files()) out.push_back(f->Path());
  return out;
}

// Waits for the purger, which retries every second, to delete path; false
// when it has not within two minutes, a bound that only guards against a
// hang (a loaded machine may take several of its rounds).
bool Purged(const std::string& path) {
  // The steady clock keeps the bound unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Looks at the disk once more instead of reporting a timeout, so a file deleted just at the
  // deadline still counts as purged.
  return !fs::exists(path);
}

// Name(1, 2) is "000000001-000000002.tsm": the formatted name has no extension of its own, so it
// is added here.
std::string Name(int64_t gen, int64_t seq) { return DefaultFormatFileName(gen, seq) + ".tsm"; }

// An observer recording its calls, failing those whose path ends in
// failSuffix.
class RecordingObserver : public tsdb::FileStoreObserver {
 public:
  // Both events go through record, which puts them in one list; a test can therefore check the
  // order of finishing and unlinking calls against each other.
  Error FileFinishing(const std::string& path) override { return record("finishing " + path, path); }
  Error FileUnlinking(const std::string& path) override { return record("unlinking " + path, path); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Not guarded by mu_ when a test sets it, so change it only while no store operation is running.
  std::string failSuffix;

 private:
  Error record(std::string call, const std::string& path) {
    std::lock_guard lock(mu_);
    // The call is recorded before the decision to fail it, so a refused call appears in calls()
    // too.
    calls_.push_back(std::move(call));
    // The test for an empty suffix is needed because an empty string is a suffix of every path and
    // would refuse every call. The size test keeps the subtraction below from wrapping around for
    // a path shorter than the suffix.
    if (!failSuffix.empty() && path.size() >= failSuffix.size() &&
        path.compare(path.size() - failSuffix.size(), failSuffix.size(), failSuffix) == 0) {
      return NewError("observer refused " + path);
    }
    return Error();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Log entries kept in memory.
class CaptureOutput : public logger::Output {
 public:
  std::string data() {
    // Returns a copy made under the lock, so the caller can search it while logging goes on.
    std::lock_guard lock(mu_);
    return data_;
  }

 protected:
  void Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    data_.append(d);
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// A store over a scratch directory, closed at the end of the test.
class FileStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Tests that build their own local store leave store_ null. A test that has already closed the
    // store closes it a second time here, so Close must also succeed on an emptied store.
    if (store_) {
      EXPECT_TRUE(store_->Close().ok());
    }
  }
  // Replaces any store opened earlier in the test. A null observer selects the one that does
  // nothing. A failed open is reported but the store is still returned, since a function returning
  // a reference cannot use ASSERT.
  FileStore& Open(tsdb::FileStoreObserver* obs = nullptr) {
    store_ = NewFileStore(dir_.path());
    store_->WithObserver(obs);
    Error err = store_->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    return *store_;
  }
  std::string P(const std::string& name) const { return dir_.Join(name); }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while its directory object still exists.
  TempDir dir_;
  std::unique_ptr<FileStore> store_;
};

// ---- File names --------------------------------------------------------------

TEST(FileStoreNames, FormatPadsToNineDigits) {
  EXPECT_EQ(DefaultFormatFileName(1, 2), "000000001-000000002");
  // Nine digits is a minimum width, not a limit: a ten-digit generation is written whole.
  EXPECT_EQ(DefaultFormatFileName(1234567890, 0), "1234567890-000000000");
}

TEST(FileStoreNames, Parse) {
  struct Case {
    std::string path;
    int64_t gen, seq;  // -1: fails
  };
  // 4294967295 is the largest unsigned 32-bit number and is accepted; 4294967296 is one more and
  // fails. A sign, an absent half or a name without any "." fails too, while what follows the
  // first "." of the base name is not looked at.
  const Case cases[] = {
      {"/data/db/rp/1/000000001-000000002.tsm", 1, 2},
      {"000000001-000000002.tsm.tmp", 1, 2},
      {"000000010-000000003.tsm.bad", 10, 3},
      {"4294967295-0.tsm", 4294967295, 0},
      {"1-4294967296.tsm", -1, -1},
      {"000000001.tsm", -1, -1},
      {"abc.tsm", -1, -1},
      {"-1-2.tsm", -1, -1},
      {"+1-2.tsm", -1, -1},
      {"1-.tsm", -1, -1},
      {"000000001-000000002", -1, -1},
      // Only the base name counts: a dotted directory does not cut it.
      {"/a.b/3-4.tsm", 3, 4},
  };
  for (const Case& c : cases) {
    Result<FileNameParts> got = DefaultParseFileName(c.path);
    if (c.gen < 0) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), "file " + c.path + " is named incorrectly");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      // The extra parentheses keep the preprocessor from splitting the braced value into two macro
      // arguments at its comma.
      EXPECT_EQ(*got, (FileNameParts{c.gen, c.seq})) << c.path;
    }
  }
}

// ---- Open ------------------------------------------------------------------------

TEST_F(FileStoreTest, OpenCountsGenerations) {
  WriteKeys(P("000000003-000000001.tsm"), {"a"});
  WriteKeys(P("000000005-000000002.tsm"), {"b"});
  // Leftovers that do not end in .tsm are neither opened nor removed.
  WriteFile(P("000000009-000000001.tsm.tmp"), "partial");
  WriteFile(P("000000008-000000001.tsm.bad"), "bad");
  FileStore& s = Open();
  EXPECT_EQ(s.Count(), 2);
  EXPECT_EQ(Paths(s), (std::vector<std::string>{P("000000003-000000001.tsm"), P("000000005-000000002.tsm")}));
  // The counter is one past the highest generation among the opened files: 5 gives 6. The
  // leftovers of generations 8 and 9 do not raise it, and NextGeneration then moves it to 7.
  EXPECT_EQ(s.CurrentGeneration(), 6);
  EXPECT_EQ(s.NextGeneration(), 7);
  EXPECT_EQ(s.CurrentGeneration(), 7);
  EXPECT_TRUE(fs::exists(P("000000009-000000001.tsm.tmp")));
  // Neither file has a tombstone file, so the two file sizes alone make up the total.
  EXPECT_EQ(s.DiskSizeBytes(), int64_t(fs::file_size(P("000000003-000000001.tsm")) +
                                       fs::file_size(P("000000005-000000002.tsm"))));
  // The newest file sets the modification time.
  EXPECT_EQ(s.LastModified(), std::max(ModTime(P("000000003-000000001.tsm")), ModTime(P("000000005-000000002.tsm"))));
}

TEST_F(FileStoreTest, OpenEmptyDirectoryTakesItsModificationTime) {
  // Must come before Open, which reads the time once; creating an entry in the directory
  // afterwards would also change it.
  SetModTime(dir_.path(), 1500000000);
  FileStore& s = Open();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.LastModified(), int64_t(1500000000) * 1000000000);
  EXPECT_EQ(s.CurrentGeneration(), 0);

  // A time beyond the 64-bit nanosecond range (the year 3000) saturates.
  SetModTime(dir_.path(), 32503680000);
  // A signed 64-bit count of nanoseconds ends about 9223372036 seconds after the epoch.
  // 32503680000 seconds lies far beyond that, and a plain multiplication would overflow.
  auto laterStore = NewFileStore(dir_.path());
  FileStore& later = *laterStore;
  ASSERT_TRUE(later.Open().ok());
  EXPECT_EQ(later.LastModified(), kMax);
}

TEST_F(FileStoreTest, OpenWithoutDirectoryOrLimiter) {
  auto noneStore = NewFileStore("");
  FileStore& none = *noneStore;
  EXPECT_TRUE(none.Open().ok());
  EXPECT_EQ(none.Count(), 0);

  auto store = NewFileStore(dir_.path());
  FileStore& s = *store;
  s.openLimiter = nullptr;
  EXPECT_EQ(s.Open().message(), "cannot open FileStore without an OpenLimiter (is EngineOptions.OpenLimiter set?)");
}

TEST_F(FileStoreTest, OpenFailsOnBadName) {
  WriteKeys(P("000000001-000000001.tsm"), {"a"});
  WriteKeys(P("abc.tsm"), {"a"});
  auto store = NewFileStore(dir_.path());
  FileStore& s = *store;
  EXPECT_EQ(s.Open().message(), "file " + P("abc.tsm") + " is named incorrectly");
  // Closing after a failed open must succeed, although abc.tsm stopped the load.
  EXPECT_TRUE(s.Close().ok());
}

TEST_F(FileStoreTest, CorruptFileIsRenamedAndTheNextOpenSkipsIt) {
  // Several good files around the corrupt one, with one open slot, so that
  // the open stops while tasks remain: they are drained, nothing hangs.
  for (int g = 2; g <= 6; ++g) WriteKeys(P(Name(g, 1)), {"k"});
  WriteFile(P(Name(1, 1)), "not a tsm file at all");
  auto captured = std::make_unique<CaptureOutput>();  // see engine_test_util.h
  CaptureOutput& out = *captured;
  {
    // The inner scope destroys the store before the captured text is read, so nothing is still
    // logging at that point.
    auto store = NewFileStore(dir_.path());
    FileStore& s = *store;
    s.WithLogger(logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo));
    // With a single token the files are opened one after another, so tasks for the good files are
    // still waiting when the corrupt one fails.
    s.openLimiter = std::make_shared<limiter::Fixed>(1);
    Error err = s.Open();
    const std::string prefix = "cannot read corrupt file " + P(Name(1, 1)) + ": ";
    // Compares the start of the message only, because the rest is the reader's own reason.
    EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << err.message();
    EXPECT_TRUE(s.Close().ok());
  }
  const std::string log = out.data();
  // The "Opened file" entry is about opening the file on disk, so it appears for the corrupt file
  // as well, before the error that follows from reading its contents. Id 0 is its place in the
  // list, the lowest name coming first.
  EXPECT_NE(log.find("lvl=info msg=\"Opened file\" service=filestore path=" + P(Name(1, 1)) + " id=0 duration="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("lvl=error msg=\"Cannot read corrupt tsm file, renaming\" service=filestore path=" +
                     P(Name(1, 1)) + " id=0 error="),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(P(Name(1, 1))));
  EXPECT_EQ(testutil::ReadFile(P(Name(1, 1) + ".bad")), "not a tsm file at all");

  FileStore& s = Open();
  // Generations 2 to 6 remain. The renamed file ends in ".bad", so the next open does not pick it
  // up and succeeds.
  EXPECT_EQ(s.Count(), 5);
}

TEST_F(FileStoreTest, ReadersGetTheStoreObserver) {
  WriteKeys(P(Name(1, 1)), {"a", "b"});
  RecordingObserver obs;
  Open(&obs);
  // A delete writes a tombstone, which the observer sees before it is put
  // in place.
  ASSERT_TRUE(store_->Delete({"a"}).ok());
  ASSERT_EQ(obs.calls().size(), 1u);
  // "finishing " is 10 characters long; the check covers the kind of event and leaves the path
  // open.
  EXPECT_EQ(obs.calls()[0].substr(0, 10), "finishing ");
}

// ---- Queries ----------------------------------------------------------------------

TEST_F(FileStoreTest, WalkKeysYieldsEachKeyOnce) {
  WriteKeys(P(Name(1, 1)), {"a", "c"}, BlockInteger);
  WriteKeys(P(Name(2, 1)), {"b", "c"}, BlockInteger);
  FileStore& s = Open();
  std::vector<std::string> keys;
  ASSERT_TRUE(s.WalkKeys("", [&](std::string_view k, uint8_t typ) {
                 EXPECT_EQ(typ, BlockInteger);
                 // emplace_back makes a string of its own from the view, which is valid during the
                 // callback only.
                 keys.emplace_back(k);
                 return Error();
               }).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));

  keys.clear();
  // The seek key itself is included: starting at "b" drops "a" and keeps "b". "c" is in both files
  // and is still reported once.
  ASSERT_TRUE(s.WalkKeys("b", [&](std::string_view k, uint8_t) {
                 keys.emplace_back(k);
                 return Error();
               }).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c"}));

  // The callback's failure ends the walk, and the references are released.
  const Error stop = NewError("stop");
  int calls = 0;
  EXPECT_EQ(s.WalkKeys("", [&](std::string_view, uint8_t) {
    ++calls;
    return stop;
  }),
            stop);
  EXPECT_EQ(calls, 1);
  // A reference left behind by the aborted walk would show up as a file in use, and would later
  // keep that file from being purged.
  for (const auto& f : *s.Files()) EXPECT_FALSE(f->InUse());

  auto all = s.Keys();
  ASSERT_TRUE(all.has_value());
  // The value 1 is the integer block type both files were written with.
  EXPECT_EQ(*all, (std::map<std::string, uint8_t>{{"a", 1}, {"b", 1}, {"c", 1}}));
}

TEST_F(FileStoreTest, TypeOfTheFirstFileHoldingTheKey) {
  WriteKeys(P(Name(1, 1)), {"a"}, BlockString);
  WriteKeys(P(Name(2, 1)), {"a", "b"}, BlockBoolean);
  FileStore& s = Open();
  // Both files hold "a" with different types; the earlier file in the list decides, so the string
  // type wins over the boolean one.
  EXPECT_EQ(s.Type("a"), BlockString);
  EXPECT_EQ(s.Type("b"), BlockBoolean);
  Result<uint8_t> missing = s.Type("cpu");
  ASSERT_FALSE(missing.has_value());
  // The key is printed as decimal byte values: "c" is 99, "p" is 112 and "u" is 117.
  EXPECT_EQ(missing.error().message(), "unknown type for [99 112 117]");
}

TEST_F(FileStoreTest, StatisticsAndStats) {
  WriteKeys(P(Name(1, 1)), {"a"});
  WriteKeys(P(Name(2, 1)), {"b"});
  FileStore& s = Open();
  auto stats = s.Statistics({{"shard", "7"}});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Name, "tsm1_filestore");
  EXPECT_EQ(stats[0].Tags, (std::map<std::string, std::string>{{"shard", "7"}}));
  EXPECT_EQ(stats[0].Values.at("numFiles"), models::StatisticValue(int64_t(2)));
  EXPECT_EQ(stats[0].Values.at("diskBytes"), models::StatisticValue(s.DiskSizeBytes()));

  auto fileStats = s.Stats();
  ASSERT_EQ(fileStats->size(), 2u);
  EXPECT_EQ((*fileStats)[0].Path, P(Name(1, 1)));
  EXPECT_EQ((*fileStats)[1].MinKey, "b");
  // Served from the cache until a change.
  EXPECT_EQ(s.Stats(), fileStats);
  ASSERT_TRUE(s.Delete({"a"}).ok());
  auto after = s.Stats();
  EXPECT_NE(after, fileStats);
  EXPECT_TRUE((*after)[0].HasTombstone);
  EXPECT_FALSE((*fileStats)[0].HasTombstone);  // the old list is left as it was
}

TEST_F(FileStoreTest, TSMReaderByPathTakesAReference) {
  WriteKeys(P(Name(1, 1)), {"a"});
  FileStore& s = Open();
  EXPECT_EQ(s.TSMReader(P(Name(9, 9))), nullptr);
  auto r = s.TSMReader(P(Name(1, 1)));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->InUse());
  r->Unref();
  // The store's own hold on the file does not count as use. Once the caller gives back its
  // reference, the file is free again.
  EXPECT_FALSE(r->InUse());
  EXPECT_TRUE(s.Free().ok());
}

TEST_F(FileStoreTest, CostCountsBlocksInsideTheRange) {
  // File 1: blocks of "k" over [0,10], [10,20], [30,40]; file 2: one block
  // [100,110]; file 3: a block [50,60] that a tombstone covers whole.
  WriteTSMFile(P(Name(1, 1)), {{"k", 0, 10, BlockFloat64, testutil::MakeBlock(0, 20)},
                               {"k", 10, 20, BlockFloat64, testutil::MakeBlock(0, 30)},
                               {"k", 30, 40, BlockFloat64, testutil::MakeBlock(0, 40)}});
  WriteTSMFile(P(Name(2, 1)), {{"k", 100, 110, BlockFloat64, testutil::MakeBlock(0, 50)}});
  WriteTSMFile(P(Name(3, 1)), {{"j", 0, 100, BlockFloat64, {}}, {"k", 50, 60, BlockFloat64, {}}});
  FileStore& s = Open();
  // Deletes through the third reader directly, leaving the other files alone. [45,65] encloses the
  // block [50,60], so nothing of "k" is left in that file.
  ASSERT_TRUE((*s.Files())[2]->DeleteRange({"k"}, 45, 65).ok());

  struct Case {
    int64_t min, max;
    query::IteratorCost want;
  };
  // The last three numbers are files, blocks and bytes. For [10,30], [0,10] and [30,40] meet the
  // range at one end only, which leaves [10,20]: 1 block, 34 bytes. [5,35] takes all three blocks
  // of file 1, 24 + 34 + 44 = 102, and the full range adds file 2's 54 for 156. [40,100] meets
  // [30,40] and [100,110] at their ends only and costs nothing.
  const Case cases[] = {
      // Blocks touching the range only at an end are not counted.
      // (Entry sizes count the 4 checksum bytes.)
      {10, 30, {0, 0, 0, 1, 1, 34}},
      {5, 35, {0, 0, 0, 1, 3, 102}},
      {kMin, kMax, {0, 0, 0, 2, 4, 156}},
      // The tombstoned block is skipped, and its file is not counted.
      {45, 65, {}},
      {40, 100, {}},
      {105, 200, {0, 0, 0, 1, 1, 54}},
  };
  for (const Case& c : cases) {
    const query::IteratorCost got = s.Cost("k", c.min, c.max);
    EXPECT_EQ(got, c.want) << c.min << ".." << c.max << ": files " << got.NumFiles << " blocks " << got.BlocksRead
                           << " size " << got.BlockSize;
  }
  EXPECT_EQ(s.Cost("missing", kMin, kMax), query::IteratorCost{});
}

// A block of n float values at times start, start+1, ...
std::vector<uint8_t> FloatBlock(int64_t start, int n, double base = 0) {
  Values vals;
  // Time and value rise together: FloatBlock(20, 2, 30) holds 30 at time 20 and 31 at time 21. The
  // different bases show which file a value was read from.
  for (int i = 0; i < n; ++i) vals.push_back(NewFloatValue(start + i, base + i));
  auto b = Encode(vals);
  EXPECT_TRUE(b.has_value());
  return b ? *b : std::vector<uint8_t>{};
}

TEST_F(FileStoreTest, ReadTakesTheFirstFileWithValues) {
  // Files 1 and 2 both cover t = 1 for "a"; file 3 alone covers t = 20.
  // "c" at 5 is damaged in file 1 and sound in file 3.
  WriteTSMFile(P(Name(1, 1)), {{"a", 0, 2, BlockFloat64, FloatBlock(0, 3, 10)},
                               {"c", 5, 5, BlockFloat64, testutil::MakeBlock(BlockFloat64, 3)}});
  WriteTSMFile(P(Name(2, 1)), {{"a", 1, 1, BlockFloat64, FloatBlock(1, 1, 20)}});
  WriteTSMFile(P(Name(3, 1)), {{"a", 20, 21, BlockFloat64, FloatBlock(20, 2, 30)},
                               {"b", 0, 0, BlockFloat64, FloatBlock(0, 1, 40)},
                               {"c", 5, 5, BlockFloat64, FloatBlock(5, 1)}});
  FileStore& s = Open();
  auto at1 = s.Read("a", 1);
  ASSERT_TRUE(at1.has_value()) << at1.error().message();
  // The whole covering block comes back, not just the point at time 1. File 2's value 20 for the
  // same time is neither preferred nor merged in.
  EXPECT_EQ(*at1, (Values{NewFloatValue(0, 10), NewFloatValue(1, 11), NewFloatValue(2, 12)}));
  auto at20 = s.Read("a", 20);
  ASSERT_TRUE(at20.has_value());
  EXPECT_EQ(*at20, (Values{NewFloatValue(20, 30), NewFloatValue(21, 31)}));
  // Time 10 falls in the gap between the blocks [0,2] and [20,21], and "zz" is in no file. Both
  // are empty results, not errors.
  for (auto [key, t] : {std::pair<std::string, int64_t>{"a", 10}, {"zz", 0}}) {
    auto none = s.Read(key, t);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty()) << key;
  }
  // A failure ends the search.
  EXPECT_FALSE(s.Read("c", 5).has_value());
}

TEST_F(FileStoreTest, BlockCountOfTheNthBlock) {
  WriteTSMFile(P(Name(1, 1)), {{"a", 0, 2, BlockFloat64, FloatBlock(0, 3)},
                               {"a", 10, 14, BlockFloat64, FloatBlock(10, 5)},
                               {"b", 0, 1, BlockFloat64, FloatBlock(0, 2)},
                               // A block too short to hold a count.
                               {"c", 0, 0, BlockFloat64, {BlockFloat64}}});
  FileStore& s = Open();
  const std::string path = P(Name(1, 1));
  // The index runs on across keys: blocks 1 and 2 belong to "a" with 3 and 5 points, block 3 to
  // "b" with 2. Block 4 is the unreadable one, and 5, 0 and -1 lie outside the list.
  const std::pair<int, int> cases[] = {{1, 3}, {2, 5}, {3, 2}, {4, 0}, {5, 0}, {0, 0}, {-1, 0}};
  for (auto [idx, want] : cases) EXPECT_EQ(s.BlockCount(path, idx), want) << idx;
  EXPECT_EQ(s.BlockCount(P(Name(7, 1)), 1), 0);
}

// ---- Deletes and Apply ----------------------------------------------------------------

TEST_F(FileStoreTest, DeleteRangeAcrossFiles) {
  WriteKeys(P(Name(1, 1)), {"a", "b"});
  WriteKeys(P(Name(2, 1)), {"a"});
  WriteTSMFile(P(Name(3, 1)), {{"a", 100, 200, BlockFloat64, {}}});
  FileStore& s = Open();
  const int64_t before = s.LastModified();
  ASSERT_TRUE(s.DeleteRange({"a"}, 0, 10).ok());
  auto files = s.Files();
  EXPECT_FALSE((*files)[0]->Contains("a"));
  EXPECT_TRUE((*files)[0]->Contains("b"));
  EXPECT_FALSE((*files)[1]->Contains("a"));
  // The third file does not overlap the range and is not touched.
  EXPECT_TRUE((*files)[2]->Contains("a"));
  EXPECT_FALSE((*files)[2]->TombstoneStats().TombstoneExists);
  EXPECT_GT(s.LastModified(), before);

  // A range that no file overlaps changes nothing.
  const int64_t mod = s.LastModified();
  ASSERT_TRUE(s.DeleteRange({"b"}, 1000, 2000).ok());
  // The time stays put because no file recorded anything; moving it would report a change that did
  // not happen.
  EXPECT_EQ(s.LastModified(), mod);
}

TEST_F(FileStoreTest, FailedDeleteRangeRollsBackTheUncommittedFiles) {
  WriteKeys(P(Name(1, 1)), {"a"});
  WriteKeys(P(Name(2, 1)), {"a"});
  WriteKeys(P(Name(3, 1)), {"a"});
  RecordingObserver obs;
  Open(&obs);
  // The second file's tombstone cannot be put in place.
  obs.failSuffix = DefaultFormatFileName(2, 1) + ".tombstone.tmp";
  Error err = store_->Delete({"a"});
  EXPECT_FALSE(err.ok());
  auto files = store_->Files();
  std::vector<bool> contains;
  for (const auto& f : *files) contains.push_back(f->Contains("a"));
  // Files are committed in order: the first one is, the failed one and the
  // one after it are rolled back.
  EXPECT_EQ(contains, (std::vector<bool>{false, true, true}));
  EXPECT_FALSE((*files)[2]->TombstoneStats().TombstoneExists);

  // Every batch released its file: the next delete goes through.
  obs.failSuffix.clear();
  ASSERT_TRUE(store_->Delete({"a"}).ok());
  // The list taken before the second delete still serves here, since a delete changes the readers
  // and does not install a new list. File 1 had already lost "a", and deleting it again does no
  // harm.
  for (const auto& f : *files) EXPECT_FALSE(f->Contains("a"));
}

TEST_F(FileStoreTest, ApplyRunsOncePerFileAndReportsAFailure) {
  for (int g = 1; g <= 5; ++g) WriteKeys(P(Name(g, 1)), {"a"});
  FileStore& s = Open();
  std::mutex mu;
  std::vector<std::string> seen;
  const int64_t before = s.LastModified();
  ASSERT_TRUE(s.Apply([&](TSMFile& f) {
                 EXPECT_TRUE(f.InUse());
                 // The callback runs on several threads at once, so the shared vector needs the
                 // lock.
                 std::lock_guard lock(mu);
                 seen.push_back(f.Path());
                 return Error();
               }).ok());
  // The tasks finish in no fixed order. The store's list is ascending by name, so sorting makes
  // the two comparable.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, Paths(s));
  EXPECT_GT(s.LastModified(), before);

  const Error boom = NewError("boom");
  const int64_t mod = s.LastModified();
  EXPECT_EQ(s.Apply([&](TSMFile& f) { return f.Path() == P(Name(3, 1)) ? boom : Error(); }), boom);
  // The time moves even when a file fails, as the callback may already have changed the others.
  EXPECT_GT(s.LastModified(), mod);
}

// ---- Replace ------------------------------------------------------------------------

TEST_F(FileStoreTest, ReplaceInstallsAndRetires) {
  WriteKeys(P(Name(1, 1)), {"a"});
  WriteKeys(P(Name(2, 1)), {"b"});
  RecordingObserver obs;
  Open(&obs);
  ASSERT_TRUE(store_->Delete({"b"}).ok());  // file 2 gets a tombstone file
  const std::string tomb2 = P(DefaultFormatFileName(2, 1) + ".tombstone");
  ASSERT_TRUE(fs::exists(tomb2));

  WriteKeys(P(Name(3, 1) + ".tmp"), {"a", "b"});
  WriteKeys(P(Name(4, 1)), {"c"});
  WriteFile(P("notes.txt"), "x");
  TSMFiles seen;
  // The three new names cover the three cases: a ".tsm.tmp" file that is renamed, a file already
  // under its final name, and a file that is not a TSM file, which is left alone and not passed to
  // the callback.
  ASSERT_TRUE(store_
                  ->ReplaceWithCallback({P(Name(1, 1)), P(Name(2, 1))},
                                        {P(Name(3, 1) + ".tmp"), P(Name(4, 1)), P("notes.txt")},
                                        [&](const TSMFiles& updated) { seen = updated; })
                  .ok());
  EXPECT_EQ(Paths(*store_), (std::vector<std::string>{P(Name(3, 1)), P(Name(4, 1))}));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(fs::exists(P(Name(3, 1) + ".tmp")));
  EXPECT_FALSE(fs::exists(P(Name(1, 1))));
  EXPECT_FALSE(fs::exists(P(Name(2, 1))));
  EXPECT_FALSE(fs::exists(tomb2));
  EXPECT_TRUE(fs::exists(P("notes.txt")));
  EXPECT_EQ(store_->DiskSizeBytes(), int64_t(fs::file_size(P(Name(3, 1))) + fs::file_size(P(Name(4, 1)))));

  std::vector<std::string> calls = obs.calls();
  calls.erase(calls.begin());  // the tombstone of the delete
  // All new files are announced before any old one is unlinked, so a refusal of a new file leaves
  // the old ones untouched. A tombstone file follows the file it belongs to.
  EXPECT_EQ(calls, (std::vector<std::string>{"finishing " + P(Name(3, 1) + ".tmp"), "finishing " + P(Name(4, 1)),
                                             "unlinking " + P(Name(1, 1)), "unlinking " + P(Name(2, 1)),
                                             "unlinking " + tomb2}));
}

TEST_F(FileStoreTest, ReplaceMovesLastModifiedForward) {
  WriteKeys(P(Name(1, 1)), {"a"});
  FileStore& s = Open();
  // Nothing to do: no change.
  const int64_t t0 = s.LastModified();
  ASSERT_TRUE(s.Replace({}, {}).ok());
  EXPECT_EQ(s.LastModified(), t0);

  // A new file older than the store moves the time by 1 ns.
  WriteKeys(P(Name(2, 1)), {"b"});
  // 1000 seconds after the epoch is far older than the store. Taking the file's time as it is
  // would move LastModified backwards and hide the change.
  SetModTime(P(Name(2, 1)), 1000);
  ASSERT_TRUE(s.Replace({}, {P(Name(2, 1))}).ok());
  EXPECT_EQ(s.LastModified(), t0 + 1);
  // Retiring alone moves it too.
  ASSERT_TRUE(s.Replace({P(Name(2, 1))}, {}).ok());
  EXPECT_EQ(s.LastModified(), t0 + 2);

  // A newer file sets it to that file's modification time.
  WriteKeys(P(Name(3, 1)), {"c"});
  // Rounded down to whole seconds, which is what SetModTime can set, so the expected value below
  // is exact.
  const int64_t later = t0 / 1000000000 + 100;
  SetModTime(P(Name(3, 1)), later);
  ASSERT_TRUE(s.Replace({}, {P(Name(3, 1))}).ok());
  EXPECT_EQ(s.LastModified(), later * 1000000000);
}

TEST_F(FileStoreTest, RetiredFileInUseIsPurgedAfterItsLastUnref) {
  WriteKeys(P(Name(1, 1)), {"a", "b"});
  FileStore& s = Open();
  ASSERT_TRUE(s.Delete({"b"}).ok());
  const std::string tomb = P(DefaultFormatFileName(1, 1) + ".tombstone");
  ASSERT_TRUE(fs::exists(tomb));
  // The held reference is what keeps Replace from closing and deleting the file at once.
  auto r = s.TSMReader(P(Name(1, 1)));
  ASSERT_NE(r, nullptr);
  WriteKeys(P(Name(2, 1)), {"a"});
  ASSERT_TRUE(s.Replace({P(Name(1, 1))}, {P(Name(2, 1))}).ok());
  EXPECT_EQ(Paths(s), (std::vector<std::string>{P(Name(2, 1))}));
  // Moved aside, still readable through the held reference; its tombstone
  // file is gone at once.
  EXPECT_FALSE(fs::exists(P(Name(1, 1))));
  EXPECT_FALSE(fs::exists(tomb));
  EXPECT_TRUE(fs::exists(P(Name(1, 1) + ".tmp")));
  // The reader follows the rename, so its path names the place where the purger will find the
  // file.
  EXPECT_EQ(r->Path(), P(Name(1, 1) + ".tmp"));
  EXPECT_TRUE(r->Contains("a"));
  // The purger passes over it while the reference is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(fs::exists(P(Name(1, 1) + ".tmp")));

  r->Unref();
  EXPECT_TRUE(Purged(P(Name(1, 1) + ".tmp")));
}

TEST_F(FileStoreTest, ReplaceFirstPhaseFailureKeepsTheList) {
  WriteKeys(P(Name(1, 1)), {"a"});
  FileStore& s = Open();
  WriteKeys(P(Name(2, 1) + ".tmp"), {"b"});
  WriteFile(P(Name(3, 1) + ".tmp"), "garbage");
  // Counts the process's open descriptors through the proc file system of Linux. The iterator's
  // own descriptor is included in both counts and cancels out.
  const auto openFds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const auto fdsBefore = openFds();
  Error err = s.Replace({P(Name(1, 1))}, {P(Name(2, 1) + ".tmp"), P(Name(3, 1) + ".tmp")});
  EXPECT_FALSE(err.ok());
  // Nothing opened for the failed call stays open.
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_EQ(Paths(s), (std::vector<std::string>{P(Name(1, 1))}));
  // The earlier new file keeps its final name; the failed one is renamed
  // back; the old file stays.
  EXPECT_TRUE(fs::exists(P(Name(2, 1))));
  EXPECT_TRUE(fs::exists(P(Name(3, 1) + ".tmp")));
  EXPECT_FALSE(fs::exists(P(Name(3, 1))));
  EXPECT_TRUE(fs::exists(P(Name(1, 1))));
}

TEST_F(FileStoreTest, ReplaceSecondPhaseFailureKeepsTheSurvivors) {
  WriteKeys(P(Name(1, 1)), {"a"});
  WriteKeys(P(Name(2, 1)), {"b"});
  RecordingObserver obs;
  Open(&obs);
  WriteKeys(P(Name(3, 1)), {"a", "b"});
  // Matches the path given when file 2 is unlinked. Installing file 3 is not affected, so the
  // failure falls in the retiring phase, after file 1 is gone.
  obs.failSuffix = Name(2, 1);
  EXPECT_EQ(store_->Replace({P(Name(1, 1)), P(Name(2, 1))}, {P(Name(3, 1))}).message(),
            "observer refused " + P(Name(2, 1)));
  // File 1 was retired before the failure; the list holds no closed reader.
  EXPECT_EQ(Paths(*store_), (std::vector<std::string>{P(Name(2, 1)), P(Name(3, 1))}));
  EXPECT_FALSE(fs::exists(P(Name(1, 1))));
  EXPECT_EQ(store_->Count(), 2);
  EXPECT_EQ(store_->Type("b"), BlockFloat64);
  // The byte count must follow the surviving list even though the call returned an error.
  EXPECT_EQ(store_->DiskSizeBytes(), int64_t(fs::file_size(P(Name(2, 1))) + fs::file_size(P(Name(3, 1)))));
}

// ---- Snapshots ------------------------------------------------------------------------

TEST_F(FileStoreTest, SnapshotLinksFilesIntoAFreshNumberedDirectory) {
  WriteKeys(P(Name(1, 1)), {"a", "b"});
  WriteKeys(P(Name(2, 1)), {"c"});
  // Directories whose name is a whole number are counted, and by number rather than as text: 10 is
  // the highest, so the snapshot gets 11. "abc" and "1.2" are not whole numbers, and 12.tmp is a
  // plain file, so none of them raises it.
  for (const char* d : {"3.tmp", "10.tmp", "abc.tmp", "1.2.tmp"}) fs::create_directory(P(d));
  WriteFile(P("12.tmp"), "a plain file");
  FileStore& s = Open();
  ASSERT_TRUE(s.Delete({"a"}).ok());
  auto captured = std::make_unique<CaptureOutput>();  // see engine_test_util.h
  CaptureOutput& out = *captured;
  s.enableTraceLogging(true);
  s.WithLogger(logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo));

  Result<std::string> snap = s.CreateSnapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(*snap, P("11.tmp"));
  const std::string tomb = DefaultFormatFileName(1, 1) + ".tombstone";
  for (const std::string& name : {Name(1, 1), Name(2, 1), tomb}) {
    // Two links mean that the directory entry in the store and the one in the snapshot share a
    // single file; a copy would have a count of 1.
    EXPECT_EQ(fs::hard_link_count(P("11.tmp/" + name)), 2u) << name;
    EXPECT_EQ(fs::hard_link_count(P(name)), 2u) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(P("11.tmp")), fs::directory_iterator()), 3);
  for (const auto& f : *s.Files()) EXPECT_FALSE(f->InUse());
  EXPECT_NE(out.data().find("msg=\"Creating snapshot\" service=filestore dir=" + dir_.path()),
            std::string::npos)
      << out.data();
}

TEST_F(FileStoreTest, SnapshotFailures) {
  WriteKeys(P(Name(1, 1)), {"a"});
  FileStore& s = Open();
  // The directory cannot be created: a file holds its name.
  WriteFile(P("1.tmp"), "in the way");
  // A plain file does not count when the next number is chosen, so the store picks 1 again and
  // runs into it.
  Result<std::string> snap = s.CreateSnapshot();
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().message(), "mkdir " + P("1.tmp") + ": file exists");

  // A link that cannot be made: the partly linked directory is removed.
  fs::create_directory(P("dest"));
  WriteFile(P("dest/" + Name(1, 1)), "taken");
  // Calls the static function directly to reach a destination that already holds the name, which
  // CreateSnapshot avoids by making a fresh directory.
  Error err = FileStore::MakeSnapshotLinks(P("dest"), *s.Files());
  EXPECT_EQ(err.message(), "error creating tsm hard link: \"link " + P(Name(1, 1)) + " " + P("dest/" + Name(1, 1)) +
                               ": file exists\"");
}

// ---- Close ----------------------------------------------------------------------------

TEST_F(FileStoreTest, CloseEmptiesTheStoreAndClosesEveryFile) {
  WriteKeys(P(Name(1, 1)), {"a"});
  WriteKeys(P(Name(2, 1)), {"b"});
  FileStore& s = Open();
  // Taken before Close, which empties the store; the shared list keeps the reader objects alive so
  // that their closed state can be checked.
  auto files = s.Files();
  ASSERT_TRUE(s.Close().ok());
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Statistics({})[0].Values.at("numFiles"), models::StatisticValue(int64_t(0)));
  for (const auto& f : *files) {
    // The list holds the general file type; the cast reaches the reader's ReadBytes, which must
    // answer with the closed error.
    auto r = std::dynamic_pointer_cast<tsm1::TSMReader>(f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ReadBytes(IndexEntry{0, 10, 5, 20}).error(), ErrTSMClosed);
  }
}

}  // namespace
}  // namespace vorn::tsm1

namespace vorn::tsm1 {
namespace {

// Readers, deletes and replaces at once; run under ThreadSanitizer too.
TEST_F(FileStoreTest, ReadsDeletesAndReplacesAtOnce) {
  for (int g = 1; g <= 4; ++g) WriteKeys(P(Name(g, 1)), {"a", "b", "c"});
  FileStore& s = Open();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        int n = 0;
        EXPECT_TRUE(s.WalkKeys("", [&](std::string_view, uint8_t) {
                       ++n;
                       return Error();
                     }).ok());
        (void)s.Type("c");
        (void)s.Cost("c", kMin, kMax);
        EXPECT_EQ(n, 3);
        // Replace swaps one file for another in a single step, so a reader must see 4 files, never
        // 3 or 5.
        EXPECT_EQ(s.Stats()->size(), 4u);
        // Generation 2 is retired while this loop runs, after which the lookup gives null. While
        // the reference is held the file stays readable, even if it is replaced in the meantime.
        if (auto r = s.TSMReader(P(Name(2, 1)))) {
          EXPECT_TRUE(r->Contains("c"));
          r->Unref();
        }
        (void)s.Keys();
      }
    });
  }
  threads.emplace_back([&] {
    // Each delete covers a single time from 0 to 9 and leaves "c" alone, which lets the walking
    // threads rely on "c" throughout.
    for (int64_t t = 0; !stop.load(); ++t) EXPECT_TRUE(s.DeleteRange({"a", "b"}, t % 10, t % 10).ok());
  });
  // Each round replaces the oldest file by a new generation.
  for (int g = 5; g <= 12; ++g) {
    const std::string tmp = P(Name(g, 1) + ".tmp");
    WriteKeys(tmp, {"a", "b", "c"});
    const std::string oldest = Paths(s).front();
    // EXPECT, not ASSERT: leaving the test here would destroy threads that have not been joined,
    // and that ends the process.
    EXPECT_TRUE(s.Replace({oldest}, {tmp}).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  // Each round takes one file out and puts one in: generation 5 replaces 1, and so on until 12
  // replaces 8, leaving 9 to 12.
  EXPECT_EQ(s.Count(), 4);
  EXPECT_EQ(s.Type("c"), BlockFloat64);
  // Covers both ways a file is retired: one that was unused is gone already and passes at once,
  // while one that was in use is waited for under its ".tmp" path.
  for (int g = 1; g <= 8; ++g) EXPECT_TRUE(Purged(P(Name(g, 1) + ".tmp"))) << g;
}

}  // namespace
}  // namespace vorn::tsm1
