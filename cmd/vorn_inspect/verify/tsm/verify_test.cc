/*
 * Tests the verify command on TSM files that are written healthy and then damaged byte by byte at
 * known places. Each output is split into its last line, the summary, which is matched by a
 * pattern because it holds the elapsed time, and the lines before it, which are mostly compared
 * exactly. Expected counts follow from the small file used throughout, which has two keys and four
 * blocks. Tests that need the exit status or the error prefix go through the vorn_inspect program;
 * the others run the command in this process.
 */
#include "cmd/vorn_inspect/verify/tsm/verify.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/cmdtest/cmdtest.h"
#include "pkg/format/format.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::tsm {
namespace {

using tsm1::testutil::ReadFile;
using tsm1::testutil::TempDir;
using tsm1::testutil::WriteFile;

// Problems with the files are expected on the output or in the returned error, so anything written
// to the error stream fails the test.
sampledata::CommandOutput RunVerify(const std::vector<std::string>& args) {
  auto r = sampledata::RunCommand<Command>(args);
  EXPECT_EQ(r.err, "");
  return r;
}

// The summary line, with the elapsed seconds in any float form.
std::string SummaryPattern(const char* what, int64_t bad, int64_t total) {
  // The character class also admits exponent forms such as 1.2e-05, which very short runs can
  // print.
  return fmt::format("{}: {} / {}, in [0-9.e+-]+s\n", what, bad, total);
}

// Splits the output before its last line, which must be the summary.
std::string Body(const std::string& out, const std::string& summary) {
  // The search starts before the final newline, so it finds the end of the line before the last.
  // For "a\nb\n" it finds position 1, checks "b\n" against the summary and returns "a\n". When the
  // summary is the only line nothing is found and the body is empty.
  size_t pos = out.rfind('\n', out.size() - 2);
  std::string last = pos == std::string::npos ? out : out.substr(pos + 1);
  EXPECT_TRUE(std::regex_match(last, std::regex(summary))) << last;
  return pos == std::string::npos ? "" : out.substr(0, pos + 1);
}

// Uses zlib, while the command computes its CRC-32 with ISA-L, so the expected numbers do not come
// from the routine under test.
uint32_t Crc(const std::string& b) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size())));
}

// A small file of two keys with two blocks each.
void WriteSmall(const std::string& path, const std::string& key0 = "cpu,host=a#!~#v") {
  // The blocks of a key cover times 1 to 3 and 101 to 103, so they do not overlap. Any key0 that
  // starts with "cpu" sorts before the "mem" key, which keeps the keys in ascending order and
  // makes key0 the key with index 0.
  std::vector<sampledata::Block> blocks;
  for (const std::string& key : {key0, std::string("mem,host=a#!~#v")}) {
    for (int b = 0; b < 2; ++b) {
      std::vector<int64_t> t = {b * 100 + 1, b * 100 + 2, b * 100 + 3};
      auto data = sampledata::FloatBlock(t, std::vector<double>{1.5, 2.5, double(b)});
      ASSERT_TRUE(data.has_value());
      blocks.push_back({key, t.front(), t.back(), *data});
    }
  }
  ASSERT_FALSE(sampledata::WriteTSMFile(path, blocks));
}

TEST(Verify, HealthySampleData) {
  TempDir dir;
  ASSERT_FALSE(sampledata::Generate(dir.path()));
  std::string expect;
  int64_t blocks = 0, keys = 0;
  for (const std::string& f : sampledata::TSMFiles(dir.path())) {
    expect += f + ": healthy\n";
    // The expected totals come from the test's own parse of the file bytes, not from the reader
    // the command uses. Each index entry stands for one block.
    for (const auto& k : tsm1::testutil::ReadLayout(ReadFile(f))) {
      ++keys;
      blocks += int64_t(k.entries.size());
    }
  }
  auto r = RunVerify({"-dir", dir.path()});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(Body(r.out, SummaryPattern("Broken Blocks", 0, blocks)), expect);

  r = RunVerify({"-dir", dir.path(), "-check-utf8"});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(Body(r.out, SummaryPattern("Invalid Keys", 0, keys)), expect);
}

TEST(Verify, FlippedBlockBytes) {
  TempDir dir;
  std::string path = dir.Join("data/db/rp/1/000000001-000000001.tsm");
  std::filesystem::create_directories(dir.Join("data/db/rp/1"));
  WriteSmall(path);
  std::string f = ReadFile(path);
  auto layout = tsm1::testutil::ReadLayout(f);
  ASSERT_EQ(layout.size(), 2u);
  // Flip the last byte of the first block of each key: file blocks 0 and 2.
  std::string expect;
  int n = 0;
  for (const auto& k : layout) {
    const auto& e = k.entries[0];
    // The entry's size includes the four checksum bytes in front of the block, so this is the last
    // byte of the block and the stored checksum stays intact.
    size_t pos = size_t(e.offset) + e.size - 1;
    f[pos] = char(f[pos] ^ 0x5a);
    // Skips the four checksum bytes, since the CRC covers only the block after them.
    std::string flipped = f.substr(size_t(e.offset) + 4, e.size - 4);
    expect += fmt::format("{}: got {} but expected {} for key {}, block {}\n", path, Crc(e.block), Crc(flipped),
                          format::FormatBytes(k.key), n);
    // Block numbers run on through the whole file instead of starting again at each key: with two
    // blocks a key, the second key begins at 2.
    n += int(k.entries.size());
  }
  WriteFile(path, f);
  auto r = RunVerify({"-dir", dir.path()});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(Body(r.out, SummaryPattern("Broken Blocks", 2, 4)), expect);
}

TEST(Verify, EntryPastTheEndOfTheFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("data/db/rp/1"));
  std::string bad = dir.Join("data/db/rp/1/000000001-000000001.tsm");
  std::string good = dir.Join("data/db/rp/1/000000002-000000001.tsm");
  WriteSmall(bad);
  WriteSmall(good);
  std::string f = ReadFile(bad);
  // The second entry of the first key: its size field grows past the end.
  size_t index = tsm1::testutil::BE(f, f.size() - 8, 8);
  size_t klen = tsm1::testutil::BE(f, index, 2);
  // Steps over the key length (2), the key, the 3 bytes before the entries and the first entry
  // (28), then 24 bytes into the second entry to its size. For the 15-byte key this is index + 72.
  size_t size = index + 2 + klen + 3 + 28 + 24;
  // Sets the highest byte of the big-endian size, which makes it at least 2130706432, far more
  // than the file holds.
  f[size] = char(0x7f);
  WriteFile(bad, f);

  auto r = RunVerify({"-dir", dir.path()});
  EXPECT_FALSE(r.result);
  // The damaged file adds only 2 to the total, block 0 and the unreadable block 1, because its
  // iteration is expected to end there. The healthy file adds its 4.
  std::string body = Body(r.out, SummaryPattern("Broken Blocks", 1, 2 + 4));
  // The key prints as [] because the command has no key to show when a read fails.
  std::string prefix = bad + ": could not get checksum for key [] block 1 due to error: \"";
  ASSERT_EQ(body.substr(0, prefix.size()), prefix) << body;
  std::string rest = body.substr(body.find('\n') + 1);
  EXPECT_EQ(rest, good + ": healthy\n");
}

TEST(Verify, InvalidUTF8Key) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("data/db/rp/1"));
  std::string path = dir.Join("data/db/rp/1/000000001-000000001.tsm");
  WriteSmall(path, "cpu,host=\xff#!~#v");
  auto got = cmdtest::RunVornInspect({"verify", "-check-utf8", "-dir", dir.path()});
  ASSERT_TRUE(got.has_value());
  // The byte 0xff cannot occur in UTF-8, so one of the two keys is bad. A file with a problem gets
  // no healthy line.
  EXPECT_EQ(Body(got->out, SummaryPattern("Invalid Keys", 1, 2)), path + ": key #0 is not valid UTF-8\n");
  EXPECT_EQ(got->err, "verify: check-utf8: failed\n");
  EXPECT_EQ(got->status, 1);

  // The checksum mode does not look at keys.
  got = cmdtest::RunVornInspect({"verify", "-dir", dir.path()});
  ASSERT_TRUE(got.has_value());
  // The blocks themselves are intact, so the same file is healthy here and the status is 0.
  EXPECT_EQ(Body(got->out, SummaryPattern("Broken Blocks", 0, 4)), path + ": healthy\n");
  EXPECT_EQ(got->status, 0);
}

TEST(Verify, OnlyExactTSMExtension) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("data/db/rp/1"));
  // These are complete TSM files under other names, so a file picked up by mistake would raise the
  // total above 0. The name "tsm" has no extension at all.
  for (const char* name : {"x.TSM", "x.tsm.tmp", "x.tombstone", "tsm"}) WriteSmall(dir.Join("data/db/rp/1/") + name);
  auto r = RunVerify({"-dir", dir.path()});
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(SummaryPattern("Broken Blocks", 0, 0)))) << r.out;

  // An empty data directory prints only the summary in both modes.
  TempDir empty;
  std::filesystem::create_directories(empty.Join("data"));
  r = RunVerify({"-dir", empty.path(), "-check-utf8"});
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(SummaryPattern("Invalid Keys", 0, 0)))) << r.out;
}

TEST(Verify, UnopenableFileEndsTheWalk) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("data/db/rp/1"));
  WriteSmall(dir.Join("data/db/rp/1/a.tsm"));
  WriteFile(dir.Join("data/db/rp/1/b.tsm"), "not a tsm file");
  WriteSmall(dir.Join("data/db/rp/1/c.tsm"));
  for (bool utf8 : {false, true}) {
    std::vector<std::string> args = {"-dir", dir.path()};
    if (utf8) args.push_back("-check-utf8");
    auto r = RunVerify(args);
    EXPECT_TRUE(r.result);
    // Only a.tsm counts, with its 2 keys or 4 blocks. The file b.tsm ends the walk without a line
    // of its own, c.tsm is not reported, and the summary is still printed before the error is
    // returned.
    EXPECT_EQ(Body(r.out, utf8 ? SummaryPattern("Invalid Keys", 0, 2) : SummaryPattern("Broken Blocks", 0, 4)),
              dir.Join("data/db/rp/1/a.tsm") + ": healthy\n");
  }
}

// Files are checked side by side, yet the output is that of checking them
// one after another, whatever the number of workers: lines in walk order,
// and the first file that cannot be opened ends the walk, its error after
// a summary of the files before it.
TEST(Verify, SameOutputWithOneWorkerOrMany) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("data/db/rp/1"));
  std::filesystem::create_directories(dir.Join("data/db/rp/2"));
  for (int i = 0; i < 12; ++i) WriteSmall(dir.Join(fmt::format("data/db/rp/1/{:02d}.tsm", i)), "cpu,host=\xff#!~#v");
  // Two broken blocks in one file, then a file that is no TSM file, then
  // files that are never checked.
  std::string f = ReadFile(dir.Join("data/db/rp/1/05.tsm"));
  for (const auto& k : tsm1::testutil::ReadLayout(f)) {
    const size_t pos = size_t(k.entries[0].offset) + k.entries[0].size - 1;
    // The change differs from the original byte whatever its value, so both blocks surely fail
    // their checksum.
    f[pos] = char(f[pos] ^ 1);
  }
  WriteFile(dir.Join("data/db/rp/1/05.tsm"), f);
  WriteFile(dir.Join("data/db/rp/1/09.tsm"), "not a tsm file");
  for (int i = 0; i < 5; ++i) WriteSmall(dir.Join(fmt::format("data/db/rp/2/{:02d}.tsm", i)));

  for (bool utf8 : {false, true}) {
    std::vector<std::string> args = {"-dir", dir.path()};
    if (utf8) args.push_back("-check-utf8");
    std::string first;
    Error firstErr;
    // The run with one worker comes first, since its body and error are what the later runs are
    // compared with.
    for (int workers : {1, 3, 16}) {
      std::ostringstream out, err;
      // The command is set up by hand because the worker count is a field, not a flag that
      // RunVerify could pass.
      Command c;
      c.Stdout = &out;
      c.Stderr = &err;
      c.Workers = workers;
      Error e = c.Run(args);
      ASSERT_TRUE(e);
      EXPECT_EQ(err.str(), "");
      // The walk counts files 00 to 08, before the unreadable 09. These 9 files hold 18 keys, of
      // which 9 are invalid, and 36 blocks, of which 2 are broken.
      std::string body = Body(out.str(), utf8 ? SummaryPattern("Invalid Keys", 9, 18) : SummaryPattern("Broken Blocks", 2, 36));
      if (workers == 1) {
        first = body;
        firstErr = e;
        // In UTF-8 mode each of the 9 files has one problem line. In checksum mode 8 healthy lines
        // and the 2 lines of file 05 make 10.
        EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), utf8 ? 9 : 10) << body;
        EXPECT_EQ(body.find("/2/"), std::string::npos) << body;
      } else {
        EXPECT_EQ(body, first) << workers;
        EXPECT_EQ(e.message(), firstErr.message());
      }
    }
  }
}

TEST(Verify, MissingDataDirectory) {
  TempDir dir;
  auto got = cmdtest::RunVornInspect({"verify", "-dir", dir.Join("nowhere")});
  ASSERT_TRUE(got.has_value());
  // Not even a summary is printed, because the walk fails before the first file is checked.
  EXPECT_EQ(got->out, "");
  EXPECT_EQ(got->err, "verify: could not load storage files (use -dir for custom storage root): lstat " +
                          dir.Join("nowhere/data") + ": no such file or directory\n");
  EXPECT_EQ(got->status, 1);
}

TEST(Verify, Usage) {
  auto got = cmdtest::RunVornInspect({"verify", "-h"}, {.env = {{"HOME", "/home/u"}}, .dir = ""});
  ASSERT_TRUE(got.has_value());
  // The text ends with a line of a single space, which comes from the end of the usage text and
  // must be kept in both places.
  EXPECT_EQ(got->out,
            "Verifies the integrity of TSM files.\n\n"
            "Usage: vorn_inspect verify [flags]\n\n"
            "    -dir <path>\n"
            "            The root storage path.\n"
            "            Must be changed if you are using a non-default storage directory.\n"
            "            Defaults to \"/home/u/.dovive\".\n"
            "    -check-utf8 \n"
            "            Verify series keys are valid UTF-8.\n"
            "            This check skips verification of block checksums.\n"
            " ");
  EXPECT_EQ(got->status, 2);

  // The default root follows HOME.
  got = cmdtest::RunVornInspect({"verify"}, {.env = {{"HOME", "/nonexistent-home"}}, .dir = ""});
  ASSERT_TRUE(got.has_value());
  // Looks only for the part that names the path, which shows that HOME was followed and "data"
  // appended; the system's reason after it is left open.
  EXPECT_NE(got->err.find("lstat /nonexistent-home/.dovive/data: "), std::string::npos) << got->err;

  // Without HOME the root is "/.dovive".
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  auto r = RunVerify({});
  // Put back before the checks, because the environment is shared with the tests that run later in
  // this process.
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(r.result.message().find("could not load storage files (use -dir for custom storage root): lstat "
                                    "/.dovive/data: "),
            0u)
      << r.result.message();
}

// Truncations at every length and random byte flips of a small file: every
// problem line is one of the known forms, and a failure is the open error.
TEST(Verify, DamagedFilesNeverCrash) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("data"));
  std::string path = dir.Join("data/x.tsm");
  WriteSmall(path);
  const std::string good = ReadFile(path);
  // Matched against one line at a time without its newline, and the whole line must fit one of the
  // forms.
  const std::regex line("(.*: healthy|.*: got [0-9]+ but expected [0-9]+ for key \\[[0-9 ]*\\], block [0-9]+|"
                        ".*: could not get checksum for key \\[\\] block [0-9]+ due to error: \".*\"|"
                        ".*: key #[0-9]+ is not valid UTF-8)");
  auto check = [&](const std::string& data) {
    WriteFile(path, data);
    for (bool utf8 : {false, true}) {
      std::vector<std::string> args = {"-dir", dir.path()};
      if (utf8) args.push_back("-check-utf8");
      auto r = RunVerify(args);
      // The counts depend on the damage, so only the heading of the summary is fixed. The returned
      // error is not checked, since a damaged file may or may not still open.
      std::istringstream in(Body(r.out, utf8 ? "Invalid Keys: .*\n" : "Broken Blocks: .*\n"));
      for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
  };
  for (size_t n = 0; n < good.size(); ++n) check(good.substr(0, n));
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string d = good;
    // Three bytes change in each round, so damage in several places can meet in one file. The
    // fixed seed makes the rounds repeatable.
    for (int k = 0; k < 3; ++k) d[rng() % d.size()] = char(rng());
    check(d);
  }
}

}  // namespace
}  // namespace vorn::tsm
