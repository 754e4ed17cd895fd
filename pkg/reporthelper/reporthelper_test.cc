/*
 * Checks shard directory names and the walk against real files in a temporary directory. The
 * fixture builds and removes a tree around each test, Touch fills it, and Visits records the
 * callbacks as strings, so names, paths and order are compared in one step. The last two tests
 * call WalkShardDirs directly, because they need their own callback or an unchanged path.
 */
#include "pkg/reporthelper/reporthelper.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::reporthelper {
namespace {

namespace fs = std::filesystem;

class WalkShardDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart; tests within one process share the
    // path, so leftovers are removed first.
    root_ = fs::path(::testing::TempDir()) / ("reporthelper_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates root/rel (an empty file) with its directories.
  void Touch(const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p).put('x');
  }

  // Every call of the walk over root as "db rp id path" with path relative
  // to root.
  std::vector<std::string> Visits(Error* err) {
    std::vector<std::string> got;
    *err = WalkShardDirs(root_.string(), [&](const std::string& db, const std::string& rp, const std::string& id,
                                             const std::string& path) {
      got.push_back(db + " " + rp + " " + id + " " + fs::relative(path, root_).string());
      return Error();
    });
    return got;
  }

  fs::path root_;
};

TEST(IsShardDirTest, AcceptsPositiveDecimalIds) {
  struct Case {
    std::string dir;
    bool ok;
  };
  // The limits are tried from both sides: 0 lies just below the valid range, 9223372036854775808
  // one above the largest signed 64-bit value. "/x/7/abc" fails because only the last element
  // counts.
  const Case cases[] = {
      {"7", true},       {"/data/db/rp/10", true}, {"db/rp/007", true}, {"+7", true},
      {"/x/7/", true},   {"9223372036854775807", true},
      {"0", false},      {"-1", false},            {"abc", false},      {"", false},
      {"7a", false},     {"1.5", false},           {"+", false},        {"9223372036854775808", false},
      {"/x/7/abc", false},
  };
  for (const Case& c : cases) {
    Error err = IsShardDir(c.dir);
    EXPECT_EQ(!err, c.ok) << c.dir;
    if (err) {
      EXPECT_EQ(err.message(), "not a valid shard dir: " + c.dir);
    }
  }
}

TEST_F(WalkShardDirsTest, VisitsInNumericShardOrder) {
  Touch("db/rp/10/000000001-000000001.tsm");
  Touch("db/rp/2/000000001-000000001.tsm");
  Touch("db/rp/2/notes.txt");
  Touch("db/rp/2/digest.tsd");
  Touch("db2/autogen/007/a.tsm");
  Touch("db2/autogen/+3/a.tsm");
  fs::create_directories(root_ / "db/rp/2/dir.tsm");  // a directory, not a file
  Error err;
  // The ids compare as 2, 3, 7 and 10; sorted as text, "+3" and "007" would come first and "10"
  // before "2". The callback still gets the names as written.
  EXPECT_EQ(Visits(&err), (std::vector<std::string>{
                              "db rp 2 db/rp/2/000000001-000000001.tsm",
                              "db2 autogen +3 db2/autogen/+3/a.tsm",
                              "db2 autogen 007 db2/autogen/007/a.tsm",
                              "db rp 10 db/rp/10/000000001-000000001.tsm",
                          }));
  EXPECT_FALSE(err);
}

TEST_F(WalkShardDirsTest, RejectsTSMFileOutsideShardDir) {
  for (std::string id : {"0", "-1", "abc"}) {
    // Starts again with an empty tree, since the bad directory of an earlier round could otherwise
    // be the one reported.
    SetUp();
    Touch("db/rp/1/a.tsm");
    Touch("db/rp/" + id + "/a.tsm");
    Error err;
    EXPECT_TRUE(Visits(&err).empty()) << id;
    EXPECT_EQ(err.message(), "not a valid shard dir: " + (root_ / "db/rp" / id).string());
  }
}

TEST_F(WalkShardDirsTest, EmptyTreeAndMissingRoot) {
  Touch("db/rp/1/a.txt");
  Error err;
  EXPECT_TRUE(Visits(&err).empty());
  EXPECT_FALSE(err);

  fs::remove_all(root_);
  EXPECT_TRUE(Visits(&err).empty());
  EXPECT_EQ(err.message(), "lstat " + root_.string() + ": no such file or directory");
}

TEST_F(WalkShardDirsTest, StopsAtCallbackError) {
  Touch("db/rp/1/a.tsm");
  Touch("db/rp/2/a.tsm");
  int calls = 0;
  Error stop = NewError("stop");
  Error err = WalkShardDirs(root_.string(), [&](auto&, auto&, auto&, auto&) {
    ++calls;
    return stop;
  });
  // Two files match, so a single call shows that shard 2 was skipped after the error.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(err == stop);
}

TEST_F(WalkShardDirsTest, RelativeRootGivesRelativePaths) {
  Touch("db/rp/4/a.tsm");
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  std::vector<std::string> got;
  Error err = WalkShardDirs("db", [&](const std::string& db, const std::string& rp, const std::string& id,
                                       const std::string& path) {
    got.push_back(db + " " + rp + " " + id + " " + path);
    return Error();
  });
  // The working directory belongs to the whole process, so it is restored before the checks and
  // before TearDown removes the tree.
  fs::current_path(cwd);
  EXPECT_FALSE(err);
  // The root is only "db", yet both names are complete because they come from the absolute path.
  EXPECT_EQ(got, std::vector<std::string>{"db rp 4 db/rp/4/a.tsm"});
}

}  // namespace
}  // namespace vorn::reporthelper
