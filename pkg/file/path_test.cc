/*
 * Checks the path functions against tables of inputs and expected results. Base, Dir and Ext share
 * one table, so their differing treatment of the same path can be read across a row; Join, Clean
 * and Rel have their own. The Rel table also holds failures, whose message is compared in full.
 */
#include "pkg/file/path.h"

#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace vorn::file {
namespace {

// The cases where hand-written copies of these rules used to part ways:
// trailing slashes, the empty path, the root, "." and ".." elements, a dot
// in a directory name, and no extension at all.
TEST(PathTest, BaseDirExt) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* ext;
  };
  // A trailing slash separates the functions: for "a/b/" Base gives "b", but Dir cuts after the
  // last slash and gives "a/b". Joining Dir and Base therefore does not always restore the path.
  const Case cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"//", "/", "/", ""},
      {"a", "a", ".", ""},
      {"a/", "a", "a", ""},
      {"a//", "a", "a", ""},
      {"a/b", "b", "a", ""},
      {"a/b/", "b", "a/b", ""},
      {"/a", "a", "/", ""},
      {"a//b", "b", "a", ""},
      {"./a/./b", "b", "a", ""},
      {".", ".", ".", "."},
      {"..", "..", ".", "."},
      {"a/..", "..", "a", "."},
      {"a/.", ".", "a", "."},
      {"a.d/b", "b", "a.d", ""},
      {"db/rp/1/000000001-000000002.tsm", "000000001-000000002.tsm", "db/rp/1", ".tsm"},
      {"dir/b.tsm.tmp", "b.tsm.tmp", "dir", ".tmp"},
      {"x.wal/", "x.wal", "x.wal", ""},
      {"a/b.", "b.", "a", "."},
      {"a/.hidden", ".hidden", "a", ".hidden"},
  };
  for (const Case& c : cases) {
    // The quotes make an empty path visible in a failure message.
    EXPECT_EQ(Base(c.path), c.base) << '"' << c.path << '"';
    EXPECT_EQ(Dir(c.path), c.dir) << '"' << c.path << '"';
    EXPECT_EQ(Ext(c.path), c.ext) << '"' << c.path << '"';
  }
}

TEST(PathTest, Join) {
  // An empty dir with "." gives ".", while two empty parts give "". In "a/../.." with "x", the
  // first ".." cancels "a" and the second stays, giving "../x".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"db/rp/1", ".", "db/rp/1"}, {"", ".", "."},          {".", "a", "a"},
      {"a//b/", "c", "a/b/c"},     {"a/../..", "x", "../x"}, {"", "", ""},
      {"/abs", "../x", "/x"},      {"a", "", "a"},           {"", "b/./c", "b/c"},
      {"data/", "db", "data/db"},  {"./data", "db", "data/db"}, {"/", "a", "/a"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(Join(dir, name), want) << dir << " + " << name;
}

TEST(CleanTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},       {"a/b", "a/b"},     {"a//b/", "a/b"},  {"./a/./b", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"}, {"/../a", "/a"},   {"/", "/"},       {"a/..", "."},      {"a/b/../../..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Clean(in), out) << in;
}

TEST(RelTest, Cases) {
  struct Case {
    std::string base, target, want;  // want empty: a failure
  };
  // "db/rp/1" and "db/rp/10" share all the bytes of the shorter one, yet are siblings, so the
  // answer must climb first.
  const Case cases[] = {
      {"db/rp", "db/rp/1/a.tsm", "1/a.tsm"},
      {"db/rp/", "db/rp", "."},
      {"", "db/a.tsm", "db/a.tsm"},
      {"db/rp/1", "db/rp/10/a.tsm", "../10/a.tsm"},
      {"db/rp/1", "db/rp/1/../../x", "../../x"},
      {"a/b/c", "a", "../.."},
      {"/data/db", "/data/db/x", "x"},
      {"/", "/x/y", "x/y"},
      {"", "/etc/passwd", ""},
      {"/data", "data/x", ""},
      {"..", "x", ""},
  };
  for (const Case& c : cases) {
    auto got = Rel(c.base, c.target);
    // Empty can mark a failure because Rel succeeds with at least one character, "." for equal
    // paths.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.base << " " << c.target << ": " << *got;
      // The message carries both paths as they were passed, not their cleaned forms.
      EXPECT_EQ(got.error().message(), "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace vorn::file
