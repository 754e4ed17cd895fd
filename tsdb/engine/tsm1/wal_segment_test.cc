/*
 * Holds the segment names, the writer and the reader to the documented byte layout, using frames
 * that Frame builds without the writer. Files go into a temporary directory and come back through
 * ReadFile, which opens a reader and passes it to ReadAll; that loops over Next and Read up to the
 * clean end or the first error and returns the entries, the error text and Count together.
 * WriteThreeKinds supplies a known segment with its frame boundaries, and the truncation and
 * byte-flip tests work out from these boundaries how much must survive.
 */
#include "tsdb/engine/tsm1/wal_segment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/engine/tsm1/wal_test_util.h"

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;

// A frame built from the layout: kind, big-endian length, Snappy block.
std::string Frame(WalEntryType kind, std::string_view payload) {
  // The length field holds the size of the compressed block, not of the payload. For payload "a"
  // the block is 3 bytes (length 01, literal tag 00, the letter), so the frame is 5 + 3 = 8 bytes.
  std::string compressed;
  snappy::Compress(payload.data(), payload.size(), &compressed);
  std::string f(1, char(kind));
  binaryutil::AppendUint32BE(&f, uint32_t(compressed.size()));
  return f + compressed;
}

// One outcome for both good and failed reads: entries decoded before an error stay in the list
// beside the error text.
struct ReadResult {
  std::vector<std::unique_ptr<WALEntry>> entries;
  std::string err;  // the first Read error, empty when none
  int64_t count = 0;
};

// Reads a segment to its end or first error, taking each entry.
ReadResult ReadAll(WALSegmentReader& r) {
  ReadResult out;
  // Next also returns true for a damaged frame, so the error shows up in Read; the loop itself
  // ends only at a clean end of file.
  while (r.Next()) {
    auto e = r.Read();
    if (!e) {
      out.err = e.error().message();
      break;
    }
    // The entry belongs to the reader until the following Next, so its contents are moved into a
    // new entry of the same type before the loop goes on.
    if (auto* w = dynamic_cast<WriteWALEntry*>(*e)) {
      out.entries.push_back(std::make_unique<WriteWALEntry>(std::move(*w)));
    } else if (auto* d = dynamic_cast<DeleteWALEntry*>(*e)) {
      out.entries.push_back(std::make_unique<DeleteWALEntry>(std::move(*d)));
    } else if (auto* dr = dynamic_cast<DeleteRangeWALEntry*>(*e)) {
      out.entries.push_back(std::make_unique<DeleteRangeWALEntry>(std::move(*dr)));
    }
  }
  out.count = r.Count();
  return out;
}

ReadResult ReadFile(const std::string& path) {
  auto r = OpenWALSegmentReader(path);
  // A count of -1 marks a file that did not open, since a reader's Count starts at 0.
  if (!r) return {{}, r.error().message(), -1};
  ReadResult out = ReadAll(**r);
  EXPECT_FALSE((*r)->Close());
  // The second Close is deliberate: closing again must report no error.
  EXPECT_FALSE((*r)->Close());
  return out;
}

class WALSegmentTest : public testing::Test {
 protected:
  TempDir dir_;
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
};

TEST(SegmentNames, FormatAndParse) {
  EXPECT_EQ(SegmentFileName(1), "_00001.wal");
  EXPECT_EQ(SegmentFileName(7), "_00007.wal");
  EXPECT_EQ(SegmentFileName(123456), "_123456.wal");

  // An empty err means the ID is expected, otherwise the exact message. The pair 4294967295 and
  // 4294967296 pins the largest ID to 32 bits, although the result type is uint64_t.
  struct Case {
    const char* name;
    uint64_t id;
    const char* err;
  } cases[] = {
      {"_00007.wal", 7, ""},
      {"/data/wal/db/rp/1/_00007.wal", 7, ""},
      {"_123456.wal", 123456, ""},
      {"_4294967295.wal", 4294967295u, ""},
      {"_00007.wal.bak", 0, "file _00007.wal.bak has wrong name format to have an id"},
      {"/a.b/_1.2.wal", 0, "file /a.b/_1.2.wal has wrong name format to have an id"},
      {"_00007", 0, "file _00007 has wrong name format to have an id"},
      {"_abc.wal", 0, "parsing \"abc\": invalid syntax"},
      {"_.wal", 0, "parsing \"\": invalid syntax"},
      {"_4294967296.wal", 0, "parsing \"4294967296\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = idFromFileName(c.name);
    if (*c.err) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.id);
    }
  }
}

TEST_F(WALSegmentTest, ListsSegmentsByID) {
  // The list separates numeric from byte order: "_100000.wal" sorts before "_99999.wal" by bytes
  // but has the larger ID. "_00002.wal" and "_2.wal" share ID 2, so byte order decides between
  // them, and "_zz.wal" has no ID and goes last. The other three names lack the prefix or the
  // extension and are left out.
  for (const char* n : {"_99999.wal", "_100000.wal", "_00002.wal", "_00001.wal", "_zz.wal", "_2.wal", "foo.wal",
                        "_00003.tsm", "_00004.wal.tmp"}) {
    WriteFile(Path(n), "");
  }
  auto got = segmentFileNames(dir_.path());
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> want;
  for (const char* n : {"_00001.wal", "_00002.wal", "_2.wal", "_99999.wal", "_100000.wal", "_zz.wal"}) {
    want.push_back(Path(n));
  }
  EXPECT_EQ(*got, want);

  // A directory that does not exist counts as one without segments, not as an error.
  auto missing = segmentFileNames(Path("missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// Writes one segment holding all three entry kinds through the writer.
std::string WriteThreeKinds(const std::string& path, std::vector<int64_t>* boundaries) {
  auto f = SegmentFile::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  EXPECT_TRUE(f.has_value());
  WALSegmentWriter w(std::move(*f));
  WriteWALEntry write({{"cpu#!~#v", {NewFloatValue(1, 1.5), NewFloatValue(2, 2.5)}},
                       {"mem#!~#s", {NewStringValue(3, "x\"y")}}});
  DeleteWALEntry del({"a", "b"});
  DeleteRangeWALEntry rng({"c"}, -5, 5);
  std::vector<WALEntry*> entries = {&write, &del, &rng};
  // The list starts with offset 0, so three frames give four boundaries: the start of each frame
  // and the end of the file.
  boundaries->assign(1, 0);
  for (WALEntry* e : entries) {
    std::string payload = *e->MarshalBinary();
    std::string compressed;
    snappy::Compress(payload.data(), payload.size(), &compressed);
    EXPECT_FALSE(w.Write(e->Type(), compressed));
    // size already includes frames that are still in the writer's buffer, so these offsets are
    // right before anything is flushed.
    boundaries->push_back(w.size);
  }
  EXPECT_FALSE(w.sync());
  // The bytes are read back only after the close, because buffered frames are not in the file
  // until they are flushed.
  EXPECT_FALSE(w.close());
  return ReadFileBytes(path);
}

TEST_F(WALSegmentTest, WriterFramesMatchLayoutAndReadBack) {
  std::vector<int64_t> b;
  std::string bytes = WriteThreeKinds(Path("_00001.wal"), &b);
  EXPECT_EQ(int64_t(bytes.size()), b.back());
  // The writer's bytes are exactly the frames built from the layout.
  std::string want = Frame(WriteWALEntryType, *WriteWALEntry({{"cpu#!~#v", {NewFloatValue(1, 1.5),
                                                                            NewFloatValue(2, 2.5)}},
                                                              {"mem#!~#s", {NewStringValue(3, "x\"y")}}})
                                                   .MarshalBinary()) +
                     Frame(DeleteWALEntryType, "a\nb") +
                     Frame(DeleteRangeWALEntryType, *DeleteRangeWALEntry({"c"}, -5, 5).MarshalBinary());
  EXPECT_EQ(bytes, want);

  ReadResult got = ReadFile(Path("_00001.wal"));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.count, b.back());
  ASSERT_EQ(got.entries.size(), 3u);
  auto* w = dynamic_cast<WriteWALEntry*>(got.entries[0].get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Values["cpu#!~#v"], (Values{NewFloatValue(1, 1.5), NewFloatValue(2, 2.5)}));
  EXPECT_EQ(w->Values["mem#!~#s"], (Values{NewStringValue(3, "x\"y")}));
  auto* d = dynamic_cast<DeleteWALEntry*>(got.entries[1].get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Keys, (std::vector<std::string>{"a", "b"}));
  auto* r = dynamic_cast<DeleteRangeWALEntry*>(got.entries[2].get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Keys, std::vector<std::string>{"c"});
  EXPECT_EQ(r->Min, -5);
  EXPECT_EQ(r->Max, 5);
}

TEST_F(WALSegmentTest, HandBuiltFramesReadBack) {
  // A write entry built byte by byte, and an empty write entry (its Snappy
  // block is the single byte 00).
  std::string payload("\x05\x00\x01k\x00\x00\x00\x01", 8);
  // The first 8 bytes are the value type 05, the key length 00 01, the key "k" and the value count
  // 00 00 00 01. These two big-endian numbers are the time 9 and the value 0x2a = 42. The lengths
  // are passed explicitly because a plain C string would stop at the first zero byte.
  payload += std::string("\x00\x00\x00\x00\x00\x00\x00\x09", 8) + std::string("\x00\x00\x00\x00\x00\x00\x00\x2a", 8);
  // Even an empty payload has a one-byte block, so the length field is 1, not 0.
  std::string empty_frame("\x01\x00\x00\x00\x01\x00", 6);
  EXPECT_EQ(Frame(WriteWALEntryType, ""), empty_frame);
  WriteFile(Path("_00001.wal"), Frame(WriteWALEntryType, payload) + empty_frame);

  ReadResult got = ReadFile(Path("_00001.wal"));
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(got.entries.size(), 2u);
  auto* w = dynamic_cast<WriteWALEntry*>(got.entries[0].get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Values["k"], Values{NewUnsignedValue(9, 42)});
  auto* e = dynamic_cast<WriteWALEntry*>(got.entries[1].get());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Values.empty());
}

TEST_F(WALSegmentTest, EmptyFileEndsAtOnce) {
  WriteFile(Path("_00001.wal"), "");
  auto r = OpenWALSegmentReader(Path("_00001.wal"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)->Next());
  EXPECT_EQ((*r)->Count(), 0);
  EXPECT_FALSE((*r)->Error());
}

TEST_F(WALSegmentTest, EveryTruncationEndsAtLastGoodFrame) {
  std::vector<int64_t> b;
  std::string bytes = WriteThreeKinds(Path("full.wal"), &b);
  std::set<int64_t> boundaries(b.begin(), b.end());
  // Every cut is tried, from the empty file to the whole one, so it falls inside headers and
  // inside payloads as well as between frames.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    WriteFile(Path("cut.wal"), bytes.substr(0, n));
    ReadResult got = ReadFile(Path("cut.wal"));
    // The largest boundary not above n. With boundaries 0, 8 and 20, a cut at 13 gives 8 and a cut
    // at 20 gives 20. Since 0 is in the set and n is never negative, std::prev has an element to
    // step back to.
    int64_t last = *std::prev(boundaries.upper_bound(int64_t(n)));
    EXPECT_EQ(got.count, last) << n;
    // The position of a boundary in the set equals the number of whole frames before it: 0 for
    // offset 0, 1 for the end of the first frame.
    EXPECT_EQ(got.entries.size(), size_t(std::distance(boundaries.begin(), boundaries.find(last)))) << n;
    // A cut exactly on a boundary looks like a normal end of file; any other cut leaves part of a
    // frame.
    EXPECT_EQ(got.err, boundaries.count(int64_t(n)) ? "" : "unexpected EOF") << n;
  }
}

TEST_F(WALSegmentTest, DamagedFramesAreErrors) {
  std::string good = Frame(DeleteWALEntryType, "a");
  std::string huge_preamble;
  // A Snappy preamble claiming 4,294,967,280 decompressed bytes, in a block only a few bytes long.
  binaryutil::AppendUvarint(&huge_preamble, 0xFFFFFFF0u);
  huge_preamble += "\x00\x61";
  struct Case {
    const char* name;
    std::string frame;
    const char* err;
  } cases[] = {
      {"length of 4 GiB", std::string("\x01\xff\xff\xff\xff", 5) + "abc", "unexpected EOF"},
      {"length past the end", std::string("\x02\x00\x00\x01\x00", 5) + "abc", "unexpected EOF"},
      {"not snappy", std::string("\x02\x00\x00\x00\x03", 5) + "\x05\xff\xff", "snappy: corrupt input"},
      {"preamble larger than the block can hold", std::string(1, '\x02') + [&] {
         std::string l;
         // The frame's own length is correct here, so the error has to come from the Snappy block
         // and not from the frame header.
         binaryutil::AppendUint32BE(&l, uint32_t(huge_preamble.size()));
         return l + huge_preamble;
       }(),
       "snappy: corrupt input"},
      {"kind 4", Frame(4, "a"), "unknown wal entry type: 4"},
      {"kind 0", Frame(0, "a"), "unknown wal entry type: 0"},
      {"bad payload", Frame(DeleteRangeWALEntryType, std::string(15, '\0')), "corrupted WAL entry"},
  };
  for (const Case& c : cases) {
    // The good frame in front fixes the expected Count at 8. The one behind means the file goes on
    // after the damage, so decoding errors cannot be mistaken for a file that simply ended.
    WriteFile(Path("bad.wal"), good + c.frame + good);
    ReadResult got = ReadFile(Path("bad.wal"));
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.count, int64_t(good.size())) << c.name;
    EXPECT_EQ(got.entries.size(), 1u) << c.name;
  }
}

TEST_F(WALSegmentTest, RandomByteFlipsNeverCrash) {
  std::vector<int64_t> b;
  std::string bytes = WriteThreeKinds(Path("full.wal"), &b);
  // The fixed seed makes each round repeatable, so a round number in a failure identifies the
  // damaged bytes.
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = bytes;
    size_t first = damaged.size();
    int flips = 1 + int(rng() % 3);
    for (int k = 0; k < flips; ++k) {
      size_t at = rng() % damaged.size();
      // XOR with a value from 1 to 255 changes the byte; 0 is left out because it would change
      // nothing.
      damaged[at] = char(damaged[at] ^ char(1 + rng() % 255));
      first = std::min(first, at);
    }
    WriteFile(Path("flip.wal"), damaged);
    ReadResult got = ReadFile(Path("flip.wal"));
    // The frames before the first damaged byte are all good.
    int64_t intact = *std::prev(std::upper_bound(b.begin(), b.end(), int64_t(first)));
    // Only a lower bound is possible, since a damaged frame may still decode, for example with a
    // different number in it.
    EXPECT_GE(got.count, intact) << round;
    EXPECT_LE(got.count, int64_t(damaged.size())) << round;
  }
}

TEST_F(WALSegmentTest, ResetStartsOver) {
  WriteFile(Path("bad.wal"), Frame(DeleteWALEntryType, "a") + "\x02\x00");
  WriteFile(Path("good.wal"), Frame(DeleteWALEntryType, "b\nc"));
  auto r = OpenWALSegmentReader(Path("bad.wal"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ReadAll(**r).err, "unexpected EOF");
  // Only the good frame counts, 5 header bytes plus a 3-byte block; the cut frame after it adds
  // nothing.
  EXPECT_EQ((*r)->Count(), 8);
  EXPECT_TRUE((*r)->Error());

  auto f = SegmentFile::Open(Path("good.wal"), O_RDONLY);
  ASSERT_TRUE(f.has_value());
  (*r)->Reset(std::move(*f));
  // The error and the count last until Reset, which must clear both before the second file is
  // read.
  EXPECT_EQ((*r)->Count(), 0);
  EXPECT_FALSE((*r)->Error());
  ReadResult got = ReadAll(**r);
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(dynamic_cast<DeleteWALEntry*>(got.entries[0].get())->Keys, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(got.count, int64_t(ReadFileBytes(Path("good.wal")).size()));
}

TEST_F(WALSegmentTest, LargeFramesBypassTheBuffers) {
  // A frame far larger than both buffers, between two small ones.
  std::string big(100000, '\0');
  std::mt19937 rng(7);
  // Random bytes do not compress, so the block stays near 100,000 bytes, above the 16,384-byte
  // write buffer and the 4,096-byte read buffer. A run of zeros would shrink to a fraction of
  // that.
  for (char& c : big) c = char(rng());
  auto f = SegmentFile::Open(Path("_00001.wal"), O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_TRUE(f.has_value());
  WALSegmentWriter w(std::move(*f));
  for (const std::string& key : {std::string("a"), big, std::string("b")}) {
    std::string compressed;
    snappy::Compress(key.data(), key.size(), &compressed);
    ASSERT_FALSE(w.Write(DeleteWALEntryType, compressed));
  }
  ASSERT_FALSE(w.close());
  ReadResult got = ReadFile(Path("_00001.wal"));
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(got.entries.size(), 3u);
  // A delete payload is its keys joined by newlines, and random data contains some newlines, so n
  // of them decode to n + 1 keys.
  EXPECT_EQ(dynamic_cast<DeleteWALEntry*>(got.entries[1].get())->Keys.size(), size_t(1 + std::count(big.begin(), big.end(), '\n')));
  // The small frame after the large one reads through larger pooled buffers.
  EXPECT_EQ(dynamic_cast<DeleteWALEntry*>(got.entries[2].get())->Keys, std::vector<std::string>{"b"});
  EXPECT_EQ(got.count, w.size);
}

}  // namespace
}  // namespace vorn::tsm1
