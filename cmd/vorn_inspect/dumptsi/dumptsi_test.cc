#include "cmd/vorn_inspect/dumptsi/dumptsi.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/dumptsi/dumptsi_test_util.h"
#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "pkg/cmdtest/cmdtest.h"

namespace vorn::dumptsi {
namespace {

using testutil::ReadFile;
using testutil::Snapshot;
using testutil::TempDir;
using testutil::WriteFile;

#define ASSERT_OK(expr)                                  \
  do {                                                   \
    const ::vorn::Error assert_ok_err = (expr);          \
    ASSERT_FALSE(assert_ok_err) << assert_ok_err.message(); \
  } while (0)

std::string Golden(const std::string& name) {
  return ReadFile(std::string(VORN_SOURCE_DIR) + "/cmd/vorn_inspect/dumptsi/testdata/" + name);
}

// A series file and two loose files over it: an index file compacted from
// an older log, and a newer log file that adds a series and deletes the
// measurement mem, the tag key region of cpu, the value b of host and the
// series cpu,host=a; the series file deletes mem,host=a.
struct LooseFixture {
  TempDir dir;
  std::string sfile = dir.Path("_series");
  std::string older = dir.Path("L1-00000001.tsi");
  std::string newer = dir.Path("L0-00000002.tsl");

  LooseFixture() {
    tsdb::SeriesFile sf(sfile);
    EXPECT_FALSE(sf.Open());
    {
      tsi1::LogFile log(&sf, dir.Path("old.tsl"));
      EXPECT_FALSE(log.Open());
      auto ids = testutil::AddSeries(&log, {
                                               {"cpu", {{"host", "a"}}},
                                               {"cpu", {{"host", "b"}, {"region", "us west"}}},
                                               {"mem", {{"host", "a"}}},
                                               {"disk usage", {{"path", "/a,b=c"}}},
                                               {"uptime", {}},
                                           });
      EXPECT_TRUE(ids.has_value());
      cpuA = (*ids)[0];
      memA = (*ids)[2];
      EXPECT_FALSE(testutil::CompactLogFile(log, older));
      EXPECT_FALSE(log.Close());
      std::filesystem::remove(dir.Path("old.tsl"));
    }
    {
      tsi1::LogFile log(&sf, newer);
      EXPECT_FALSE(log.Open());
      EXPECT_TRUE(testutil::AddSeries(&log, {{"cpu", {{"host", "c"}}}}).has_value());
      EXPECT_FALSE(log.DeleteMeasurement("mem"));
      EXPECT_FALSE(log.DeleteTagKey("cpu", "region"));
      EXPECT_FALSE(log.DeleteTagValue("cpu", "host", "b"));
      EXPECT_FALSE(log.DeleteSeriesID(cpuA));
      EXPECT_FALSE(log.Close());
    }
    EXPECT_FALSE(sf.DeleteSeriesID(memA));
    EXPECT_FALSE(sf.Close());
  }

  sampledata::CommandOutput Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-series-file", sfile});
    return sampledata::RunCommand<Command>(args);
  }

  uint64_t cpuA = 0, memA = 0;
};

// Runs the program itself on the fixture, in its directory.
cmdtest::Output RunProgram(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "dumptsi");
  auto got = cmdtest::RunVornInspect(args, {.env = {}, .dir = dir});
  EXPECT_TRUE(got.has_value());
  return got ? *got : cmdtest::Output{};
}

// The listings and summaries of the loose files, newer file first unless
// said, against golden files whose tabs follow the column rule.
TEST(DumpTSI, LooseFileListingsMatchGolden) {
  LooseFixture f;
  const auto before = Snapshot(f.dir.path());
  const std::string newer = "L0-00000002.tsl", older = "L1-00000001.tsi";
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  } cases[] = {
      {{"-series", newer, older}, "series.golden"},
      {{"-measurements", newer, older}, "measurements.golden"},
      {{"-measurements", "-measurement-filter", "^(cpu|mem)$", newer, older}, "measurements_filtered.golden"},
      {{"-tag-keys", newer, older}, "tag_keys.golden"},
      {{"-tag-keys", "-tag-key-filter", "os", newer, older}, "tag_keys_filtered.golden"},
      {{"-tag-values", newer, older}, "tag_values.golden"},
      {{"-tag-values", "-tag-value-filter", "[bc]", newer, older}, "tag_values_filtered.golden"},
      {{"-tag-value-series", newer, older}, "tag_value_series.golden"},
      {{"-tag-value-series", "-measurement-filter", "cpu", "-tag-key-filter", "host", "-tag-value-filter", "^[bc]$",
        newer, older},
       "tag_value_series_filtered.golden"},
      // The first file given decides each mark, and a file's series
      // tombstones hide only what it and the files after it list.
      {{"-tag-value-series", older, newer}, "tag_value_series_older_first.golden"},
      {{newer, older}, "summaries.golden"},
      // Filters play no part in the summaries.
      {{"-measurement-filter", "x", "-tag-key-filter", "x", "-tag-value-filter", "x", newer, older},
       "summaries.golden"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-series-file", "_series"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    cmdtest::Output got = RunProgram(f.dir.path(), args);
    EXPECT_EQ(got.out, Golden(c.golden)) << c.golden;
    EXPECT_EQ(got.err, "") << c.golden;
    EXPECT_EQ(got.status, 0) << c.golden;
  }
  // -series with a measurement listing: the series first, then the listing.
  cmdtest::Output both = RunProgram(f.dir.path(), {"-series-file", "_series", "-series", "-measurements", newer, older});
  EXPECT_EQ(both.out, Golden("series.golden") + Golden("measurements.golden"));
  EXPECT_EQ(Snapshot(f.dir.path()), before);
}

// One measurement with one key, two values and a series for each.
TEST(DumpTSI, TagValueSeriesExample) {
  TempDir dir;
  {
    tsdb::SeriesFile sf(dir.Path("_series"));
    ASSERT_OK(sf.Open());
    tsi1::LogFile log(&sf, dir.Path("L0-00000001.tsl"));
    ASSERT_OK(log.Open());
    ASSERT_TRUE(testutil::AddSeries(&log, {{"cpu", {{"host", "a"}}}, {"cpu", {{"host", "b"}}}}).has_value());
    ASSERT_OK(log.Close());
    ASSERT_OK(sf.Close());
  }
  cmdtest::Output got = RunProgram(dir.path(), {"-series-file", "_series", "-tag-value-series", "L0-00000001.tsl"});
  EXPECT_EQ(got.out, Golden("example.golden"));
  EXPECT_EQ(got.status, 0);
}

// The series lines that -series prints with the filters given.
std::vector<std::string> SeriesLines(const LooseFixture& f, std::vector<std::string> filters) {
  filters.insert(filters.begin(), "-series");
  filters.push_back(f.newer);
  auto r = f.Run(filters);
  EXPECT_FALSE(r.result) << r.result.message();
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && !l.starts_with("Series")) lines.push_back(l.substr(0, l.find('\t')));
  }
  return lines;
}

TEST(DumpTSI, SeriesFilters) {
  LooseFixture f;
  using Lines = std::vector<std::string>;
  struct Case {
    std::vector<std::string> filters;
    Lines want;
  } cases[] = {
      {{}, {"uptime", "cpu,host=b,region=us\\ west", "cpu,host=a", "disk usage,path=/a\\,b\\=c", "mem,host=a", "cpu,host=c"}},
      // A key filter alone drops the series without tags.
      {{"-tag-key-filter", "o"}, {"cpu,host=b,region=us\\ west", "cpu,host=a", "mem,host=a", "cpu,host=c"}},
      {{"-tag-value-filter", "west"}, {"cpu,host=b,region=us\\ west"}},
      // Key and value must pass on one and the same tag.
      {{"-tag-key-filter", "region", "-tag-value-filter", "^b$"}, {}},
      {{"-tag-key-filter", "host", "-tag-value-filter", "^a$"}, {"cpu,host=a", "mem,host=a"}},
      // Unanchored: a match anywhere in the name.
      {{"-measurement-filter", "u"}, {"uptime", "cpu,host=b,region=us\\ west", "cpu,host=a", "disk usage,path=/a\\,b\\=c", "cpu,host=c"}},
      {{"-measurement-filter", "^cpu$", "-tag-value-filter", "a"}, {"cpu,host=a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SeriesLines(f, c.filters), c.want) << testing::PrintToString(c.filters);
}

const char kUsage[] =
    "Dumps low-level details about tsi1 files.\n"
    "\n"
    "Usage: vorn_inspect dumptsi [flags] path...\n"
    "\n"
    "    -series\n"
    "            Dump raw series data\n"
    "    -measurements\n"
    "            Dump raw measurement data\n"
    "    -tag-keys\n"
    "            Dump raw tag keys\n"
    "    -tag-values\n"
    "            Dump raw tag values\n"
    "    -tag-value-series\n"
    "            Dump raw series for each tag value\n"
    "    -measurement-filter REGEXP\n"
    "            Filters data by measurement regular expression\n"
    "    -series-file PATH\n"
    "            Path to the \"_series\" directory under the database data directory.\n"
    "            Required.\n"
    "    -tag-key-filter REGEXP\n"
    "            Filters data by tag key regular expression\n"
    "    -tag-value-filter REGEXP\n"
    "            Filters data by tag value regular expression\n"
    "\n"
    "One or more paths are required. Path must specify either a TSI index directory\n"
    "or it should specify one or more .tsi/.tsl files. If no flags are specified\n"
    "then summary stats are provided for each file.\n";

TEST(DumpTSI, UsageAndArgumentErrors) {
  LooseFixture f;
  std::filesystem::create_directories(f.dir.Path("no\"index/sub"));
  WriteFile(f.dir.Path("upper.TSI"), "");
  const auto before = Snapshot(f.dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"-h"}, kUsage, "", 2},
      {{"-series-file", "_series", "-bogus", "L0-00000002.tsl"}, "flag provided but not defined: -bogus\n" + std::string(kUsage), "", 2},
      {{"L0-00000002.tsl"}, "", "dumptsi: series file path required\n", 1},
      {{"-series-file", "_series"}, "at least one path required\n\n" + std::string(kUsage), "", 0},
      // Filters compile before anything else is checked, the measurement
      // filter first; the message is the engine's.
      {{"-tag-key-filter", "(", "-measurement-filter", "a**", "x"}, "", "dumptsi: bad repetition operator: **\n", 1},
      {{"-tag-value-filter", "[z-a]"}, "", "dumptsi: invalid character class range: z-a\n", 1},
      {{"-series-file", "_series", "no\"index"}, "", "dumptsi: Not an index directory: \"no\\\"index\"\n", 1},
      {{"-series-file", "_series", "upper.TSI"}, "", "dumptsi: unexpected file extension: .TSI\n", 1},
      {{"-series-file", "_series", "L1-00000001.tsi", "no\"index"}, "", "dumptsi: unexpected file extension: \n", 1},
      {{"-series-file", "_series", "missing.tsl"}, "", "dumptsi: stat missing.tsl: no such file or directory\n", 1},
  };
  for (const Case& c : cases) {
    cmdtest::Output got = RunProgram(f.dir.path(), c.args);
    EXPECT_EQ(got.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(got.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(got.status, c.status) << testing::PrintToString(c.args);
  }
  EXPECT_EQ(Snapshot(f.dir.path()), before);
}

// Nothing is created: a missing series file or log file is an error naming
// its path.
TEST(DumpTSI, MissingFilesAreErrorsAndNothingIsCreated) {
  LooseFixture f;
  const auto before = Snapshot(f.dir.path());
  auto r = f.Run({f.older, f.dir.Path("L0-00000009.tsl")});
  EXPECT_NE(r.result.message().find(f.dir.Path("L0-00000009.tsl")), std::string::npos) << r.result.message();
  r = sampledata::RunCommand<Command>({"-series-file", f.dir.Path("nothing"), f.older});
  EXPECT_NE(r.result.message().find(f.dir.Path("nothing")), std::string::npos) << r.result.message();
  EXPECT_EQ(Snapshot(f.dir.path()), before);
}

TEST(DumpTSI, FormatSize) {
  const uint64_t tb = uint64_t(1) << 40;
  struct Case {
    uint64_t v;
    const char* want;
  } cases[] = {
      {0, "0.0b"},          {1023, "1023.0b"},        {1024, "1.0kb"},      {1536, "1.5kb"},
      {1048575, "1024.0kb"}, {1048576, "1.0mb"},       {3 * (uint64_t(1) << 30), "3.0gb"},
      {tb, "1.0tb"},        {1024 * tb, "1024.0tb"}, {UINT64_MAX, "16777216.0tb"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSize(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace vorn::dumptsi
