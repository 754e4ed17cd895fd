/*
 * Builds TSM and tombstone files byte by byte, opens them through TSMReader and compares the
 * results with what was written. Block data passes from EncodeBlock through BuildTSM, which adds
 * checksums and offsets, to Assemble, which puts the header, index and footer around it;
 * OpenThreeBlocks then writes the file to a temporary directory and opens it. Deletes go to a
 * tombstone file with the same stem beside the TSM file, so several tests check both the open
 * reader and those bytes. The layout is spelled out here by hand, so a format change has to be
 * repeated in these helpers. Later tests cover batches that span several deleters, and files that
 * are cut or altered at each position.
 */
#include "tsdb/engine/tsm1/reader.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {
namespace {

using testutil::GunzipTail;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
namespace fs = std::filesystem;

// Together these two bounds form the range that stands for a delete over all time.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Big-endian encoding in `width` bytes, keeping the low bytes if v is wider: BE(0x1234, 2) gives
// 0x12 0x34. Signed times and offsets are cast to uint64_t first, so negative values are stored in
// two's complement.
std::string BE(uint64_t v, int width) {
  std::string s(size_t(width), '\0');
  // The shift falls from 8 * (width - 1) to 0, which puts the most significant byte first; the
  // cast to char drops the higher bits.
  for (int i = 0; i < width; ++i) s[size_t(i)] = char(v >> (8 * (width - 1 - i)));
  return s;
}

// Covers the block bytes alone. The four checksum bytes that precede them in the file are not part
// of the sum.
uint32_t Crc(std::string_view b) { return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size()))); }

// One block of a hand-built file.
struct Blk {
  std::string key;
  uint8_t type;
  // Both ends are inclusive. They are copied into the index as given, without a check against the
  // times encoded in `data`.
  int64_t min, max;
  std::string data;  // block bytes after the checksum
};

// A key record with explicit entries, for files whose entries are damaged.
struct Rec {
  std::string key;
  uint8_t type;
  std::vector<IndexEntry> entries;
};

// Serializes the records in the order given, without sorting or checking, so that a test can store
// entries that no valid file would hold.
std::string IndexBytes(const std::vector<Rec>& recs) {
  std::string idx;
  for (const Rec& r : recs) {
    // Key length (2 bytes), key, type (1 byte), entry count (2 bytes). For "k1" with two entries
    // that is 7 bytes, followed by the entries.
    idx += BE(r.key.size(), 2) + r.key + char(r.type) + BE(r.entries.size(), 2);
    for (const IndexEntry& e : r.entries) {
      // An entry takes 28 bytes: three 8-byte fields and a 4-byte size.
      idx += BE(uint64_t(e.MinTime), 8) + BE(uint64_t(e.MaxTime), 8) + BE(uint64_t(e.Offset), 8) + BE(e.Size, 4);
    }
  }
  return idx;
}

// A TSM file of header, block area, index and footer.
std::string Assemble(const std::string& blockArea, const std::vector<Rec>& recs) {
  std::string f = BE(MagicNumber, 4) + char(Version) + blockArea;
  // Taken after the header and blocks are in place, so it equals 5 + blockArea.size(). The footer
  // stores this number, and a reader finds the index through it.
  const uint64_t indexStart = f.size();
  return f + IndexBytes(recs) + BE(indexStart, 8);
}

// A file of the blocks in order (keys ascending, each key's blocks together)
// with stored checksums computed by zlib; `badCrc` stores a wrong one for the
// block at that position.
std::string BuildTSM(const std::vector<Blk>& blocks, int badCrc = -1) {
  std::string area;
  std::vector<Rec> recs;
  // The first record follows the 4 magic bytes and the version byte.
  int64_t off = 5;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Blk& b = blocks[i];
    // Flipping one bit guarantees a mismatch whatever the data is. The default of -1 matches no
    // position, so all checksums are then correct.
    uint32_t crc = Crc(b.data) ^ (int(i) == badCrc ? 1u : 0u);
    area += BE(crc, 4) + b.data;
    // A new index record starts when the key differs from the previous block's. Blocks of one key
    // that are not adjacent would therefore yield two records for that key.
    if (recs.empty() || recs.back().key != b.key) recs.push_back({b.key, b.type, {}});
    // Offset and size both include the checksum: 30 data bytes at offset 5 give the entry (5, 34),
    // and the next record starts at 39.
    recs.back().entries.push_back({b.min, b.max, off, uint32_t(4 + b.data.size())});
    off += int64_t(4 + b.data.size());
  }
  return Assemble(area, recs);
}

// Compresses the input into one complete gzip member. Results can be concatenated to form a
// multi-member stream, which the v4 tombstone cases rely on.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Window bits of 31 mean the maximum window of 15 plus 16, which selects the gzip wrapper
  // instead of the zlib one.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output buffer is sized for the worst case up front, because deflate is called just once
  // and must reach Z_STREAM_END in that call.
  std::string out(deflateBound(&zs, uLong(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused tail of the buffer; left in place, it would follow the gzip trailer as stray
  // zero bytes.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The record shared by tombstone versions 2 to 4: a 4-byte key length, the key, then both
// inclusive times. For "k1" it is 4 + 2 + 16 = 22 bytes. Note that the key length takes 2 bytes in
// the TSM index but 4 here.
std::string TombRecord(const std::string& key, int64_t min, int64_t max) {
  return BE(key.size(), 4) + key + BE(uint64_t(min), 8) + BE(uint64_t(max), 8);
}

// Passes on the error of either step, for tests that expect the open to fail.
Result<std::unique_ptr<TSMReader>> Open(const std::string& path) {
  auto f = OSFile::Open(path);
  if (!f) return Fail(f.error());
  return NewTSMReader(std::move(*f));
}

// Records a test failure and returns null when the open fails. It cannot end the calling test, so
// callers check the pointer before using it.
std::unique_ptr<TSMReader> MustOpen(const std::string& path) {
  auto r = Open(path);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// Copies the bytes, so the result stays valid after the reader's block memory is gone.
std::string AsString(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Float values at min..max with the value 0.5 * t.
Values FloatRun(int64_t min, int64_t max) {
  Values v;
  // Inclusive of max, so FloatRun(10, 19) holds ten values from 5.0 to 9.5. A min above max gives
  // an empty list.
  for (int64_t t = min; t <= max; ++t) v.push_back(NewFloatValue(t, 0.5 * double(t)));
  return v;
}

// Returns the encoded block without a checksum, which BuildTSM adds. A failed encoding is reported
// as a test failure and yields an empty string.
std::string EncodeBlock(const Values& v) {
  auto b = Encode(v);
  EXPECT_TRUE(b.has_value()) << b.error().message();
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// k1 with two float blocks ([0, 9] and [10, 19]), k2 with one integer block.
std::vector<Blk> ThreeBlocks() {
  // The two k1 blocks adjoin without a gap, and k2's single time lies inside k1's range. The
  // file's overall time range is thus [0, 19], and a delete can remove k2 completely while it only
  // trims k1.
  return {{"k1", BlockFloat64, 0, 9, EncodeBlock(FloatRun(0, 9))},
          {"k1", BlockFloat64, 10, 19, EncodeBlock(FloatRun(10, 19))},
          {"k2", BlockInteger, 5, 5, EncodeBlock({NewIntegerValue(5, -7)})}};
}

// Writes ThreeBlocks() to dir/name and opens it.
std::unique_ptr<TSMReader> OpenThreeBlocks(const TempDir& dir, const std::string& name = "1.tsm") {
  WriteFile(dir.Join(name), BuildTSM(ThreeBlocks()));
  return MustOpen(dir.Join(name));
}

// ---- Opening ------------------------------------------------------------------

TEST(TSMReader, OpenErrors) {
  TempDir dir;
  const std::string header = BE(MagicNumber, 4) + char(Version);
  const std::string valid = BuildTSM(ThreeBlocks());
  // Recomputes where BuildTSM put the index: 5 header bytes plus 4 checksum bytes and the data of
  // each block. The cases below use it to damage the footer or to cut the index at a known place.
  uint64_t indexStart = 5;
  for (const Blk& b : ThreeBlocks()) indexStart += 4 + b.data.size();
  struct Case {
    std::string name, contents, want;
  } cases[] = {
      {"bad magic", "\x16\xD1\x16\xD2\x01" + valid.substr(5), "can only read from tsm file"},
      {"bad version", valid.substr(0, 4) + '\x02' + valid.substr(5), "init: file is version 10. expected 1"},
      {"header only", header, "mmapAccessor: byte slice too small for indirectIndex"},
      {"7 bytes", header + "ab", "mmapAccessor: byte slice too small for indirectIndex"},
      {"index start at footer", valid.substr(0, valid.size() - 8) + BE(valid.size() - 8, 8),
       "mmapAccessor: invalid indexStart"},
      {"index start past the file", valid.substr(0, valid.size() - 8) + BE(1u << 20, 8),
       "mmapAccessor: invalid indexStart"},
      {"index start with the top bit set", valid.substr(0, valid.size() - 8) + BE(indexStart | (1ull << 63), 8),
       "mmapAccessor: invalid indexStart"},
      {"index start inside the header", valid.substr(0, valid.size() - 8) + BE(2, 8),
       "mmapAccessor: invalid indexStart"},
      {"index cut", valid.substr(0, indexStart + 4) + BE(indexStart, 8), "indirectIndex:"},
  };
  // The file is rewritten under the same name for each case. `want` is compared as a prefix of the
  // message, which lets the last case leave its details open.
  for (const Case& c : cases) {
    const std::string path = dir.Join("1.tsm");
    WriteFile(path, c.contents);
    auto f = OSFile::Open(path);
    ASSERT_TRUE(f.has_value());
    const int fd = f->fd();
    // The move only offers the file to the reader. The checks at the end of the loop read `f`
    // again, which relies on a failed open leaving it untouched.
    auto r = NewTSMReader(std::move(*f));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
    // The file stays with the caller, still open.
    EXPECT_EQ(f->fd(), fd) << c.name;
    // A seek succeeds only on an open descriptor, so this shows that the failed open did not close
    // it.
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0) << c.name;
  }
}

TEST(TSMReader, UnreadableTombstoneFailsTheOpen) {
  TempDir dir;
  WriteFile(dir.Join("1.tsm"), BuildTSM(ThreeBlocks()));
  // The record announces a key of 1000 bytes but just two follow, so the tombstone reader runs out
  // of input. The TSM file itself is intact.
  WriteFile(dir.Join("1.tombstone"), BE(v2header, 4) + BE(1000, 4) + "k1");
  auto r = Open(dir.Join("1.tsm"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("init: read tombstones: ", 0), 0u) << r.error().message();
}

TEST(TSMReader, IndexQueriesAndStats) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->KeyCount(), 2);
  EXPECT_EQ(r->KeyAt(1), (std::pair<std::string_view, uint8_t>{"k2", BlockInteger}));
  EXPECT_EQ(r->Entries("k1").size(), 2u);
  EXPECT_EQ(r->Type("k2").value(), BlockInteger);
  EXPECT_TRUE(r->ContainsValue("k1", 15));
  EXPECT_EQ(r->Path(), dir.Join("1.tsm"));
  EXPECT_EQ(r->Size(), fs::file_size(dir.Join("1.tsm")));
  EXPECT_FALSE(r->HasTombstones());

  FileStat st = r->Stats();
  EXPECT_EQ(st.Path, dir.Join("1.tsm"));
  EXPECT_EQ(st.Size, r->Size());
  // The range spans all keys: 0 comes from k1's first block and 19 from its second, while k2's
  // time 5 lies between them.
  EXPECT_EQ(st.MinTime, 0);
  EXPECT_EQ(st.MaxTime, 19);
  EXPECT_EQ(st.MinKey, "k1");
  EXPECT_EQ(st.MaxKey, "k2");
  EXPECT_FALSE(st.HasTombstone);
  EXPECT_EQ(st.LastModified, r->LastModified());
  // The stat's keys are its own: they outlive the reader.
  ASSERT_TRUE(r->Close().ok());
  r.reset();
  EXPECT_EQ(st.MaxKey, "k2");
}

// Both ranges include their ends, so touching at a single key or time counts as an overlap. Keys
// compare bytewise, which places "d0" after "d".
TEST(FileStat, KeyAndTimeTests) {
  FileStat s;
  s.MinKey = "b";
  s.MaxKey = "d";
  s.MinTime = 10;
  s.MaxTime = 20;
  struct Case {
    std::string key;
    bool contains;
  } keys[] = {{"a", false}, {"b", true}, {"c", true}, {"d", true}, {"d0", false}, {"", false}};
  for (const Case& c : keys) EXPECT_EQ(s.ContainsKey(c.key), c.contains) << c.key;
  EXPECT_TRUE(s.OverlapsKeyRange("a", "b"));
  EXPECT_TRUE(s.OverlapsKeyRange("d", "z"));
  EXPECT_FALSE(s.OverlapsKeyRange("e", "z"));
  // An empty bound does not mean an open range: with "" as the lower bound the test expects no
  // overlap, although "z" lies past MaxKey.
  EXPECT_FALSE(s.OverlapsKeyRange("", "z"));
  EXPECT_FALSE(s.OverlapsKeyRange("a", ""));
  EXPECT_TRUE(s.OverlapsTimeRange(20, 30));
  EXPECT_TRUE(s.OverlapsTimeRange(0, 10));
  EXPECT_FALSE(s.OverlapsTimeRange(21, 30));
}

// ---- Raw blocks ---------------------------------------------------------------

TEST(TSMReader, BlockIteratorYieldsEveryBlockWithItsStoredChecksum) {
  TempDir dir;
  const std::vector<Blk> blocks = ThreeBlocks();
  // The second block's stored checksum is wrong: it is handed out as stored.
  WriteFile(dir.Join("1.tsm"), BuildTSM(blocks, 1));
  auto r = MustOpen(dir.Join("1.tsm"));
  ASSERT_TRUE(r);
  auto it = r->BlockIterator();
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(it->Next()) << i;
    if (i == 0) {
      // After the first Next, the block that follows is k1's second one, so peeking gives the same
      // key again.
      EXPECT_EQ(it->PeekNext(), "k1");
    }
    auto b = it->Read();
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->key, blocks[i].key);
    EXPECT_EQ(b->minTime, blocks[i].min);
    EXPECT_EQ(b->maxTime, blocks[i].max);
    EXPECT_EQ(b->type, blocks[i].type);
    EXPECT_EQ(AsString(b->block), blocks[i].data);
    // The comparison must be true for blocks 0 and 2 and false for block 1. Reading block 1 still
    // succeeds, so verifying the checksum is left to the caller.
    EXPECT_EQ(b->checksum == Crc(AsString(b->block)), i != 1) << i;
  }
  // Past the last block, peeking must not go on reporting the key of the block just read.
  EXPECT_NE(it->PeekNext(), "k2");
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Err().ok());

  // Reading through an index entry also hands out the stored checksum, here the true one with its
  // lowest bit flipped.
  auto raw = r->ReadBytes(r->Entries("k1")[1]);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->checksum, Crc(blocks[1].data) ^ 1u);
}

TEST(TSMReader, DeleteDuringIterationStopsTheIterator) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  auto it = r->BlockIterator();
  ASSERT_TRUE(it->Next());
  // k2 is deleted while the iterator stands on k1's first block. The change is noticed when the
  // iterator has to load the next key, not at once.
  ASSERT_TRUE(r->Delete({"k2"}).ok());
  ASSERT_TRUE(it->Next());  // k1's second block needs no key load
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Err().message(), "delete during iteration");
  // The error sticks: a Read after the failed Next reports it instead of handing out the previous
  // block again.
  EXPECT_EQ(it->Read().error().message(), "delete during iteration");
}

TEST(TSMReader, DamagedIndexEntriesAreErrorsNamingKeyAndEntry) {
  TempDir dir;
  // The literal is split because "\x00ab" would be read as one hex escape. The explicit length of
  // 3 keeps the leading zero byte, which would otherwise end the string.
  const std::string block("\x00" "ab", 3);
  const std::string area = BE(Crc(block), 4) + block;  // one record at 5, 7 bytes
  // 5 header bytes plus the 7-byte record. A valid entry must end at or before this offset: (5, 7)
  // ends exactly at 12, while (5, 8) reaches 13 and is rejected.
  const int64_t indexStart = 12;
  struct Case {
    std::string name;
    IndexEntry e;
  } cases[] = {
      {"offset in the header", {0, 1, 0, 7}},
      {"negative offset", {0, 1, -5, 7}},
      {"size below a checksum and type byte", {0, 1, 5, 4}},
      {"zero size", {0, 1, 5, 0}},
      {"reaches into the index", {0, 1, 5, 8}},
      {"offset at the index", {0, 1, indexStart, 5}},
      {"offset past the file", {0, 1, 1 << 30, 5}},
      {"offset plus size overflows", {0, 1, kMax - 2, 0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    WriteFile(dir.Join("1.tsm"), Assemble(area, {{"cpu", BlockFloat64, {c.e}}}));
    // The open succeeds in spite of the bad entry. Entries are checked against the file's bounds
    // when a block is read, so each read path below has to report the damage itself.
    auto r = MustOpen(dir.Join("1.tsm"));
    ASSERT_TRUE(r) << c.name;
    auto it = r->BlockIterator();
    ASSERT_TRUE(it->Next()) << c.name;
    auto b = it->Read();
    ASSERT_FALSE(b.has_value()) << c.name;
    // Damage must not be mistaken for a closed reader, which callers can tell apart by this error
    // value.
    EXPECT_NE(b.error(), ErrTSMClosed) << c.name;
    EXPECT_NE(b.error().message().find("key \"cpu\": invalid index entry"), std::string::npos)
        << c.name << ": " << b.error().message();
    EXPECT_FALSE(it->Next());
    // A failed Read ends the iteration, and Err keeps the same error for callers that look at it
    // after their loop.
    EXPECT_EQ(it->Err(), b.error());
    // This call receives an entry and no key, so only the failure is checked here, not a message
    // that names the key.
    auto raw = r->ReadBytes(c.e);
    ASSERT_FALSE(raw.has_value()) << c.name;
    EXPECT_NE(raw.error(), ErrTSMClosed) << c.name;
    auto all = r->ReadAll("cpu");
    ASSERT_FALSE(all.has_value()) << c.name;
    EXPECT_NE(all.error().message().find("key \"cpu\": invalid index entry"), std::string::npos) << c.name;
    Values vals;
    EXPECT_FALSE(r->ReadAt(c.e, &vals).ok()) << c.name;
    EXPECT_NE(r->ReadAt(c.e, &vals), ErrTSMClosed) << c.name;
  }
}

// ---- Decoded blocks ------------------------------------------------------------

TEST(TSMReader, ReadAllSkipsCoveredBlocksAndTrimsTheRest) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ReadAll("k1").value(), FloatRun(0, 19));
  EXPECT_EQ(r->ReadAll("absent").value(), Values{});
  // [0, 12] covers the first block entirely and the start of the second; the next delete cuts a
  // hole in the second. What remains of 0..19 is 13, 14, 17, 18 and 19.
  ASSERT_TRUE(r->DeleteRange({"k1"}, 0, 12).ok());
  ASSERT_TRUE(r->DeleteRange({"k1"}, 15, 16).ok());
  Values want = FloatRun(13, 14);
  for (const Value& v : FloatRun(17, 19)) want.push_back(v);
  EXPECT_EQ(r->ReadAll("k1").value(), want);
  EXPECT_EQ(r->ReadAll("k2").value(), (Values{NewIntegerValue(5, -7)}));
}

// Read returns the whole block whose range holds the time, not just the value at it: time 12
// yields 10..19. A time outside all blocks, or an unknown key, gives an empty list and no error.
TEST(TSMReader, ReadFindsTheBlockHoldingATimestamp) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Read("k1", 12).value(), FloatRun(10, 19));
  EXPECT_EQ(r->Read("k1", 0).value(), FloatRun(0, 9));
  EXPECT_EQ(r->Read("k1", 20).value(), Values{});
  EXPECT_EQ(r->Read("absent", 0).value(), Values{});
}

TEST(TSMReader, TypedAndGenericBlockReads) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  // Entries are copied out before the reads because the same ones are used again after Close.
  const IndexEntry f = r->Entries("k1")[1];
  const IndexEntry i = r->Entries("k2")[0];

  Values vals;
  ASSERT_TRUE(r->ReadAt(f, &vals).ok());
  EXPECT_EQ(vals, FloatRun(10, 19));

  FloatValues fv;
  ASSERT_TRUE(r->ReadFloatBlockAt(f, &fv).ok());
  ASSERT_EQ(fv.size(), 10u);
  // Index 3 of a block starting at time 10 is time 13, with the value 0.5 * 13 = 6.5.
  EXPECT_EQ(fv[3], NewFloatValue(13, 6.5));
  IntegerValues iv;
  ASSERT_TRUE(r->ReadIntegerBlockAt(i, &iv).ok());
  EXPECT_EQ(iv, (IntegerValues{NewIntegerValue(5, -7)}));
  // A block of another type is an error, and the list comes back empty.
  EXPECT_FALSE(r->ReadIntegerBlockAt(f, &iv).ok());
  // The list held one value from the successful read above, so this shows that a failure clears
  // old results.
  EXPECT_TRUE(iv.empty());
  UnsignedValues uv;
  EXPECT_FALSE(r->ReadUnsignedBlockAt(f, &uv).ok());
  StringValues sv;
  EXPECT_FALSE(r->ReadStringBlockAt(f, &sv).ok());
  BooleanValues bv;
  EXPECT_FALSE(r->ReadBooleanBlockAt(f, &bv).ok());

  cursors::FloatArray fa;
  ASSERT_TRUE(r->ReadFloatArrayBlockAt(f, &fa).ok());
  ASSERT_EQ(fa.Len(), 10);
  EXPECT_EQ(fa.Timestamps.front(), 10);
  EXPECT_EQ(fa.Values.back(), 9.5);
  cursors::IntegerArray ia;
  ASSERT_TRUE(r->ReadIntegerArrayBlockAt(i, &ia).ok());
  EXPECT_EQ(ia.Values, std::vector<int64_t>{-7});
  cursors::UnsignedArray ua;
  EXPECT_FALSE(r->ReadUnsignedArrayBlockAt(f, &ua).ok());
  cursors::StringArray sa;
  EXPECT_FALSE(r->ReadStringArrayBlockAt(f, &sa).ok());
  cursors::BooleanArray ba;
  EXPECT_FALSE(r->ReadBooleanArrayBlockAt(f, &ba).ok());

  ASSERT_TRUE(r->Close().ok());
  EXPECT_EQ(r->ReadAt(f, &vals), ErrTSMClosed);
  EXPECT_EQ(r->ReadFloatBlockAt(f, &fv), ErrTSMClosed);
  // The closed reader clears the output as well, so the ten values read earlier cannot pass for a
  // fresh result.
  EXPECT_TRUE(fv.empty());
  EXPECT_EQ(r->ReadFloatArrayBlockAt(f, &fa), ErrTSMClosed);
}

// ---- Lifecycle ------------------------------------------------------------------

TEST(TSMReader, CloseWaitsForUnrefAndEndsBlockReads) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  const IndexEntry e = r->Entries("k2")[0];
  // Close blocks as long as a reference is held. It therefore runs on a second thread here; on
  // this one it would wait for an Unref that never comes.
  r->Ref();
  EXPECT_TRUE(r->InUse());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(r->Close().ok());
    closed = true;
  });
  // Gives the other thread time to enter Close. If it is scheduled late, the check below passes
  // without proving anything, but the delay cannot make a correct reader fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  // Still readable while the reference is held.
  EXPECT_TRUE(r->ReadBytes(e).has_value());
  r->Unref();
  // The join comes before the checks below, so they see the finished state of Close.
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(r->InUse());
  EXPECT_EQ(r->ReadBytes(e).error(), ErrTSMClosed);
  EXPECT_EQ(r->Path(), dir.Join("1.tsm"));
  // A second Close is not an error, and the path stays available after the first one.
  EXPECT_TRUE(r->Close().ok());
}

TEST(TSMReader, RemoveRefusesWhileReferencedAndUnlinksOnlyItsFiles) {
  TempDir dir;
  const std::string path = dir.Join("000000001-000000001.tsm");
  const std::string tomb = dir.Join("000000001-000000001.tombstone");
  auto r = OpenThreeBlocks(dir, "000000001-000000001.tsm");
  WriteFile(dir.Join("other.tsm"), "keep");
  ASSERT_TRUE(r);
  // Creates the tombstone file, so that Remove has two files to delete.
  ASSERT_TRUE(r->DeleteRange({"k1"}, 0, 3).ok());
  ASSERT_TRUE(fs::exists(tomb));

  r->Ref();
  // A refused Remove must leave both files in place, which the checks after it confirm.
  EXPECT_EQ(r->Remove(), ErrFileInUse);
  EXPECT_EQ(r->Remove().message(), "file still in use");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(tomb));
  r->Unref();
  ASSERT_TRUE(r->Close().ok());
  ASSERT_TRUE(r->Remove().ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(tomb));
  EXPECT_TRUE(fs::exists(dir.Join("other.tsm")));

  // A path that names a directory is never removed as a tree.
  const std::string asDir = dir.Join("2.tsm");
  auto d = OpenThreeBlocks(dir, "2.tsm");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Close().ok());
  // The reader is closed, but it still knows its path. Replacing the file with a non-empty
  // directory of the same name shows that Remove fails there instead of deleting the contents.
  fs::remove(asDir);
  fs::create_directory(asDir);
  WriteFile(asDir + "/inside", "x");
  EXPECT_FALSE(d->Remove().ok());
  EXPECT_TRUE(fs::exists(asDir + "/inside"));
}

TEST(TSMReader, RenameKeepsBlockReadsAndKeys) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  // The key range and the block read next are taken before the rename and compared after it, so
  // they must not depend on the old path.
  auto [minKey, maxKey] = r->KeyRange();
  auto before = r->ReadBytes(r->Entries("k1")[1]);
  ASSERT_TRUE(before.has_value());

  ASSERT_TRUE(r->Rename(dir.Join("1.tsm.tmp")).ok());
  EXPECT_FALSE(fs::exists(dir.Join("1.tsm")));
  EXPECT_TRUE(fs::exists(dir.Join("1.tsm.tmp")));
  EXPECT_EQ(r->Path(), dir.Join("1.tsm.tmp"));
  // Views taken before the rename are still valid.
  EXPECT_EQ(minKey, "k1");
  EXPECT_EQ(AsString(before->block), ThreeBlocks()[1].data);
  int n = 0;
  auto it = r->BlockIterator();
  while (it->Next()) {
    ASSERT_TRUE(it->Read().has_value());
    ++n;
  }
  EXPECT_EQ(n, 3);

  // The target directory does not exist, so the rename fails. The reader must then keep its
  // current path and go on serving blocks.
  EXPECT_FALSE(r->Rename(dir.Join("missing/1.tsm")).ok());
  EXPECT_EQ(r->Path(), dir.Join("1.tsm.tmp"));
  EXPECT_TRUE(r->ReadBytes(r->Entries("k2")[0]).has_value());
  ASSERT_TRUE(r->Close().ok());
}

TEST(TSMReader, FreeReleasesOnlyIdleFiles) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  // Pairs the access count with the free count. Free compares activity between calls, so the
  // sequence of pairs shows which call took effect.
  auto counts = [&] { return std::pair{r->accessor().accessCount(), r->accessor().freeCount()}; };
  EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{1, 1}));
  ASSERT_TRUE(r->Free().ok());
  // Nothing was read since the open, so this first Free resets both counts to zero. The read that
  // follows shows that blocks remain readable afterwards.
  EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{0, 0}));
  ASSERT_TRUE(r->ReadBytes(r->Entries("k2")[0]).has_value());
  ASSERT_TRUE(r->Free().ok());
  // The read makes the file count as active: this Free only notes the access, giving (1, 1). With
  // no read in between, the next Free finds the file idle and resets the pair.
  EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{1, 1}));
  ASSERT_TRUE(r->Free().ok());
  EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

// ---- Deletes ------------------------------------------------------------------

TEST(TSMReader, TombstonesOfEveryVersionApplyOnOpen) {
  TempDir dir;
  const std::string path = dir.Join("1.tsm");
  const std::string tomb = dir.Join("1.tombstone");
  // Trims k1 to 13..19 and deletes k2 for all time. The v2, v3 and v4 cases carry these same two
  // records, in different packaging.
  const std::string recs = TombRecord("k1", 0, 12) + TombRecord("k2", kMin, kMax);
  struct Case {
    std::string name, contents;
    // The ranges expected for k1. They stay empty for v1, whose file lists bare keys without times
    // and names only k2; its CRLF endings and blank line must be tolerated.
    std::vector<TimeRange> k1;
  } cases[] = {
      {"v1", "k2\r\n\r\n", {}},
      {"v2", BE(v2header, 4) + recs, {{0, 12}}},
      {"v3", BE(v3header, 4) + Gzip(recs), {{0, 12}}},
      {"v4", BE(v4header, 4) + Gzip(TombRecord("k1", 0, 12)) + Gzip(TombRecord("k2", kMin, kMax)), {{0, 12}}},
  };
  WriteFile(path, BuildTSM(ThreeBlocks()));
  for (const Case& c : cases) {
    WriteFile(tomb, c.contents);
    auto r = MustOpen(path);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->Contains("k2")) << c.name;
    EXPECT_EQ(r->KeyCount(), 1) << c.name;
    EXPECT_EQ(r->TombstoneRange("k1"), c.k1) << c.name;
    EXPECT_TRUE(r->HasTombstones()) << c.name;
    EXPECT_TRUE(r->Stats().HasTombstone) << c.name;
    auto all = r->ReadAll("k1");
    ASSERT_TRUE(all.has_value()) << c.name << ": " << all.error().message();
    EXPECT_EQ(*all, c.k1.empty() ? FloatRun(0, 19) : FloatRun(13, 19)) << c.name;
    // A key removed by a tombstone reads like one that was never in the file: an empty list, no
    // error.
    EXPECT_EQ(r->ReadAll("k2")->size(), 0u) << c.name;
  }
}

TEST(TSMReader, DeleteRangeAppendsOneGzipMemberPerBatch) {
  TempDir dir;
  const std::string path = dir.Join("1.tsm");
  const std::string tomb = dir.Join("1.tombstone");
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);

  // Keys or times outside the file's write nothing.
  ASSERT_TRUE(r->DeleteRange({"a", "b"}, kMin, kMax).ok());
  // "a" and "b" sort before k1 and "z" after k2, and times from 20 on lie past the file's last
  // value. With nothing to delete, no tombstone file may appear.
  ASSERT_TRUE(r->DeleteRange({"z"}, kMin, kMax).ok());
  ASSERT_TRUE(r->DeleteRange({"k1"}, 20, 30).ok());
  ASSERT_TRUE(r->DeleteRange({}, kMin, kMax).ok());
  EXPECT_FALSE(fs::exists(tomb));

  auto batch = r->BatchDelete();
  // Both calls belong to one batch and reach the file in call order, with one record per key.
  ASSERT_TRUE(batch->DeleteRange({"k1"}, 0, 3).ok());
  ASSERT_TRUE(batch->DeleteRange({"k1", "k2"}, 4, 5).ok());
  ASSERT_TRUE(batch->Commit().ok());
  const std::string first = ReadFile(tomb);
  EXPECT_EQ(first.substr(0, 4), BE(v4header, 4));
  EXPECT_EQ(GunzipTail(tomb), TombRecord("k1", 0, 3) + TombRecord("k1", 4, 5) + TombRecord("k2", 4, 5));
  // The ranges adjoin but are kept as two, as they were recorded.
  EXPECT_EQ(r->TombstoneRange("k1"), (std::vector<TimeRange>{{0, 3}, {4, 5}}));
  // k2's only block lies within [4, 5]: the key is gone.
  EXPECT_FALSE(r->Contains("k2"));

  ASSERT_TRUE(r->DeleteRange({"k1"}, 6, 7).ok());
  const std::string second = ReadFile(tomb);
  // The second commit must keep the earlier bytes unchanged at the front and add its own gzip
  // member after them.
  EXPECT_EQ(second.substr(0, first.size()), first);
  EXPECT_EQ(GunzipTail(tomb),
            TombRecord("k1", 0, 3) + TombRecord("k1", 4, 5) + TombRecord("k2", 4, 5) + TombRecord("k1", 6, 7));
  EXPECT_EQ(r->TombstoneRange("k1"), (std::vector<TimeRange>{{0, 3}, {4, 5}, {6, 7}}));

  // A rolled-back batch leaves no trace.
  auto rb = r->BatchDelete();
  ASSERT_TRUE(rb->DeleteRange({"k1"}, 8, 9).ok());
  ASSERT_TRUE(rb->Rollback().ok());
  EXPECT_EQ(ReadFile(tomb), second);
  // Two directory entries, the TSM file and its tombstone file: the rollback left no temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A reopened reader sees the same deletions.
  ASSERT_TRUE(r->Close().ok());
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Contains("k2"));
  EXPECT_EQ(again->TombstoneRange("k1"), (std::vector<TimeRange>{{0, 3}, {4, 5}, {6, 7}}));
}

TEST(TSMReader, DeleteRemovesKeysForAllTime) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  // "absent" sorts before k1, the file's smallest key, so it falls outside the key range.
  ASSERT_TRUE(r->Delete({"k1", "absent"}).ok());
  EXPECT_FALSE(r->Contains("k1"));
  EXPECT_EQ(r->KeyCount(), 1);
  // Keys outside the file's key range are not recorded.
  EXPECT_EQ(GunzipTail(dir.Join("1.tombstone")), TombRecord("k1", kMin, kMax));
}

// Delete and a batch of the same reader exclude each other.
TEST(TSMReader, DeleteWaitsForAnOpenBatch) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  // The batch holds the reader's delete lock from here until it is committed, which is what blocks
  // the other thread's Delete.
  auto batch = r->BatchDelete();
  ASSERT_TRUE(batch->DeleteRange({"k1"}, 0, 3).ok());
  std::atomic<bool> deleted{false};
  std::thread del([&] {
    EXPECT_TRUE(r->Delete({"k2"}).ok());
    deleted = true;
  });
  // Long enough for Delete to run through if nothing held it back. A thread that starts late
  // weakens the check but cannot break it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(deleted.load());
  ASSERT_TRUE(batch->Commit().ok());
  del.join();
  EXPECT_FALSE(r->Contains("k2"));
  // The order of the records shows that the batch was written first and the waiting Delete after
  // it.
  EXPECT_EQ(GunzipTail(dir.Join("1.tombstone")), TombRecord("k1", 0, 3) + TombRecord("k2", kMin, kMax));
}

// Notes the paths passed to FileFinishing and answers with `err`, so a test can both watch a
// commit and make it fail by setting that field.
class RecordingObserver : public tsdb::FileStoreObserver {
 public:
  Error FileFinishing(const std::string& path) override {
    finishing.push_back(path);
    return err;
  }
  Error FileUnlinking(const std::string&) override { return Error(); }
  std::vector<std::string> finishing;
  Error err;
};

TEST(TSMReader, ObserverSeesTombstoneCommits) {
  TempDir dir;
  auto r = OpenThreeBlocks(dir);
  ASSERT_TRUE(r);
  RecordingObserver obs;
  r->WithObserver(&obs);
  ASSERT_TRUE(r->DeleteRange({"k1"}, 0, 3).ok());
  // The observer gets the temporary name, so it is called before the tombstone file takes its
  // final place.
  EXPECT_EQ(obs.finishing, std::vector<std::string>{dir.Join("1.tombstone.tmp")});

  obs.err = NewError("no");
  // The observer's error vetoes the commit and comes back unchanged. Neither the index nor the
  // directory may keep a trace of it: [4, 5] is not applied, and the temporary file is gone.
  EXPECT_EQ(r->DeleteRange({"k1"}, 4, 5), obs.err);
  EXPECT_EQ(r->TombstoneRange("k1"), (std::vector<TimeRange>{{0, 3}}));
  EXPECT_FALSE(fs::exists(dir.Join("1.tombstone.tmp")));
}

// A deleter whose operations count their runs and return its error. The
// others count, as their threads end (once the batch has taken their
// answers), that they have ended; the last one answers only once both have,
// so that its failure is the one that arrives last however the threads are
// scheduled.
class OrderedDeleter : public BatchDeleter {
 public:
  OrderedDeleter(bool last, bool fail, std::atomic<int>* ran, std::atomic<int>* ended)
      : last_(last), ran_(ran), ended_(ended) {
    if (fail) err = NewError("deleter failed");
  }
  Error Commit() override { return run(); }
  Error DeleteRange(const std::vector<std::string>&, int64_t, int64_t) override { return run(); }
  Error Rollback() override { return run(); }
  Error err;

 private:
  // Its destructor runs when the thread that owns it exits, which is later than the return of
  // run() on that thread. Counting there, rather than in run(), is what puts the other answers
  // ahead of the last one.
  struct ThreadEnd {
    std::atomic<int>* ended = nullptr;
    ~ThreadEnd() {
      // Nothing is counted if the counter was never set.
      if (ended == nullptr) return;
      ended->fetch_add(1);
      ended->notify_all();
    }
  };

  Error run() {
    ++*ran_;
    if (last_) {
      // Each call of the batch runs the two others once.
      const int target = 2 * ++calls_;
      // The count is cumulative over calls, so the target is 2 for the first call and 4 for the
      // second. Since wait returns when the value changes from n, the loop checks again after each
      // thread that ends.
      for (int n = ended_->load(); n < target; n = ended_->load()) ended_->wait(n);
    } else {
      // One object per thread. This needs the batch to run each deleter on a thread of its own
      // that ends with the operation; on a longer-lived thread the count would not rise, and the
      // last deleter would wait forever.
      thread_local ThreadEnd end;
      end.ended = ended_;
    }
    return err;
  }
  const bool last_;
  int calls_ = 0;
  std::atomic<int>* ran_;
  std::atomic<int>* ended_;
};

TEST(BatchDeleters, ReturnTheFailureThatArrivedLast) {
  // Runs once with the late failure at the end of the list and once at its start, so the result
  // cannot depend on the position.
  for (bool firstIsLast : {false, true}) {
    std::atomic<int> ran{0}, ended{0};
    auto a = std::make_unique<OrderedDeleter>(firstIsLast, true, &ran, &ended);
    auto b = std::make_unique<OrderedDeleter>(false, false, &ran, &ended);
    auto c = std::make_unique<OrderedDeleter>(!firstIsLast, true, &ran, &ended);
    // Copied now, because `a` and `c` are moved into the list below.
    Error last = firstIsLast ? a->err : c->err;
    std::vector<std::unique_ptr<BatchDeleter>> list;
    list.push_back(std::move(a));
    list.push_back(std::move(b));
    list.push_back(std::move(c));
    BatchDeleters d(std::move(list));
    EXPECT_EQ(d.Commit(), last);
    // All three ran although two failed: an error does not keep the other deleters from running.
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(d.DeleteRange({"k"}, 0, 1), last);
    EXPECT_EQ(ran.load(), 6);
  }
  // With no deleters there is nothing that can fail, so the result is success.
  EXPECT_TRUE(BatchDeleters().Commit().ok());
}

TEST(BatchDeleters, DeleteAcrossReaders) {
  TempDir dir;
  auto r1 = OpenThreeBlocks(dir, "1.tsm");
  auto r2 = OpenThreeBlocks(dir, "2.tsm");
  ASSERT_TRUE(r1 && r2);
  BatchDeleters d;
  d.push_back(r1->BatchDelete());
  d.push_back(r2->BatchDelete());
  // A single call reaches both readers, whose batches each hold their own reader's delete lock
  // until the commit.
  ASSERT_TRUE(d.DeleteRange({"k2"}, kMin, kMax).ok());
  ASSERT_TRUE(d.Commit().ok());
  EXPECT_FALSE(r1->Contains("k2"));
  EXPECT_FALSE(r2->Contains("k2"));
  // Both delete locks are free again.
  ASSERT_TRUE(r1->Delete({"k1"}).ok());
  ASSERT_TRUE(r2->Delete({"k1"}).ok());
}

// Tombstones reach the index in runs of equal ranges, at most 4096 keys each.
TEST(ApplyTombstones, BatchesRunsOfEqualRanges) {
  TempDir dir;
  struct Call {
    std::vector<std::string> keys;
    int64_t min, max;
  };
  // Writes a tombstone file and returns the calls that applying it produces. The Tombstoner is
  // given the TSM path and finds the tombstone file beside it.
  auto apply = [&](const std::string& contents) {
    WriteFile(dir.Join("1.tombstone"), contents);
    Tombstoner t(dir.Join("1.tsm"));
    std::vector<Call> calls;
    Error err = applyTombstones(t, [&](std::vector<std::string>& keys, int64_t min, int64_t max) {
      // The keys arrive by reference, so they are copied to outlast the callback.
      calls.push_back({keys, min, max});
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return calls;
  };

  // Five records with two distinct ranges: the change from [10, 20] to [30, 40] ends the first run
  // after three keys.
  std::string five = BE(v2header, 4);
  for (const char* k : {"a", "b", "c"}) five += TombRecord(k, 10, 20);
  for (const char* k : {"d", "e"}) five += TombRecord(k, 30, 40);
  auto calls = apply(five);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(calls[0].min, 10);
  EXPECT_EQ(calls[0].max, 20);
  EXPECT_EQ(calls[1].keys, (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(calls[1].min, 30);
  EXPECT_EQ(calls[1].max, 40);

  std::string many = BE(v2header, 4);
  // All 5000 records share one range, so only the key limit splits them: 4096 in the first call,
  // and the remaining 904 from key4096 on in the second.
  for (int i = 0; i < 5000; ++i) many += TombRecord("key" + std::to_string(i), 1, 2);
  calls = apply(many);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].keys.size(), 4096u);
  EXPECT_EQ(calls[1].keys.size(), 904u);
  EXPECT_EQ(calls[1].keys.front(), "key4096");
  EXPECT_EQ(calls[1].keys.back(), "key4999");
}

// ---- Damaged files ----------------------------------------------------------------

// Walks every block of a reader; each read either succeeds inside the file
// or fails with an error.
void ReadEverything(TSMReader& r, size_t fileSize) {
  // An iterator that meets a damaged entry ends early. The loop over the index below therefore
  // visits the keys once more and tries each entry by itself.
  auto it = r.BlockIterator();
  while (it->Next()) {
    auto b = it->Read();
    if (b) {
      EXPECT_LE(b->block.size(), fileSize);
    }
  }
  for (int i = 0; i < r.KeyCount(); ++i) {
    // Entries are looked up by the key that KeyAt returns. Results are dropped on purpose, since
    // on a damaged file an error is as acceptable as a value.
    auto [key, typ] = r.KeyAt(i);
    Values vals;
    for (const IndexEntry& e : r.Entries(key)) {
      (void)r.ReadBytes(e);
      (void)r.ReadAt(e, &vals);
    }
    (void)r.TombstoneRange(key);
    (void)r.ReadAll(key);
  }
}

TEST(TSMReader, EveryTruncationAndByteFlipIsAnErrorOrAReadableFile) {
  TempDir dir;
  const std::string path = dir.Join("1.tsm");
  const std::string valid = BuildTSM(ThreeBlocks());
  // Files are cut and patched in place: rewriting them from scratch makes
  // the file system free and allocate blocks each time, which is slow.
  WriteFile(path, valid);
  int opened = 0;
  // Starts one byte short of the full file and shrinks down to zero, so the intact file is not
  // among the cases.
  for (size_t n = valid.size(); n-- > 0;) {
    fs::resize_file(path, n);
    auto r = Open(path);
    if (r) {
      ++opened;
      ReadEverything(**r, n);
    }
  }
  EXPECT_EQ(opened, 0);  // the footer goes first

  WriteFile(path, valid);
  std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
  auto put = [&](size_t pos, char c) {
    patch.seekp(std::streamoff(pos));
    patch.put(c);
    // The reader opens the path separately, so the byte has to leave this stream's buffer before
    // the open.
    patch.flush();
  };
  for (size_t i = 0; i < valid.size(); ++i) {
    // Flips the lowest bit, the highest bit and then all bits, which covers small changes, sign
    // changes and large jumps in the number fields.
    for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
      put(i, char(valid[i] ^ mask));
      auto r = Open(path);
      // A flip may leave the file openable, for example inside block data, so both outcomes are
      // allowed. The reader is gone before the next byte is put.
      if (r) ReadEverything(**r, valid.size());
    }
    // Restores the byte, so that just one position differs from the valid file at a time.
    put(i, valid[i]);
  }
}

TEST(TSMReader, EveryTruncatedTombstoneFileIsAnErrorOrFewerDeletes) {
  TempDir dir;
  const std::string path = dir.Join("1.tsm");
  const std::string tomb = dir.Join("1.tombstone");
  WriteFile(path, BuildTSM(ThreeBlocks()));
  const std::string recs = TombRecord("k1", 0, 12) + TombRecord("k2", kMin, kMax);
  const std::string files[] = {
      "k2\nk1\n",
      BE(v2header, 4) + recs,
      BE(v3header, 4) + Gzip(recs),
      BE(v4header, 4) + Gzip(TombRecord("k1", 0, 12)) + Gzip(TombRecord("k2", kMin, kMax)),
  };
  for (const std::string& contents : files) {
    WriteFile(tomb, contents);
    // Starting from size + 1 makes the first round use the whole file, unlike the loop over the
    // TSM file above.
    for (size_t n = contents.size() + 1; n-- > 0;) {
      fs::resize_file(tomb, n);
      auto r = Open(path);
      if (!r) {
        EXPECT_EQ((r.error().message().rfind("init: read tombstones: ", 0)), 0u) << n << r.error().message();
        continue;
      }
      // What was applied is part of what the whole file holds.
      auto k1 = (*r)->TombstoneRange("k1");
      EXPECT_TRUE(k1.empty() || k1 == (std::vector<TimeRange>{{0, 12}})) << n;
      if (contents[0] == 'k' && n < contents.size()) continue;  // a cut v1 key names another key
      // Losing both keys takes the complete v1 file, since the other formats only trim k1. Cut v1
      // files were already skipped: "k2\nk", for instance, names k2 and a key k.
      if ((*r)->KeyCount() == 0) {
        EXPECT_EQ(n, contents.size());
      }
      ReadEverything(**r, fs::file_size(path));
    }
  }
}

}  // namespace
}  // namespace vorn::tsm1
