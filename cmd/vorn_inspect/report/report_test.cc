/*
 * Runs the report command on small TSM trees in temporary directories and compares its text
 * output. WriteKeys makes the files, RunCommand captures the result with both streams, and Masked
 * removes the timings so that whole tables can be compared. Tests that expect precise figures from
 * a tree pass -exact. The later tests call percentOf and the counters directly and run the program
 * itself for its exit status.
 */
#include "cmd/vorn_inspect/report/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cmd/vorn_inspect/report/report_test_util.h"
#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "pkg/cmdtest/cmdtest.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::report {
namespace {

using testutil::WriteKeys;
using tsm1::testutil::TempDir;
using tsm1::testutil::WriteFile;

// The output with the timings that change from run to run (the load-time
// cells and the "Completed in" line) replaced by "<t>".
std::string Masked(const std::string& out) {
  // A load time is the last word of its row, right after a time ending in Z. The Time Range line
  // is left alone because the word after its first Z is a dash that does not end the line.
  std::string s = std::regex_replace(out, std::regex(R"(((?:Z|Time) +)\S+\n)"), "$1<t>\n");
  return std::regex_replace(s, std::regex(R"(Completed in \S+\n)"), "Completed in <t>\n");
}

// Two databases; the key cpu,host=a appears in two files of db0.
void WriteTree(const TempDir& dir) {
  // Three keys, all new to db0.
  WriteKeys(dir.path(), "db0/rp/1/000000001-000000001.tsm",
            {"cpu,host=a#!~#usage", "cpu,host=b#!~#usage", "mem,host=a#!~#free"}, 10, 20);
  // Repeats the usage key of host a and adds idle, so the row shows 2 series and 1 new. Its start
  // at 5 seconds sets the overall minimum.
  WriteKeys(dir.path(), "db0/rp/2/000000001-000000001.tsm", {"cpu,host=a#!~#idle", "cpu,host=a#!~#usage"}, 5, 15);
  // Ends at 40 seconds, which makes the total span 40 - 5 = 35 seconds.
  WriteKeys(dir.path(), "db1/rp/10/000000002-000000001.tsm", {"disk,path=/#!~#used"}, 30, 40);
}

// The repeated key counts once, so db0 has 4 of 5 keys (80%) and db1 has 1 (20%).
TEST(ReportTest, ExactTable) {
  TempDir dir;
  WriteTree(dir);
  auto r = sampledata::RunCommand<Command>({"-exact", dir.path()});
  EXPECT_FALSE(r.result);
  // The Summary heading goes to Stderr while the figures under it go to Stdout.
  EXPECT_EQ(r.err, "\nSummary:\n\n");
  EXPECT_EQ(Masked(r.out),
            "DB      RP      Shard   File                    Series  New     Min Time             Max Time             "
            "Load Time\n"
            "db0     rp      1       000000001-000000001.tsm 3       3       1970-01-01T00:00:10Z 1970-01-01T00:00:20Z <t>\n"
            "db0     rp      2       000000001-000000001.tsm 2       1       1970-01-01T00:00:05Z 1970-01-01T00:00:15Z <t>\n"
            "db1     rp      10      000000002-000000001.tsm 1       1       1970-01-01T00:00:30Z 1970-01-01T00:00:40Z <t>\n"
            "  Files: 3\n"
            "  Time Range: 1970-01-01T00:00:05Z - 1970-01-01T00:00:40Z\n"
            "  Duration: 35s \n"
            "Statistics\n"
            "  Series:\n"
            "     - db0: 4 (80%)\n"
            "     - db1: 1 (20%)\n"
            "  Total: 5\n"
            "Completed in <t>\n");
}

TEST(ReportTest, DetailedShardDir) {
  TempDir dir;
  // The last key has no field separator and covers the case of a measurement with no fields.
  WriteKeys(dir.path(), "db/rp/3/a.tsm",
            {"cpu,host=a,region=x#!~#idle", "cpu,host=a,region=x#!~#usage", "cpu,host=b#!~#usage",
             "mem,host=c#!~#free", "no_field_key"});
  // Written second but visited first, so its one key is new there and a.tsm then shows 5 series
  // with 4 new.
  WriteKeys(dir.path(), "db/rp/3/000000002-000000001.tsm", {"cpu,host=a,region=x#!~#idle"});
  auto r = sampledata::RunCommand<Command>({"-detailed", "-exact", dir.Join("db/rp/3")});
  EXPECT_FALSE(r.result);
  std::string out = Masked(r.out);
  // Each row is laid out on its own, the header with the first.
  EXPECT_TRUE(out.starts_with(
      "DB      RP      Shard   File                    Series  New     Min Time             Max Time             "
      "Load Time\n"
      "db      rp      3       000000002-000000001.tsm 1       1       1970-01-01T00:00:01Z 1970-01-01T00:00:02Z <t>\n"
      "db      rp      3       a.tsm   5       4       1970-01-01T00:00:01Z 1970-01-01T00:00:02Z <t>\n"))
      << out;
  size_t stats = out.find("Statistics\n");
  ASSERT_NE(stats, std::string::npos) << out;
  // cpu has 3 of the 5 keys (60%) but only the fields idle and usage. The hosts a, b and c, taken
  // over cpu and mem together, give 3 values for host.
  EXPECT_EQ(out.substr(stats),
            "Statistics\n"
            "  Series:\n"
            "     - db: 5 (100%)\n"
            "  Total: 5\n"
            "\n  Measurements (est):\n"
            "    - cpu: 3 (60%)\n"
            "    - mem: 1 (20%)\n"
            "    - no_field_key: 1 (20%)\n"
            "\n  Fields (est):\n"
            "    - cpu: 2\n"
            "    - mem: 1\n"
            "    - no_field_key: 0\n"
            "\n  Tags (est):\n"
            "    - host: 3\n"
            "    - region: 1\n"
            "Completed in <t>\n");
}

// Neither the root nor a database directory is accepted, and the empty output shows that the check
// comes before the table header.
TEST(ReportTest, DetailedNeedsShardDir) {
  TempDir dir;
  WriteTree(dir);
  for (const std::string& root : {dir.path(), dir.Join("db0")}) {
    auto r = sampledata::RunCommand<Command>({"-detailed", root});
    EXPECT_EQ(r.result.message(), "-detailed only supported for shard dirs");
    EXPECT_EQ(r.out, "");
  }
}

// With every file filtered out the time limits keep their starting extremes, so the range runs
// backwards and the duration is held at the lowest 64-bit value. Without -exact the titles carry
// "(est)".
TEST(ReportTest, NoMatchingFilesGivesEmptyReport) {
  TempDir dir;
  WriteTree(dir);
  auto r = sampledata::RunCommand<Command>({"-pattern", "nothing-like-this", dir.path()});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(Masked(r.out),
            "DB      RP      Shard   File    Series  New (est) Min Time Max Time Load Time\n"
            "  Files: 0\n"
            "  Time Range: 2262-04-11T23:47:16.854775807Z - 1677-09-21T00:12:43.145224192Z\n"
            "  Duration: -2562047h47m16.854775808s \n"
            "Statistics\n"
            "  Series:\n"
            "  Total (est): 0\n"
            "Completed in <t>\n");
}

TEST(ReportTest, SkipsUnreadableFilesAndFailsOnWalkErrors) {
  TempDir dir;
  WriteTree(dir);
  const std::string bad = dir.Join("db0/rp/2/000000009-000000001.tsm");
  WriteFile(bad, "not a tsm file at all");
  auto r = sampledata::RunCommand<Command>({"-exact", dir.path()});
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(r.err.starts_with("error: " + bad + ": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(". Skipping.\n\nSummary:\n\n")) << r.err;
  // The damaged file is left out of the count, which covers just the three good ones.
  EXPECT_NE(r.out.find("  Files: 3\n"), std::string::npos) << r.out;

  // A shard directory whose name is not a number fails the walk as a whole, unlike a bad file,
  // which is skipped.
  WriteKeys(dir.path(), "db0/rp/abc/a.tsm", {"cpu#!~#v"});
  r = sampledata::RunCommand<Command>({dir.path()});
  EXPECT_EQ(r.result.message(), "not a valid shard dir: " + dir.Join("db0/rp/abc"));
  // The table header was already given to the tab writer, but the walk error returns before any
  // flush.
  EXPECT_EQ(r.out, "");

  // With no argument the path is empty, hence the gap after "lstat" in the message.
  r = sampledata::RunCommand<Command>({});
  EXPECT_EQ(r.result.message(), "lstat : no such file or directory");
}

// A sketch of precision 14 has 16384 registers and a standard error of about 1.04 / 128, or 0.8%.
// The 2% margin allows 4000 keys either way.
TEST(ReportTest, EstimateWithinTwoPercent) {
  TempDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < 200000; ++i) keys.push_back(fmt::format("cpu,host=h{:06d}#!~#v", i));
  WriteKeys(dir.path(), "db/rp/1/a.tsm", keys);
  auto r = sampledata::RunCommand<Command>({dir.path()});
  EXPECT_FALSE(r.result);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n  Total \(est\): (\d+)\n)"))) << r.out;
  double got = std::stod(m[1]);
  EXPECT_NEAR(got, 200000, 200000 * 0.02);
}

TEST(ReportTest, Percentages) {
  struct Case {
    uint64_t count, total;
    int64_t want;
  };
  // The last case shows that the result is not capped at 100, and the two before it that a zero
  // total gives 0 whatever the count.
  for (const Case& c : {Case{1, 3, 33}, Case{2, 3, 66}, Case{3, 3, 100}, Case{0, 0, 0}, Case{5, 0, 0},
                        Case{101, 100, 101}}) {
    EXPECT_EQ(percentOf(c.count, c.total), c.want) << c.count << "/" << c.total;
  }
}

TEST(ReportTest, CountersCountDistinctItems) {
  // Both factories must agree here: with so few items the sketch's estimate rounds to the true
  // count.
  for (auto* make : {newExactCounter, newHLLCounter}) {
    auto c = make();
    for (const char* item : {"a", "b", "a", "c", "b"}) c->Add(item);
    EXPECT_EQ(c->Count(), 3u);
  }
}

// Runs the program as a process of its own, since -h ends the process that parses it.
TEST(ReportTest, ProgramWritesUsageAndPrefixesErrors) {
  auto r = cmdtest::RunVornInspect({"report", "-h"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 2);
  EXPECT_TRUE(r->out.starts_with("Displays shard level report.\n\nUsage: vorn_inspect report [flags]\n")) << r->out;
  EXPECT_TRUE(r->out.ends_with("            Report detailed cardinality estimates.\n"
                               "            Defaults to \"false\".\n"))
      << r->out;

  r = cmdtest::RunVornInspect({"report", "-detailed", "/nowhere"});
  ASSERT_TRUE(r.has_value());
  // Status 1 comes from a returned error, which the front end prefixes with the command name,
  // while the flag parser's exit above gives 2.
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->err, "report: -detailed only supported for shard dirs\n");
}

}  // namespace
}  // namespace vorn::report
