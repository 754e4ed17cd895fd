/*
 * Builds small trees of TSM files in temporary directories, runs the report-disk command on them
 * and compares its output with the expected text. Expected sizes are read back from the written
 * files or from a file's index, so no byte count is fixed here. The rules for shard ids and
 * progress lines are tested by direct calls, and the flag error by running the vorn_inspect
 * program.
 */
#include "cmd/vorn_inspect/reportdisk/reportdisk.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cmd/vorn_inspect/report/report_test_util.h"
#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "pkg/cmdtest/cmdtest.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::reportdisk {
namespace {

namespace fs = std::filesystem;
using report::testutil::WriteKeys;
using tsm1::testutil::TempDir;
using tsm1::testutil::WriteFile;

// Reads the size from the file system, so the file must be written before the call.
int64_t Size(const TempDir& dir, const std::string& rel) { return int64_t(fs::file_size(dir.Join(rel))); }

// Checks syntax alone. It complements the text comparisons, which would accept a misplaced comma
// or a bad escape if the expected string had the same mistake.
void ExpectJSON(const std::string& doc) {
  rapidjson::Document d;
  d.Parse(doc.c_str());
  EXPECT_FALSE(d.HasParseError()) << doc;
}

// Ids are ordered as strings, giving 007, 10, 2 where numeric order would put 2 before 10. The
// database with the '<' comes first because '<' is a smaller byte than the 'b' in "db".
TEST(ReportDiskTest, ShardsInByteOrderOfIds) {
  TempDir dir;
  WriteKeys(dir.path(), "db/rp/2/a.tsm", {"cpu#!~#v"});
  WriteKeys(dir.path(), "db/rp/2/b.tsm", {"cpu#!~#v", "mem#!~#v"});
  WriteKeys(dir.path(), "db/rp/10/a.tsm", {"cpu#!~#v"});
  WriteKeys(dir.path(), "db/rp/007/a.tsm", {"cpu#!~#v"});
  WriteKeys(dir.path(), "d<\"b/rp/7/a.tsm", {"cpu#!~#v"});
  // Shard 2 holds two files, so its entry shows their summed size and a file count of 2, and the
  // summary counts 5 files in 4 shards.
  const int64_t s2 = Size(dir, "db/rp/2/a.tsm") + Size(dir, "db/rp/2/b.tsm");
  const int64_t s10 = Size(dir, "db/rp/10/a.tsm"), s007 = Size(dir, "db/rp/007/a.tsm"),
                s7 = Size(dir, "d<\"b/rp/7/a.tsm");
  auto r = sampledata::RunCommand<Command>({dir.path()});
  EXPECT_FALSE(r.result);
  // Doubled braces are fmt's escape for a literal brace. After the total, the arguments follow the
  // order of the printed shards, not that of their creation.
  EXPECT_EQ(r.out, fmt::format("{{\n"
                               "  \"Summary\": {{\"shards\": 4, \"tsm_files\": 5, \"total_tsm_size\": {} }},\n"
                               "  \"Shard\": [\n"
                               "    {{\"db\": \"d\\u003c\\\"b\", \"rp\": \"rp\", \"shard\": 7, \"tsm_files\": 1, "
                               "\"size\": {}}},\n"
                               "    {{\"db\": \"db\", \"rp\": \"rp\", \"shard\": \"007\", \"tsm_files\": 1, "
                               "\"size\": {}}},\n"
                               "    {{\"db\": \"db\", \"rp\": \"rp\", \"shard\": 10, \"tsm_files\": 1, \"size\": {}}},\n"
                               "    {{\"db\": \"db\", \"rp\": \"rp\", \"shard\": 2, \"tsm_files\": 2, \"size\": {}}}\n"
                               "  ]\n"
                               "}}\n",
                               s2 + s10 + s007 + s7, s7, s007, s10, s2));
  ExpectJSON(r.out);
  // The elapsed time varies, so only the start is compared. This also shows that no progress line
  // comes first when -detailed is absent.
  EXPECT_TRUE(r.err.starts_with("\nCompleted in ")) << r.err;
}

// Tags are cut from the key and shards of one retention policy are added up: cpu in db/rp has two
// series in shard 1 and one in shard 2, hence 3 * block. The escaped space in the key is printed
// as a plain space.
TEST(ReportDiskTest, DetailedSumsMeasurementsPerRetentionPolicy) {
  TempDir dir;
  WriteKeys(dir.path(), "db/rp/1/a.tsm", {"cpu,host=a#!~#v", "cpu,host=b#!~#v", "m\\ em#!~#v"});
  WriteKeys(dir.path(), "db/rp/2/a.tsm", {"cpu,host=a#!~#v"});
  WriteKeys(dir.path(), "db/other/3/a.tsm", {"cpu#!~#v"});
  // An unreadable file must not fail the run: it is named on Stderr, adds no measurement, and
  // still counts as inspected, which makes 4 of 4.
  WriteFile(dir.Join("db/other/3/bad.tsm"), "garbage");
  auto r = sampledata::RunCommand<Command>({"-detailed", dir.path()});
  EXPECT_FALSE(r.result);
  // Every block of these files has the same size.
  std::string blockFile = dir.Join("db/other/3/a.tsm");
  // Takes the size from the index entry of a file with a single key, as the detailed figures count
  // blocks and not whole files.
  const int64_t block = [&] {
    auto f = tsm1::OSFile::Open(blockFile);
    auto rd = tsm1::NewTSMReader(std::move(*f));
    int64_t size = (*rd)->Entries("cpu#!~#v").at(0).Size;
    (void)(*rd)->Close();
    return size;
  }();
  // The comparison starts at the end of the shard list, since the part before it depends on file
  // sizes. The assertion keeps substr from being called with npos, which would throw.
  size_t shards = r.out.find("\n  ],\n  \"Measurement\": [");
  ASSERT_NE(shards, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(shards), fmt::format("\n  ],\n  \"Measurement\": [\n"
                                              "    {{\"db\": \"db\", \"rp\": \"other\", \"measurement\": \"cpu\", "
                                              "\"size\": {}}},\n"
                                              "    {{\"db\": \"db\", \"rp\": \"rp\", \"measurement\": \"cpu\", "
                                              "\"size\": {}}},\n"
                                              "    {{\"db\": \"db\", \"rp\": \"rp\", \"measurement\": \"m em\", "
                                              "\"size\": {}}}\n"
                                              "  ]\n}}\n",
                                              block, 3 * block, block));
  ExpectJSON(r.out);
  const std::string bad = dir.Join("db/other/3/bad.tsm");
  EXPECT_NE(r.err.find("error: " + bad + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TSM files inspected: 4\t/4\r"), std::string::npos) << r.err;
}

// A shard directory without a matching file is not counted as a shard, and an empty list still
// prints its brackets on separate lines.
TEST(ReportDiskTest, EmptyTreeAndPattern) {
  TempDir dir;
  fs::create_directories(dir.Join("db/rp/1"));
  const std::string empty =
      "{\n  \"Summary\": {\"shards\": 0, \"tsm_files\": 0, \"total_tsm_size\": 0 },\n  \"Shard\": [\n  ]\n}\n";
  auto r = sampledata::RunCommand<Command>({dir.path()});
  EXPECT_EQ(r.out, empty);
  ExpectJSON(r.out);

  WriteKeys(dir.path(), "db/rp/1/a.tsm", {"cpu#!~#v"});
  r = sampledata::RunCommand<Command>({"-pattern", "b.tsm", dir.path()});
  EXPECT_EQ(r.out, empty);
  r = sampledata::RunCommand<Command>({"-pattern", "b.tsm", "-detailed", dir.path()});
  EXPECT_EQ(r.out,
            "{\n  \"Summary\": {\"shards\": 0, \"tsm_files\": 0, \"total_tsm_size\": 0 },\n  \"Shard\": [\n  ],\n"
            "  \"Measurement\": [\n  ]\n}\n");
}

// The directory x is no valid shard id, so the walk fails and Stdout stays empty. With no argument
// the directory is the empty string, which explains the missing name after "lstat".
TEST(ReportDiskTest, WalkErrorWritesNothing) {
  TempDir dir;
  WriteKeys(dir.path(), "db/rp/x/a.tsm", {"cpu#!~#v"});
  auto r = sampledata::RunCommand<Command>({dir.path()});
  EXPECT_EQ(r.result.message(), "not a valid shard dir: " + dir.Join("db/rp/x"));
  EXPECT_EQ(r.out, "");
  r = sampledata::RunCommand<Command>({});
  EXPECT_EQ(r.result.message(), "lstat : no such file or directory");
}

// A bare number must survive the round trip: 007 would print back as 7, so it is quoted.
// 9223372036854775807 is the largest signed 64-bit value, and the next one overflows and becomes a
// string.
TEST(ReportDiskTest, ShardIDValues) {
  struct Case {
    std::string id, want;
  };
  for (const Case& c : {Case{"7", "7"}, Case{"10", "10"}, Case{"007", "\"007\""}, Case{"+7", "\"+7\""},
                        Case{"9223372036854775807", "9223372036854775807"},
                        Case{"9223372036854775808", "\"9223372036854775808\""}, Case{"-3", "-3"},
                        Case{"a\"b", "\"a\\\"b\""}}) {
    EXPECT_EQ(shardIDValue(c.id), c.want) << c.id;
  }
}

// The last line has one character and the longest so far has six, so five blanks follow it to wipe
// out "abcdef". The newline precedes the first line only.
TEST(ReportDiskTest, ProgressLinesPadToLongest) {
  std::ostringstream w;
  ProgressReporter p(&w);
  p.Report("abc");
  p.Report("xyz");
  p.Report("abcdef");
  p.Report("x");
  EXPECT_EQ(w.str(), "\nabc\rxyz\rabcdef\rx     \r");
}

// A flag error ends the process with status 2, which would stop the tests if the command ran
// inside them.
TEST(ReportDiskTest, ProgramUsage) {
  auto r = cmdtest::RunVornInspect({"report-disk", "-nope"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 2);
  EXPECT_EQ(r->out,
            "flag provided but not defined: -nope\n"
            "Displays report of disk usage.\n\n"
            "Usage: vorn_inspect report-disk [flags] <directory>\n\n"
            "    -pattern <pattern>\n"
            "            Include only files matching a pattern.\n"
            "    -detailed\n"
            "            Report disk usage by measurement.\n"
            "            Defaults to \"false\".\n");
}

}  // namespace
}  // namespace vorn::reportdisk
