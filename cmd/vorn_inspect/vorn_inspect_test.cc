// Runs the vorn_inspect program itself.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <snappy.h>

#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "cmd/vorn_inspect/vorn_inspect_test_util.h"
#include "pkg/binaryutil/binaryutil.h"
#include "pkg/cmdtest/cmdtest.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/engine/tsm1/wal_entry.h"

namespace vorn {
namespace {

using namespace inspecttest;

// Writes a WAL segment of one write entry holding `n` integer values of one
// key: a kind byte, the big-endian length and the Snappy-compressed entry.
void WriteSegment(const std::string& path, int n) {
  // Builds the segment by hand from the marshalled entry. The ASSERT below can only stand in a
  // function returning void, and on failure it leaves this helper, not the calling test.
  tsm1::Values values;
  // The same number serves for both arguments, so n = 3 gives three points at 0, 1 and 2.
  for (int i = 0; i < n; ++i) values.push_back(tsm1::NewIntegerValue(i, i));
  tsm1::WriteWALEntry e({{"cpu,host=a#!~#count", values}});
  auto payload = e.MarshalBinary();
  ASSERT_TRUE(payload.has_value());
  std::string compressed;
  snappy::Compress(payload->data(), payload->size(), &compressed);
  // The length counts the compressed bytes, not the payload: 300 of them give the type byte
  // followed by 00 00 01 2C.
  std::string frame(1, char(e.Type()));
  binaryutil::AppendUint32BE(&frame, uint32_t(compressed.size()));
  // An output stream creates a file but not its directories, so the parent must exist first.
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // segment is complete when the function returns.
  std::ofstream(path, std::ios::binary) << frame << compressed;
}

// The help text, built from its layout: each command line is four blanks,
// the name padded to 21 characters, and the description.
std::string HelpText() {
  // The order here is the order of the output, as the whole text is compared. The tests below also
  // run verify-tombstone, dumptsmdev and dumptsmwal, which the help must leave out.
  const std::pair<const char*, const char*> commands[] = {
      {"deletetsm", "bulk measurement deletion of raw tsm file"},
      {"dumptsi", "dumps low-level details about tsi1 files"},
      {"dumptsm", "dumps low-level details about tsm1 files"},
      {"export", "exports raw data from a shard to line protocol"},
      {"buildtsi", "generates tsi1 indexes from tsm1 data"},
      {"help", "display this help message"},
      {"report", "displays a shard level cardinality report"},
      {"report-disk", "displays a shard level disk usage report"},
      {"verify", "verifies integrity of TSM files"},
      {"verify-seriesfile", "verifies integrity of the Series file"},
  };
  std::string s = "Usage: vorn_inspect [[command] [arguments]]\n\nThe commands are:\n\n";
  // For example, "verify" is followed by 15 blanks and "verify-seriesfile" by 4, so each
  // description starts after 25 characters.
  for (const auto& [name, desc] : commands) s += fmt::format("    {:<21}{}\n", name, desc);
  s += "\n\"help\" is the default command.\n\n";
  s += "Use \"vorn_inspect [command] -help\" for more information about a command.\n";
  return s;
}

TEST(VornInspect, HelpText) {
  using Args = std::vector<std::string>;
  // A leading flag, even an unknown one such as -x, selects the help text. In the last case it
  // also keeps the verify command after it from running.
  for (const Args& args : {Args{}, Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-x"}, Args{"help"},
                           Args{"help", "-x"}, Args{"-x", "verify"}}) {
    auto got = cmdtest::RunVornInspect(args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->out, HelpText()) << testing::PrintToString(args);
    EXPECT_EQ(got->err, "");
    EXPECT_EQ(got->status, 0);
  }
}

TEST(VornInspect, UnknownCommand) {
  using Args = std::vector<std::string>;
  // The name is the word the error must quote. Command names are case-sensitive, and after help or
  // a leading flag the first word is looked up as a command, so "-h foo bar" complains of foo and
  // not of bar.
  struct Case {
    Args args;
    const char* name;
  } cases[] = {
      {{"VERIFY"}, "VERIFY"},
      {{"Verify", "-dir", "x"}, "Verify"},
      {{"help", "foo"}, "foo"},
      {{"-h", "foo", "bar"}, "foo"},
  };
  for (const Case& c : cases) {
    auto got = cmdtest::RunVornInspect(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->out, "");
    EXPECT_EQ(got->err, fmt::format("unknown command \"{}\"\nRun 'vorn_inspect help' for usage\n", c.name));
    EXPECT_EQ(got->status, 1);
  }
}

TEST(VornInspect, HelpOfACommandPrintsItsUsageAndExitsTwo) {
  // The usage text shows a default path under HOME, so both runs get the same fixed value;
  // otherwise the texts would depend on who runs the test.
  auto help = cmdtest::RunVornInspect({"help", "verify"}, {{{"HOME", "/home/op"}}, ""});
  ASSERT_TRUE(help.has_value()) << help.error().message();
  auto direct = cmdtest::RunVornInspect({"verify", "-h"}, {{{"HOME", "/home/op"}}, ""});
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(help->status, 2);
  EXPECT_EQ(help->out, direct->out);
  EXPECT_EQ(help->err, direct->err);
  // Equality alone would also hold if both runs printed nothing, so the usage line and the default
  // path are looked for as well.
  EXPECT_NE(help->out.find("Usage: vorn_inspect verify [flags]"), std::string::npos) << help->out;
  EXPECT_NE(help->out.find("/home/op/.dovive"), std::string::npos) << help->out;
}

// Every command whose standard output cannot be written fails with status 1
// and says so, whether the loss shows at the final flush (small outputs) or
// while the command is still writing (large ones).
TEST(VornInspect, LostStandardOutputFailsEveryCommand) {
  // On Linux each write to this device fails with "no space left on device", which stands in for a
  // full disk. Systems without it skip the test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  sampledata::Options opts;
  opts.hosts = 40;
  opts.points = 300;
  opts.files_per_shard = 1;
  ASSERT_FALSE(sampledata::Generate(dir.Join("s"), opts));
  const std::string data = dir.Join("s/data"), shard = data + "/sensors/default/1";
  const std::string tsm = shard + "/000000001-000000001.tsm";
  // The segment lies under the same sensors/default/1 path as the shard, so the export cases can
  // name both trees.
  const std::string wal = dir.Join("wal/sensors/default/1/_00001.wal");
  WriteSegment(wal, 20000);
  // The name is the prefix expected in the error, which can differ from the command typed:
  // dumptsmdev reports as dumptsm.
  struct Case {
    Args args;
    const char* name;
  } cases[] = {
      {{"help"}, "help"},
      {{"verify", "-dir", dir.Join("s")}, "verify"},
      {{"verify", "-dir", dir.Join("s"), "-check-utf8"}, "verify"},
      {{"verify-tombstone", "-path", data, "-vv"}, "verify-tombstone"},
      {{"dumptsm", tsm}, "dumptsm"},
      {{"dumptsmdev", "-all", tsm}, "dumptsm"},
      {{"dumptsmwal", wal}, "dumptsmwal"},
      {{"deletetsm"}, "deletetsm"},
      {{"report", shard}, "report"},
      {{"report-disk", "-detailed", data}, "report-disk"},
      {{"export", "-datadir", data, "-waldir", dir.Join("wal"), "-out", "-"}, "export"},
      // The export file is written, but the progress lines on standard
      // output are lost.
      {{"export", "-datadir", data, "-waldir", dir.Join("wal"), "-out", dir.Join("out")}, "export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The first run shows that the command succeeds and prints something when its output can be
    // written. Without it, the failure below could have another cause. As each command runs twice
    // on shared data, a new case must leave that data usable.
    auto ok = cmdtest::RunVornInspect(c.args);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->status, 0) << ok->err;
    EXPECT_FALSE(ok->out.empty());

    // Same arguments, with only standard output changed.
    auto lost = cmdtest::RunVornInspect(c.args, {.env = {}, .dir = "", .stdout_path = "/dev/full"});
    ASSERT_TRUE(lost.has_value()) << lost.error().message();
    EXPECT_EQ(lost->status, 1);
    // Only the end is compared, since a command may write other lines to standard error first.
    EXPECT_TRUE(lost->err.ends_with(std::string(c.name) + ": write to standard output failed\n")) << lost->err;
  }
}

// A FIFO, a socket or a directory where a command expects a data file is an
// error naming it; nothing waits for a FIFO's other end.
TEST(VornInspect, FilesThatAreNotRegularAreErrorsNotHangs) {
  enum Kind { kFifo, kSocket, kDir };
  for (Kind kind : {kFifo, kSocket, kDir}) {
    SCOPED_TRACE(kind);
    // Each kind gets a fresh directory, because mkfifo and bind both fail on a path that already
    // exists.
    TempDir dir;
    const std::string tsm = dir.Join("data/db/rp/1/a.tsm"), wal = dir.Join("wal/db/rp/1/_00001.wal");
    for (const std::string& p : {tsm, wal}) {
      fs::create_directories(fs::path(p).parent_path());
      if (kind == kFifo) {
        // A plain open of a FIFO for reading blocks until a writer appears, and here none ever
        // does.
        ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
      } else if (kind == kDir) {
        fs::create_directory(p);
      } else {
        // Binding a Unix socket creates its file, and closing the descriptor leaves that file in
        // place for the commands to find.
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must be strictly shorter than the array, because the copy below includes the
        // terminating NUL.
        ASSERT_LT(p.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(sock);
      }
    }
    // The expected text is the command and the offending path; the shared ending is added at the
    // check. For export both the TSM file and the WAL segment are unfit, and the TSM file is the
    // one reported.
    struct Case {
      Args args;
      std::string err;
    } cases[] = {
        {{"verify", "-dir", dir.Join("")}, "verify: " + tsm},
        {{"dumptsm", tsm}, "dumptsm: " + tsm},
        {{"deletetsm", "-measurement", "cpu", tsm}, "deletetsm: " + tsm},
        {{"dumptsmwal", wal}, "dumptsmwal: " + wal},
        {{"export", "-datadir", dir.Join("data"), "-waldir", dir.Join("wal"), "-out", "-"}, "export: " + tsm},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      // A command that blocks is stopped after 20 seconds and shows up as timed_out, so a hang
      // fails the test instead of stalling it.
      auto got = cmdtest::RunVornInspect(c.args, {.env = {}, .dir = "", .timeout_ms = 20000});
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->timed_out);
      EXPECT_EQ(got->status, 1);
      EXPECT_TRUE(got->err.ends_with(c.err + ": not a regular file\n")) << got->err;
    }
  }
}

}  // namespace
}  // namespace vorn
