/*
 * Checks the on-disk format of series segments and the life of a segment: created or opened, made
 * writable, appended to, flushed, walked, compacted, cloned and closed. A segment is a 5-byte
 * header (magic and version) followed by entries of one flag byte, an 8-byte big-endian ID and,
 * for inserts, a size-prefixed key; zeros fill the rest. Small helpers encode entries and build
 * the expected ones, and Decode reads the file itself, so that the bytes on disk can be compared
 * with what the segment object reports. Appends need InitForWrite first and reach the file on a
 * flush or a close.
 */
#include "tsdb/series_segment.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/series_key.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsdb {
namespace {

namespace fs = std::filesystem;
using models::Tag;
using testutil::DecodedEntry;
using testutil::Hex;
using testutil::LayoutDecoder;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::Unhex;
using testutil::WriteFile;

// The first byte counts the key bytes after it: "cpu" without tags is 06, 0003, the three letters
// and a tag count of 00, 7 bytes in all. A one-letter name gives 5 bytes.
std::string Key(std::string_view name, models::Tags tags = {}) { return AppendSeriesKey("", name, tags); }
// Flag and ID take 9 bytes before the key, so Insert(1, Key("a")) is 14 bytes long. The positions
// expected in the tests are sums of such lengths.
std::string Insert(uint64_t id, std::string_view key) { return AppendSeriesEntry("", SeriesEntryInsertFlag, id, key); }
std::string Tombstone(uint64_t id) { return AppendSeriesEntry("", SeriesEntryTombstoneFlag, id, {}); }

// Reads the file from disk and not the segment's own view, so entries still buffered do not show
// up. A decoding failure is recorded without stopping, because the fatal ASSERT macros work only
// in functions returning void.
std::vector<DecodedEntry> Decode(const std::string& path) {
  bool ok = false;
  auto entries = LayoutDecoder(ReadFile(path), &ok);
  EXPECT_TRUE(ok) << path;
  return entries;
}

// Flag 1 marks an insert, and pos is the file offset of the entry's flag byte; the first entry
// lies at 5, right after the header.
DecodedEntry Ins(uint64_t id, uint64_t pos, std::string name,
                 std::vector<std::pair<std::string, std::string>> tags = {}) {
  return {1, id, pos, std::move(name), std::move(tags)};
}
DecodedEntry Tomb(uint64_t id, uint64_t pos) { return {2, id, pos, "", {}}; }

// A writable segment holding the given encoded entries, flushed.
std::unique_ptr<SeriesSegment> Written(const std::string& path, uint16_t id, const std::vector<std::string>& entries) {
  auto s = CreateSeriesSegment(id, path);
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->InitForWrite().ok());
  for (const auto& e : entries) EXPECT_TRUE((*s)->WriteLogEntry(e).has_value());
  EXPECT_TRUE((*s)->Flush().ok());
  return std::move(*s);
}

TEST(SeriesSegment, NewSegmentIsFullSizeWithItsHeader) {
  TempDir dir;
  auto s = CreateSeriesSegment(0, dir.Join("0000"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(fs::file_size(dir.Join("0000")), 4194304u);
  const std::string b = ReadFile(dir.Join("0000"));
  EXPECT_EQ(Hex(b.substr(0, 5)), "5353454701");
  // Everything past the header must be zero, since a zero flag byte ends the entries for a reader.
  EXPECT_EQ(b.find_first_not_of('\0', 5), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.Join("0000.initializing")));
  EXPECT_FALSE((*s)->CanWrite("x"));  // not yet writable
  ASSERT_TRUE((*s)->InitForWrite().ok());
  // Size is the position of the next append, whereas Data spans the whole file with its unused
  // zeros.
  EXPECT_EQ((*s)->Size(), 5);
  EXPECT_EQ((*s)->Data().size(), 4194304u);
}

TEST(SeriesSegment, AppendsInsertsAndTombstones) {
  TempDir dir;
  auto s = CreateSeriesSegment(0, dir.Join("0000"));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->InitForWrite().ok());
  const std::string ins = Insert(6, Key("cpu"));
  // One flag byte, eight ID bytes, then the key: 06 counts the two length bytes, "cpu" and the tag
  // count. The total is 16 bytes, which puts the following entry at 5 + 16 = 21 and, after a
  // 9-byte tombstone, the end at 30.
  EXPECT_EQ(Hex(ins), "010000000000000006060003637075" "00");
  auto o1 = (*s)->WriteLogEntry(ins);
  auto o2 = (*s)->WriteLogEntry(Tombstone(6));
  ASSERT_TRUE(o1.has_value() && o2.has_value());
  EXPECT_EQ(*o1, 5);
  EXPECT_EQ(*o2, 21);
  EXPECT_EQ(Hex(Tombstone(6)), "020000000000000006");
  EXPECT_EQ((*s)->Size(), 30);
  // Buffered until flushed.
  EXPECT_TRUE(Decode(dir.Join("0000")).empty());
  ASSERT_TRUE((*s)->Flush().ok());
  EXPECT_EQ(Decode(dir.Join("0000")), (std::vector<DecodedEntry>{Ins(6, 5, "cpu"), Tomb(6, 21)}));

  std::vector<std::tuple<int, uint64_t, int64_t, std::string>> seen;
  // Returning an empty Error lets the walk go on to the next entry. The walk sees the same offsets
  // that WriteLogEntry returned, and a tombstone comes with an empty key.
  ASSERT_TRUE((*s)->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t off, std::string_view key) {
                    seen.emplace_back(flag, id, off, std::string(key));
                    return Error();
                  }).ok());
  EXPECT_EQ(seen, (std::vector<std::tuple<int, uint64_t, int64_t, std::string>>{{1, 6, 5, Key("cpu")}, {2, 6, 21, ""}}));
  // A key is addressed by the offset of its size byte, not of its entry, hence the 9 bytes of flag
  // and ID added to 5.
  auto key = ReadSeriesKeyFromSegments(std::span(&*s, 1), 5 + 9);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, Key("cpu"));
  // The upper part of the offset selects segment 1, which is not in the span: the answer is an
  // empty key and no error.
  auto none = ReadSeriesKeyFromSegments(std::span(&*s, 1), JoinSeriesOffset(1, 14));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Reopened, appends continue after the last entry.
  ASSERT_TRUE((*s)->Close().ok());
  SeriesSegment again(0, dir.Join("0000"));
  ASSERT_TRUE(again.Open().ok());
  // Finds the append position again by reading past the existing entries, so Size returns to 30
  // although the file is 4194304 bytes long.
  ASSERT_TRUE(again.InitForWrite().ok());
  EXPECT_EQ(again.Size(), 30);
  auto o3 = again.WriteLogEntry(Insert(14, Key("mem", {Tag{"host", "b"}})));
  ASSERT_TRUE(o3.has_value());
  EXPECT_EQ(*o3, 30);
  // No Flush came before, so this call has to write out the buffered entry for Decode to find it.
  // The segment stays readable afterwards, as the ID queries on it show.
  ASSERT_TRUE(again.CloseForWrite().ok());
  EXPECT_EQ(Decode(dir.Join("0000")).back(), Ins(14, 30, "mem", {{"host", "b"}}));
  auto max = again.MaxSeriesID();
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(*max, 14u);
  std::vector<uint64_t> ids;
  // IDs come from insert entries alone: 6 is listed although a later tombstone deletes it, and
  // that tombstone adds no second 6.
  ASSERT_TRUE(again.AppendSeriesIDs(&ids).ok());
  EXPECT_EQ(ids, (std::vector<uint64_t>{6, 14}));
}

TEST(SeriesSegment, OffsetsSizesAndNames) {
  // The segment ID sits above the low 32 bits: 3 * 2^32 + 5 = 12884901893.
  EXPECT_EQ(JoinSeriesOffset(3, 5), 12884901893);
  EXPECT_EQ(SplitSeriesOffset(12884901893), (std::pair<uint16_t, uint32_t>{3, 5}));
  EXPECT_EQ(SplitSeriesOffset(JoinSeriesOffset(65535, 0xffffffff)), (std::pair<uint16_t, uint32_t>{65535, 0xffffffff}));

  // The size doubles with each ID from 4194304 and stops growing at ID 6: 4194304 * 2^6 =
  // 268435456.
  struct {
    uint16_t id;
    uint32_t size;
  } sizes[] = {{0, 4194304}, {1, 8388608}, {2, 16777216}, {5, 134217728}, {6, 268435456}, {65535, 268435456}};
  for (auto c : sizes) EXPECT_EQ(SeriesSegmentSize(c.id), c.size) << c.id;

  // Names are hexadecimal in either case. A value that fits 32 bits is cut to its low 16, so
  // "10000" gives 0 and "ffffffff" gives 65535, while "100000000" needs 33 bits and is refused, as
  // are signs and an 0x prefix.
  struct {
    const char* name;
    int id;  // -1: not a segment
  } names[] = {{"0000", 0},      {"000a", 10},  {"00AB", 171}, {"ffff", 65535}, {"10000", 0},
               {"ffffffff", 65535}, {"100000000", -1}, {"index", -1}, {"0000.initializing", -1},
               {"index.compacting", -1}, {"", -1}, {"-1", -1}, {"+1", -1}, {"0x10", -1}};
  for (auto c : names) {
    auto r = ParseSeriesSegmentFilename(c.name);
    if (c.id < 0) {
      EXPECT_FALSE(r.has_value()) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, c.id) << c.name;
    }
  }
  EXPECT_EQ(SeriesSegmentFilename(10), "000a");
}

TEST(SeriesSegment, CanWriteUpToTheFullSize) {
  TempDir dir;
  auto s = CreateSeriesSegment(0, dir.Join("0000"));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->InitForWrite().ok());
  // The header's 5 bytes count towards the full size, so 4194299 bytes are the largest single
  // append to an empty segment of ID 0.
  const std::string fits(4194304 - 5, '\0');
  EXPECT_TRUE((*s)->CanWrite(fits));
  EXPECT_FALSE((*s)->CanWrite(fits + "x"));
  auto over = (*s)->WriteLogEntry(fits + "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ErrSeriesSegmentNotWritable);
  // The refused append must not move the append position.
  EXPECT_EQ((*s)->Size(), 5);
}

TEST(SeriesSegment, AnInvalidFlagEndsTheEntries) {
  // The literal is split so that the hex escape does not swallow the letters after it. Eight bytes
  // follow the flag, enough for an ID, yet the reader consumes just the flag byte and reports flag
  // 0.
  auto e = ReadSeriesEntry("\x07" "abcdefgh");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->flag, 0);
  EXPECT_EQ(e->id, 0u);
  EXPECT_EQ(e->size, 1u);

  TempDir dir;
  // The entry for ID 9 is whole but lies behind the invalid flag, so the walk never reaches it and
  // n stays 1.
  WriteFile(dir.Join("0000"), "SSEG\x01" + Insert(1, Key("a")) + "\x07" + Insert(9, Key("b")));
  SeriesSegment s(0, dir.Join("0000"));
  ASSERT_TRUE(s.Open().ok());
  int n = 0;
  ASSERT_TRUE(s.ForEachEntry([&](uint8_t, uint64_t, int64_t, std::string_view) {
                  ++n;
                  return Error();
                }).ok());
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(s.InitForWrite().ok());
  // Appending resumes at the invalid flag itself, right after the first 14-byte entry.
  EXPECT_EQ(s.Size(), 5 + 14);
}

TEST(SeriesSegment, HeadersAreChecked) {
  // The two end-of-data errors differ by where the input stops: ErrEOF when a field has no bytes
  // at all (magic or version), ErrUnexpectedEOF when the magic is cut in the middle.
  EXPECT_EQ(ReadSeriesSegmentHeader("").error(), ErrEOF);
  EXPECT_EQ(ReadSeriesSegmentHeader("SSE").error(), ErrUnexpectedEOF);
  EXPECT_EQ(ReadSeriesSegmentHeader("SSEG").error(), ErrEOF);
  EXPECT_EQ(ReadSeriesSegmentHeader("SSEH\x01").error(), ErrInvalidSeriesSegment);
  // Parsing the header accepts an unsupported version; it is opening a segment that refuses it.
  EXPECT_EQ(ReadSeriesSegmentHeader("SSEG\x02")->Version, 2);

  TempDir dir;
  struct Case {
    std::string bytes;
    bool readOnly;
    Error want;
    size_t sizeAfter;
  } cases[] = {
      {"SSEG\x02", false, ErrInvalidSeriesSegmentVersion, 4194304},
      {"SSEG\x02", true, ErrInvalidSeriesSegmentVersion, 5},
      {"SSE", false, ErrInvalidSeriesSegment, 4194304},  // extended first
      {"SSE", true, ErrUnexpectedEOF, 3},
      {"", true, ErrEOF, 0},
      {"XXXX\x01", true, ErrInvalidSeriesSegment, 5},
  };
  // Open grows the file to its full size before it checks the header. "SSE" therefore gains a zero
  // as its fourth byte and fails as a wrong magic, while OpenReadOnly sees three bytes, reports
  // the cut and leaves the length alone.
  for (const Case& c : cases) {
    WriteFile(dir.Join("0000"), c.bytes);
    SeriesSegment s(0, dir.Join("0000"));
    Error err = c.readOnly ? s.OpenReadOnly() : s.Open();
    EXPECT_TRUE(err.Is(c.want)) << Hex(c.bytes) << ": " << err.message();
    EXPECT_NE(err.message().find(dir.Join("0000")), std::string::npos) << err.message();
    EXPECT_TRUE(s.Data().empty());  // closed on failure
    EXPECT_EQ(fs::file_size(dir.Join("0000")), c.sizeAfter) << Hex(c.bytes);
  }
}

TEST(SeriesSegment, ReadOnlyOpenChangesNothing) {
  TempDir dir;
  {
    // Compaction with nothing deleted yields a file without zero fill, 5 + 14 + 14 = 33 bytes, so
    // any growth caused by the read-only open would show in the snapshot.
    auto src = Written(dir.Join("src"), 0, {Insert(1, Key("a")), Insert(9, Key("b"))});
    ASSERT_TRUE(src->CompactToPath(dir.Join("0000"), [](uint64_t) { return false; }).ok());
  }
  fs::remove(dir.Join("src"));
  const auto before = testutil::Snapshot(dir.path());
  ASSERT_EQ(fs::file_size(dir.Join("0000")), 5u + 2 * 14);
  {
    SeriesSegment s(0, dir.Join("0000"));
    ASSERT_TRUE(s.OpenReadOnly().ok());
    EXPECT_EQ(s.Data().size(), 33u);
    std::vector<uint64_t> ids;
    ASSERT_TRUE(s.AppendSeriesIDs(&ids).ok());
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 9}));
    EXPECT_FALSE(s.InitForWrite().ok());
    EXPECT_FALSE(s.CanWrite("x"));
    ASSERT_TRUE(s.Close().ok());
  }
  EXPECT_EQ(testutil::Snapshot(dir.path()), before);

  // A read-only walk ends at the end of a file cut inside an entry, with the
  // error naming the file and position.
  WriteFile(dir.Join("0000"), ReadFile(dir.Join("0000")).substr(0, 29));
  SeriesSegment cut(0, dir.Join("0000"));
  // Opening succeeds because it looks at the header and not at the entries. The second entry
  // starts at 19 and keeps 10 of its 14 bytes: flag, ID and the key's size byte.
  ASSERT_TRUE(cut.OpenReadOnly().ok());
  Error err = cut.ForEachEntry([](uint8_t, uint64_t, int64_t, std::string_view) { return Error(); });
  EXPECT_TRUE(err.Is(ErrSeriesDataMalformed));
  EXPECT_EQ(err.message(), "series segment " + dir.Join("0000") +
                               " at position 19: key at offset 9 runs past the end of the data (10 bytes): malformed "
                               "series data");
}

TEST(SeriesSegment, EveryCutOfAnEntryIsMalformed) {
  const std::string entry = Insert(7, Key("cpu", {Tag{"host", "a"}}));
  for (size_t n = 1; n < entry.size(); ++n) {
    // Each cut gets a heap block of exactly n bytes, so a memory checker can catch a read past the
    // end, which a view into the longer entry would hide.
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), entry.data(), n);
    auto e = ReadSeriesEntry({exact.get(), n});
    ASSERT_FALSE(e.has_value()) << n;
    EXPECT_TRUE(e.error().Is(ErrSeriesDataMalformed));
    // With fewer than 9 bytes the ID is incomplete; from 9 on the flag and ID are whole and the
    // key is what is missing.
    const std::string want = n < 9 ? "series ID at offset 1" : "key at offset 9 runs past the end";
    EXPECT_EQ(e.error().message().rfind(want, 0), 0u) << e.error().message();
  }
  EXPECT_FALSE(ReadSeriesEntry("").has_value());
}

TEST(SeriesSegment, CompactToPathDropsDeletedSeries) {
  TempDir dir;
  // The source entries lie at 5, 19, 33 and 42. Dropping both entries of ID 9 moves the insert of
  // 17 from 42 to 19.
  auto src = Written(dir.Join("0003"), 3,
                     {Insert(1, Key("a")), Insert(9, Key("b")), Tombstone(9), Insert(17, Key("c"))});
  struct Case {
    std::set<uint64_t> deleted;
    std::vector<DecodedEntry> want;
  } cases[] = {
      {{9}, {Ins(1, 5, "a"), Ins(17, 19, "c")}},
      // The highest ID is deleted (its tombstone lies in a later segment):
      // one tombstone of it stays.
      {{9, 17}, {Ins(1, 5, "a"), Tomb(17, 19)}},
      {{1, 9, 17}, {Tomb(17, 5)}},
  };
  for (const Case& c : cases) {
    const std::string out = dir.Join("out");
    // The output path is the same in each round, so from the second round on the call also has to
    // replace a file that Open had extended.
    Error err = src->CompactToPath(out, [&](uint64_t id) { return c.deleted.count(id) > 0; });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Decode(out), c.want);
    uint64_t size = 5;
    // The keys here have one-letter names and no tags, so an insert is 9 + 5 bytes; the first case
    // gives 5 + 14 + 14 = 33.
    for (const auto& e : c.want) size += e.flag == 1 ? 9 + 5 : 9;
    EXPECT_EQ(fs::file_size(out), size);  // header plus entries, no fill
    SeriesSegment s(3, out);
    ASSERT_TRUE(s.Open().ok());
    EXPECT_EQ(fs::file_size(out), 33554432u);  // opening extends it again
    ASSERT_TRUE(s.InitForWrite().ok());
    EXPECT_EQ(uint64_t(s.Size()), size);
  }
  // A tombstone kept for the highest ID is itself dropped and kept again.
  {
    auto tombOnly = Written(dir.Join("t"), 0, {Tombstone(17)});
    ASSERT_TRUE(tombOnly->CompactToPath(dir.Join("t2"), [](uint64_t) { return true; }).ok());
    EXPECT_EQ(Decode(dir.Join("t2")), (std::vector<DecodedEntry>{Tomb(17, 5)}));
  }
  // The predicate says that no series is deleted, which contradicts the tombstone of 9 in the
  // source, and compaction fails instead of choosing a side.
  Error err = src->CompactToPath(dir.Join("bad"), [](uint64_t) { return false; });
  EXPECT_EQ(err.message(), "[series id 9]: tombstone entry but exists in index");
}

TEST(SeriesSegment, MaxSeriesIDCountsInsertsOnly) {
  TempDir dir;
  auto s = Written(dir.Join("0000"), 0, {Tombstone(9), Tombstone(17)});
  auto max = s->MaxSeriesID();
  ASSERT_TRUE(max.has_value());
  // Tombstones do not count, so a segment holding only them answers 0, the same as one without
  // entries would.
  EXPECT_EQ(*max, 0u);
}

TEST(SeriesSegment, ClonesShareTheMappingAndOutliveTheSegment) {
  TempDir dir;
  auto s = Written(dir.Join("0000"), 0, {Insert(1, Key("a"))});
  auto clones = CloneSeriesSegments(std::span(&s, 1));
  ASSERT_EQ(clones.size(), 1u);
  // Equal data pointers show that cloning copies no file contents. A clone takes over the append
  // position but cannot write.
  EXPECT_EQ(clones[0]->Data().data(), s->Data().data());
  EXPECT_EQ(clones[0]->Size(), s->Size());
  EXPECT_FALSE(clones[0]->CanWrite("x"));
  EXPECT_EQ(FindSegment(clones, 0), clones[0].get());
  EXPECT_EQ(FindSegment(clones, 1), nullptr);
  // The clones hold the mapping on their own, so a key can still be read through them once the
  // original is closed.
  ASSERT_TRUE(s->Close().ok());
  auto key = ReadSeriesKeyFromSegments(clones, 5 + 9);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, Key("a"));
}

// The newest segment after a crash in the middle of an append: the entry's
// first bytes are on disk, the rest still zero.
TEST(SeriesSegment, InitForWriteDropsAnInterruptedAppend) {
  const std::string whole = Insert(1, Key("cpu", {Tag{"host", "a"}}));
  const std::string next = Insert(9, Key("cpu", {Tag{"host", "bb"}}));
  TempDir dir;
  // The cuts fall after the flag, inside the ID, after the ID, after the key's size byte, inside
  // the name and just before the tag value's length.
  for (size_t keep : {size_t(1), size_t(5), size_t(9), size_t(10), size_t(14), next.size() - 4}) {
    WriteFile(dir.Join("0000"), "SSEG\x01" + whole + next.substr(0, keep));
    testutil::CaptureOutput out;
    SeriesSegment s(0, dir.Join("0000"));
    s.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
    ASSERT_TRUE(s.Open().ok());
    Error err = s.InitForWrite();
    ASSERT_TRUE(err.ok()) << keep << ": " << err.message();
    EXPECT_EQ(uint64_t(s.Size()), 5 + whole.size()) << keep;
    const std::string b = ReadFile(dir.Join("0000"));
    // The leftover bytes must be zeroed on disk and not just skipped, or a shorter later append
    // would leave some of them behind its end.
    EXPECT_EQ(b.find_first_not_of('\0', 5 + whole.size()), std::string::npos) << keep;
    const std::string log = out.Text();
    // The logged byte count runs to the last nonzero byte of the remains: a cut of 5 keeps the
    // flag and four zero ID bytes, so it reports bytes=1.
    EXPECT_NE(log.find("msg=\"Removed the remains of an interrupted append from series segment\" path=" +
                       dir.Join("0000") + " position=" + std::to_string(5 + whole.size()) +
                       " bytes=" + std::to_string(next.substr(0, keep).find_last_not_of('\0') + 1)),
              std::string::npos)
        << log;
    // Appends go where the interrupted one began.
    auto off = s.WriteLogEntry(next);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(*off, int64_t(5 + whole.size()));
    ASSERT_TRUE(s.Close().ok());
    EXPECT_EQ(Decode(dir.Join("0000")).size(), 2u);
  }

  // Damage followed by further entries is no interrupted append.
  std::string damaged = whole;
  // The true size byte is 15. With 5 the key ends right after "cpu", and the bytes of its tags are
  // then read as if an entry began there.
  damaged[9] = char(0x05);  // the key's size field now counts 5 bytes
  WriteFile(dir.Join("0000"), "SSEG\x01" + damaged + next);
  SeriesSegment s(0, dir.Join("0000"));
  ASSERT_TRUE(s.Open().ok());
  Error err = s.InitForWrite();
  EXPECT_TRUE(err.Is(ErrSeriesDataMalformed));
  // The position is that of the damaged entry, 5, not of a later place where reading went astray.
  EXPECT_EQ(err.message(), "series segment " + dir.Join("0000") + ": damaged entry at position 5: malformed series data");
}

TEST(SeriesSegmentDeathTest, AppendingAnInvalidFlagStops) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing in
  // a plain fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AppendSeriesEntry("", 3, 1, {}), "panic: unreachable: invalid flag: 3");
}

}  // namespace
}  // namespace vorn::tsdb
