/*
 * Builds a small real tree for each test and records the paths that Walk hands to its callback.
 * The tests compare that record with the expected order, then check how a callback error, SkipDir,
 * a missing root and an unreadable directory change it. ReadDirNames and Lstat are also called
 * directly on the same tree.
 */
#include "pkg/file/walk.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vorn::file {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("walk_" + std::to_string(::getpid()));
    // A directory left by an earlier process with the same id would add stray entries.
    fs::remove_all(root_);
    for (const char* d : {"b", "c/d", "c.tsm"}) fs::create_directories(root_ / d);
    // The names pin down the order: "B" sorts before "a", and "\xff" comes last only if bytes
    // compare as unsigned. Directory "c.tsm" follows the contents of "c", although sorting full
    // paths would put it first, "." being below "/".
    for (const char* f : {"a", "B", "a.tsm", "c/d/e.tsm", "c/z", "\xff"}) std::ofstream(root_ / f) << "x";
    fs::create_directory_symlink(root_ / "c", root_ / "link");
  }
  void TearDown() override {
    // Gives "b" its permissions back after UnreadableDirectory, so that the removal can read it.
    fs::permissions(root_ / "b", fs::perms::owner_all);
    fs::remove_all(root_);
  }
  // Cuts the root off by length, so the root itself becomes "" and its children start with "/".
  // The argument must begin with the root.
  std::string Rel(const std::string& p) const { return p.substr(root_.string().size()); }

  fs::path root_;
};

TEST_F(WalkTest, VisitsInByteOrder) {
  // The root is visited as given; the paths below it are cleaned.
  std::vector<std::string> seen;
  Error err = Walk(root_.string() + "/", [&](const std::string& path, const FileInfo& info) {
    seen.push_back(Rel(path) + (info.IsDir() ? "/" : ""));
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  // The root reads "//": one slash was passed in with it, the other marks a directory. "/link" has
  // no mark, since lstat reports the link and not its target.
  const std::vector<std::string> want = {
      "//", "/B", "/a", "/a.tsm", "/b/", "/c/", "/c/d/", "/c/d/e.tsm", "/c/z", "/c.tsm/", "/link", "/\xff",
  };
  EXPECT_EQ(seen, want);
}

TEST_F(WalkTest, FirstErrorStops) {
  const Error stop = NewError("stop");
  std::vector<std::string> seen;
  Error err = Walk(root_.string(), [&](const std::string& path, const FileInfo&) {
    seen.push_back(Rel(path));
    return Rel(path) == "/b" ? stop : Error();
  });
  EXPECT_EQ(err, stop);
  // The list ends with the entry whose callback failed; its siblings "c", "c.tsm", "link" and
  // "\xff" are not visited.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/B", "/a", "/a.tsm", "/b"}));

  const std::string missing = (root_ / "missing").string();
  err = Walk(missing, [](const std::string&, const FileInfo&) { return Error(); });
  EXPECT_EQ(err.message(), "lstat " + missing + ": no such file or directory");
}

TEST_F(WalkTest, SkipDirPassesOverADirectory) {
  // SkipDir for a directory leaves out what is below it; for a file or the
  // root it ends nothing and is never returned.
  for (const std::string& skip : {std::string("/c"), std::string("/a"), std::string("")}) {
    std::vector<std::string> seen;
    Error err = Walk(root_.string(), [&](const std::string& path, const FileInfo&) {
      seen.push_back(Rel(path));
      return Rel(path) == skip ? SkipDir : Error();
    });
    EXPECT_FALSE(err) << skip << ": " << err.message();
    std::vector<std::string> want = {"", "/B", "/a", "/a.tsm", "/b", "/c", "/c/d", "/c/d/e.tsm", "/c/z",
                                     "/c.tsm", "/link", "/\xff"};
    // Positions 6 to 8 hold "/c/d", "/c/d/e.tsm" and "/c/z". "/c" itself stays, having been
    // visited before it was skipped.
    if (skip == "/c") want.erase(want.begin() + 6, want.begin() + 9);
    // Skipping the root leaves only the root's own visit.
    if (skip.empty()) want.resize(1);
    EXPECT_EQ(seen, want) << skip;
  }
}

TEST_F(WalkTest, ReadDirNamesListsOneLevel) {
  auto names = ReadDirNames(root_.string());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "a.tsm", "b", "c", "c.tsm", "link", "\xff"}));
  const std::string missing = (root_ / "missing").string();
  auto none = ReadDirNames(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(none.error().Is(ErrNotExist));
  // A regular file exists but cannot be opened as a directory, so the error must differ from that
  // of a missing one.
  auto notDir = ReadDirNames((root_ / "a").string());
  ASSERT_FALSE(notDir.has_value());
  EXPECT_FALSE(notDir.error().Is(ErrNotExist));
  EXPECT_TRUE(Lstat((root_ / "link").string())->mode != 0);
  EXPECT_FALSE(Lstat((root_ / "link").string())->IsDir());  // not followed
}

TEST_F(WalkTest, UnreadableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::permissions(root_ / "b", fs::perms::none);
  std::vector<std::string> seen;
  Error err = Walk(root_.string(), [&](const std::string& path, const FileInfo&) {
    seen.push_back(Rel(path));
    return Error();
  });
  EXPECT_EQ(err.message(), "open " + (root_ / "b").string() + ": permission denied");
  // "b" was still visited: its callback ran before the attempt to read it failed.
  EXPECT_EQ(seen.back(), "/b");
}

}  // namespace
}  // namespace vorn::file
