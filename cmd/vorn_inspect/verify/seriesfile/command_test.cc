/*
 * Tests the verify-seriesfile command, mostly by running it through cmdtest::RunVornInspect with a
 * chosen HOME and working directory. The checks compare the exit status, the standard output and
 * the log, which LogOf splits into entries. The data directories are made afresh below a TempDir,
 * partly from hand-written segment bytes.
 */
#include "cmd/vorn_inspect/verify/seriesfile/command.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "cmd/vorn_inspect/verify/seriesfile/verify_test_util.h"
#include "pkg/cmdtest/cmdtest.h"
#include "pkg/pool/task.h"
#include "tsdb/series_test_util.h"

namespace vorn::seriesfile {
namespace {

namespace fs = std::filesystem;
using testutil::Entry;
using testutil::ParseLogfmt;
using tsdb::testutil::Snapshot;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// Written out in full rather than taken from the command, so that a change of wording there fails
// the test. Only the home directory and the processor count, which differs between machines, are
// filled in.
std::string Usage(const std::string& home) {
  return "Verifies the integrity of Series files.\n"
         "\n"
         "Usage: vorn_inspect verify-seriesfile [flags]\n"
         "\n"
         "    -dir <path>\n"
         "            Root data path.\n"
         "            Defaults to \"" + home + "/.dovive/data\".\n"
         "    -db <name>\n"
         "            Only verify this database inside of the data directory.\n"
         "    -series-file <path>\n"
         "            Path to a series file. This overrides -db and -dir.\n"
         "    -v\n"
         "            Enable verbose logging.\n"
         "    -c\n"
         "            How many concurrent workers to run.\n"
         "            Defaults to \"" + std::to_string(pool::Processors()) + "\" on this machine.\n";
}

// Expects every line to be a logfmt entry. The closing line of a failed command is plain text, so
// tests that expect status 1 search the raw error output instead. Empty output gives no entries.
std::vector<Entry> LogOf(const std::string& err) {
  std::vector<Entry> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) out.push_back(ParseLogfmt(line));
  return out;
}

// Asking for help with -h ends with the same status as an unknown flag, and both leave their text
// on standard output.
TEST(VerifySeriesFileCommand, UsageTextAndFlagErrorsEndWithStatusTwo) {
  for (const char* home : {"/home/op", ""}) {
    auto got = cmdtest::RunVornInspect({"verify-seriesfile", "-h"}, {{{"HOME", home}}, ""});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->status, 2);
    EXPECT_EQ(got->out, Usage(home));
    EXPECT_EQ(got->err, "");
  }
  auto bad = cmdtest::RunVornInspect({"verify-seriesfile", "-x"}, {{{"HOME", "/h"}}, ""});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 2);
  // The parser's message comes before the usage text in the same stream.
  EXPECT_EQ(bad->out, "flag provided but not defined: -x\n" + Usage("/h"));
  // The same text reaches an injected stream.
  std::ostringstream out;
  Command c;
  c.ProcessStdout = &out;
  // printUsage reads HOME when it is called, so the variable must be set first.
  setenv("HOME", "/x", 1);
  c.printUsage();
  EXPECT_EQ(out.str(), Usage("/x"));
}

// The default data directory follows HOME; with HOME empty it is relative.
TEST(VerifySeriesFileCommand, DefaultDirectoryFollowsHome) {
  TempDir tmp;
  fs::create_directories(tmp.Join("home/.dovive/data/db/_series/00"));
  // These five bytes are a segment's header with no entries after it, enough for the command to
  // accept the series file.
  WriteFile(tmp.Join("home/.dovive/data/db/_series/00/0000"), std::string("SSEG\x01", 5));
  // Both rows reach the same directory: the first through HOME, the second with an empty HOME and
  // the working directory set to the one that holds .dovive.
  for (auto [home, wd] : {std::pair{tmp.Join("home"), std::string()}, std::pair{std::string(), tmp.Join("home")}}) {
    // Needs -v, since "Verifying series file" is logged below the default warning level.
    auto got = cmdtest::RunVornInspect({"verify-seriesfile", "-v"}, {{{"HOME", home}}, wd});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 0) << got->err;
    auto log = LogOf(got->err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].at("msg"), "Verifying series file");
    EXPECT_EQ(log[0].at("path"), home.empty() ? ".dovive/data/db/_series" : home + "/.dovive/data/db/_series");
  }
}

// Runs each row twice: with -v to see which series files were taken and in what order, and without
// it to see that only the missing ones are reported.
TEST(VerifySeriesFileCommand, ChoosesTheSeriesFiles) {
  TempDir tmp;
  testutil::WriteSample(tmp.path(), 10);
  const std::string data = tmp.Join("data");
  // A database without a series file, and a file beside the databases.
  fs::create_directories(data + "/empty");
  WriteFile(data + "/README", "not a database");
  fs::create_directories(tmp.Join("files"));
  WriteFile(tmp.Join("files/a"), "x");
  // Compared again at the end, to show that no run changed anything below the directory.
  const auto before = Snapshot(tmp.path());

  // The third row names a directory that does not exist, so it passes only if -series-file
  // overrides the other two flags. The fourth has nothing but a plain file to look at and verifies
  // nothing. The last shows that zero workers give the same outcome as the default.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;  // the series files verified, in order
    std::vector<std::string> missing;
  } cases[] = {
      {{"-dir", data}, {data + "/plant/_series", data + "/sensors/_series"}, {data + "/empty/_series"}},
      {{"-dir", data, "-db", "sensors"}, {data + "/sensors/_series"}, {}},
      {{"-dir", "/nowhere", "-db", "nothing", "-series-file", data + "/plant/_series"}, {data + "/plant/_series"}, {}},
      {{"-dir", tmp.Join("files")}, {}, {}},
      {{"-dir", data, "-c", "0"}, {data + "/plant/_series", data + "/sensors/_series"}, {data + "/empty/_series"}},
  };
  for (const Case& c : cases) {
    // The -v must stay at index 1, because it is erased by position for the second run.
    std::vector<std::string> args = {"verify-seriesfile", "-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto got = cmdtest::RunVornInspect(args);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 0) << got->err;
    EXPECT_EQ(got->out, "");
    std::vector<std::string> files, missing;
    std::map<std::string, int> levels;
    for (const Entry& e : LogOf(got->err)) {
      EXPECT_EQ(e.count("log_id"), 1u);
      ++levels[e.at("lvl")];
      // The database without a series file is kept out of this list and is compared through
      // missing alone.
      if (e.at("msg") == "Verifying series file" && e.at("path") != data + "/empty/_series") {
        files.push_back(e.at("path"));
      }
      if (e.at("msg") == "Series file does not exist") missing.push_back(e.at("path"));
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(missing, c.missing);
    // One error entry for each missing file and no others. Indexing the map gives 0 when no error
    // was logged.
    EXPECT_EQ(levels["error"], int(c.missing.size()));

    // Without -v only the errors are logged.
    args.erase(args.begin() + 1);
    auto quiet = cmdtest::RunVornInspect(args);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->status, 0);
    auto log = LogOf(quiet->err);
    EXPECT_EQ(log.size(), c.missing.size());
    for (const Entry& e : log) EXPECT_EQ(e.at("msg"), "Series file does not exist");
  }
  EXPECT_EQ(Snapshot(tmp.path()), before);
}

// The three parts share one data directory, and each call to the command sees what the earlier
// parts left there.
TEST(VerifySeriesFileCommand, VerdictsAreLoggedErrorsFailTheCommand) {
  TempDir tmp;
  const std::string data = tmp.Join("data");
  // An index inconsistency: logged, status 0.
  fs::create_directories(data + "/db/_series/00");
  // Three entries follow the header: key "a", an entry without a key, and "a" again.
  WriteFile(data + "/db/_series/00/0000",
            std::string("SSEG\x01", 5) + tsdb::AppendSeriesEntry("", 1, 1, testutil::Key("a")) +
                tsdb::AppendSeriesEntry("", 2, 1, {}) + tsdb::AppendSeriesEntry("", 1, 1, testutil::Key("a")));
  // Run without -v, so the inconsistency is the only entry left in the log.
  auto got = cmdtest::RunVornInspect({"verify-seriesfile", "-dir", data});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 0);
  auto log = LogOf(got->err);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("lvl"), "error");
  EXPECT_EQ(log[0].at("msg"), "Index inconsistency");

  // A stray file in a series file: an error, status 1, later databases not
  // verified.
  fs::create_directories(data + "/db2/_series/00");
  WriteFile(data + "/db2/_series/00/0000", std::string("SSEG\x01", 5));
  // A plain file where a partition directory is expected. The rest of db2 is well formed, so the
  // stray file alone accounts for the failure.
  WriteFile(data + "/db2/_series/stray", "x");
  fs::create_directories(data + "/later/_series/00");
  got = cmdtest::RunVornInspect({"verify-seriesfile", "-v", "-dir", data});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 1);
  EXPECT_NE(got->err.find("verify-seriesfile: open " + data + "/db2/_series/stray: not a directory\n"),
            std::string::npos)
      << got->err;
  // db, still inconsistent, does not stop the run, but db2 does, so the name of the third database
  // must not appear at all.
  EXPECT_EQ(got->err.find("later"), std::string::npos);

  // A data directory that cannot be listed.
  got = cmdtest::RunVornInspect({"verify-seriesfile", "-dir", tmp.Join("none")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 1);
  // The whole error output is this one line: the command's name, the path and the system's
  // message, with no log entry before it.
  EXPECT_EQ(got->err, "verify-seriesfile: open " + tmp.Join("none") + ": no such file or directory\n");
}

}  // namespace
}  // namespace vorn::seriesfile
