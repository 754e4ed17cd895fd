// The rebuild with one worker and with several: the same series files, the
// same index files and the same listings of reporttsi and dumptsi.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi.h"
#include "cmd/vorn_inspect/buildtsi/buildtsi_test_util.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/cmdtest/cmdtest.h"
#include "tsdb/series_test_util.h"

namespace vorn::buildtsi {
namespace {

namespace fs = std::filesystem;
using testing::CopyTree;
using testing::RunCommand;
using testing::Snapshot;
using tsdb::testutil::TempDir;

// Sample data of three shards in two retention policies, with series files
// that hold every series of the TSM files, and WAL segments with series of
// their own.
void WriteSample(const std::string& dir) {
  sampledata::Options opts;
  opts.hosts = 1500;
  opts.points = 3;
  opts.files_per_shard = 3;
  ASSERT_FALSE(sampledata::Generate(dir, opts));
  ASSERT_FALSE(sampledata::GenerateWAL(dir, opts));
  ASSERT_FALSE(sampledata::GenerateSeriesFiles(dir, opts));
}

void RemoveIndexes(const std::string& data) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_directory() && e.path().filename() == "index") found.push_back(e.path());
  }
  for (const auto& p : found) fs::remove_all(p);
}

testing::Ran Rebuild(const std::string& dir, int workers, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"-datadir", dir + "/data", "-waldir", dir + "/wal", "-concurrency",
                                   std::to_string(workers), "-batch-size", "97"};
  args.insert(args.end(), more.begin(), more.end());
  return RunCommand(args);
}

// What reporttsi and dumptsi print of every index and series file of the
// tree, with the tree's own path taken out.
std::string Listings(const std::string& dir) {
  std::string out;
  const std::string data = dir + "/data";
  auto run = [&](const std::vector<std::string>& args) {
    cmdtest::Options opts;
    opts.timeout_ms = 120000;
    auto r = cmdtest::RunVornInspect(args, opts);
    EXPECT_TRUE(r.has_value());
    if (!r) return;
    EXPECT_EQ(r->status, 0) << r->err;
    out += fmt::format("== {}\n{}", fmt::join(args, " "), r->out);
  };
  for (const char* db : {"plant", "sensors"}) {
    const std::string sfile = fmt::format("{}/{}/_series", data, db);
    run({"reporttsi", "-db-path", fmt::format("{}/{}", data, db)});
    for (const auto& s : sampledata::Shards()) {
      if (s.db != db) continue;
      const std::string index = fmt::format("{}/{}/{}/{}/index", data, s.db, s.rp, s.id);
      for (const char* flag : {"", "-series", "-tag-value-series"}) {
        std::vector<std::string> args = {"dumptsi", "-series-file", sfile, index};
        if (*flag != '\0') args.insert(args.begin() + 1, flag);
        run(args);
      }
    }
  }
  return std::regex_replace(out, std::regex(dir), "DIR");
}

// Two copies, "one" and "many", of sample data whose series files hold
// every series (a first rebuild added the WAL's own series), with no index.
void TwoCopies(const TempDir& tmp) {
  const std::string seed = tmp.Join("seed");
  WriteSample(seed);
  ASSERT_FALSE(Rebuild(seed, 1).err);
  RemoveIndexes(seed + "/data");
  CopyTree(seed, tmp.Join("one"));
  CopyTree(seed, tmp.Join("many"));
}

// With the series all in the series file, the rebuild writes the same bytes
// whatever the number of workers: the series file is left as it is, and
// every partition of every index logs the same series in the same order.
TEST(BuildTSIWorkers, OneAndManyWorkersWriteTheSameFiles) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(TwoCopies(tmp));
  const std::string seed = tmp.Join("seed"), one = tmp.Join("one"), many = tmp.Join("many");
  const testing::Ran a = Rebuild(one, 1);
  const testing::Ran b = Rebuild(many, 4);
  ASSERT_FALSE(a.err) << a.err.message();
  ASSERT_FALSE(b.err) << b.err.message();
  const auto sa = Snapshot(one + "/data"), sb = Snapshot(many + "/data");
  ASSERT_EQ(sa.size(), sb.size());
  for (const auto& [path, bytes] : sa) {
    auto it = sb.find(path);
    ASSERT_NE(it, sb.end()) << path;
    EXPECT_TRUE(it->second == bytes) << path << " differs";
  }
  EXPECT_EQ(Snapshot(one + "/data/sensors/_series"), Snapshot(seed + "/data/sensors/_series"));
  EXPECT_EQ(Listings(one), Listings(many));
}

// Log files that rotate, compact and merge in the background: the file
// names then follow the timing of the compactions, the series and listings
// do not.
TEST(BuildTSIWorkers, RotatingLogsIndexTheSameSeries) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(TwoCopies(tmp));
  const std::string one = tmp.Join("one"), many = tmp.Join("many");
  ASSERT_FALSE(Rebuild(one, 1, {"-max-log-file-size", "256"}).err);
  ASSERT_FALSE(Rebuild(many, 4, {"-max-log-file-size", "256"}).err);
  // The logs rotated: index files of the first and higher levels are there.
  int merged = 0;
  for (const auto& e : fs::recursive_directory_iterator(many + "/data")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tsi") && name[1] >= '2') ++merged;
  }
  EXPECT_GT(merged, 0);
  // File names carry sequence numbers that the compactions' timing sets.
  auto normalized = [](std::string s) {
    return std::regex_replace(s, std::regex(R"(L(\d)-\d{8}\.(tsi|tsl))"), "L$1-N.$2");
  };
  auto sorted = [](const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(normalized(Listings(one))), sorted(normalized(Listings(many))));
  EXPECT_EQ(Snapshot(one + "/data/plant/_series"), Snapshot(many + "/data/plant/_series"));
}

// The lines of each shard as one worker logs them, by shard: message,
// path and error (the log compactions, which run in the background, and
// the fields that time the run left out). Shards rebuilt side by side
// interleave their lines; each shard's own come in order.
std::map<std::string, std::vector<std::string>> ShardLines(const std::string& log, const std::string& dir) {
  std::map<std::string, std::vector<std::string>> out;
  for (auto& l : testing::ParseLogfmtLines(log)) {
    if (l.count("tsi1_partition") != 0 || l.count("trace_id") != 0) continue;
    out[l["db_shard_id"]].push_back(std::regex_replace(
        fmt::format("{} {} path={} error={}", l["lvl"], l["msg"], l["path"], l["error"]), std::regex(dir), "DIR"));
  }
  return out;
}

// The WAL is read beside the TSM files when several workers run; what its
// reading logs and a failure of it still come after every TSM file's keys,
// as with one worker: intact, with a frame cut short or of an unknown
// kind (logged, the rest of the segment skipped), and above the cache's
// limit (the run fails).
TEST(BuildTSIWorkers, TheWALIsLoggedWhereOneWorkerLogsIt) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(TwoCopies(tmp));
  const std::string seed = tmp.Join("seed");
  const std::string segment = seed + "/wal/plant/year/3/_00001.wal";
  ASSERT_TRUE(fs::exists(segment));
  const auto size = fs::file_size(segment);
  struct Case {
    const char* name;
    std::function<void(const std::string& wal)> damage;
    std::vector<std::string> flags;
    bool fails;
  };
  const Case cases[] = {
      {"intact", nullptr, {}, false},
      {"cut frame", [&](const std::string& wal) { fs::resize_file(wal, size - 3); }, {}, false},
      {"unknown entry type",
       [&](const std::string& wal) {
         std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
         f.put(char(0x7f));
       },
       {},
       false},
      {"above the cache limit", nullptr, {"-max-cache-size", "10"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string one = tmp.Join(std::string("one-") + c.name), many = tmp.Join(std::string("many-") + c.name);
    CopyTree(seed, one);
    CopyTree(seed, many);
    if (c.damage) {
      c.damage(one + "/wal/plant/year/3/_00001.wal");
      c.damage(many + "/wal/plant/year/3/_00001.wal");
    }
    const testing::Ran a = Rebuild(one, 1, c.flags);
    const testing::Ran b = Rebuild(many, 4, c.flags);
    EXPECT_EQ(bool(a.err), c.fails) << a.err.message();
    EXPECT_EQ(a.err.message(), b.err.message());
    const auto la = ShardLines(a.log, one), lb = ShardLines(b.log, many);
    EXPECT_EQ(la, lb);
    // The WAL's lines follow the last TSM file's.
    const auto& shard = la.at("3");
    auto at = [&](std::string_view what) {
      for (size_t i = 0; i < shard.size(); ++i) {
        if (shard[i].find(what) != std::string::npos) return i;
      }
      return shard.size();
    };
    EXPECT_LT(at("Processing tsm file"), at("Building cache from wal files"));
    EXPECT_LT(at("Building cache from wal files"), at("Reading file"));
    EXPECT_LT(at("Reading file"), shard.size());
    EXPECT_EQ(at("Iterating over cache") < shard.size(), !c.fails);
  }
}

// A run that creates series gives them the same IDs each time it runs with
// one worker.
TEST(BuildTSIWorkers, OneWorkerIssuesTheSameIDs) {
  TempDir tmp;
  const std::string seed = tmp.Join("seed");
  WriteSample(seed);
  const std::string a = tmp.Join("a"), b = tmp.Join("b");
  CopyTree(seed, a);
  CopyTree(seed, b);
  ASSERT_FALSE(Rebuild(a, 1).err);
  ASSERT_FALSE(Rebuild(b, 1).err);
  EXPECT_EQ(Snapshot(a + "/data"), Snapshot(b + "/data"));
}

}  // namespace
}  // namespace vorn::buildtsi
