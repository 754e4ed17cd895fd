// The command line of buildtsi and series-file compaction.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi.h"
#include "cmd/vorn_inspect/buildtsi/buildtsi_test_util.h"
#include "pkg/cmdtest/cmdtest.h"
#include "pkg/file/file.h"
#include "tsdb/series_test_util.h"
#include "tsdb/series_file.h"
#include "tsdb/series_partition.h"

namespace vorn::buildtsi {
namespace {

namespace fs = std::filesystem;
using testing::DecodeSegment;
using testing::RunCommand;
using testing::Snapshot;
using testing::TextKey;
using tsdb::testutil::TempDir;

// The listing written from the flag table: flags by name, value kinds,
// defaults other than the zero value.
const char* const kUsage =
    "Usage of buildtsi:\n"
    "  -batch-size int\n"
    "    \toptional: set the size of the batches we write to the index. Setting this can have adverse affects on "
    "performance and heap requirements (default 10000)\n"
    "  -compact-series-file\n"
    "    \toptional: compact existing series file. Do not rebuilt index.\n"
    "  -concurrency int\n"
    "    \tNumber of workers to dedicate to shard index building. Defaults to the number of processors. "
    "(default 4)\n"
    "  -database string\n"
    "    \toptional: database name\n"
    "  -datadir string\n"
    "    \tdata directory\n"
    "  -max-cache-size uint\n"
    "    \toptional: maximum cache size (default 1073741824)\n"
    "  -max-log-file-size int\n"
    "    \toptional: maximum log file size (default 1048576)\n"
    "  -retention string\n"
    "    \toptional: retention policy\n"
    "  -shard string\n"
    "    \toptional: shard id\n"
    "  -v\tverbose\n"
    "  -waldir string\n"
    "    \tWAL directory\n";

TEST(BuildTSICommand, UsageWhenRequiredFlagsAreMissingOrArgumentsLeftOver) {
  TempDir dir;
  const std::string data = dir.Join("data");
  fs::create_directories(data + "/db/rp/1");
  const auto before = Snapshot(dir.path());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-datadir", data},
      {"-datadir", data, "-waldir", dir.Join("wal"), "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    // Run as root: the question is not asked before the usage.
    auto r = RunCommand(args, "root");
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

TEST(BuildTSICommand, RootIsAskedToConfirm) {
  TempDir dir;
  const std::string rootLines =
      "You are currently running as root. This will build your\n"
      "index files with root ownership and will be inaccessible\n"
      "if you run vornd as a non-root user. You should run\n"
      "buildtsi as the same user you are running vornd.\n"
      "Are you sure you want to continue? (y/N): ";
  struct Case {
    std::string input;
    bool goesOn;
  } cases[] = {
      {"y\n", true}, {"Yes\n", true}, {"  YES please\n", true}, {"n\n", false},
      {"no\n", false}, {"\n", false}, {"", false}, {" nyes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = RunCommand({"-datadir", dir.Join("missing"), "-waldir", dir.Join("wal")}, "root", c.input);
    EXPECT_EQ(r.out, rootLines);
    ASSERT_TRUE(r.err);
    // Going on reaches the listing of the missing data directory.
    if (c.goesOn) {
      EXPECT_TRUE(r.err.Is(file::ErrNotExist)) << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), "operation aborted");
    }
  }
  // Anyone else is not asked.
  auto r = RunCommand({"-datadir", dir.path(), "-waldir", dir.Join("wal")}, "vorn");
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "");

  // The program itself, with nothing on standard input: root is refused.
  auto p = cmdtest::RunVornInspect({"buildtsi", "-datadir", dir.path(), "-waldir", dir.Join("wal")});
  ASSERT_TRUE(p.has_value());
  if (CurrentUserName() == "root") {
    EXPECT_EQ(p->out, rootLines);
    EXPECT_EQ(p->err, "buildtsi: operation aborted\n");
    EXPECT_EQ(p->status, 1);
  } else {
    EXPECT_EQ(p->out, "");
    EXPECT_EQ(p->status, 0) << p->err;
  }
}

TEST(BuildTSICommand, CompactionRefusesRetentionAndShardFilters) {
  TempDir dir;
  fs::create_directories(dir.Join("data/db"));
  const auto before = Snapshot(dir.path());
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"-retention", "rp"}, "cannot specify retention policy when compacting series file"},
      {{"-shard", "1"}, "cannot specify shard ID when compacting series file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-datadir", dir.Join("data"), "-waldir", dir.Join("wal"),
                                     "-compact-series-file"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = RunCommand(args, "root", "y\n");
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

TEST(BuildTSICommand, LogFileBufferSizeFollowsTheBatchSize) {
  struct Case {
    int batch;
    int size;
  } cases[] = {{10000, 120000}, {20000, 131072}, {100, 4096}, {1, 4096}, {2147483647, 131072}};
  for (const auto& c : cases) EXPECT_EQ(LogFileBufferSize(c.batch), c.size) << c.batch;
}

// ---- Series-file compaction -------------------------------------------------

// A series file of `n` series "cpu,host=hNN" in DATA/db/_series, with the
// IDs of `deleted(id)` tombstoned. Returns key -> ID of every series.
std::map<std::string, uint64_t> MakeSeriesFile(const std::string& path, int n,
                                               const std::function<bool(uint64_t)>& deleted) {
  tsdb::SeriesFile sfile(path);
  EXPECT_FALSE(sfile.Open());
  std::vector<std::string> hosts;
  for (int i = 0; i < n; ++i) hosts.push_back(fmt::format("h{:02d}", i));
  std::vector<std::string_view> names(size_t(n), "cpu");
  std::vector<models::Tags> tags;
  for (const std::string& h : hosts) tags.push_back(models::Tags{models::Tag{"host", std::string_view(h)}});
  auto ids = sfile.CreateSeriesListIfNotExists(names, tags);
  EXPECT_TRUE(ids.has_value());
  std::map<std::string, uint64_t> out;
  for (int i = 0; i < n; ++i) {
    const uint64_t id = (*ids)[size_t(i)];
    out["cpu,host=" + hosts[size_t(i)]] = id;
    if (deleted(id)) {
      EXPECT_FALSE(sfile.DeleteSeriesID(id));
    }
  }
  EXPECT_FALSE(sfile.Close());
  return out;
}

TEST(BuildTSICompaction, RewritesSegmentsWithoutDeletedSeries) {
  TempDir dir;
  const std::string data = dir.Join("data");
  const std::string sfilePath = data + "/db/_series";
  // Partition 3 loses all its series; others lose their highest ID (2 and
  // 5 among the first eight) or a lower one.
  std::set<uint64_t> deleted;
  auto isDeleted = [&](uint64_t id) {
    const bool d = (id - 1) % 8 == 3 || id == 34 || id == 37 || id == 9;
    if (d) deleted.insert(id);
    return d;
  };
  const auto ids = MakeSeriesFile(sfilePath, 40, isDeleted);

  auto r = RunCommand({"-datadir", data, "-waldir", dir.Join("wal"), "-compact-series-file", "-concurrency", "1"});
  ASSERT_FALSE(r.err) << r.err.message();
  std::string want;
  for (int p = 0; p < 8; ++p) {
    const std::string pdir = fmt::format("{}/{:02x}", sfilePath, p);
    want += fmt::format("processing partition for \"{0}\"\n"
                        "processing segment \"{0}/0000\" 0\n"
                        "removing index file {0}/index\n"
                        "renaming new segment \"{0}/0000.tmp\" to \"{0}/0000\"\n",
                        pdir);
  }
  for (int p = 0; p < 8; ++p) want += fmt::format("compacted  {}/{:02x}\n", sfilePath, p);
  EXPECT_EQ(r.out, want);

  std::map<uint64_t, std::string> live;
  for (const auto& [key, id] : ids) {
    if (!deleted.count(id)) live[id] = key;
  }
  std::map<uint64_t, std::string> found;
  for (int p = 0; p < 8; ++p) {
    const std::string pdir = fmt::format("{}/{:02x}", sfilePath, p);
    SCOPED_TRACE(pdir);
    EXPECT_TRUE(fs::exists(pdir + "/index"));
    EXPECT_FALSE(fs::exists(pdir + "/0000.tmp"));
    uint64_t partMax = 0;
    for (const auto& [key, id] : ids) {
      if ((id - 1) % 8 == uint64_t(p)) partMax = std::max(partMax, id);
    }
    std::vector<uint64_t> tombstones;
    for (const auto& e : DecodeSegment(pdir + "/0000")) {
      if (e.flag == 2) {
        tombstones.push_back(e.id);
        continue;
      }
      EXPECT_FALSE(deleted.count(e.id)) << e.id;
      found[e.id] = TextKey(e);
    }
    // At most one tombstone, for the highest ID when that was dropped.
    if (deleted.count(partMax)) {
      EXPECT_EQ(tombstones, std::vector<uint64_t>{partMax});
    } else {
      EXPECT_TRUE(tombstones.empty());
    }
  }
  EXPECT_EQ(found, live);
  // Partition 3 held only deleted series: the header and one tombstone,
  // zeros after them.
  auto only = DecodeSegment(sfilePath + "/03/0000");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].flag, 2);

  // Reopened, live keys resolve to their IDs, deleted ones to nothing, and
  // a new series takes an ID never issued before.
  tsdb::SeriesFile sfile(sfilePath);
  ASSERT_FALSE(sfile.Open());
  std::string buf;
  for (const auto& [key, id] : ids) {
    const std::string host = key.substr(key.find('=') + 1);
    const uint64_t got = sfile.SeriesID("cpu", models::Tags{models::Tag{"host", std::string_view(host)}}, &buf);
    EXPECT_EQ(got, deleted.count(id) ? 0 : id) << key;
  }
  std::vector<std::string_view> names = {"cpu"};
  std::vector<models::Tags> tags = {models::Tags{models::Tag{"host", "new"}}};
  auto added = sfile.CreateSeriesListIfNotExists(names, tags);
  ASSERT_TRUE(added.has_value());
  uint64_t partMax = 0;
  for (const auto& [key, id] : ids) {
    if ((id - 1) % 8 == ((*added)[0] - 1) % 8) partMax = std::max(partMax, id);
  }
  EXPECT_GT((*added)[0], partMax);
  EXPECT_FALSE(sfile.Close());
}

TEST(BuildTSICompaction, EmptyDatabaseGetsASeriesFileAndEveryLine) {
  TempDir dir;
  const std::string data = dir.Join("data");
  fs::create_directories(data + "/empty");
  fs::create_directories(data + "/other");
  auto r = RunCommand({"-datadir", data, "-waldir", dir.Join("wal"), "-compact-series-file", "-concurrency", "3",
                       "-database", "empty"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(fs::exists(data + "/other/_series"));
  for (int p = 0; p < 8; ++p) {
    const std::string pdir = fmt::format("{}/empty/_series/{:02x}", data, p);
    for (const std::string& line :
         {fmt::format("processing partition for \"{}\"\n", pdir),
          fmt::format("processing segment \"{}/0000\" 0\n", pdir), fmt::format("removing index file {}/index\n", pdir),
          fmt::format("renaming new segment \"{0}/0000.tmp\" to \"{0}/0000\"\n", pdir),
          fmt::format("compacted  {}\n", pdir)}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(DecodeSegment(pdir + "/0000").empty());
  }
}

TEST(BuildTSICompaction, PartitionFailures) {
  TempDir dir;
  Command c = NewCommand();
  std::ostringstream out;
  c.Stdout = &out;
  Error err = c.compactSeriesFilePartition(dir.Join("abc"));
  EXPECT_EQ(err.message(), "cannot parse partition id from path: " + dir.Join("abc"));
  EXPECT_EQ(out.str(), "processing partition for \"" + dir.Join("abc") + "\"\n");

  // A partition that does not open. (Run by the command, a partition opens
  // here as it did moments before in the open of the whole series file,
  // which fails first.)
  const std::string p3 = dir.Join("s/03");
  fs::create_directories(p3);
  ASSERT_EQ(::mkfifo((p3 + "/0000").c_str(), 0644), 0);
  err = c.compactSeriesFilePartition(p3);
  EXPECT_EQ(err.message(), fmt::format("cannot open partition: path={} err={}/0000: not a regular file", p3, p3));

  // A rewritten segment that cannot be put in place: the compaction stops
  // with the failure, the other segments of the partition as they were.
  const std::string moved = dir.Join("moved");
  MakeSeriesFile(moved + "/db/_series", 16, [](uint64_t id) { return id == 3; });
  auto failed = RunCommand({"-datadir", moved, "-waldir", dir.Join("wal"), "-compact-series-file", "-concurrency", "1"},
                           "tester", "", [](Command& cmd) {
                             cmd.RenameSegmentFunc = [](const std::string& from, const std::string& to) {
                               return to.ends_with("/02/0000") ? Errorf("rename {} {}: input/output error", from, to)
                                                               : file::RenameFile(from, to);
                             };
                           });
  const std::string seg2 = moved + "/db/_series/02/0000";
  EXPECT_EQ(failed.err.message(),
            fmt::format("serious failure. Please rebuild index and series file: rename {}.tmp {}: input/output error",
                        seg2, seg2));
  EXPECT_EQ(failed.out.find("compacted  "), std::string::npos) << failed.out;

  // One partition that cannot be rewritten fails the compaction while the
  // other workers finish theirs; no index is rebuilt.
  const std::string data = dir.Join("data");
  MakeSeriesFile(data + "/db/_series", 16, [](uint64_t id) { return id == 3; });
  fs::create_directories(data + "/db/_series/05/0000.tmp");
  const std::string seg5 = testing::ReadFile(data + "/db/_series/05/0000");
  auto r = RunCommand({"-datadir", data, "-waldir", dir.Join("wal"), "-compact-series-file", "-concurrency", "4"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.out.find("compacted  "), std::string::npos) << r.out;
  EXPECT_EQ(testing::ReadFile(data + "/db/_series/05/0000"), seg5);
  for (int p : {0, 1, 2, 3, 4, 6, 7}) {
    EXPECT_NE(r.out.find(fmt::format("processing partition for \"{}/db/_series/{:02x}\"", data, p)),
              std::string::npos)
        << p;
  }
}

// The partitions' index files are built side by side and swapped in
// partition order: a build that fails (partition 3's new file cannot be
// created) stops the rebuild where a walk over the partitions would, at
// any concurrency. The partitions before it are rebuilt and printed, the
// ones after keep no file, neither new nor half-built.
TEST(BuildTSICompaction, AFailingIndexRebuildStopsAtItsPartition) {
  for (const char* concurrency : {"1", "8", "1000"}) {
    SCOPED_TRACE(concurrency);
    TempDir dir;
    const std::string data = dir.Join("data");
    const std::string sfilePath = data + "/db/_series";
    MakeSeriesFile(sfilePath, 40, [](uint64_t) { return false; });
    fs::create_directories(sfilePath + "/03/index.compacting");
    auto r = RunCommand(
        {"-datadir", data, "-waldir", dir.Join("wal"), "-compact-series-file", "-concurrency", concurrency});
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(sfilePath + "/03/index.compacting"), std::string::npos) << r.err.message();
    const size_t at = r.out.find("compacted  ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at), fmt::format("compacted  {0}/00\ncompacted  {0}/01\ncompacted  {0}/02\n", sfilePath));
    for (int p = 0; p < 8; ++p) {
      const std::string pdir = fmt::format("{}/{:02x}", sfilePath, p);
      EXPECT_EQ(fs::exists(pdir + "/index"), p < 3) << p;
      if (p != 3) {
        EXPECT_FALSE(fs::exists(pdir + "/index.compacting")) << p;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::buildtsi
