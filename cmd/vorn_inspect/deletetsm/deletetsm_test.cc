#include "cmd/vorn_inspect/deletetsm/deletetsm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/cmdtest/cmdtest.h"
#include "pkg/format/format.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"


namespace vorn::deletetsm {
namespace {

namespace fs = std::filesystem;
using tsm1::testutil::ReadFile;
using tsm1::testutil::TempDir;
using tsm1::testutil::WriteFile;

// Float values in [0, 1) with random mantissas, which compress poorly; the
// same on every platform.
std::vector<double> Values(int n) {
  std::mt19937_64 rng(7);
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(double(rng() >> 11) * 0x1p-53);
  return v;
}

// Writes a TSM file with `blocksPerKey` copies of one float block per key,
// keys in byte order: Values(points) at the seconds 1, 2, ...
void WriteKeys(const std::string& path, std::vector<std::string> keys, int blocksPerKey = 1, int points = 2) {
  std::sort(keys.begin(), keys.end());
  std::vector<int64_t> t;
  std::vector<double> v = Values(points);
  for (int i = 0; i < points; ++i) t.push_back((i + 1) * int64_t(1000000000));
  auto data = sampledata::FloatBlock(t, v);
  ASSERT_TRUE(data.has_value());
  std::vector<sampledata::Block> blocks;
  for (const std::string& key : keys) {
    for (int b = 0; b < blocksPerKey; ++b) blocks.push_back({key, t.front(), t.back(), *data});
  }
  ASSERT_FALSE(sampledata::WriteTSMFile(path, blocks));
}

// The keys of a TSM file, after checking the CRC-32 of every block with zlib
// and that every key's blocks are all there. Fails the test when the file
// does not open as TSM.
std::vector<std::string> VerifiedKeys(const std::string& path, int blocksPerKey = 1) {
  std::vector<std::string> keys;
  auto f = tsm1::OSFile::Open(path);
  if (!f) {
    ADD_FAILURE() << f.error().message();
    return keys;
  }
  auto r = tsm1::NewTSMReader(std::move(*f));
  if (!r) {
    ADD_FAILURE() << path << ": " << r.error().message();
    return keys;
  }
  auto it = (*r)->BlockIterator();
  int blocks = 0;
  while (it->Next()) {
    auto b = it->Read();
    if (!b) {
      ADD_FAILURE() << b.error().message();
      break;
    }
    EXPECT_EQ(uint32_t(crc32(0, b->block.data(), uInt(b->block.size()))), b->checksum) << b->key;
    if (keys.empty() || keys.back() != b->key) keys.emplace_back(b->key);
    ++blocks;
  }
  EXPECT_FALSE(it->Err());
  EXPECT_EQ(blocks, int(keys.size()) * blocksPerKey);
  (void)(*r)->Close();
  return keys;
}

sampledata::CommandOutput RunDelete(const std::vector<std::string>& args) {
  return sampledata::RunCommand<Command>(args);
}

TEST(DeleteTSMTest, MeasurementNameMatchesExactly) {
  TempDir dir;
  const std::string path = dir.Join("000000001-000000001.tsm");
  WriteKeys(path, {"CPU#!~#v", "cpu#!~#v", "cpu,host=a#!~#idle", "cpu,host=a#!~#usage", "cpu2,host=a#!~#v",
                   "cp\\,u#!~#v", "mem#!~#v"});
  auto r = RunDelete({"-measurement", "cpu", path});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(VerifiedKeys(path), (std::vector<std::string>{"CPU#!~#v", "cp\\,u#!~#v", "cpu2,host=a#!~#v",
                                                           "mem#!~#v"}));
  EXPECT_FALSE(fs::exists(path + ".rewriting.tmp"));

  // The escaped name is compared unescaped.
  r = RunDelete({"-measurement", "cp,u", path});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(VerifiedKeys(path), (std::vector<std::string>{"CPU#!~#v", "cpu2,host=a#!~#v", "mem#!~#v"}));
}

TEST(DeleteTSMTest, SanitizeDropsInvalidKeys) {
  TempDir dir;
  const std::string path = dir.Join("a.tsm");
  WriteKeys(path, {
                      ",host=a#!~#v",                // empty measurement name
                      "bad\xff,host=a#!~#v",         // invalid UTF-8 in the name
                      "cpu,host=a#!~#v",             // kept
                      "cpu,host=\x01#!~#v",          // control character in a tag value
                      "cpu,ho\xef\xbf\xbdst=a#!~#v",  // U+FFFD in a tag key
                      "cpu,host=\xc3\xa9t\xc3\xa9#!~#v",  // printable non-ASCII: kept
                      "mem\t#!~#v",                  // tab in the name
                      "z\\ z,k=v\\ w#!~#v",          // escaped blanks: kept
                  });
  auto r = RunDelete({"-sanitize", path});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(VerifiedKeys(path), (std::vector<std::string>{"cpu,host=a#!~#v", "cpu,host=\xc3\xa9t\xc3\xa9#!~#v",
                                                           "z\\ z,k=v\\ w#!~#v"}));
}

TEST(DeleteTSMTest, AllBlocksDroppedLeavesInput) {
  TempDir dir;
  const std::string path = dir.Join("a.tsm");
  WriteKeys(path, {"cpu,host=a#!~#v", "cpu,host=b#!~#v"});
  const std::string before = ReadFile(path);
  auto r = RunDelete({"-measurement", "cpu", path, dir.Join("never-reached.tsm")});
  EXPECT_EQ(r.result.message(), "no values written");
  EXPECT_EQ(ReadFile(path), before);
}

TEST(DeleteTSMTest, RemovesLeftoversAndKeepsUntouchedFiles) {
  TempDir dir;
  const std::string path = dir.Join("a.tsm");
  WriteKeys(path, {"cpu#!~#v", "mem#!~#v"});
  WriteFile(path + ".rewriting.tmp", "left over from a crash");
  WriteFile(path + ".rewriting.tmp.idx.tmp", "left over too");
  auto r = RunDelete({"-measurement", "disk", path});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(VerifiedKeys(path), (std::vector<std::string>{"cpu#!~#v", "mem#!~#v"}));
  EXPECT_FALSE(fs::exists(path + ".rewriting.tmp"));
  EXPECT_FALSE(fs::exists(path + ".rewriting.tmp.idx.tmp"));
}

TEST(DeleteTSMTest, ArgumentErrors) {
  TempDir dir;
  auto r = RunDelete({});
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(r.out.starts_with("path required\n\nDeletes a measurement from a raw tsm file.\n\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("    -v\n            Enable verbose logging.")) << r.out;

  r = RunDelete({dir.Join("a.tsm")});
  EXPECT_EQ(r.result.message(), "-measurement or -sanitize flag required");

  r = RunDelete({"-measurement", "cpu", dir.Join("missing.tsm")});
  EXPECT_EQ(r.result.message(), "open " + dir.Join("missing.tsm") + ": no such file or directory");

  WriteFile(dir.Join("junk.tsm"), "junk");
  r = RunDelete({"-measurement", "cpu", dir.Join("junk.tsm")});
  EXPECT_TRUE(r.result.message().starts_with("unable to read " + dir.Join("junk.tsm") + ": ")) << r.result.message();
  EXPECT_EQ(ReadFile(dir.Join("junk.tsm")), "junk");
}

TEST(DeleteTSMTest, ProgramLogsOnlyWhenVerbose) {
  TempDir dir;
  const std::string path = dir.Join("a.tsm");
  WriteKeys(path, {"cpu#!~#v", "mem#!~#v"});
  auto r = cmdtest::RunVornInspect({"deletetsm", "-measurement", "nothing", path});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->err, "");

  r = cmdtest::RunVornInspect({"deletetsm", "-v", "-measurement", "cpu", path});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0);
  // Each log line starts with the local date and time.
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(r->err, std::regex(stamp + "processing: " + path + "\n" + stamp +
                                                  R"(deleting block: cpu#!~#v \(1970-01-01T00:00:01Z-)"
                                                  R"(1970-01-01T00:00:02Z\) sz=\d+\n)")))
      << r->err;

  r = cmdtest::RunVornInspect({"deletetsm", "-measurement", "mem", path});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->err, "deletetsm: no values written\n");
}

// The rewritten shard as the dumptsm and export commands read it.
TEST(DeleteTSMTest, ProgramResultReadsBackWithDumpAndExport) {
  TempDir dir;
  const std::string shard = dir.Join("data/db/rp/1");
  fs::create_directories(shard);
  fs::create_directories(dir.Join("wal"));
  const std::string path = shard + "/000000001-000000001.tsm";
  WriteKeys(path, {"CPU,host=a#!~#v", "cpu,host=a#!~#v", "cpu2,host=a#!~#v", "cpu#!~#w"});
  auto r = cmdtest::RunVornInspect({"deletetsm", "-measurement", "cpu", path});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 0) << r->err;

  r = cmdtest::RunVornInspect({"dumptsm", "-index", path});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0) << r->err;
  std::set<std::string> series;
  std::smatch m;
  const std::regex row(R"(\n  \d+\t[^\t]+\t+[^\t]+\t+\d+\t\d+\t([^\t]+)\t)");
  for (std::string rest = r->out; std::regex_search(rest, m, row); rest = m.suffix()) series.insert(m[1]);
  EXPECT_EQ(series, (std::set<std::string>{"CPU,host=a", "cpu2,host=a"})) << r->out;

  r = cmdtest::RunVornInspect(
      {"export", "-lponly", "-datadir", dir.Join("data"), "-waldir", dir.Join("wal"), "-out", "-"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0) << r->err;
  const std::vector<double> v = Values(2);
  std::string want;
  for (const char* series : {"CPU,host=a", "cpu2,host=a"}) {
    want += fmt::format("{} v={} 1000000000\n{} v={} 2000000000\n", series, format::AsFloat{v[0]}, series,
                        format::AsFloat{v[1]});
  }
  EXPECT_EQ(r->out, want);
}

TEST(DeleteTSMTest, KilledRewriteLeavesCompleteFile) {
  TempDir dir;
  const std::string path = dir.Join("000000001-000000001.tsm");
  constexpr int kBlocksPerKey = 4;
  std::vector<std::string> all, kept;
  for (int i = 0; i < 200; ++i) {
    all.push_back(fmt::format("cpu,host=h{:04d}#!~#v", i));
    all.push_back(fmt::format("mem,host=h{:04d}#!~#v", i));
  }
  std::sort(all.begin(), all.end());  // as the file holds them
  for (const std::string& k : all) {
    if (k.starts_with("mem")) kept.push_back(k);
  }
  WriteKeys(path, all, kBlocksPerKey, 1000);
  const std::string original = ReadFile(path);
  ASSERT_GT(original.size(), 4u << 20);
  const std::vector<std::string> args = {"deletetsm", "-measurement", "cpu", path};

  // How long a whole rewrite takes, to spread the kills over it.
  auto t0 = std::chrono::steady_clock::now();
  auto full = cmdtest::RunVornInspect(args);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->status, 0) << full->err;
  const auto span = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(VerifiedKeys(path, kBlocksPerKey), kept);

  // Kills at tenths of that span; on a loaded machine a run can take longer
  // than the measured one, so the delays go on growing until a run was seen
  // to finish. A kill only when the temporary file has appeared makes sure
  // that at least one falls in the middle of the rewrite, however the timing
  // of the others turns out.
  int sawOld = 0, sawNew = 0, sawPartial = 0;
  auto check = [&](const std::string& when) {
    // A kill during the rewrite leaves the temporary file, which the next
    // run removes.
    if (fs::exists(path + ".rewriting.tmp")) ++sawPartial;
    std::vector<std::string> keys = VerifiedKeys(path, kBlocksPerKey);
    if (keys == all) {
      ++sawOld;
    } else {
      EXPECT_EQ(keys, kept) << "after a kill " << when;
      ++sawNew;
    }
  };
  for (int step = 0; step <= 11 || (sawNew == 0 && step <= 100); ++step) {
    WriteFile(path, original);
    pid_t pid = cmdtest::Spawn(cmdtest::VornInspectPath(), args);
    ASSERT_GT(pid, 0);
    const auto delay = span * step / 10;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    ::nanosleep(&ts, nullptr);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    check("at " + std::to_string(ns) + "ns");
  }
  for (int attempt = 0; sawPartial == 0 && attempt < 20; ++attempt) {
    WriteFile(path, original);
    pid_t pid = cmdtest::Spawn(cmdtest::VornInspectPath(), args);
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    while (!fs::exists(path + ".rewriting.tmp") && (done = ::waitpid(pid, &status, WNOHANG)) == 0) {
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    check("once the temporary file existed");
  }
  // The kills fell before, during and after the rewrite.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawPartial, 0);
  EXPECT_GT(sawNew, 0);
}

}  // namespace
}  // namespace vorn::deletetsm
