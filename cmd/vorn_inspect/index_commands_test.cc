// Runs the index-side commands of the vorn_inspect program itself (buildtsi,
// its series-file compaction, verify-seriesfile, dumptsi, reporttsi and
// verify-tombstone) on sample data and on damaged or special files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "cmd/vorn_inspect/vorn_inspect_test_util.h"
#include "pkg/cmdtest/cmdtest.h"

namespace vorn {
namespace {

using namespace inspecttest;

// Sample data with WAL segments and series files under `root`.
void WriteSample(const std::string& root) {
  ASSERT_FALSE(sampledata::Generate(root));
  ASSERT_FALSE(sampledata::GenerateWAL(root));
  ASSERT_FALSE(sampledata::GenerateSeriesFiles(root));
}

// `from` copied afresh to `to`.
void CopyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The lines of text without their log timestamps and operation IDs, which
// differ from run to run, in ascending order: what a run says, whatever the
// order in which its workers said it.
std::string SortedLines(const std::string& text) {
  static const std::regex volatileFields(R"( ?(ts|log_id)=[^ ]*)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, volatileFields, ""));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The answer to buildtsi's question to root, for runs as root.
std::string YesFile(const Scratch& dir) {
  const std::string path = dir / "yes";
  std::ofstream(path) << "y\n";
  return path;
}

struct CountedCommand {
  const char* name;
  const char* flag;
  // The arguments on the copy of the sample at root.
  std::function<Args(const std::string& root)> args;
  // What the run left on disk that the count must not change, in text.
  std::function<std::string(const std::string& root)> result;
  // Made to the copy before a run of the count table.
  std::function<void(const std::string& root)> prepare = nullptr;
};

// Every file below root with its bytes, by relative path.
std::string TreeText(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    entries.push_back(fs::relative(e.path(), root).string() + "\n" + bytes.str());
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries) out += e + "\n";
  return out;
}

std::string ReportOf(const std::string& root) {
  std::string out;
  for (const char* db : {"plant", "sensors"}) {
    auto r = cmdtest::RunVornInspect({"reporttsi", "-db-path", root + "/data/" + db});
    out += r ? r->out + r->err : r.error().message();
  }
  return out;
}

const CountedCommand kCountedCommands[] = {
    // One damaged partition gives verify-seriesfile one line to say.
    {"verify-seriesfile", "-c", [](const std::string& root) { return Args{"verify-seriesfile", "-dir", root + "/data"}; },
     nullptr, [](const std::string& root) { fs::resize_file(root + "/data/sensors/_series/03/0000", 3); }},
    {"buildtsi", "-concurrency",
     [](const std::string& root) { return Args{"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal"}; },
     ReportOf},
    {"buildtsi -compact-series-file", "-concurrency",
     [](const std::string& root) {
       return Args{"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal", "-compact-series-file"};
     },
     [](const std::string& root) { return TreeText(root + "/data/sensors/_series") + TreeText(root + "/data/plant/_series"); }},
};

// Counts from none to the largest the flag takes start no more workers than
// there is work for: each run says and leaves what the default run does, in
// about its time (the times are printed, not judged), with no signal.
TEST(IndexCommands, WorkerCountsAreBoundedByTheWork) {
  Scratch dir;
  WriteSample(dir / "sample");
  const std::string yes = YesFile(dir), root = dir / "run";
  for (const CountedCommand& c : kCountedCommands) {
    SCOPED_TRACE(c.name);
    auto run = [&](const Args& extra, std::string* said, std::string* left) {
      CopyTree(dir / "sample", root);
      if (c.prepare) c.prepare(root);
      Args args = c.args(root);
      args.insert(args.end(), extra.begin(), extra.end());
      const auto start = std::chrono::steady_clock::now();
      auto got = cmdtest::RunVornInspect(args, {.env = {}, .dir = "", .timeout_ms = 120000, .stdin_path = yes});
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->timed_out);
      EXPECT_EQ(got->status, 0) << got->err;
      *said = SortedLines(got->out) + "--\n" + SortedLines(got->err);
      *left = c.result ? c.result(root) : "";
      std::cout << fmt::format("{} {}: {:.3f} s\n", c.name, testing::PrintToString(extra), seconds);
    };
    std::string said, left;
    run({}, &said, &left);
    if (std::string(c.name) == "verify-seriesfile") {
      EXPECT_NE(said.find("Error opening segment"), std::string::npos) << said;
    }
    for (const char* count : {"0", "1", "8", "100000", "2147483647"}) {
      SCOPED_TRACE(count);
      std::string s, l;
      run({c.flag, count}, &s, &l);
      EXPECT_EQ(s, said);
      EXPECT_EQ(l, left);
    }
  }
}

// A thread that the system refuses (here: every thread, for a stack limit
// beyond the memory there is) ends the command with an error, not an abort.
TEST(IndexCommands, AThreadThatCannotStartIsAnError) {
  Scratch dir;
  WriteSample(dir / "sample");
  const std::string yes = YesFile(dir), root = dir / "run";
  for (const CountedCommand& c : kCountedCommands) {
    SCOPED_TRACE(c.name);
    CopyTree(dir / "sample", root);
    Args args = {"-c", "ulimit -s 1000000000 && exec \"$0\" \"$@\"", cmdtest::VornInspectPath()};
    for (const std::string& a : c.args(root)) args.push_back(a);
    args.insert(args.end(), {c.flag, "4"});
    auto got = cmdtest::Run("/bin/sh", args, {.env = {}, .dir = "", .timeout_ms = 60000, .stdin_path = yes});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (got->status == 1 && got->err.find("ulimit") != std::string::npos) GTEST_SKIP() << got->err;
    EXPECT_EQ(got->status, 1) << got->err;
    const std::string name = c.args(root).front();
    EXPECT_TRUE(got->err.ends_with(name + ": cannot start worker thread: resource temporarily unavailable\n"))
        << got->err;
  }
}

// Sample data of 40 hosts with a TSI index built in every shard, in small
// log files, so that partitions hold index files beside their log file.
void WriteIndexedSample(const Scratch& dir, const std::string& root) {
  sampledata::Options opts;
  opts.hosts = 40;
  opts.points = 100;
  ASSERT_FALSE(sampledata::Generate(root, opts));
  ASSERT_FALSE(sampledata::GenerateWAL(root, opts));
  ASSERT_FALSE(sampledata::GenerateSeriesFiles(root, opts));
  auto built = cmdtest::RunVornInspect({"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal",
                                        "-max-log-file-size", "40", "-batch-size", "3"},
                                       {.env = {}, .dir = "", .timeout_ms = 120000, .stdin_path = YesFile(dir)});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->status, 0) << built->err;
}

// The first file of dir whose name ends in suffix.
std::string FirstFileEndingIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(suffix)) names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// A FIFO, a directory or a link to /dev/zero named as any file of the index
// side is refused by every command that reads it, naming it, at once.
TEST(IndexCommands, FilesThatAreNotRegularAreRefused) {
  Scratch dir;
  const std::string sample = dir / "sample", root = dir / "run";
  WriteIndexedSample(dir, sample);
  const std::string db = root + "/data/sensors", shard = db + "/default/1", partition = shard + "/index/0";
  const std::string sfile = db + "/_series";
  const std::string tsl = FirstFileEndingIn(sample + "/data/sensors/default/1/index/0", ".tsl");
  const std::string tsi = FirstFileEndingIn(sample + "/data/sensors/default/1/index/0", ".tsi");
  ASSERT_FALSE(tsl.empty());
  ASSERT_FALSE(tsi.empty());
  const std::string tslPath = partition + "/" + fs::path(tsl).filename().string();
  const std::string tsiPath = partition + "/" + fs::path(tsi).filename().string();
  const Args dumpIndex = {"dumptsi", "-series-file", sfile, shard + "/index"};
  const Args dumpSeries = {"dumptsi", "-series-file", sfile, "-series", shard + "/index"};
  const Args report = {"reporttsi", "-db-path", db};
  const Args verifySeries = {"verify-seriesfile", "-dir", root + "/data"};
  const Args build = {"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal"};
  const Args compact = {"buildtsi", "-datadir", root + "/data", "-waldir", root + "/wal", "-compact-series-file"};
  auto dumpFile = [&](const std::string& path) { return Args{"dumptsi", "-series-file", sfile, path}; };
  struct Kind {
    const char* name;
    std::string path;
    std::vector<Args> commands;
  } kinds[] = {
      {"series segment", sfile + "/03/0000", {dumpIndex, report, verifySeries, build, compact}},
      {"series index", sfile + "/03/index", {dumpIndex, report, verifySeries, build, compact}},
      {"TSI log", tslPath, {dumpIndex, dumpSeries, report, dumpFile(tslPath)}},
      {"TSI index", tsiPath, {dumpIndex, dumpSeries, report, dumpFile(tsiPath)}},
      {"MANIFEST", partition + "/MANIFEST", {dumpIndex, report}},
      {"tombstone",
       shard + "/000000001-000000001.tombstone",
       {{"verify-tombstone", "-path", root + "/data"},
        {"dumptsm", shard + "/000000001-000000001.tsm"},
        {"verify", "-dir", root}}},
  };
  const std::string yes = YesFile(dir);
  for (const Kind& k : kinds) {
    for (const char* special : {"FIFO", "directory", "link to /dev/zero"}) {
      SCOPED_TRACE(std::string(k.name) + " as a " + special);
      CopyTree(sample, root);
      fs::remove(k.path);
      if (special[0] == 'F') {
        ASSERT_EQ(::mkfifo(k.path.c_str(), 0644), 0);
      } else if (special[0] == 'd') {
        fs::create_directory(k.path);
      } else {
        fs::create_symlink("/dev/zero", k.path);
      }
      for (const Args& args : k.commands) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto got = cmdtest::RunVornInspect(args, {.env = {}, .dir = "", .timeout_ms = 20000, .stdin_path = yes});
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_FALSE(got->timed_out);
        EXPECT_EQ(got->status, 1) << got->err;
        EXPECT_NE((got->out + got->err).find(k.path + ": not a regular file"), std::string::npos)
            << got->out.substr(0, 2000) << got->err;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
