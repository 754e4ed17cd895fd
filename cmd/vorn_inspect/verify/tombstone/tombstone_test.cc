/*
 * Runs the verify-tombstone command over small directories built for each test and compares its
 * output, error and exit status. In-process runs have their elapsed times replaced, so the text
 * can be compared exactly; runs through the vorn_inspect program show the error prefix, the exit
 * status and the usage text. The fixture supplies two good files in different formats, and tests
 * put empty, damaged or differently named files beside them.
 */
#include "cmd/vorn_inspect/verify/tombstone/tombstone.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "pkg/cmdtest/cmdtest.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::tombstone {
namespace {

using tsm1::testutil::ReadFile;
using tsm1::testutil::TempDir;
using tsm1::testutil::WriteFile;

// Runs the command in this process; the elapsed times print as "D".
sampledata::CommandOutput RunTombstone(const std::vector<std::string>& args) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Runs only after TZ is set, because -vvv prints local times and the expected strings are in
  // UTC.
  auto r = sampledata::RunCommand<Command>(args);
  EXPECT_EQ(r.err, "");
  // Turns " in 1.234ms.\n" into " in D.\n". The pattern needs the final dot and newline, so other
  // text holding " in " stays as it is.
  r.out = std::regex_replace(r.out, std::regex(" in [^ \n]+\\.\n"), " in D.\n");
  return r;
}

// A plain-text file of two keys and a compressed file of three ranges.
class TombstoneFiles : public testing::Test {
 protected:
  void SetUp() override {
    v1 = dir.Join("1.tombstone");
    WriteFile(v1, "cpu,host=a#!~#v\nmem\n");
    // The Tombstoner is given the name of the TSM file, yet its entries land in 2.tombstone beside
    // it; 2.tsm itself is not created here.
    tsm1::Tombstoner ts(dir.Join("2.tsm"));
    std::vector<std::string> keys = {"a", "b\"q", "c"};
    ASSERT_FALSE(ts.AddRange(keys, 1000, 2000000000));
    ASSERT_FALSE(ts.Flush());
    v4 = dir.Join("2.tombstone");
    // Stops the test here if the writer produced another format than the compressed one the cases
    // are meant to cover.
    ASSERT_EQ(ReadFile(v4).substr(0, 4), std::string("\x00\x00\x15\x04", 4));
  }

  std::string Done(const std::string& path, int n) {
    return "Completed verification for \"" + path + "\" in D.\nVerified " + std::to_string(n) + " entries\n\n";
  }

  TempDir dir;
  std::string v1, v4;
};

TEST_F(TombstoneFiles, EveryVerbosity) {
  // The plain-text file stores keys without times, so its entries are expected to span the whole
  // int64 range.
  const std::string v1max2 = ", min: -9223372036854775808, max: 9223372036854775807\n";
  const std::string v1max3 = ", min: 1677-09-21 00:12:43.145224192 +0000 UTC, max: 2262-04-11 23:47:16.854775807 +0000 UTC\n";
  const std::string v4t2 = ", min: 1000, max: 2000000000\n";
  // The same range as above read as nanoseconds: 1000 is one microsecond and 2000000000 is two
  // seconds after the epoch. Trailing zeros of the fraction are dropped.
  const std::string v4t3 = ", min: 1970-01-01 00:00:00.000001 +0000 UTC, max: 1970-01-01 00:00:02 +0000 UTC\n";
  auto entries = [&](const std::string& t1, const std::string& t4) {
    return std::vector<std::string>{"key: \"cpu,host=a#!~#v\"" + t1 + "key: \"mem\"" + t1,
                                    "key: \"a\"" + t4 + "key: \"b\\\"q\"" + t4 + "key: \"c\"" + t4};
  };
  // With -v alone no entry lines are expected: two and three entries are far below the 10000000
  // that bring a progress line.
  struct Case {
    std::vector<std::string> flags;
    bool verifying;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, false, {"", ""}},
      {{"-v"}, true, {"", ""}},
      {{"-vv"}, true, entries(v1max2, v4t2)},
      {{"-vvv"}, true, entries(v1max3, v4t3)},
      {{"-v", "-vvv"}, true, entries(v1max3, v4t3)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-path", dir.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = RunTombstone(args);
    EXPECT_FALSE(r.result);
    std::string want;
    const std::string* paths[] = {&v1, &v4};
    for (int i = 0; i < 2; ++i) {
      if (c.verifying) want += "Verifying: \"" + *paths[i] + "\"\n";
      want += c.lines[size_t(i)] + Done(*paths[i], i == 0 ? 2 : 3);
    }
    EXPECT_EQ(r.out, want) << testing::PrintToString(c.flags);
  }
}

TEST_F(TombstoneFiles, EmptyAndDamagedFiles) {
  std::string empty = dir.Join("0.tombstone");
  WriteFile(empty, "");
  // Version 2: one whole record, then a record cut inside its key.
  std::string bad = dir.Join("3.tombstone");
  // One whole record of 21 bytes: a four-byte key length of 1, the key "k" and 16 bytes for the
  // two times. The record appended after it announces a key of 9 bytes, but only "ab" follows.
  std::string rec = std::string("\x00\x00\x00\x01k", 5) + std::string(16, '\x01');
  WriteFile(bad, std::string("\x00\x00\x15\x02", 4) + rec + std::string("\x00\x00\x00\x09" "ab", 6));
  // Files named otherwise are not read.
  WriteFile(dir.Join("4.tombstone.tmp"), "garbage");
  WriteFile(dir.Join("5.TOMBSTONE"), "garbage");

  auto r = RunTombstone({"-path", dir.path()});
  EXPECT_EQ(r.result.message(), "failed tombstone verification");
  std::string failed = "\"" + bad + "\" failed to walk tombstone entries: ";
  // Names sort as 0, 1, 2, 3, so the damaged file comes last. The empty file gets its line without
  // quotes and does not count as a failure.
  std::string want_start = empty + " has no tombstone entries\n" + Done(v1, 2) + Done(v4, 3) + failed;
  ASSERT_EQ(r.out.substr(0, want_start.size()), want_start) << r.out;
  std::string rest = r.out.substr(want_start.size());
  // The wording of the error is left open, but the count must be 1, for the one record before the
  // cut.
  EXPECT_TRUE(std::regex_match(rest, std::regex(".+\\. Last okay entry: 1\n"))) << rest;

  // Through the program: the prefixed failure and status 1.
  auto got = cmdtest::RunVornInspect({"verify-tombstone", "-path", dir.path()});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->err, "verify-tombstone: failed tombstone verification\n");
  EXPECT_EQ(got->status, 1);
}

TEST(Tombstone, NoFilesAndMissingDirectory) {
  TempDir dir;
  WriteFile(dir.Join("x.tsm"), "");
  // No matching file is a success with no output, even at the highest verbosity.
  auto r = RunTombstone({"-path", dir.path(), "-vvv"});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.out, "");

  // The error of the directory walk comes back as it is, not as "failed tombstone verification".
  r = RunTombstone({"-path", dir.Join("missing")});
  EXPECT_EQ(r.result.message(), "lstat " + dir.Join("missing") + ": no such file or directory");
  EXPECT_EQ(r.out, "");
}

TEST(Tombstone, Usage) {
  auto got = cmdtest::RunVornInspect({"verify-tombstone", "-h"}, {.env = {{"HOME", "/home/u"}}, .dir = ""});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->out,
            "Usage of verify-tombstone:\n"
            "  -path string\n"
            "    \tpath to find tombstone files (default \"/home/u/.dovive\")\n"
            "  -v\tverbose: emit periodic progress\n"
            "  -vv\n"
            "    \tvery verbose: emit every tombstone entry key and time range\n"
            "  -vvv\n"
            "    \tvery very verbose: emit every tombstone entry key and RFC3339Nano time range\n");
  EXPECT_EQ(got->status, 2);
}

// Truncations and byte flips of a compressed file never crash the walk: each
// ends in a completion or a failure line.
TEST_F(TombstoneFiles, DamagedFilesNeverCrash) {
  // Leaves one file in the directory, so the whole output must match a single result.
  std::filesystem::remove(v1);
  const std::string good = ReadFile(v4);
  const std::regex result("(Completed verification for \".*\" in D\\.\nVerified [0-9]+ entries\n\n|"
                          "\".*\" failed to walk tombstone entries: .*\\. Last okay entry: [0-9]+\n|"
                          ".* has no tombstone entries\n)");
  auto check = [&](const std::string& data) {
    WriteFile(v4, data);
    auto r = RunTombstone({"-path", dir.path()});
    EXPECT_TRUE(std::regex_match(r.out, result)) << r.out;
  };
  // Starts at length 0, an empty file, and stops one byte short of the good file.
  for (size_t n = 0; n < good.size(); ++n) check(good.substr(0, n));
  // The fixed seed gives the same damage in every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    std::string d = good;
    d[rng() % d.size()] = char(rng());
    check(d);
  }
}

}  // namespace
}  // namespace vorn::tombstone
