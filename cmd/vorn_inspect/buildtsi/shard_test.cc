// The walk over shards, the worker pool and the series taken from TSM files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi.h"
#include "cmd/vorn_inspect/buildtsi/buildtsi_test_util.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/series_test_util.h"

namespace vorn::buildtsi {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::NiceMock;
using testing::ParseLogfmt;
using testing::RunCommand;
using tsdb::testutil::CaptureOutput;
using tsdb::testutil::TempDir;

// The series handed to an index, batch by batch.
struct Recorded {
  // One entry per call, holding its size, so both the number of batches and their split can be
  // checked.
  std::vector<size_t> batches;
  // Parallel lists with one entry per series handed over, running on across batches.
  std::vector<std::string> keys, names, tags;
};

// Makes the mock copy each batch into rec and then return fail. rec is captured by reference and
// must outlive the calls to idx. A refused batch is recorded too, so empty batches mean the index
// was not called.
void Record(NiceMock<tsm1::MockIndex>& idx, Recorded& rec, Error fail = Error()) {
  ON_CALL(idx, CreateSeriesListIfNotExists(_, _, _))
      .WillByDefault([&rec, fail](std::span<const std::string_view> keys, std::span<const std::string_view> names,
                                  std::span<const models::Tags> tags) -> Error {
        rec.batches.push_back(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
          // Keys and names arrive as views and are stored as strings, so that they can be compared
          // after the call has returned.
          rec.keys.emplace_back(keys[i]);
          rec.names.emplace_back(names[i]);
          rec.tags.push_back(tags[i].String());
        }
        return fail;
      });
}

std::vector<uint8_t> OneFloat() { return *sampledata::FloatBlock(std::vector<int64_t>{1}, std::vector<double>{1}); }

// Takes its own copy of the keys and sorts it, as a TSM file needs ascending keys. The expected
// lists in the tests follow this sorted order, not the order of the caller.
void WriteKeys(const std::string& path, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::vector<sampledata::Block> blocks;
  for (const std::string& k : keys) blocks.push_back({k, 1, 1, OneFloat()});
  ASSERT_FALSE(sampledata::WriteTSMFile(path, blocks));
}

// Seven keys with a batch size of 3 must arrive as 3, 3 and a final partial batch of 1. Dropping
// the flush after the loop would lose "mem,host=a".
TEST(IndexTSMFile, HandsOverEveryKeyInBatches) {
  TempDir dir;
  const std::string path = dir.Join("000000001-000000001.tsm");
  WriteKeys(path, {"cpu,host=a#!~#idle", "cpu,host=a#!~#usage", "cpu,host=b#!~#usage", "c\\,pu,host=c#!~#v",
                   "disk,host=a,path=/#!~#free", "mem", "mem,host=a#!~#free"});
  NiceMock<tsm1::MockIndex> idx;
  Recorded rec;
  Record(idx, rec);
  CaptureOutput out;
  logger::Logger log(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  ASSERT_FALSE(IndexTSMFile(&idx, path, 3, log, true));
  EXPECT_EQ(rec.batches, (std::vector<size_t>{3, 3, 1}));
  // Keys as stored, the one without a field separator whole; names
  // unescaped.
  EXPECT_EQ(rec.keys, (std::vector<std::string>{"c\\,pu,host=c", "cpu,host=a", "cpu,host=a", "cpu,host=b",
                                                 "disk,host=a,path=/", "mem", "mem,host=a"}));
  EXPECT_EQ(rec.names, (std::vector<std::string>{"c,pu", "cpu", "cpu", "cpu", "disk", "mem", "mem"}));
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"[{host c}]", "[{host a}]", "[{host a}]", "[{host b}]",
                                                 "[{host a} {path /}]", "[]", "[{host a}]"}));
  auto lines = ParseLogfmt(out.Lines());
  ASSERT_EQ(lines.size(), 7u);
  // The second line belongs to the second key in sorted order, the first cpu,host=a. The log shows
  // the parsed name and tags, without the field.
  EXPECT_EQ(lines[1], (std::map<std::string, std::string>{
                          {"lvl", "info"}, {"msg", "Series"}, {"name", "cpu"}, {"tags", "[{host a}]"}}));
}

TEST(IndexTSMFile, Failures) {
  TempDir dir;
  CaptureOutput out;
  logger::Logger log(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  NiceMock<tsm1::MockIndex> idx;
  Recorded rec;
  // This index refuses every batch, so the first step below would fail with "boom" if a single key
  // of the junk file reached it.
  Record(idx, rec, NewError("boom"));

  // Not a TSM file: warned and skipped.
  const std::string junk = dir.Join("junk.tsm");
  { std::ofstream(junk) << "not a tsm file"; }
  // A file whose content cannot be read counts as success for the caller, with a warning as its
  // only trace.
  ASSERT_FALSE(IndexTSMFile(&idx, junk, 3, log, false));
  auto lines = ParseLogfmt(out.Lines());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["lvl"], "warn");
  EXPECT_EQ(lines[0]["msg"], "Unable to read, skipping");
  EXPECT_EQ(lines[0]["path"], junk);
  EXPECT_NE(lines[0]["error"], "");
  EXPECT_TRUE(rec.batches.empty());

  // Not openable: the shard fails.
  fs::create_directories(dir.Join("dir.tsm"));
  // A directory with a .tsm name fails at opening, and that error is returned, unlike bad content.
  EXPECT_TRUE(IndexTSMFile(&idx, dir.Join("dir.tsm"), 3, log, false).Is(file::ErrNotRegular));

  // The index refuses a batch.
  const std::string good = dir.Join("good.tsm");
  WriteKeys(good, {"cpu#!~#v"});
  // The index's own error is kept inside the wrapped message, so the cause stays visible.
  EXPECT_EQ(IndexTSMFile(&idx, good, 3, log, false).message(), "problem creating series: (boom)");
}

TEST(IndexShardFiles, CollectsByExtension) {
  TempDir dir;
  // Names are created out of order to show that the result is sorted. "x.tsm.tmp" and "a.wal.bak"
  // have the extension in the middle, and "tsm" lacks the dot, so none of them may be collected.
  for (const char* name : {"b.tsm", "a.tsm", "x.tsm.tmp", "tsm", "_00002.wal", "_00001.wal", "a.wal.bak"}) {
    std::ofstream(dir.Join(name)) << "";
  }
  auto tsm = collectTSMFiles(dir.path());
  ASSERT_TRUE(tsm.has_value());
  EXPECT_EQ(*tsm, (std::vector<std::string>{dir.Join("a.tsm"), dir.Join("b.tsm")}));
  auto wal = collectWALFiles(dir.path());
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ(*wal, (std::vector<std::string>{dir.Join("_00001.wal"), dir.Join("_00002.wal")}));
  EXPECT_TRUE(collectWALFiles("").error().Is(file::ErrNotExist));
  // A missing directory is an error of its own kind and not an empty list, which lets a caller
  // tell a shard without a WAL from one whose WAL is empty.
  EXPECT_TRUE(collectWALFiles(dir.Join("missing")).error().Is(file::ErrNotExist));
}

// ---- The walk and the pool ---------------------------------------------------

struct Call {
  // The arguments of one IndexShardFunc call that the walk is responsible for.
  std::string dataDir, walDir;
  int batchSize;
};

TEST(BuildTSIWalk, ShardsByFilterInListingOrder) {
  TempDir dir;
  const std::string data = dir.Join("data"), wal = dir.Join("wal");
  // "tmp" is no number, and 18446744073709551616 is 2^64, one more than a uint64_t can hold, so
  // neither is taken as a shard. "07" parses and is.
  for (const char* s : {"1", "9", "10", "07", "tmp", "18446744073709551616"}) fs::create_directories(data + "/db/rp/" + s);
  fs::create_directories(data + "/db/rp2/3");
  fs::create_directories(data + "/other/rp/4");
  std::ofstream(data + "/db/rp/5") << "";  // a file, not a shard

  // Expected shards are in name order, so 10 comes before 9. The filter compares the directory
  // name as text: 7 finds nothing, while 07 finds its shard.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> shards;  // db/rp/shard
  } cases[] = {
      {{}, {"db/rp/07", "db/rp/1", "db/rp/10", "db/rp/9", "db/rp2/3", "other/rp/4"}},
      {{"-shard", "7"}, {}},
      {{"-shard", "07"}, {"db/rp/07"}},
      {{"-database", "db", "-retention", "rp2"}, {"db/rp2/3"}},
      {{"-database", "missing"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.flags, " ")));
    // One worker keeps the calls in walk order and lets the callback append to calls without a
    // lock.
    std::vector<std::string> args = {"-datadir", data, "-waldir", wal, "-concurrency", "1", "-batch-size", "0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::vector<Call> calls;
    auto r = RunCommand(args, "tester", "", [&](Command& cmd) {
      // Stands in for the real indexing, so the test sees which shards the walk picks without any
      // index being built.
      cmd.IndexShardFunc = [&](tsdb::SeriesFile* sfile, const std::string& d, const std::string& w, int64_t,
                               uint64_t, int batch, const logger::Logger&, bool, ShardWorkers) {
        EXPECT_NE(sfile, nullptr);
        calls.push_back({d, w, batch});
        return Error();
      };
    });
    ASSERT_FALSE(r.err) << r.err.message();
    std::vector<std::string> got;
    for (const Call& call : calls) {
      // Cuts the data root and the slash after it, leaving for example "db/rp/07". The WAL
      // directory must have the same relative path under its own root.
      const std::string rel = call.dataDir.substr(data.size() + 1);
      got.push_back(rel);
      EXPECT_EQ(call.walDir, wal + "/" + rel);
      EXPECT_EQ(call.batchSize, 1);  // below 1 counts as 1
    }
    EXPECT_EQ(got, c.shards);
  }
  // Every walked database has a series file now; the missing one none.
  EXPECT_TRUE(fs::exists(data + "/db/_series/00"));
  EXPECT_TRUE(fs::exists(data + "/other/_series/07"));
  EXPECT_FALSE(fs::exists(data + "/missing"));
}

// Shard 11 fails, and its error must come out of the run. With one worker the outcome is exact;
// with three, the other shards are held back until the failure has happened.
TEST(BuildTSIWalk, AFailingShardStopsThePool) {
  TempDir dir;
  const std::string data = dir.Join("data");
  for (int i = 1; i <= 12; ++i) fs::create_directories(fmt::format("{}/db/rp/{}", data, i));

  // Shards are taken in listing order: 1, 10, 11, 12, 2, ...
  struct Case {
    int concurrency;
  } cases[] = {{1}, {3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.concurrency);
    // Guards the counters and failedOnce, which worker threads share.
    std::mutex mu;
    std::condition_variable cv;
    bool failedOnce = false;
    int started = 0, running = 0, maxRunning = 0;
    auto r = RunCommand(
        {"-datadir", data, "-waldir", dir.Join("wal"), "-concurrency", std::to_string(c.concurrency)}, "tester", "",
        [&](Command& cmd) {
          cmd.IndexShardFunc = [&](tsdb::SeriesFile*, const std::string& d, const std::string&, int64_t, uint64_t, int,
                                   const logger::Logger&, bool, ShardWorkers) -> Error {
            std::unique_lock lock(mu);
            ++started;
            // running is raised on entry and lowered on exit under the lock, so its peak is the
            // number of shards in progress at once.
            maxRunning = std::max(maxRunning, ++running);
            Error err;
            if (d.ends_with("/11")) {
              // Set under the lock before notifying, so a shard that starts waiting later sees it
              // and does not wait at all.
              failedOnce = true;
              cv.notify_all();
              err = NewError("shard 11 failed");
            } else if (c.concurrency > 1) {
              // Slow shards end only once the failure is in.
              cv.wait(lock, [&] { return failedOnce; });
            }
            --running;
            return err;
          };
        });
    EXPECT_EQ(r.err.message(), "shard 11 failed");
    std::lock_guard lock(mu);
    EXPECT_EQ(running, 0);  // all had ended when Run returned
    // Checks the upper bound alone, as how many workers overlap depends on scheduling.
    EXPECT_LE(maxRunning, c.concurrency);
    // One worker takes nothing after the failing shard.
    if (c.concurrency == 1) {
      // Listing order puts 1 and 10 before 11, so exactly three shards have started by the
      // failure. With three workers others may be taken meanwhile, and the count is not fixed.
      EXPECT_EQ(started, 3);
    }
  }
}

}  // namespace
}  // namespace vorn::buildtsi
