#include "cmd/vorn_inspect/dumptsi/dumptsi.h"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi_test_util.h"
#include "cmd/vorn_inspect/dumptsi/dumptsi_test_util.h"
#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/binaryutil/binaryutil.h"
#include "pkg/cmdtest/cmdtest.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/index/tsi1/manifest.h"
#include "tsdb/series_key.h"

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
  std::string sfile = dir.Join("_series");
  std::string older = dir.Join("L1-00000001.tsi");
  std::string newer = dir.Join("L0-00000002.tsl");

  LooseFixture() {
    tsdb::SeriesFile sf(sfile);
    EXPECT_FALSE(sf.Open());
    {
      tsi1::LogFile log(&sf, dir.Join("old.tsl"));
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
      std::filesystem::remove(dir.Join("old.tsl"));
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
  // The index listings are pinned to the default count of 8 partitions.
  auto got = cmdtest::RunVornInspect(args, {.env = {{"DOVIVE_EXP_TSI_PARTITIONS", "8"}}, .dir = dir});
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
  cmdtest::Output both =
      RunProgram(f.dir.path(), {"-series-file", "_series", "-series", "-measurements", newer, older});
  EXPECT_EQ(both.out, Golden("series.golden") + Golden("measurements.golden"));
  EXPECT_EQ(Snapshot(f.dir.path()), before);
}

// One measurement with one key, two values and a series for each.
TEST(DumpTSI, TagValueSeriesExample) {
  TempDir dir;
  {
    tsdb::SeriesFile sf(dir.Join("_series"));
    ASSERT_OK(sf.Open());
    tsi1::LogFile log(&sf, dir.Join("L0-00000001.tsl"));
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
      {{},
       {"uptime", "cpu,host=b,region=us\\ west", "cpu,host=a", "disk usage,path=/a\\,b\\=c", "mem,host=a",
        "cpu,host=c"}},
      // A key filter alone drops the series without tags.
      {{"-tag-key-filter", "o"}, {"cpu,host=b,region=us\\ west", "cpu,host=a", "mem,host=a", "cpu,host=c"}},
      {{"-tag-value-filter", "west"}, {"cpu,host=b,region=us\\ west"}},
      // Key and value must pass on one and the same tag.
      {{"-tag-key-filter", "region", "-tag-value-filter", "^b$"}, {}},
      {{"-tag-key-filter", "host", "-tag-value-filter", "^a$"}, {"cpu,host=a", "mem,host=a"}},
      // Unanchored: a match anywhere in the name.
      {{"-measurement-filter", "u"},
       {"uptime", "cpu,host=b,region=us\\ west", "cpu,host=a", "disk usage,path=/a\\,b\\=c", "cpu,host=c"}},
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
  std::filesystem::create_directories(f.dir.Join("no\"index/sub"));
  WriteFile(f.dir.Join("upper.TSI"), "");
  const auto before = Snapshot(f.dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"-h"}, kUsage, "", 2},
      {{"-series-file", "_series", "-bogus", "L0-00000002.tsl"},
       "flag provided but not defined: -bogus\n" + std::string(kUsage),
       "",
       2},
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

// Output that cannot be written fails the run.
TEST(DumpTSI, LostStandardOutputFails) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LooseFixture f;
  for (const char* listing : {"-series", "-tag-value-series", "-measurement-filter=x"}) {
    auto got =
        cmdtest::RunVornInspect({"dumptsi", "-series-file", "_series", listing, "L0-00000002.tsl", "L1-00000001.tsi"},
                                {.env = {}, .dir = f.dir.path(), .stdout_path = "/dev/full"});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 1) << listing;
    EXPECT_EQ(got->err, "dumptsi: write to standard output failed\n") << listing;
  }
}

// Nothing is created: a missing series file or log file is an error naming
// its path.
TEST(DumpTSI, MissingFilesAreErrorsAndNothingIsCreated) {
  LooseFixture f;
  const auto before = Snapshot(f.dir.path());
  auto r = f.Run({f.older, f.dir.Join("L0-00000009.tsl")});
  EXPECT_NE(r.result.message().find(f.dir.Join("L0-00000009.tsl")), std::string::npos) << r.result.message();
  r = sampledata::RunCommand<Command>({"-series-file", f.dir.Join("nothing"), f.older});
  EXPECT_NE(r.result.message().find(f.dir.Join("nothing")), std::string::npos) << r.result.message();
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

// ---- Index files built byte by byte -----------------------------------------

// Appends a big-endian 8-byte integer / an unsigned LEB128 integer.
void U64(std::string* s, uint64_t v) { binaryutil::AppendUint64BE(s, v); }
void Uvarint(std::string* s, uint64_t v) { binaryutil::AppendUvarint(s, v); }

// A value or measurement element's series: a count and the stored bytes,
// delta-encoded IDs or a portable Roaring bitmap (flag 0x02).
struct HandSeries {
  uint64_t n = 0;
  std::string data;
};

// Portable Roaring bitmap of 16-bit values in one array container.
std::string Bitmap(std::vector<uint16_t> values) {
  std::string b;
  for (uint32_t v : {uint32_t(12346), uint32_t(1)}) {
    for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
  }
  b += std::string({0, 0, char(values.size() - 1), 0});  // key 0, cardinality - 1
  b += std::string({16, 0, 0, 0});                       // offset of the container
  for (uint16_t v : values) b += std::string({char(v & 0xff), char(v >> 8)});
  return b;
}

struct HandValue {
  uint8_t flag;
  std::string value;
  HandSeries series;
};
struct HandKey {
  uint8_t flag;
  std::string key;
  std::vector<HandValue> values;
};
struct HandMeasurement {
  uint8_t flag;
  std::string name;
  HandSeries series;
  std::vector<HandKey> keys;
};

// A tag block: pad byte, each key's value elements (no value hash index),
// the key elements, an empty key hash index, the 58-byte trailer.
std::string TagBlockBytes(const std::vector<HandKey>& keys) {
  std::string b(1, '\0');
  std::vector<std::pair<uint64_t, uint64_t>> valueData;
  for (const HandKey& k : keys) {
    const uint64_t start = b.size();
    for (const HandValue& v : k.values) {
      b.push_back(char(v.flag));
      Uvarint(&b, v.value.size());
      b += v.value;
      Uvarint(&b, v.series.n);
      Uvarint(&b, v.series.data.size());
      b += v.series.data;
    }
    valueData.push_back({start, b.size() - start});
  }
  const uint64_t keyStart = b.size();
  for (size_t i = 0; i < keys.size(); ++i) {
    b.push_back(char(keys[i].flag));
    U64(&b, valueData[i].first);
    U64(&b, valueData[i].second);
    U64(&b, valueData[i].first + valueData[i].second);  // value hash index: empty
    U64(&b, 0);
    Uvarint(&b, keys[i].key.size());
    b += keys[i].key;
  }
  const uint64_t hashStart = b.size();
  for (uint64_t v : {uint64_t(1), keyStart - 1, keyStart, hashStart - keyStart, hashStart, uint64_t(0),
                     hashStart + 58}) {
    U64(&b, v);
  }
  binaryutil::AppendUint16BE(&b, 1);
  return b;
}

// An index file: magic, the tag blocks, the measurement block (pad byte,
// elements, empty hash index and sketches, 66-byte trailer), empty series
// sets and sketches, the 82-byte trailer.
std::string IndexFileBytes(const std::vector<HandMeasurement>& ms) {
  std::string f = "TSI1";
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (const HandMeasurement& m : ms) {
    std::string blk = TagBlockBytes(m.keys);
    blocks.push_back({f.size(), blk.size()});
    f += blk;
  }
  std::string mb(1, '\0');
  for (size_t i = 0; i < ms.size(); ++i) {
    mb.push_back(char(ms[i].flag));
    U64(&mb, blocks[i].first);
    U64(&mb, blocks[i].second);
    Uvarint(&mb, ms[i].name.size());
    mb += ms[i].name;
    Uvarint(&mb, ms[i].series.n);
    Uvarint(&mb, ms[i].series.data.size());
    mb += ms[i].series.data;
  }
  const uint64_t data = mb.size();
  for (uint64_t v : {uint64_t(0), data, data, uint64_t(0), data, uint64_t(0), data, uint64_t(0)}) U64(&mb, v);
  binaryutil::AppendUint16BE(&mb, 1);
  const uint64_t mbStart = f.size();
  f += mb;
  const uint64_t end = f.size();
  for (uint64_t v : {mbStart, uint64_t(mb.size()), end, uint64_t(0), end, uint64_t(0), end, uint64_t(0), end,
                     uint64_t(0)}) {
    U64(&f, v);
  }
  binaryutil::AppendUint16BE(&f, 1);
  return f;
}

// cpu: 3 series as deltas (3 bytes), keys host (a: 1 series in 1 byte; b: 3
// series in 3 bytes) and the deleted region (us: deleted, 2 series in a
// bitmap); the deleted mem: 2 series in a bitmap, no keys.
std::vector<HandMeasurement> HandModel() {
  return {
      {0x00,
       "cpu",
       {3, "\x01\x08\x08"},
       {{0x00, "host", {{0x00, "a", {1, "\x01"}}, {0x00, "b", {3, "\x09\x08\x08"}}}},
        {0x01, "region", {{0x03, "us", {2, Bitmap({9, 17})}}}}}},
      {0x03, "mem", {2, Bitmap({2, 10})}, {}},
  };
}

// The summary of the one index file written with these bytes.
sampledata::CommandOutput Summarize(const LooseFixture& f, const std::string& name, const std::string& bytes) {
  WriteFile(f.dir.Join(name), bytes);
  return f.Run({f.dir.Join(name)});
}

TEST(DumpTSI, IndexFileSummaryCountsEveryElement) {
  LooseFixture f;
  auto r = Summarize(f, "hand.tsi", IndexFileBytes(HandModel()));
  ASSERT_FALSE(r.result) << r.result.message();
  EXPECT_EQ(r.out,
            "[INDEX FILE] hand.tsi\n"
            "Measurements:\t\t2\n"
            "  Series data size:\t3 (3.0b)\n"
            "  Bytes per series:\t0.6b\n"
            "Tag Keys:\t\t2\n"
            "Tag Values:\t\t3\n"
            "  Series:\t\t6\n"
            "  Series data size:\t4 (4.0b)\n"
            "  Bytes per series:\t0.7b\n"
            "\n");

  // No measurements: both ratios are no number. Stored bytes under a zero
  // count: infinite.
  r = Summarize(f, "empty.tsi", IndexFileBytes({}));
  EXPECT_EQ(r.out,
            "[INDEX FILE] empty.tsi\n"
            "Measurements:\t\t0\n"
            "  Series data size:\t0 (0.0b)\n"
            "  Bytes per series:\tNaNb\n"
            "Tag Keys:\t\t0\n"
            "Tag Values:\t\t0\n"
            "  Series:\t\t0\n"
            "  Series data size:\t0 (0.0b)\n"
            "  Bytes per series:\tNaNb\n"
            "\n");
  r = Summarize(f, "zero.tsi",
                IndexFileBytes({{0x00, "m", {0, "\x05"}, {{0x00, "k", {{0x00, "v", {0, "\x07\x01"}}}}}}}));
  EXPECT_NE(r.out.find("  Series data size:\t1 (1.0b)\n  Bytes per series:\t+Infb\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Series data size:\t2 (2.0b)\n  Bytes per series:\t+Infb\n"), std::string::npos) << r.out;

  // A log file just created holds nothing.
  WriteFile(f.dir.Join("L0-00000003.tsl"), "");
  r = f.Run({f.dir.Join("L0-00000003.tsl"), f.dir.Join("empty.tsi")});
  EXPECT_EQ(r.out.substr(0, r.out.find("[INDEX")),
            "[LOG FILE] L0-00000003.tsl\nSeries:\t\t0\nMeasurements:\t0\nTag Keys:\t0\nTag Values:\t0\n\n");
}

// Key and value elements are read only by the summary: one that runs past
// its block is an error naming the file and the element's offset, after the
// file's heading.
TEST(DumpTSI, IndexFileSummaryReportsElementsOutsideTheirBlock) {
  LooseFixture f;
  const std::string good = IndexFileBytes(HandModel());
  // The tag block of cpu starts at offset 4; its value elements at 5: a
  // (6 bytes), b (8 bytes), then us (26 bytes); its key elements at 45:
  // host (38 bytes), region.
  struct Case {
    size_t at;
    std::string bytes;
    std::string want;
  } cases[] = {
      // b's series data length 3 -> 4: one byte past the values of host.
      {11 + 4, "\x04", "tag value element at offset 11: short buffer"},
      // host's value data size 14 -> 2^40.
      {45 + 9, std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8),
       "tag key element at offset 45: key element at 41 names data outside the block: damaged tag block"},
      // region's key length 6 -> 100.
      {45 + 38 + 33, "\x64", "tag key element at offset 83: short buffer"},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    bad.replace(c.at, c.bytes.size(), c.bytes);
    auto r = Summarize(f, "bad.tsi", bad);
    EXPECT_EQ(r.result.message(), f.dir.Join("bad.tsi") + ": " + c.want);
    EXPECT_EQ(r.out, "[INDEX FILE] bad.tsi\n");
  }
}

// The walk over damaged files: every cut and many flipped bytes either
// fail to open, give an error, or give counts; nothing is read outside the
// file.
TEST(DumpTSI, CountIndexFileOnDamagedFiles) {
  const std::string good = IndexFileBytes(HandModel());
  auto count = [](const std::string& bytes) {
    auto data = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    tsi1::IndexFile file(nullptr);
    file.SetPath("x.tsi");
    if (file.UnmarshalBinary(*data, data)) return;
    (void)CountIndexFile(file);
  };
  for (size_t n = 0; n < good.size(); ++n) count(good.substr(0, n));
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string d = good;
    for (int k = 0; k < 3; ++k) d[rng() % d.size()] = char(rng());
    count(d);
  }
  auto data = std::make_shared<std::vector<uint8_t>>(good.begin(), good.end());
  tsi1::IndexFile file(nullptr);
  file.SetPath("x.tsi");
  ASSERT_OK(file.UnmarshalBinary(*data, data));
  auto c = CountIndexFile(file);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->measurements, 2u);
  EXPECT_EQ(c->measurementSeries, 5u);
}

// ---- Index directories ---------------------------------------------------------

// The loose fixture's files moved into partition 0 of an index directory,
// newest first in its MANIFEST; partition 1 holds an index file and a
// MANIFEST that lists no log file; with `bigLog`, partition 2 holds a log
// file above the maximum log file size, whose compaction is due. The other
// partitions have no directory.
struct IndexFixture : LooseFixture {
  std::string index = dir.Join("index");

  explicit IndexFixture(bool bigLog = false) {
    for (int p : {0, 1, 2}) std::filesystem::create_directories(index + "/" + std::to_string(p));
    std::filesystem::rename(newer, index + "/0/L0-00000002.tsl");
    std::filesystem::rename(older, index + "/0/L1-00000001.tsi");
    WriteManifest(0, {"L0-00000002.tsl", "L1-00000001.tsi"});

    tsdb::SeriesFile sf(sfile);
    EXPECT_FALSE(sf.Open());
    tsi1::LogFile log(&sf, dir.Join("net.tsl"));
    EXPECT_FALSE(log.Open());
    EXPECT_TRUE(testutil::AddSeries(&log, {{"net", {{"if", "eth0"}}}}).has_value());
    EXPECT_FALSE(testutil::CompactLogFile(log, index + "/1/L1-00000003.tsi"));
    EXPECT_FALSE(log.Close());
    std::filesystem::remove(dir.Join("net.tsl"));
    WriteManifest(1, {"L1-00000003.tsi"});

    if (bigLog) {
      tsi1::LogFile big(&sf, index + "/2/L0-00000004.tsl");
      big.SetNoSync(true);
      EXPECT_FALSE(big.Open());
      for (int i = 0; big.Size() <= tsi1::DefaultMaxLogFileSize; ++i) {
        EXPECT_FALSE(big.DeleteTagValue("big", "k", fmt::format("{:04}{}", i, std::string(1000, 'v'))));
      }
      EXPECT_FALSE(big.Close());
      WriteManifest(2, {"L0-00000004.tsl"});
    }
    EXPECT_FALSE(sf.Close());
  }

  void WriteManifest(int partition, std::vector<std::string> files) const {
    tsi1::Manifest m = tsi1::NewManifest(index + "/" + std::to_string(partition) + "/MANIFEST");
    m.Files = std::move(files);
    auto n = m.Write();
    EXPECT_TRUE(n.has_value()) << n.error().message();
  }
};

// Partition by partition, in a default count of 8: partition 0 as the loose
// files it holds, then partition 1; the empty partitions print no file and
// only the listing's two closing empty lines.
TEST(DumpTSI, IndexDirectoryListingsAndSummaries) {
  IndexFixture f;
  const auto before = Snapshot(f.dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"index"}, Golden("index_summaries.golden")},
      {{"-tag-value-series", "index"}, Golden("index_tag_value_series.golden")},
      {{"-series", "index"}, RunProgram(f.dir.path(), {"-series-file", "_series", "-series", "index/1/L1-00000003.tsi"}).out},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-series-file", "_series"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    cmdtest::Output got = RunProgram(f.dir.path(), args);
    EXPECT_EQ(got.out, c.want) << testing::PrintToString(c.args);
    EXPECT_EQ(got.err, "") << testing::PrintToString(c.args);
    EXPECT_EQ(got.status, 0);
  }
  EXPECT_EQ(Snapshot(f.dir.path()), before);
}

// A due compaction and a partition without an active log file change
// nothing: the index is opened read-only with compactions off.
TEST(DumpTSI, IndexDirectoryIsLeftAsItWas) {
  IndexFixture f(/*bigLog=*/true);
  const auto before = Snapshot(f.dir.path());
  const auto partition1 = Snapshot(f.index + "/1"), partition2 = Snapshot(f.index + "/2");
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-tag-value-series"}, {"-series"}}) {
    args.push_back(f.index);
    auto r = f.Run(args);
    EXPECT_FALSE(r.result) << r.result.message();
  }
  auto r = f.Run({f.index});
  EXPECT_NE(r.out.find("[LOG FILE] L0-00000004.tsl\nSeries:\t\t0\nMeasurements:\t1\nTag Keys:\t1\nTag Values:\t"),
            std::string::npos)
      << r.out.substr(0, 2000);
  EXPECT_EQ(Snapshot(f.dir.path()), before);

  // The same index opened for writing does change: its open makes the
  // missing partitions, active log files and manifests.
  tsdb::SeriesFile sf(f.sfile);
  ASSERT_OK(sf.Open());
  auto index = tsi1::NewIndex(&sf, "", {tsi1::WithPath(f.index), tsi1::DisableCompactions()});
  ASSERT_OK(index->Open());
  ASSERT_OK(index->Close());
  ASSERT_OK(sf.Close());
  EXPECT_TRUE(std::filesystem::exists(f.index + "/3/MANIFEST"));
  EXPECT_NE(Snapshot(f.index + "/1"), partition1);
  EXPECT_NE(Snapshot(f.index + "/2"), partition2);
}

// ---- Workers --------------------------------------------------------------------

// A sample of 3000 hosts per shard indexed by buildtsi into index and log
// files, with every seventh series deleted in the series file: enough
// series and values per partition that each listing falls into many
// pieces.
struct BuiltFixture {
  TempDir dir;
  std::string data = dir.Join("data");
  std::string sfile = data + "/sensors/_series";
  std::string index = data + "/sensors/default/1/index";

  BuiltFixture() {
    sampledata::Options opts;
    opts.hosts = 3000;
    opts.points = 1;
    opts.files_per_shard = 1;
    opts.block_points = 1;
    EXPECT_FALSE(sampledata::Generate(dir.path(), opts));
    EXPECT_FALSE(sampledata::GenerateSeriesFiles(dir.path(), opts));
    // Small log files: most of the index is compacted into index files.
    auto built = buildtsi::testing::RunCommand(
        {"-datadir", data, "-waldir", dir.Join("wal"), "-max-log-file-size", "2048"});
    EXPECT_FALSE(built.err) << built.err.message();
    tsdb::SeriesFile sf(sfile);
    EXPECT_FALSE(sf.Open());
    auto ids = sf.SeriesIDIterator();
    EXPECT_TRUE(ids.has_value());
    for (int i = 0;; ++i) {
      auto e = (*ids)->Next();
      if (!e || e->SeriesID == 0) break;
      all.push_back(e->SeriesID);
      if (i % 7 == 0) {
        EXPECT_FALSE(sf.DeleteSeriesID(e->SeriesID));
      }
    }
    EXPECT_FALSE(sf.Close());
  }

  // Gives the key of series id a tag count that runs past the key: the key
  // is still read, but no longer parses. Returns the series' host.
  std::string DamageKey(uint64_t id) const {
    tsdb::SeriesFile sf(sfile);
    sf.WithReadOnly();
    EXPECT_FALSE(sf.Open());
    const std::string_view key = sf.SeriesKey(id);
    auto parsed = tsdb::ParseSeriesKey(key);
    if (!parsed || parsed->second.size() != 1) {
      ADD_FAILURE() << "series " << id << " is not one of the sample's";
      return "";
    }
    const std::string host(parsed->second[0].Value.view());
    damage(sf, id, key);
    return host;
  }

  void damage(tsdb::SeriesFile& sf, uint64_t id, std::string_view key) const {
    auto size = tsdb::ReadSeriesKeyLen(key);
    ASSERT_TRUE(size.has_value());
    auto name = tsdb::ReadSeriesKeyMeasurement(size->second);
    ASSERT_TRUE(name.has_value());
    const tsdb::SeriesSegment* seg = nullptr;
    for (const auto& s : sf.SeriesIDPartition(id)->Segments()) {
      if (key.data() >= s->Data().data() && key.data() < s->Data().data() + s->Data().size()) seg = s.get();
    }
    ASSERT_NE(seg, nullptr);
    const auto at = std::streamoff(name->second.data() - seg->Data().data());
    const std::string path = seg->Path();
    ASSERT_FALSE(sf.Close());
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.put(char(0x7f));
  }

  sampledata::CommandOutput Run(int workers, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-series-file", sfile});
    args.push_back(index);
    return sampledata::RunCommand<Command>(args, [workers](Command& c) { c.Workers = workers; });
  }

  std::vector<uint64_t> all;  // every series ID, ascending
};

// Every listing and summary prints the same lines in the same order with
// one worker and with many, also when a series key in the middle of the
// listings fails to parse: the output stops at the same line, with the
// same error.
TEST(DumpTSI, ListingsAreTheSameWithOneWorkerAndMany) {
  BuiltFixture f;
  const std::vector<std::vector<std::string>> listings = {
      {},
      {"-series"},
      {"-measurements"},
      {"-tag-keys"},
      {"-tag-values"},
      {"-tag-value-series"},
      {"-series", "-tag-value-series", "-tag-value-filter", "7$"},
      {"-series", "-measurement-filter", "cpu", "-tag-key-filter", "host"},
  };
  auto compare = [&] {
    std::map<std::vector<std::string>, sampledata::CommandOutput> got;
    for (const auto& args : listings) {
      SCOPED_TRACE(testing::PrintToString(args));
      const auto one = f.Run(1, args);
      for (int workers : {3, 16}) {
        const auto many = f.Run(workers, args);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.result.message(), one.result.message());
      }
      got[args] = one;
    }
    return got;
  };
  for (const auto& [args, one] : compare()) {
    EXPECT_FALSE(one.result) << one.result.message();
    EXPECT_GT(std::count(one.out.begin(), one.out.end(), '\n'), 20) << testing::PrintToString(args);
  }

  // Damaged index files: wherever a walk stops at a damaged element, or an
  // open fails, it does so the same way with one worker and many.
  std::string tsi;
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.index)) {
    if (e.path().extension() == ".tsi" && (tsi.empty() || e.file_size() > std::filesystem::file_size(tsi))) {
      tsi = e.path().string();
    }
  }
  ASSERT_FALSE(tsi.empty());
  const std::string pristine = ReadFile(tsi);
  for (size_t at = pristine.size() / 13; at < pristine.size(); at += pristine.size() / 13) {
    SCOPED_TRACE(at);
    std::string damaged = pristine;
    for (size_t i = at; i < std::min(at + 8, damaged.size()); ++i) damaged[i] = char(0xff);
    WriteFile(tsi, damaged);
    for (const auto& args : {listings[4], listings[5]}) {
      const auto one = f.Run(1, args), many = f.Run(16, args);
      EXPECT_EQ(many.out, one.out) << testing::PrintToString(args);
      EXPECT_EQ(many.result.message(), one.result.message()) << testing::PrintToString(args);
    }
  }
  WriteFile(tsi, pristine);

  const uint64_t damaged = f.all[f.all.size() / 2];
  const std::string host = f.DamageKey(damaged);
  const std::string why = fmt::format("series {} in {}", damaged, f.sfile);
  auto got = compare();
  // Held in the column writer until its end, the series listing prints
  // nothing; the tag-value series stop at the damaged one.
  for (const auto& args : {listings[1], listings[6], listings[7]}) {
    EXPECT_EQ(got[args].out, "") << testing::PrintToString(args);
    EXPECT_NE(got[args].result.message().find(why), std::string::npos) << got[args].result.message();
  }
  const auto& series = got[listings[5]];
  EXPECT_NE(series.result.message().find(why), std::string::npos) << series.result.message();
  EXPECT_GT(std::count(series.out.begin(), series.out.end(), '\n'), 40);
  // The output ends with the damaged series' value line.
  const size_t last = series.out.rfind('\n', series.out.size() - 2);
  EXPECT_EQ(series.out.substr(last + 1, 8 + host.size() + 1), "        " + host + "\t") << series.out.substr(last);
  EXPECT_FALSE(got[listings[4]].result);
}

}  // namespace
}  // namespace vorn::dumptsi
