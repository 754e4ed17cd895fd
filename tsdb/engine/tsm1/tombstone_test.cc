/*
 * Checks the Tombstoner from outside: tombstone files are written by hand or through the class,
 * then read back with a walk or compared byte by byte. The builders for integers and records spell
 * out the disk layout independently of the code under test, so an error in its encoding cannot
 * cancel itself out. Tests use a temporary directory and list its entries to prove that commits,
 * rollbacks and failures leave no temporary file. A second Tombstoner is often opened on the same
 * path, because an instance keeps its file status and walk position between calls.
 */
#include "tsdb/engine/tsm1/tombstone.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::tsm1 {
namespace {

using testutil::GunzipTail;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
namespace fs = std::filesystem;

// With kMax, the range that stands for all time: what Add records and what a version 1 line reads
// as.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Owns its key, so it can outlive the walk's callback; equality and printing serve the EXPECT
// macros.
struct Stone {
  std::string key;
  int64_t min, max;
  friend bool operator==(const Stone&, const Stone&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Stone& s) {
    return os << s.key << "[" << s.min << "," << s.max << "]";
  }
};

// An error from the walk discards the tombstones collected before it. On a version 4 file each
// successful call also moves the instance's resume point, so a repeated call returns only what was
// appended in between.
Result<std::vector<Stone>> WalkAll(Tombstoner& t) {
  std::vector<Stone> out;
  Error err = t.Walk([&](const Tombstone& ts) {
    out.push_back({std::string(ts.Key), ts.Min, ts.Max});
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

std::string BE32(uint32_t v) {
  std::string s(4, '\0');
  // Shifts by 24, 16, 8 and 0, most significant byte first: 0x00001502 becomes 00 00 15 02.
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (24 - 8 * i));
  return s;
}
// The high half is shifted as unsigned, so a negative time keeps its two's complement bits: -1
// becomes eight FF bytes.
std::string BE64(int64_t v) { return BE32(uint32_t(uint64_t(v) >> 32)) + BE32(uint32_t(v)); }
std::string Record(const std::string& key, int64_t min, int64_t max) { return BE32(uint32_t(key.size())) + key + BE64(min) + BE64(max); }

// Every entry of the directory, for checks that no temporary file is left.
std::vector<std::string> Entries(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting makes the result comparable with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Tombstone, Names) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/d/000000001-000000002.tsm", "/d/000000001-000000002.tombstone"},
      {"/d/x.tsm.tmp", "/d/x.tsm.tombstone"},
      {"/d/000000001-000000002.tombstone", "/d/000000001-000000002.tombstone"},
      {"noext", "noext.tombstone"},
  };
  // Only the last extension is replaced, so "x.tsm.tmp" keeps its ".tsm", and a path already
  // ending in "tombstone" is unchanged.
  for (const Case& c : cases) EXPECT_EQ(tombstonePath(c.path), c.want) << c.path;
}

TEST(Tombstone, NoFile) {
  TempDir dir;
  Tombstoner t(dir.Join("1.tsm"));
  EXPECT_EQ(WalkAll(t).value(), std::vector<Stone>{});
  EXPECT_FALSE(t.HasTombstones());
  EXPECT_FALSE(t.TombstoneStats().TombstoneExists);
  // The answer is cached.
  WriteFile(dir.Join("1.tombstone"), "key\n");
  EXPECT_FALSE(t.TombstoneStats().TombstoneExists);
  Tombstoner fresh(dir.Join("1.tsm"));
  TombstoneStat st = fresh.TombstoneStats();
  EXPECT_TRUE(st.TombstoneExists);
  EXPECT_EQ(st.Path, dir.Join("1.tombstone"));
  EXPECT_EQ(st.Size, 4u);
  EXPECT_GT(st.LastModified, 0);
  EXPECT_TRUE(fresh.HasTombstones());
  EXPECT_TRUE(fresh.Delete().ok());
  EXPECT_FALSE(fs::exists(dir.Join("1.tombstone")));
  // The file is already gone here, deleted through the other instance; deleting a missing file
  // succeeds.
  EXPECT_TRUE(t.Delete().ok());
}

TEST(Tombstone, ReadsEveryVersion) {
  TempDir dir;
  const std::string path = dir.Join("1.tsm");
  const std::string tomb = dir.Join("1.tombstone");
  struct Case {
    std::string name, contents;
    std::vector<Stone> want;
  } cases[] = {
      {"empty v1", "", {}},
      {"short file", std::string("\x00\x00\x15", 3), {}},
      {"v1 crlf and blank lines", "cpu#!~#a\r\n\r\n\ncpu#!~#b\r\n", {{"cpu#!~#a", kMin, kMax}, {"cpu#!~#b", kMin, kMax}}},
      {"v1 last line without newline", "aa\nbb", {{"aa", kMin, kMax}, {"bb", kMin, kMax}}},
      {"v2", BE32(v2header) + Record("0123456789", 5, 7) + Record("k", -1, 1),
       {{"0123456789", 5, 7}, {"k", -1, 1}}},
      {"v2 header only", BE32(v2header), {}},
  };
  // A file shorter than the 4-byte header reads as empty without an error, as does a version 2
  // file that ends right after its header.
  for (const Case& c : cases) {
    WriteFile(tomb, c.contents);
    Tombstoner t(path);
    auto got = WalkAll(t);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Unlike version 2, a bare version 3 header is an error: a gzip stream must follow, and even an
  // empty one has bytes of its own.
  WriteFile(tomb, BE32(v3header));
  Tombstoner v3(path);
  EXPECT_TRUE(WalkAll(v3).error().Is(ErrEOF));

  // The first line and its newline fill exactly 65536 bytes; the second needs 65537, and the walk
  // fails.
  WriteFile(tomb, std::string(65535, 'x') + "\n" + std::string(65536, 'y') + "\n");
  Tombstoner longLine(path);
  EXPECT_EQ(WalkAll(longLine).error().message(), "bufio.Scanner: token too long");
}

TEST(Tombstone, DamagedRecordsAreErrorsNamingTheOffset) {
  TempDir dir;
  // The damaged record starts at 25: 4 bytes of header plus 21 for the first record (4 length, 1
  // key, 16 times). It claims a 1000-byte key but only 3 bytes follow. The intact record before it
  // still reaches the callback.
  WriteFile(dir.Join("1.tombstone"), BE32(v2header) + Record("a", 1, 2) + BE32(1000) + "abc");
  Tombstoner t(dir.Join("1.tsm"));
  std::vector<std::string> seen;
  Error err = t.Walk([&](const Tombstone& ts) {
    seen.emplace_back(ts.Key);
    return Error();
  });
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_NE(err.message().find("record at offset 25"), std::string::npos) << err.message();
}

TEST(Tombstone, Version4AppendsOneMemberPerCommit) {
  TempDir dir;
  const std::string tomb = dir.Join("000000001-000000001.tombstone");
  Tombstoner t(dir.Join("000000001-000000001.tsm"));
  std::vector<std::string> ab = {"a", "b"};
  ASSERT_TRUE(t.AddRange(ab, 1, 2).ok());
  // Until Flush, the deletion exists only in the temporary file.
  EXPECT_TRUE(fs::exists(tomb + ".tmp"));
  EXPECT_FALSE(fs::exists(tomb));
  ASSERT_TRUE(t.Flush().ok());
  const std::string first = ReadFile(tomb);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first.substr(0, 4), BE32(v4header));
  EXPECT_EQ(GunzipTail(tomb), Record("a", 1, 2) + Record("b", 1, 2));

  std::vector<std::string> c = {"c"};
  ASSERT_TRUE(t.AddRange(c, 3, 4).ok());
  ASSERT_TRUE(t.Flush().ok());
  const std::string second = ReadFile(tomb);
  // The earlier bytes must stay an exact prefix: a walk resumes at a byte offset, which rewriting
  // the first member could invalidate.
  EXPECT_EQ(second.substr(0, first.size()), first);
  EXPECT_EQ(GunzipTail(tomb), Record("a", 1, 2) + Record("b", 1, 2) + Record("c", 3, 4));
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"000000001-000000001.tombstone"});

  Tombstoner fresh(dir.Join("000000001-000000001.tsm"));
  EXPECT_EQ(WalkAll(fresh).value(), (std::vector<Stone>{{"a", 1, 2}, {"b", 1, 2}, {"c", 3, 4}}));
  // The next walk reads only what was appended since.
  EXPECT_EQ(WalkAll(fresh).value(), std::vector<Stone>{});
  std::vector<std::string> d = {"d"};
  ASSERT_TRUE(fresh.Add(d).ok());
  ASSERT_TRUE(fresh.Flush().ok());
  EXPECT_EQ(WalkAll(fresh).value(), (std::vector<Stone>{{"d", kMin, kMax}}));
  // This reports on the file, not on the walk position, so it stays true once everything has been
  // walked.
  EXPECT_TRUE(fresh.HasTombstones());
}

TEST(Tombstone, FilterAndRollback) {
  TempDir dir;
  Tombstoner t(dir.Join("1.tsm"), [](std::string_view k) { return k >= "b"; });
  std::vector<std::string> none = {"a"};
  ASSERT_TRUE(t.Add(none).ok());
  // When the filter rejects every key, no write is prepared and no temporary file appears.
  EXPECT_TRUE(Entries(dir).empty());

  std::vector<std::string> keys = {"a", "b", "a2", "c"};
  ASSERT_TRUE(t.Add(keys).ok());
  ASSERT_TRUE(t.Rollback().ok());
  EXPECT_TRUE(Entries(dir).empty());

  ASSERT_TRUE(t.Add(keys).ok());
  ASSERT_TRUE(t.Flush().ok());
  EXPECT_EQ(WalkAll(t).value(), (std::vector<Stone>{{"b", kMin, kMax}, {"c", kMin, kMax}}));

  // A leftover temporary file makes preparation fail until it is removed.
  WriteFile(dir.Join("1.tombstone.tmp"), "");
  EXPECT_FALSE(t.Add(keys).ok());
  EXPECT_EQ(ReadFile(dir.Join("1.tombstone.tmp")), "");
}

// Refuses each file about to be finished and notes its path, which makes a commit fail on demand.
class FailingObserver : public tsdb::FileStoreObserver {
 public:
  Error FileFinishing(const std::string& path) override {
    finishing.push_back(path);
    return err;
  }
  Error FileUnlinking(const std::string&) override { return Error(); }
  std::vector<std::string> finishing;
  const Error err = NewError("observer says no");
};

TEST(Tombstone, FailedCommitRemovesItsTemporaryFile) {
  TempDir dir;
  Tombstoner t(dir.Join("1.tsm"));
  FailingObserver obs;
  t.WithObserver(&obs);
  std::vector<std::string> keys = {"a"};
  ASSERT_TRUE(t.Add(keys).ok());
  EXPECT_EQ(t.Flush(), obs.err);
  // The observer is asked while the data still has its temporary name, so a refusal leaves the
  // real tombstone file untouched.
  EXPECT_EQ(obs.finishing, std::vector<std::string>{dir.Join("1.tombstone.tmp")});
  EXPECT_TRUE(Entries(dir).empty());

  // The version 3 rewrite is committed at once; its failure leaves nothing.
  WriteFile(dir.Join("1.tombstone"), "old\n");
  // The error comes from Add itself, as an older file is rewritten without waiting for Flush.
  EXPECT_EQ(t.Add(keys), obs.err);
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"1.tombstone"});
  EXPECT_EQ(ReadFile(dir.Join("1.tombstone")), "old\n");
}

TEST(Tombstone, OlderVersionsAreRewrittenAsVersion3KeepingTheirTombstones) {
  TempDir dir;
  const std::string tomb = dir.Join("1.tombstone");
  for (const std::string& old : {std::string("old\n"), BE32(v2header) + Record("old", 1, 9)}) {
    WriteFile(tomb, old);
    Tombstoner t(dir.Join("1.tsm"));
    auto before = WalkAll(t).value();
    std::vector<std::string> keys = {"new"};
    ASSERT_TRUE(t.AddRange(keys, 3, 4).ok());
    EXPECT_EQ(ReadFile(tomb).substr(0, 4), BE32(v3header));
    std::vector<Stone> want = before;
    want.push_back({"new", 3, 4});
    // The same instance has already walked the file once, yet gets everything again: only version
    // 4 walks resume.
    EXPECT_EQ(WalkAll(t).value(), want);
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"1.tombstone"});

    // A version 3 file is rewritten again on the next add.
    std::vector<std::string> more = {"more"};
    ASSERT_TRUE(t.Add(more).ok());
    want.push_back({"more", kMin, kMax});
    EXPECT_EQ(WalkAll(t).value(), want);
    EXPECT_EQ(GunzipTail(tomb), Record(want[0].key, want[0].min, want[0].max) + Record("new", 3, 4) +
                                    Record("more", kMin, kMax));
  }
}

TEST(Tombstone, ShortFileBecomesCompleteVersion4File) {
  TempDir dir;
  const std::string tomb = dir.Join("1.tombstone");
  WriteFile(tomb, "ab");
  Tombstoner t(dir.Join("1.tsm"));
  std::vector<std::string> keys = {"k"};
  ASSERT_TRUE(t.AddRange(keys, 1, 2).ok());
  ASSERT_TRUE(t.Flush().ok());
  EXPECT_EQ(ReadFile(tomb).substr(0, 4), BE32(v4header));
  // The two stray bytes "ab" are not carried over as a version 1 key.
  EXPECT_EQ(GunzipTail(tomb), Record("k", 1, 2));
  Tombstoner fresh(dir.Join("1.tsm"));
  EXPECT_EQ(WalkAll(fresh).value(), (std::vector<Stone>{{"k", 1, 2}}));
}

// Every prefix of a file of each version gives an error or the tombstones
// of a shorter file, never more.
TEST(Tombstone, TruncatedFiles) {
  TempDir dir;
  const std::string tomb = dir.Join("1.tombstone");
  std::vector<std::pair<std::string, std::vector<Stone>>> files;
  files.push_back({"a\r\nbb\n", {{"a", kMin, kMax}, {"bb", kMin, kMax}}});
  files.push_back({BE32(v2header) + Record("a", 1, 2) + Record("bb", 3, 4), {{"a", 1, 2}, {"bb", 3, 4}}});
  {
    // Version 3 and version 4 files written by the Tombstoner itself.
    WriteFile(tomb, "aaaa\n");
    Tombstoner t(dir.Join("1.tsm"));
    std::vector<std::string> bb = {"bb"};
    ASSERT_TRUE(t.AddRange(bb, 3, 4).ok());
    ASSERT_EQ(ReadFile(tomb).substr(0, 4), BE32(v3header));
    files.push_back({ReadFile(tomb), {{"aaaa", kMin, kMax}, {"bb", 3, 4}}});
    // With the file gone, the next add starts a version 4 file. The two flushes below give it two
    // gzip members, so a cut between them leaves a valid file holding only "a".
    fs::remove(tomb);
    std::vector<std::string> a = {"a"};
    ASSERT_TRUE(t.AddRange(a, 1, 2).ok());
    ASSERT_TRUE(t.Flush().ok());
    ASSERT_TRUE(t.AddRange(bb, 3, 4).ok());
    ASSERT_TRUE(t.Flush().ok());
    files.push_back({ReadFile(tomb), {{"a", 1, 2}, {"bb", 3, 4}}});
  }
  for (const auto& [contents, all] : files) {
    for (size_t n = 0; n <= contents.size(); ++n) {
      WriteFile(tomb, contents.substr(0, n));
      // A new instance for each length, so that no cached status or walk offset carries over from
      // the previous cut.
      Tombstoner t(dir.Join("1.tsm"));
      auto got = WalkAll(t);
      if (!got) continue;
      ASSERT_LE(got->size(), all.size()) << n;
      for (size_t i = 0; i < got->size(); ++i) {
        // A cut version 1 line yields a shorter key; every other read is exact.
        if (contents[0] != 0) {
          // A nonzero first byte marks version 1, as the other headers start with 00. Cutting
          // "a\r\nbb\n" after 4 bytes leaves the keys "a" and "b", and "b" is a prefix of "bb".
          EXPECT_EQ(all[i].key.rfind((*got)[i].key, 0), 0u) << n;
        } else {
          EXPECT_EQ((*got)[i], all[i]) << n;
        }
      }
    }
    // The whole file reads completely.
    WriteFile(tomb, contents);
    // The loop also reaches full length but skips over errors; here the complete file must read
    // without one.
    Tombstoner t(dir.Join("1.tsm"));
    EXPECT_EQ(WalkAll(t).value(), all);
  }
}

}  // namespace
}  // namespace vorn::tsm1
