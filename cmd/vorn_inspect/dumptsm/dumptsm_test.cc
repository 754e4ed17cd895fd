/*
 * Tests the dumptsm command on a small TSM file that WriteFixture builds afresh in a temporary
 * directory. The output tests run vorn_inspect through Dump and compare both streams and the exit
 * status, while the damage tests alter the fixture's bytes and run Command through RunCommand.
 * Several expectations are literal sizes, counts and times that follow from the fixture's blocks,
 * so a change to the fixture also means new numbers there and a new golden file.
 */
#include "cmd/vorn_inspect/dumptsm/dumptsm.h"

#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/cmdtest/cmdtest.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::dumptsm {
namespace {

using tsm1::testutil::ReadFile;
using tsm1::testutil::TempDir;
using tsm1::testutil::WriteFile;

// Unwraps a built block. A failure is recorded but yields an empty block, so the fixture's
// initializer list can be completed.
template <typename T>
std::vector<uint8_t> Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : std::vector<uint8_t>{};
}

// Blocks of every type and of the three timestamp encodings; a key with the
// separator twice and a key without one.
void WriteFixture(const std::string& path) {
  using sampledata::Block;
  // Even steps, which run-length encoding can hold as one delta and a count.
  std::vector<int64_t> rle = {1000, 2000, 3000};
  // Small uneven steps, which fit the simple8b packing.
  std::vector<int64_t> s8b = {1, 2, 4};
  // The first step is 2^62, more than the 60 bits that a simple8b word can hold, so these
  // timestamps stay unpacked.
  std::vector<int64_t> raw = {0, int64_t(1) << 62, (int64_t(1) << 62) + 1};
  std::vector<int64_t> secs = {1000000000, 2000000000, 3000000000, 4000000000};
  // Listed in key order and, within a key, by time; the tests rely on this order for positions.
  // The two "idle" blocks are rows 2 and 3 of the index and blocks 1 and 2. Each block's minimum
  // and maximum time must be given to match its timestamps.
  std::vector<Block> blocks = {
      {"cpu,host=a#!~#busy", 1000, 3000, Must(sampledata::BooleanBlock(rle, {true, false, true}))},
      {"cpu,host=a#!~#idle", 1, 4, Must(sampledata::FloatBlock(s8b, std::vector<double>{1.5, 2.25, -3}))},
      {"cpu,host=a#!~#idle", 1000, 3000, Must(sampledata::FloatBlock(rle, std::vector<double>{7, 7, 7}))},
      {"cpu,host=a#!~#msg", 1, 4, Must(sampledata::StringBlock(s8b, {"ok", "fail", "ok"}))},
      {"disk#!~#free", raw.front(), raw.back(),
       Must(sampledata::UnsignedBlock(raw, std::vector<uint64_t>{100, 200, 300}))},
      {"mem#!~#used", secs.front(), secs.back(),
       Must(sampledata::IntegerBlock(secs, std::vector<int64_t>{10, 20, 30, 40}))},
      {"nosep", 1, 4, Must(sampledata::IntegerBlock(s8b, std::vector<int64_t>{5, -3, 7}))},
      {"x#!~#a#!~#b", 1000, 3000, Must(sampledata::IntegerBlock(rle, std::vector<int64_t>{1, 1, 1}))},
  };
  // A failed assertion leaves only this helper, and the calling test runs on.
  ASSERT_FALSE(sampledata::WriteTSMFile(path, blocks));
}

// Runs with the temporary directory as working directory, so relative names appear in the output
// unchanged and the golden file does not depend on where the test runs.
cmdtest::Output Dump(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "dumptsm");
  auto got = cmdtest::RunVornInspect(args, {.env = {}, .dir = dir.path()});
  EXPECT_TRUE(got.has_value());
  return got ? *got : cmdtest::Output{};
}

TEST(DumpTSM, AllMatchesGolden) {
  TempDir dir;
  WriteFixture(dir.Join("fixture.tsm"));
  cmdtest::Output got = Dump(dir, {"-all", "fixture.tsm"});
  EXPECT_EQ(got.out, ReadFile(std::string(VORN_SOURCE_DIR) + "/cmd/vorn_inspect/dumptsm/testdata/all.golden"));
  // Standard error carries only these headings; the rows under them are in the golden output.
  EXPECT_EQ(got.err, "Summary:\n\nIndex:\n\nBlocks:\n\n  Encoding:\n");
  EXPECT_EQ(got.status, 0);

  // The older name warns first, then does the same.
  auto old = cmdtest::RunVornInspect({"dumptsmdev", "-all", "fixture.tsm"}, {.env = {}, .dir = dir.path()});
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->out, got.out);
  EXPECT_EQ(old->err, "warning: dumptsmdev is deprecated, use dumptsm instead.\n" + got.err);
}

TEST(DumpTSM, NoFlagsPrintSummaryAndStatistics) {
  TempDir dir;
  WriteFixture(dir.Join("fixture.tsm"));
  std::string all = Dump(dir, {"-all", "fixture.tsm"}).out;
  cmdtest::Output got = Dump(dir, {"fixture.tsm"});
  EXPECT_EQ(got.err, "Summary:\n\n  Encoding:\n");
  // The summary's three lines, then the statistics exactly as with -all.
  size_t summary = all.find('\n', all.find("  Duration:")) + 1;
  // Cutting the tables out of the full output must give the short one, which shows that blocks are
  // read and counted even when they are not listed.
  EXPECT_EQ(got.out, all.substr(0, summary) + all.substr(all.find("Statistics\n")));
}

TEST(DumpTSM, FilterMatchingNothing) {
  TempDir dir;
  WriteFixture(dir.Join("fixture.tsm"));
  // The expected totals come from the file's own layout, so this test does not depend on the
  // fixture's exact sizes.
  std::string f = ReadFile(dir.Join("fixture.tsm"));
  int64_t blocks = 0, size = 0;
  for (const auto& k : tsm1::testutil::ReadLayout(f)) {
    for (const auto& e : k.entries) {
      ++blocks;
      size += e.size;
    }
  }
  cmdtest::Output got = Dump(dir, {"-filter-key", "nothing", "fixture.tsm"});
  EXPECT_EQ(got.err, "Summary:\n\nIndex:\n\nBlocks:\n\n  Encoding:\n");
  // Starts at the block table's titles, which skips the summary and the titles of the index table.
  std::string tail = got.out.substr(got.out.find("  Blk"));
  // The index size is the file size less the 8-byte footer and the index offset stored in that
  // footer. No block matches, so no encoding row appears, and the sizes per point divide by zero.
  EXPECT_EQ(tail, "  Blk\tChk\tOfs\tLen\tType\tMin Time\tPoints\tEnc [T/V]\tLen [T/V]\n"
                  "Statistics\n"
                  "  Blocks:\n" +
                      fmt::format("    Total: {} Size: {} Min: 0 Max: 0 Avg: {}\n", blocks, size, size / blocks) +
                      "  Index:\n" +
                      fmt::format("    Total: {} Size: {}\n", blocks, f.size() - 8 - tsm1::testutil::BE(f, f.size() - 8, 8)) +
                      "  Points:\n    Total: 0\n"
                      "  Compression:\n"
                      "    Per block: +Inf bytes/point\n"
                      "    Total: +Inf bytes/point\n");
}

// A filter keeps the positions and block numbers of the whole file, and
// the totals of blocks and sizes, while points, sizes and encodings count
// only the matching blocks.
TEST(DumpTSM, FilterKeepsFilePositions) {
  TempDir dir;
  WriteFixture(dir.Join("fixture.tsm"));
  std::string out = Dump(dir, {"-filter-key", "idle", "fixture.tsm"}).out;
  std::vector<std::string> lines;
  for (size_t p = 0, n; (n = out.find('\n', p)) != std::string::npos; p = n + 1) lines.push_back(out.substr(p, n - p));
  std::vector<std::string> rows;
  for (const std::string& l : lines) {
    // Keeps lines indented by exactly two spaces and cuts them at the first tab, which reduces
    // table rows to their position or block number. "  Encoding:" is missing from the expected
    // rows because it goes to standard error.
    if (l.starts_with("  ") && !l.starts_with("   ")) rows.push_back(l.substr(0, l.find('\t')));
  }
  // Summary lines, index heading and rows 2 and 3, blocks heading and
  // blocks 1 and 2, then the statistics' headings.
  EXPECT_EQ(rows, (std::vector<std::string>{"  File: fixture.tsm", "  Time Range: 1970-01-01T00:00:00Z - "
                                            "2116-02-20T23:53:38.427387905Z",
                                            "  Duration: 1281023h53m38.427387905s   Series: 7   File Size: 645",
                                            "  Pos", "  2", "  3", "  Blk", "  1", "  2", "  Blocks:", "  Index:",
                                            "  Points:", "  Compression:"}));
  // Total, size and average cover all 8 blocks (281 / 8 = 35), whereas 32 and 45 are the smallest
  // and largest of the two "idle" blocks.
  EXPECT_NE(out.find("    Total: 8 Size: 281 Min: 32 Max: 45 Avg: 35\n"), std::string::npos) << out;
  // Two matching blocks of three points make 6. The shares are of 8 blocks, so 1 is 12% and 2 are
  // 25%; the last lines are 281 / 6 and 645 / 6.
  EXPECT_NE(out.find("  Points:\n    Total: 6\n"
                     "    Timestamp: \tnone: 0 (0%) \ts8b: 1 (12%) \trle: 1 (12%) \n"
                     "    Float: \tnone: 0 (0%) \tgor: 2 (25%) \n"
                     "  Compression:\n"
                     "    Per block: 46.83 bytes/point\n"
                     "    Total: 107.50 bytes/point\n"),
            std::string::npos)
      << out;
}

TEST(DumpTSM, UsageAndOpenErrors) {
  TempDir dir;
  const std::string usage =
      "Dumps low-level details about tsm1 files.\n\n"
      "Usage: vorn_inspect dumptsm [flags] <path\n\n"
      "    -index\n            Dump raw index data\n"
      "    -blocks\n            Dump raw block data\n"
      "    -all\n            Dump all data. Caution: This may print a lot of information\n"
      "    -filter-key <name>\n            Only display index and block data match this key substring\n";
  // An empty err means that standard error is not compared, so those rows check only the output
  // and the status.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{}, "TSM file not specified\n\n" + usage, "", 0},
      {{"", "x"}, "TSM file not specified\n\n" + usage, "", 0},
      {{"-h"}, usage, "", 2},
      {{"-bogus", "x"}, "flag provided but not defined: -bogus\n" + usage, "", 2},
      {{"missing.tsm"}, "", "dumptsm: open missing.tsm: no such file or directory\n", 1},
      {{"short.tsm"}, "", "", 1},
  };
  // The literal has no zero byte, so all five bytes reach the file.
  WriteFile(dir.Join("short.tsm"), "\x16\xd1\x16\xd1\x01");
  for (const Case& c : cases) {
    cmdtest::Output got = Dump(dir, c.args);
    EXPECT_EQ(got.out, c.out) << testing::PrintToString(c.args);
    if (!c.err.empty()) {
      EXPECT_EQ(got.err, c.err);
    }
    EXPECT_EQ(got.status, c.status);
  }
  // Only the start of the message is fixed, because the rest comes from the reader.
  cmdtest::Output got = Dump(dir, {"short.tsm"});
  EXPECT_EQ(got.err.rfind("dumptsm: Error opening TSM files: ", 0), 0u) << got.err;
}

// Index entries whose size or offset do not fit: an error naming the key
// and the entry, never a read outside the file.
TEST(DumpTSM, EntriesThatDoNotFit) {
  TempDir dir;
  std::string path = dir.Join("f.tsm");
  WriteFixture(path);
  const std::string good = ReadFile(path);
  // The last 8 bytes of a TSM file give the offset at which its index starts.
  size_t index = tsm1::testutil::BE(good, good.size() - 8, 8);
  // The first entry of the first key ("cpu,host=a#!~#busy", 18 bytes).
  size_t entry = index + 2 + 18 + 3;
  // Writes v big-endian, from its last byte backwards: 4 in width 4 becomes 0, 0, 0, 4. Each call
  // starts from the intact bytes, so cases do not add up.
  auto patch = [&](size_t at, uint64_t v, int width) {
    std::string f = good;
    for (int i = width - 1; i >= 0; --i, v >>= 8) f[at + size_t(i)] = char(v & 0xff);
    WriteFile(path, f);
  };
  struct Case {
    size_t at;
    uint64_t v;
    int width;
    const char* what;
  } cases[] = {
      {entry + 24, 3, 4, "size below the 4-byte checksum"},
      {entry + 24, 4, 4, "empty block"},
      {entry + 24, 0xffffffff, 4, "short read: the file ends at"},
      {entry + 16, uint64_t(1) << 40, 8, "short read: the file ends at"},
      {entry + 16, uint64_t(-7), 8, "short read: the file ends at"},
  };
  // The cases cover sizes just below and exactly at the checksum's length, a size and an offset
  // past the end, and a negative offset.
  for (const Case& c : cases) {
    patch(c.at, c.v, c.width);
    auto r = sampledata::RunCommand<Command>({path});
    std::string prefix = path + ": key \"cpu,host=a#!~#busy\" entry 0 (ofs=";
    EXPECT_EQ(r.result.message().rfind(prefix, 0), 0u) << r.result.message();
    EXPECT_NE(r.result.message().find(c.what), std::string::npos) << r.result.message();
    // The error must end the run before the statistics are printed.
    EXPECT_EQ(r.out.find("Statistics"), std::string::npos);
  }
}

// Truncations at every length and random byte flips never crash: either the
// whole dump or an error after part of it.
TEST(DumpTSM, DamagedFilesNeverCrash) {
  TempDir dir;
  std::string path = dir.Join("f.tsm");
  WriteFixture(path);
  const std::string good = ReadFile(path);
  auto check = [&](const std::string& data) {
    WriteFile(path, data);
    auto r = sampledata::RunCommand<Command>({"-all", path});
    // An Error is true when it holds a failure, so this branch is the success case, where the dump
    // must have reached its last section. After a failure, only the absence of a crash matters.
    if (!r.result) {
      EXPECT_NE(r.out.find("bytes/point\n"), std::string::npos);
    }
  };
  for (size_t n = 0; n < good.size(); ++n) check(good.substr(0, n));
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string d = good;
    // Both draws may hit one position or write the byte already there, so a round can change fewer
    // than two bytes.
    for (int k = 0; k < 2; ++k) d[rng() % d.size()] = char(rng());
    check(d);
  }
}

}  // namespace
}  // namespace vorn::dumptsm
