// buildtsi killed at many points: what it leaves is usable, and a rerun
// finishes the work as an uninterrupted run does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi_test_util.h"
#include "pkg/cmdtest/cmdtest.h"
#include "tsdb/series_file.h"
#include "tsdb/series_index.h"
#include "tsdb/series_partition.h"
#include "tsdb/series_test_util.h"

namespace vorn::buildtsi {
namespace {

namespace fs = std::filesystem;
using testing::CopyTree;
using testing::DecodeSegment;
using testing::RunAndKill;
using testing::RunAndKillWhen;
using tsdb::testutil::TempDir;

// The entries of every segment of a series file, by relative path.
std::map<std::string, std::vector<std::string>> SegmentEntries(const std::string& sfilePath) {
  std::map<std::string, std::vector<std::string>> out;
  for (int p = 0; p < 8; ++p) {
    const std::string pdir = fmt::format("{}/{:02x}", sfilePath, p);
    for (const auto& e : fs::directory_iterator(pdir)) {
      const std::string name = e.path().filename().string();
      if (name.size() != 4 || name.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
      auto& entries = out[fmt::format("{:02x}/{}", p, name)];
      for (const auto& entry : DecodeSegment(e.path().string())) {
        entries.push_back(fmt::format("{} {} {}", entry.flag, entry.id, testing::TextKey(entry)));
      }
    }
  }
  return out;
}

// Every "index" file opens; the series file resolves each key as `ids`
// says (0 for deleted ones).
void CheckSeriesFile(const std::string& sfilePath, const std::map<std::string, uint64_t>& want) {
  for (int p = 0; p < 8; ++p) {
    const std::string index = fmt::format("{}/{:02x}/index", sfilePath, p);
    if (!fs::exists(index)) continue;
    tsdb::SeriesIndex idx(index);
    EXPECT_FALSE(idx.Open()) << index;
    EXPECT_FALSE(idx.Close());
  }
  tsdb::SeriesFile sfile(sfilePath);
  ASSERT_FALSE(sfile.Open());
  std::string buf;
  for (const auto& [host, id] : want) {
    EXPECT_EQ(sfile.SeriesID("cpu", models::Tags{models::Tag{"host", std::string_view(host)}}, &buf), id) << host;
  }
  EXPECT_FALSE(sfile.Close());
}

TEST(BuildTSICrash, KilledCompactionLeavesAUsableSeriesFile) {
  VORN_SKIP_KILLED_RUNS_UNDER_SANITIZERS();
  TempDir dir;
  const std::string pristine = dir.Join("pristine"), work = dir.Join("work");
  const std::string sfilePath = pristine + "/db/_series";
  std::map<std::string, uint64_t> want;
  {
    tsdb::SeriesFile sfile(sfilePath);
    ASSERT_FALSE(sfile.Open());
    constexpr int kSeries = 10000;
    std::vector<std::string> hosts;
    for (int i = 0; i < kSeries; ++i) hosts.push_back(fmt::format("h{:06d}", i));
    std::vector<std::string_view> names(hosts.size(), "cpu");
    std::vector<models::Tags> tags;
    for (const std::string& h : hosts) tags.push_back(models::Tags{models::Tag{"host", std::string_view(h)}});
    auto ids = sfile.CreateSeriesListIfNotExists(names, tags);
    ASSERT_TRUE(ids.has_value());
    // Index files written before the deletes: those are found in the
    // segments past what the index files cover.
    for (tsdb::SeriesPartition* p : sfile.Partitions()) ASSERT_FALSE(tsdb::SeriesPartitionCompactor().Compact(p));
    for (size_t i = 0; i < hosts.size(); ++i) {
      const uint64_t id = (*ids)[i];
      const bool deleted = id % 3 == 0;
      if (deleted) {
        ASSERT_FALSE(sfile.DeleteSeriesID(id));
      }
      want[hosts[i]] = deleted ? 0 : id;
    }
    ASSERT_FALSE(sfile.Close());
  }
  // Every partition starts with an index file, so a partition found without
  // one shows a kill between its removal and the rebuild.
  for (int p = 0; p < 8; ++p) ASSERT_TRUE(fs::exists(fmt::format("{}/{:02x}/index", sfilePath, p))) << p;
  const std::string yes = dir.Join("yes");
  std::ofstream(yes) << "y\n";
  const std::vector<std::string> args = {"buildtsi", "-datadir", work, "-waldir", dir.Join("wal"),
                                         "-compact-series-file"};
  auto runToEnd = [&] {
    // The answer "y" on standard input, should the tests run as root.
    pid_t pid = cmdtest::Spawn(cmdtest::VornInspectPath(), args, yes);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };

  CopyTree(pristine, work);
  const auto t0 = std::chrono::steady_clock::now();
  runToEnd();
  const auto span = std::chrono::steady_clock::now() - t0;
  const auto reference = SegmentEntries(work + "/db/_series");
  CheckSeriesFile(work + "/db/_series", want);

  auto indexMissing = [&] {
    for (int p = 0; p < 8; ++p) {
      if (!fs::exists(fmt::format("{}/db/_series/{:02x}/index", work, p))) return true;
    }
    return false;
  };
  int sawPartial = 0;
  // What a kill leaves is usable, and a rerun finishes the work.
  auto check = [&] {
    sawPartial += indexMissing();
    CheckSeriesFile(work + "/db/_series", want);
    runToEnd();
    EXPECT_EQ(SegmentEntries(work + "/db/_series"), reference);
  };
  for (int step = 0; step <= 12; ++step) {
    SCOPED_TRACE(step);
    CopyTree(pristine, work);
    RunAndKill(cmdtest::VornInspectPath(), args, yes, span * step / 10);
    check();
  }
  // On a loaded machine the kills at tenths of the measured run may all miss
  // the rebuild of an index; then runs are killed as soon as an index is
  // seen missing.
  for (int attempt = 0; sawPartial == 0 && attempt < 20; ++attempt) {
    SCOPED_TRACE("once an index was missing");
    CopyTree(pristine, work);
    RunAndKillWhen(cmdtest::VornInspectPath(), args, yes, indexMissing);
    check();
  }
  EXPECT_GT(sawPartial, 0);
}

}  // namespace
}  // namespace vorn::buildtsi
