#include "tsdb/engine/tsm1/merge_key_iterator.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/tsm_fixture_test_util.h"

namespace vorn::tsm1 {
namespace {

using testutil::TempDir;
using testutil::WriteKeys;

// Readers over one file per key list; file i holds its keys with block
// type i.
class Files {
 public:
  using KeyLists = std::vector<std::vector<std::string>>;
  explicit Files(const KeyLists& keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string path = dir_.Join(std::to_string(i) + ".tsm");
      WriteKeys(path, keys[i], uint8_t(i));
      auto f = OSFile::Open(path);
      EXPECT_TRUE(f.has_value());
      auto r = NewTSMReader(std::move(*f));
      EXPECT_TRUE(r.has_value()) << r.error().message();
      readers_.push_back(std::move(*r));
      ptrs_.push_back(readers_.back().get());
    }
  }
  ~Files() {
    for (auto& r : readers_) (void)r->Close();
  }
  std::vector<TSMFile*>& ptrs() { return ptrs_; }
  tsm1::TSMReader& reader(size_t i) { return *readers_[i]; }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<tsm1::TSMReader>> readers_;
  std::vector<TSMFile*> ptrs_;
};

std::vector<std::string> Walk(mergeKeyIterator& it) {
  std::vector<std::string> out;
  while (it.Next()) out.emplace_back(it.Read().first);
  return out;
}

TEST(MergeKeyIterator, YieldsDistinctKeysInOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> files;
    std::string seek;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"shared last key", {{"a", "c"}, {"b", "c"}}, "", {"a", "b", "c"}},
      {"shared keys everywhere", {{"a", "b", "d"}, {"b", "d"}, {"a", "c", "d"}}, "", {"a", "b", "c", "d"}},
      {"identical files", {{"k1", "k2"}, {"k1", "k2"}}, "", {"k1", "k2"}},
      {"single file", {{"x", "y", "z"}}, "", {"x", "y", "z"}},
      {"prefix sorts first", {{"cpu", "cpu#!~#v"}, {"cp", "cpu"}}, "", {"cp", "cpu", "cpu#!~#v"}},
      {"seek between keys", {{"a", "c", "e"}, {"b", "d"}}, "bb", {"c", "d", "e"}},
      {"seek on a key", {{"a", "c", "e"}}, "c", {"c", "e"}},
      {"seek past one file", {{"a", "b"}, {"c", "d"}}, "c", {"c", "d"}},
      {"seek past all files", {{"a"}, {"b"}}, "z", {}},
      {"no files", {}, "", {}},
      // Bytes compare unsigned: 0xff sorts after every ASCII key.
      {"high bytes last", {{"a", "\xff"}, {"b"}}, "", {"a", "b", "\xff"}},
  };
  for (const Case& c : cases) {
    Files files(c.files);
    mergeKeyIterator it(files.ptrs(), c.seek);
    EXPECT_EQ(Walk(it), c.want) << c.name;
    EXPECT_FALSE(it.Next()) << c.name;
  }
}

TEST(MergeKeyIterator, ReadBeforeAndAfterTheWalk) {
  Files files(Files::KeyLists{{"a", "c"}, {"b", "c"}});
  auto it = newMergeKeyIterator(files.ptrs(), "");
  EXPECT_EQ(it->Read(), std::make_pair(std::string_view(), uint8_t(0)));
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Read(), std::make_pair(std::string_view("a"), uint8_t(0)));
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Read(), std::make_pair(std::string_view("b"), uint8_t(1)));
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Read().first, "c");
  // Once ended, Next stays false and Read keeps the last key.
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Read().first, "c");
}

TEST(MergeKeyIterator, KeysAreViewsIntoTheFiles) {
  Files files(Files::KeyLists{{"alpha", "beta"}});
  mergeKeyIterator it(files.ptrs(), "");
  ASSERT_TRUE(it.Next());
  const std::string_view key = it.Read().first;
  auto [fileKey, typ] = files.reader(0).KeyAt(0);
  EXPECT_EQ(key.data(), fileKey.data());
  EXPECT_EQ(typ, 0);
}

TEST(MergeKeyIterator, KeysDeletedDuringTheWalkShiftUnderIt) {
  // The iterator keeps the key count taken at its start and walks by
  // position, one key ahead: after "a", "b" is already loaded; deleting "a"
  // shifts the rest, so "c" is skipped and the position past the shrunken
  // index yields an empty key.
  Files files(Files::KeyLists{{"a", "b", "c", "d"}});
  mergeKeyIterator it(files.ptrs(), "");
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Read().first, "a");
  ASSERT_TRUE(files.reader(0).Delete({"a"}).ok());
  std::vector<std::string> rest = Walk(it);
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "d", ""}));
}

}  // namespace
}  // namespace vorn::tsm1
