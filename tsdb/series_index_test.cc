/*
 * Checks the series index against real segments in a temporary directory. The fixture appends
 * insert and tombstone entries, builds an index file from them and opens indexes over both, while
 * a second reader decodes the built file from its byte layout alone, so that a mistake shared by
 * the index's writer and its lookups would still show. The tests then cover sizing, lookups from
 * file and memory, recovery, cloning, cancellation, and damaged or overfull files. Keys handed to
 * an index must be views into the segments, and each new index is recovered before it is queried,
 * except where opening is meant to fail.
 */
#include "tsdb/series_index.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "tsdb/series_key.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsdb {
namespace {

namespace fs = std::filesystem;
using models::Tag;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

std::string Key(std::string_view name, models::Tags tags = {}) { return AppendSeriesKey("", name, tags); }

// Segments of one partition written entry by entry.
class Fixture {
 public:
  // Starts with one segment, so that segs_.back() exists for every write.
  Fixture() { NewSegment(); }

  void NewSegment() {
    // The ID is the position in segs_, which keeps the segments ordered by ID as SeriesSegments
    // requires.
    const uint16_t id = uint16_t(segs_.size());
    auto s = CreateSeriesSegment(id, dir_.Join(SeriesSegmentFilename(id)));
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE((*s)->InitForWrite().ok());
    if (!segs_.empty()) {
      EXPECT_TRUE(segs_.back()->CloseForWrite().ok());
    }
    segs_.push_back(std::move(*s));
  }
  int64_t Insert(uint64_t id, const std::string& key) {
    // Goes to the newest segment only; the earlier ones were closed for writing when it was added.
    // The flush leaves nothing buffered when an index reads the segments next.
    auto o = segs_.back()->WriteLogEntry(AppendSeriesEntry("", SeriesEntryInsertFlag, id, key));
    EXPECT_TRUE(o.has_value());
    EXPECT_TRUE(segs_.back()->Flush().ok());
    offsets_[id] = *o;
    return *o;
  }
  // Bytes appended as they are, as an append in progress leaves them.
  void AppendRaw(const std::string& bytes) {
    EXPECT_TRUE(segs_.back()->WriteLogEntry(bytes).has_value());
    EXPECT_TRUE(segs_.back()->Flush().ok());
  }
  // Leaves offsets_ alone, so offset(id) still gives the insert entry of a deleted series.
  int64_t Tombstone(uint64_t id) {
    auto o = segs_.back()->WriteLogEntry(AppendSeriesEntry("", SeriesEntryTombstoneFlag, id, {}));
    EXPECT_TRUE(o.has_value());
    EXPECT_TRUE(segs_.back()->Flush().ok());
    return *o;
  }
  // An index recovered from the segments alone.
  std::unique_ptr<SeriesIndex> Recovered() {
    // Any index file already at the path is ignored, so every entry is replayed into memory.
    auto idx = std::make_unique<SeriesIndex>(IndexPath());
    EXPECT_TRUE(idx->OpenWithoutFile().ok());
    EXPECT_TRUE(idx->Recover(segs_).ok());
    return idx;
  }
  // Builds the index file from what the segments hold now.
  void Build(uint64_t n = 0) {
    // Works from the segments alone, so a second build does not depend on the file left by the
    // first. An n of 0 sizes the file for the recovered count; another n lets a test choose the
    // capacity apart from the entries.
    auto idx = Recovered();
    Error err = BuildSeriesIndex(*idx->Clone(), n ? n : idx->Count(), segs_, IndexPath(), nullptr);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  std::unique_ptr<SeriesIndex> Opened() {
    // Open comes first because it sets the MaxOffset after which Recover replays. Without a file,
    // Recover replays everything.
    auto idx = std::make_unique<SeriesIndex>(IndexPath());
    Error err = idx->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(idx->Recover(segs_).ok());
    return idx;
  }
  std::string IndexPath() const { return dir_.Join("index"); }
  SeriesSegments segs() const { return segs_; }
  int64_t offset(uint64_t id) { return offsets_[id]; }

 private:
  // Declared before segs_, so it is destroyed after the segments whose files lie in it.
  TempDir dir_;
  std::vector<std::unique_ptr<SeriesSegment>> segs_;
  std::map<uint64_t, int64_t> offsets_;
};

// The key and ID tables of an index file, probed with hashes computed here
// from XXH64 and the layout: slots of 16 bytes after a 69-byte header.
class LayoutLookup {
 public:
  explicit LayoutLookup(std::string file) : f_(std::move(file)) {
    cap_ = int64_t(u64(29));
    keyAt_ = u64(37);
    idAt_ = u64(53);
  }
  // Folds the 64-bit hash into a signed value that is never 0: 0 becomes 1 and a negative value is
  // negated. INT64_MIN stays as it is, since its negation would overflow.
  static int64_t Hash(std::string_view b) {
    int64_t h = int64_t(XXH64(b.data(), b.size(), 0));
    if (h == 0) h = 1;
    if (h < 0 && h != INT64_MIN) h = -h;
    return h;
  }
  // Hashes the ID's eight bytes in big-endian order, so ID 9 is seven zero bytes and then a 9.
  static int64_t HashID(uint64_t id) {
    std::string b;
    for (int i = 7; i >= 0; --i) b.push_back(char(id >> (8 * i)));
    return Hash(b);
  }
  // Slots from the home of h forward to i, around the end of the table: with 8 slots, home 6 and
  // slot 1, (1 + 8 - 6) & 7 = 3.
  int64_t dist(int64_t h, int64_t i) const { return (i + cap_ - (h & (cap_ - 1))) & (cap_ - 1); }

  // keyOf reads a key at an entry offset from the segments.
  template <typename KeyOf>
  uint64_t ID(std::string_view key, KeyOf keyOf) const {
    const int64_t h = Hash(key);
    for (int64_t d = 0, i = h & (cap_ - 1); d < cap_; ++d, i = (i + 1) & (cap_ - 1)) {
      const uint64_t off = u64(keyAt_ + uint64_t(i) * 16);
      if (off == 0) return 0;
      const std::string k = keyOf(off);
      // Robin Hood insertion would have put the key in place of an entry nearer its own home, so
      // the key is absent once the probe has come further than the resident did. The key's own
      // slot cannot trip this, as both distances are equal there.
      if (d > dist(Hash(k), i)) return 0;
      if (k == key) return u64(keyAt_ + uint64_t(i) * 16 + 8);
    }
    return 0;
  }
  // The same probe over the ID table, where the ID comes first in a slot and the offset second.
  // Comparing IDs needs no read from the segments.
  int64_t Offset(uint64_t id) const {
    const int64_t h = HashID(id);
    for (int64_t d = 0, i = h & (cap_ - 1); d < cap_; ++d, i = (i + 1) & (cap_ - 1)) {
      const uint64_t got = u64(idAt_ + uint64_t(i) * 16);
      if (got == id) return int64_t(u64(idAt_ + uint64_t(i) * 16 + 8));
      if (got == 0 || d > dist(HashID(got), i)) return 0;
    }
    return 0;
  }
  int64_t capacity() const { return cap_; }
  uint64_t u64(uint64_t at) const {
    uint64_t v = 0;
    // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
    // bytes.
    for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(f_[at + uint64_t(i)]);
    return v;
  }

 private:
  std::string f_;
  int64_t cap_;
  uint64_t keyAt_, idAt_;
};

TEST(SeriesIndex, CapacityAndFileSizeFollowTheCount) {
  struct Case {
    uint64_t count;
    int64_t capacity;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {9, 16}, {116, 128}, {117, 256}, {131072, 262144}};
  // The division by 90 rounds down: 116 * 100 / 90 is 128 and fits 128 slots exactly, while 117
  // gives 130 and needs 256. For 2^62 series the table would need more than the limit of 2^61
  // slots.
  for (auto c : cases) EXPECT_EQ(SeriesIndexCapacity(c.count), c.capacity) << c.count;
  EXPECT_FALSE(SeriesIndexCapacity(uint64_t(1) << 62).has_value());

  // The file's size depends on the count it is built for alone.
  Fixture f;
  f.Insert(1, Key("a"));
  f.Insert(9, Key("b"));
  struct {
    uint64_t n;
    // Each size is 69 + 2 * 16 * Capacity: 2 slots give 133, 16 give 581, and 262144 give 8388677.
    // The largest count comes last, because the header checks below read the file it leaves.
    uintmax_t size;
  } files[] = {{2, 133}, {9, 581}, {131072, 8388677}};
  for (auto c : files) {
    f.Build(c.n);
    EXPECT_EQ(fs::file_size(f.IndexPath()), c.size) << c.n;
  }
  auto hdr = ReadSeriesIndexHeader(ReadFile(f.IndexPath()));
  ASSERT_TRUE(hdr.has_value());
  EXPECT_EQ(hdr->Count, 131072u);
  EXPECT_EQ(hdr->Capacity, 262144);
  EXPECT_EQ(hdr->MaxSeriesID, 9u);
  EXPECT_EQ(hdr->MaxOffset, f.offset(9));
  EXPECT_EQ(hdr->KeyIDMap.Offset, 69);
  EXPECT_EQ(hdr->IDOffsetMap.Offset, 69 + 262144 * 16);
  EXPECT_EQ(hdr->IDOffsetMap.Size, 262144 * 16);
  EXPECT_EQ(ReadFile(f.IndexPath()).substr(0, 5), "SIDX\x01");
}

TEST(SeriesIndex, BuiltFileAgreesWithALookupFromTheLayout) {
  Fixture f;
  std::vector<std::pair<uint64_t, std::string>> series;
  for (uint64_t i = 0; i < 300; ++i) {
    const uint64_t id = 1 + 8 * i;
    series.emplace_back(id, Key("cpu", {Tag{"host", models::Slice::Own("h" + std::to_string(i))}}));
    f.Insert(id, series.back().second);
    // Entries 0 to 150 lie in the first segment and the rest in the second, so the lookups have to
    // resolve offsets in both.
    if (i == 150) f.NewSegment();
  }
  f.Build();
  const std::string file = ReadFile(f.IndexPath());
  LayoutLookup layout(file);
  // 300 * 100 / 90 is 333, and the next power of two is 512.
  EXPECT_EQ(layout.capacity(), 512);
  auto keyOf = [&](uint64_t off) {
    // The key follows the entry's flag byte and 8-byte ID, hence the 9.
    auto k = ReadSeriesKeyFromSegments(f.segs(), int64_t(off) + 9);
    return k ? std::string(*k) : std::string();
  };
  auto idx = f.Opened();
  // Nothing was replayed, so the answers below come from the file.
  EXPECT_EQ(idx->InMemCount(), 0u);
  EXPECT_EQ(idx->OnDiskCount(), 300u);
  for (const auto& [id, key] : series) {
    EXPECT_EQ(layout.ID(key, keyOf), id);
    EXPECT_EQ(layout.Offset(id), f.offset(id));
    EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), key), id);
    EXPECT_EQ(idx->FindOffsetByID(id), f.offset(id));
  }
  for (uint64_t i = 300; i < 400; ++i) {
    const std::string absent = Key("cpu", {Tag{"host", models::Slice::Own("h" + std::to_string(i))}});
    EXPECT_EQ(layout.ID(absent, keyOf), 0u);
    EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), absent), 0u);
    EXPECT_EQ(layout.Offset(1 + 8 * i), 0);
    EXPECT_EQ(idx->FindOffsetByID(1 + 8 * i), 0);
  }
}

// The key table is made on the first lookup by key, by any of several
// readers at once: from the inserts Recover read, then those recorded
// since, in order. What the segments hold past the last entry Recover
// applied (an append in progress; here bytes that do not decode) is not
// read.
TEST(SeriesIndex, KeyTableIsMadeOnFirstLookupFromRecoveredAndRecordedInserts) {
  Fixture f;
  const std::string a = Key("a"), b = Key("b"), c = Key("c");
  f.Insert(1, a);
  f.Insert(9, b);
  auto idx = f.Recovered();
  auto record = [&](uint64_t id, const std::string& key) {
    const int64_t offset = f.Insert(id, key);
    // The index keeps the view it is given, so it gets the bytes in the segment and not the
    // caller's string.
    auto view = ReadSeriesKeyFromSegments(f.segs(), offset + int64_t(SeriesEntryHeaderSize));
    ASSERT_TRUE(view.has_value());
    idx->Insert(*view, id, offset);
  };
  record(17, c);
  record(25, b);  // b again, under a new ID
  // The explicit length of 9 is needed because the literal holds zero bytes, which would otherwise
  // end the string.
  f.AppendRaw(std::string("\x01\0\0\0\0\0\0\0\x21", 9) + std::string(11, '\xff'));

  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Key b must give 25: the recovered ID 9 goes into the table before the recorded one, which
      // then replaces it.
      const std::pair<const std::string*, uint64_t> want[] = {{&a, 1}, {&b, 25}, {&c, 17}};
      for (const auto& [key, id] : want) {
        if (idx->FindIDBySeriesKey(f.segs(), *key) != id) ++wrong;
      }
      if (idx->FindIDBySeriesKey(f.segs(), Key("d")) != 0) ++wrong;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  // Once made, the table takes new inserts directly.
  record(33, Key("d"));
  EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), Key("d")), 33u);
}

TEST(SeriesIndex, AnswersFromFileAndMemory) {
  Fixture f;
  const std::string a = Key("a"), b = Key("b"), c = Key("c");
  f.Insert(1, a);
  f.Insert(9, b);
  f.Build();
  // After the file: a new series, a tombstone of one in the file, and a
  // series deleted and created again.
  f.Insert(17, c);
  f.Tombstone(1);
  f.Tombstone(9);
  f.Insert(25, b);

  for (bool withFile : {true, false}) {
    SCOPED_TRACE(withFile ? "file" : "memory");
    if (!withFile) fs::remove(f.IndexPath());
    auto idx = f.Opened();
    // With the file, only 17 and 25 are held in memory; without it, all four inserts are.
    // Tombstones do not lower either count.
    EXPECT_EQ(idx->InMemCount(), withFile ? 2u : 4u);
    EXPECT_EQ(idx->Count(), 4u);
    EXPECT_TRUE(idx->IsDeleted(1));
    EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), a), 0u);
    EXPECT_EQ(idx->FindOffsetByID(1), f.offset(1));  // until a rebuild drops it
    // The file still maps b to 9, which is deleted; the newer insert in memory has to win.
    EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), b), 25u);
    EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), c), 17u);
    EXPECT_FALSE(idx->IsDeleted(17));
    EXPECT_TRUE(idx->IsDeleted(33));  // never issued
    EXPECT_TRUE(idx->IsDeleted(0));
    std::string buf;
    EXPECT_EQ(idx->FindIDByNameTags(f.segs(), "c", {}, &buf), 17u);
    std::vector<std::string_view> names = {"c", "a", "b"};
    std::vector<models::Tags> tags(3);
    auto [ids, ok] = idx->FindIDListByNameTags(f.segs(), names, tags, &buf);
    // The IDs keep the order of the names, and the 0 for the deleted a makes ok false.
    EXPECT_EQ(ids, (std::vector<uint64_t>{17, 0, 25}));
    EXPECT_FALSE(ok);
    EXPECT_EQ(idx->MaxSeriesID(), 25u);
  }

  // A rebuild leaves the deleted series out.
  f.Build();
  auto idx = f.Opened();
  // The old entries of 1 and 9 are still in the segments, but they lie below the file's MaxOffset,
  // that of entry 25, so Recover does not bring them back.
  EXPECT_EQ(idx->FindOffsetByID(1), 0);
  EXPECT_EQ(idx->FindOffsetByID(9), 0);
  EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), b), 25u);
  EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), c), 17u);
}

TEST(SeriesIndex, RecoverReplaysOnlyWhatFollowsTheFile) {
  Fixture f;
  f.Insert(1, Key("a"));
  f.NewSegment();
  f.Insert(9, Key("b"));
  f.Build();
  f.Insert(17, Key("c"));
  auto idx = f.Opened();
  EXPECT_EQ(idx->InMemCount(), 1u);  // neither segment 0 nor entry 9 again
  EXPECT_EQ(idx->MaxOffset(), f.offset(17));

  // A version byte of 2 opens like 1.
  std::string file = ReadFile(f.IndexPath());
  file[4] = 2;
  WriteFile(f.IndexPath(), file);
  auto v2 = f.Opened();
  EXPECT_EQ(v2->FindIDBySeriesKey(f.segs(), Key("b")), 9u);

  // The clone answers deletions and offsets from what it copied.
  auto clone = v2->Clone();
  // Made after the copy, so it must not reach the clone's own set of tombstones.
  v2->Delete(9);
  EXPECT_FALSE(clone->IsDeleted(9));
  EXPECT_TRUE(v2->IsDeleted(9));
  EXPECT_EQ(clone->FindOffsetByID(17), f.offset(17));
  ASSERT_TRUE(v2->Close().ok());
  EXPECT_EQ(clone->FindOffsetByID(9), f.offset(9));  // the shared mapping lives on
}

TEST(SeriesIndex, CancelledBuildWritesNothing) {
  Fixture f;
  for (uint64_t i = 0; i < 1000; ++i) f.Insert(1 + 8 * i, Key("m", {Tag{"k", models::Slice::Own(std::to_string(i))}}));
  auto idx = f.Recovered();
  pool::Signal cancel;
  // Fired before the build starts, so the first check, at entry 1000, ends it.
  cancel.Fire();
  Error err = BuildSeriesIndex(*idx->Clone(), idx->Count(), f.segs(), f.IndexPath(), &cancel);
  EXPECT_EQ(err, ErrSeriesPartitionCompactionCancelled);
  EXPECT_FALSE(fs::exists(f.IndexPath()));
  // 999 entries are below the first check.
  Fixture g;
  for (uint64_t i = 0; i < 999; ++i) g.Insert(1 + 8 * i, Key("m", {Tag{"k", models::Slice::Own(std::to_string(i))}}));
  auto gi = g.Recovered();
  EXPECT_TRUE(BuildSeriesIndex(*gi->Clone(), gi->Count(), g.segs(), g.IndexPath(), &cancel).ok());
}

TEST(SeriesIndex, DamagedFilesAreRefused) {
  Fixture f;
  f.Insert(1, Key("a"));
  f.Insert(9, Key("b"));
  f.Build();
  // Two series give the smallest file: 2 slots per table, the key table at 69, the ID table at
  // 101, and 133 bytes in all.
  const std::string good = ReadFile(f.IndexPath());
  // Returns a copy with v written big-endian at the given header position, so each case damages
  // one otherwise good file.
  auto put = [](std::string s, size_t at, uint64_t v) {
    for (int i = 7; i >= 0; --i) s[at + size_t(7 - i)] = char(v >> (8 * i));
    return s;
  };
  struct Case {
    std::string file;
    Error want;
    std::string text;
  } cases[] = {
      {"", ErrEOF, "series index PATH: EOF"},
      {"SID", ErrUnexpectedEOF, "series index PATH: unexpected EOF"},
      {good.substr(0, 40), ErrUnexpectedEOF, "series index PATH: unexpected EOF"},
      {"XIDX" + good.substr(4), ErrInvalidSeriesIndex, "series index PATH: invalid series index"},
      {put(good, 29, 3), ErrSeriesIndexUnusable,
       "series index PATH: Capacity 3 is not a power of two of at least 2: invalid series index"},
      {put(good, 29, 0), ErrSeriesIndexUnusable,
       "series index PATH: Capacity 0 is not a power of two of at least 2: invalid series index"},
      {put(good, 29, 4), ErrSeriesIndexUnusable,
       "series index PATH: KeyIDMap of 32 bytes at 69 is not a table of Capacity 4 inside the file of 133 bytes: "
       "invalid series index"},
      {put(put(good, 29, uint64_t(1) << 61), 21, 1), ErrSeriesIndexUnusable,
       "series index PATH: Capacity 2305843009213693952 needs tables larger than the file of 133 bytes: "
       "invalid series index"},
      {put(good, 21, 3), ErrSeriesIndexUnusable, "series index PATH: Count 3 exceeds Capacity 2: invalid series index"},
      {put(good, 53, 120), ErrSeriesIndexUnusable,
       "series index PATH: IDOffsetMap of 32 bytes at 120 is not a table of Capacity 2 inside the file of 133 bytes: "
       "invalid series index"},
      {put(good, 37, uint64_t(-8)), ErrSeriesIndexUnusable,
       "series index PATH: KeyIDMap of 32 bytes at -8 is not a table of Capacity 2 inside the file of 133 bytes: "
       "invalid series index"},
      {good.substr(0, 132), ErrSeriesIndexUnusable,
       "series index PATH: IDOffsetMap of 32 bytes at 101 is not a table of Capacity 2 inside the file of 132 "
       "bytes: invalid series index"},
  };
  // The table cases each break one bound: 120 + 32 = 152 runs past 133 bytes, and cutting one byte
  // leaves the ID table's end at 133 outside 132. A Capacity of 2^61 would need 2^65 bytes per
  // table, more than 64 bits can express.
  for (const Case& c : cases) {
    WriteFile(f.IndexPath(), c.file);
    SeriesIndex idx(f.IndexPath());
    Error err = idx.Open();
    std::string want = c.text;
    want.replace(want.find("PATH"), 4, f.IndexPath());
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    // A header the file cannot back is an invalid index too; another magic
    // is not such a header.
    EXPECT_EQ(err.Is(ErrInvalidSeriesIndex), c.want == ErrInvalidSeriesIndex || c.want == ErrSeriesIndexUnusable);
    EXPECT_EQ(err.Is(ErrSeriesIndexUnusable), c.want == ErrSeriesIndexUnusable);
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(idx.FindIDBySeriesKey(f.segs(), Key("a")), 0u);  // closed: no file, no maps
  }
}

TEST(SeriesIndex, DamagedSlotsGiveAbsentAnswers) {
  Fixture f;
  f.Insert(1, Key("a"));
  f.Insert(9, Key("b"));
  f.Build();
  std::string file = ReadFile(f.IndexPath());
  // Every slot of both tables full of offsets and IDs that lead nowhere.
  for (size_t i = 69; i < file.size(); ++i) file[i] = char(0x7f);
  WriteFile(f.IndexPath(), file);
  // Open succeeds because the header is intact. No slot is empty now, so a probe for an absent key
  // must end without meeting a zero slot.
  auto idx = f.Opened();
  EXPECT_EQ(idx->FindIDBySeriesKey(f.segs(), Key("a")), 0u);
  EXPECT_EQ(idx->FindOffsetByID(1), 0);
  EXPECT_TRUE(idx->IsDeleted(9));
  // Offsets into the segments' zero fill or past their ends.
  for (uint64_t off : {uint64_t(4000000), uint64_t(5), uint64_t(4194300)}) {
    for (size_t slot = 0; slot < 2; ++slot) {
      // Only the offset half of both key slots changes. The IDs beside them stay nonzero, so a
      // false match would show up as a result other than 0.
      for (int b = 0; b < 8; ++b) file[69 + slot * 16 + size_t(b)] = char(off >> (8 * (7 - b)));
    }
    WriteFile(f.IndexPath(), file);
    auto damaged = f.Opened();
    EXPECT_EQ(damaged->FindIDBySeriesKey(f.segs(), Key("zz")), 0u) << off;
  }
}

TEST(SeriesIndex, OverfullTablesAreErrors) {
  Fixture f;
  for (uint64_t id : {1, 9, 17}) f.Insert(id, Key("k" + std::to_string(id)));
  auto idx = f.Recovered();
  // Built for 2 series, the three do not fit.
  Error err = BuildSeriesIndex(*idx->Clone(), 2, f.segs(), f.IndexPath(), nullptr);
  EXPECT_TRUE(err.Is(ErrSeriesDataMalformed));
  // Searching backwards from position 0 makes this a test of the message's beginning; the offset
  // that follows is left open.
  EXPECT_EQ(err.message().rfind("series index " + f.IndexPath() + ": id/offset map full at entry offset ", 0), 0u)
      << err.message();
  err = BuildSeriesIndex(*idx->Clone(), uint64_t(1) << 62, f.segs(), f.IndexPath(), nullptr);
  EXPECT_EQ(err.message(), "series index " + f.IndexPath() + ": no table can hold 4611686018427387904 series: "
                           "malformed series data");
  // The recovered index wrote no file, so this shows that neither failed build left one at the
  // path.
  EXPECT_FALSE(fs::exists(f.IndexPath()));
}

}  // namespace
}  // namespace vorn::tsdb
