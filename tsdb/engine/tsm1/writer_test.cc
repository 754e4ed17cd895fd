/*
 * Tests the TSM writer from its public calls down to the bytes it leaves behind. The writer tests
 * push blocks or values into a file, a string or a failing sink, and where they need the contents
 * they parse them back with ReadLayout. Output is buffered, so a test calls Flush or Close before
 * it looks at the bytes, and WriteIndex has to follow the last block. The remaining tests exercise
 * the index, the version check, the entry encoding and the composite key split without a writer.
 */
#include "tsdb/engine/tsm1/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::tsm1 {
namespace {

using testutil::MakeBlock;
using testutil::ReadFile;
using testutil::ReadLayout;
using testutil::TempDir;
namespace fs = std::filesystem;

// The loop variable is unsigned so that a byte of 0x80 or more gives a valid table index. Byte
// 0xd1 becomes 'd' and '1': 0xd1 >> 4 is 13 and 0xd1 & 15 is 1.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Writes one file with the given writer constructor and returns its bytes.
template <typename NewWriter>
std::string WriteOneBlockFile(const std::string& path, NewWriter make, uint32_t* sizeBeforeIndex) {
  // The sink is declared before the writer, which gets a plain pointer to it, so the writer is
  // destroyed first and the sink outlives it.
  auto out = FileSink::Create(path);
  EXPECT_TRUE(out.has_value());
  auto w = make(out->get());
  EXPECT_TRUE(w.has_value()) << w.error().message();
  EXPECT_TRUE((*w)->WriteBlock("k", 0, 1500000000, MakeBlock(1, 100)).ok());
  // 33 is key length 1, plus 4 bytes for the key length and entry count, plus one 28-byte entry.
  // The type byte is left out of this figure.
  EXPECT_EQ((*w)->index().Size(), 33u);
  *sizeBeforeIndex = (*w)->Size();
  EXPECT_TRUE((*w)->WriteIndex().ok());
  EXPECT_TRUE((*w)->Close().ok());
  return ReadFile(path);
}

TEST(TSMWriter, OneBlockFileMatchesLayoutInBothIndexModes) {
  TempDir dir;
  uint32_t memSize = 0, diskSize = 0;
  std::string mem = WriteOneBlockFile(dir.Join("mem.tsm"), NewTSMWriter, &memSize);
  std::string disk = WriteOneBlockFile(dir.Join("disk.tsm.tmp"), NewTSMWriterWithDiskBuffer, &diskSize);
  EXPECT_EQ(memSize, 142u);
  EXPECT_EQ(diskSize, 142u);
  // 5 header bytes, 4 + 100 bytes for the block, 34 of index and an 8-byte footer make 151. Size
  // gave 142 because it counts neither the footer nor the key's type byte.
  ASSERT_EQ(mem.size(), 151u);
  EXPECT_EQ(mem, disk);
  // The spool file is gone after Close.
  EXPECT_FALSE(fs::exists(dir.Join("disk.idx.tmp")));

  EXPECT_EQ(Hex(mem.substr(0, 5)), "16d116d101");
  // Key record: length 1, "k", type 1, count 1, entry {0, 1500000000, 5, 104}.
  EXPECT_EQ(Hex(mem.substr(109, 34)),
            "00016b010001"
            "0000000000000000"
            "0000000059682f00"
            "0000000000000005"
            "00000068");
  EXPECT_EQ(Hex(mem.substr(143)), "000000000000006d");  // footer: 109

  auto keys = ReadLayout(mem);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, "k");
  EXPECT_EQ(keys[0].type, 1);
  ASSERT_EQ(keys[0].entries.size(), 1u);
  auto block = MakeBlock(1, 100);
  EXPECT_EQ(keys[0].entries[0].block, std::string(block.begin(), block.end()));
}

TEST(TSMWriter, ManyKeysAreReadBackByTheLayoutReader) {
  TempDir dir;
  for (auto make : {NewTSMWriter, NewTSMWriterWithDiskBuffer}) {
    std::string path = dir.Join("many.tsm");
    fs::remove(path);
    auto out = FileSink::Create(path);
    ASSERT_TRUE(out.has_value());
    auto w = make(out->get());
    ASSERT_TRUE(w.has_value());
    // Key "b" gets its entries out of MinTime order; the index sorts them.
    ASSERT_TRUE((*w)->WriteBlock("a", 1, 2, MakeBlock(0, 10, 1)).ok());
    ASSERT_TRUE((*w)->WriteBlock("b", 30, 40, MakeBlock(2, 20, 2)).ok());
    // This block is written after the 30 to 40 one but must come back as entry 0 with its own 30
    // bytes, which shows that offset and size travel with the times when entries are sorted.
    ASSERT_TRUE((*w)->WriteBlock("b", 10, 20, MakeBlock(2, 30, 3)).ok());
    ASSERT_TRUE((*w)->WriteBlock("cpu,host=a#!~#value", -5, -1, MakeBlock(4, 7, 4)).ok());
    ASSERT_TRUE((*w)->WriteIndex().ok());
    ASSERT_TRUE((*w)->Close().ok());

    auto keys = ReadLayout(ReadFile(path));
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[1].key, "b");
    EXPECT_EQ(keys[1].type, 2);
    ASSERT_EQ(keys[1].entries.size(), 2u);
    EXPECT_EQ(keys[1].entries[0].min, 10);
    EXPECT_EQ(keys[1].entries[0].block.size(), 30u);
    EXPECT_EQ(keys[1].entries[1].min, 30);
    EXPECT_EQ(keys[2].type, 4);
    EXPECT_EQ(keys[2].entries[0].min, -5);
  }
}

TEST(TSMWriter, WriteEncodesValuesAsOneBlock) {
  StringSink out;
  auto w = NewTSMWriter(&out);
  ASSERT_TRUE(w.has_value());
  // An empty value list is accepted and writes nothing, while a key of 65536 bytes is one over the
  // limit. The flush then finds zero bytes, so the header is not written at construction but has
  // to wait for data.
  EXPECT_TRUE((*w)->Write("k", Values{}).ok());
  EXPECT_EQ((*w)->Write(std::string(65536, 'x'), Values{NewFloatValue(1, 1)}), ErrMaxKeyLengthExceeded);
  ASSERT_TRUE((*w)->Flush().ok());
  EXPECT_EQ(out.data.size(), 0u);

  const Values floats = {NewFloatValue(-3, 1.5), NewFloatValue(7, 2.5), NewFloatValue(40, -1)};
  const Values strs = {NewStringValue(2, "a"), NewStringValue(3, "bc")};
  ASSERT_TRUE((*w)->Write("a", floats).ok());
  ASSERT_TRUE((*w)->Write("b", strs).ok());
  ASSERT_TRUE((*w)->WriteIndex().ok());
  ASSERT_TRUE((*w)->Flush().ok());

  auto keys = ReadLayout(out.data);
  ASSERT_EQ(keys.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Values& v = i == 0 ? floats : strs;
    auto block = Encode(v);
    ASSERT_TRUE(block.has_value());
    ASSERT_EQ(keys[i].entries.size(), 1u);
    EXPECT_EQ(keys[i].type, i == 0 ? BlockFloat64 : BlockString);
    EXPECT_EQ(keys[i].entries[0].min, v.front().UnixNano());
    EXPECT_EQ(keys[i].entries[0].max, v.back().UnixNano());
    EXPECT_EQ(keys[i].entries[0].block, std::string(block->begin(), block->end()));
  }
}

TEST(TSMWriter, RefusedWritesLeaveTheOutputUntouched) {
  StringSink out;
  auto w = NewTSMWriter(&out);
  ASSERT_TRUE(w.has_value());
  // Nothing with data yet: no header, and no index can be written.
  EXPECT_TRUE((*w)->WriteBlock("k", 0, 0, {}).ok());
  Error err = (*w)->WriteBlock("k", 0, 0, MakeBlock(7, 3));
  EXPECT_EQ(err.message(), "unknown block type: 7");
  EXPECT_EQ((*w)->WriteBlock(std::string(65536, 'x'), 0, 0, MakeBlock(0, 3)), ErrMaxKeyLengthExceeded);
  EXPECT_EQ((*w)->WriteIndex(), ErrNoValues);
  ASSERT_TRUE((*w)->Flush().ok());
  EXPECT_EQ(out.data.size(), 0u);

  // A key of exactly 65535 bytes is written.
  const std::string longKey(65535, 'm');
  ASSERT_TRUE((*w)->WriteBlock(longKey, 0, 0, MakeBlock(0, 3)).ok());
  ASSERT_TRUE((*w)->Flush().ok());
  const size_t before = out.data.size();
  // 12 bytes: the header, the 4 bytes stored with the block, and the block itself. The 65535-byte
  // key is absent because keys go into the index, which has not been written yet.
  EXPECT_EQ(before, 5u + 4 + 3);

  // A key below the current one writes nothing and is refused.
  err = (*w)->WriteBlock("a", 0, 0, MakeBlock(0, 3));
  EXPECT_EQ(err.message(), "keys must be added in sorted order: a < " + longKey);
  ASSERT_TRUE((*w)->Flush().ok());
  EXPECT_EQ(out.data.size(), before);
  ASSERT_TRUE((*w)->WriteIndex().ok());
  ASSERT_TRUE((*w)->Flush().ok());
  auto keys = ReadLayout(out.data);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, longKey);
}

TEST(TSMWriter, MaxBlocksPerKey) {
  StringSink out;
  auto w = NewTSMWriter(&out);
  ASSERT_TRUE(w.has_value());
  const auto block = MakeBlock(1, 1);
  for (int i = 0; i < 65534; ++i) ASSERT_TRUE((*w)->WriteBlock("a", i, i, block).ok()) << i;
  // The 65535th block is written and indexed, and reported.
  EXPECT_EQ((*w)->WriteBlock("a", 65534, 65534, block), ErrMaxBlocksExceeded);
  EXPECT_EQ((*w)->index().Entries("a").size(), 65535u);
  // Reaching the limit is not kept as a failure. 65535 still fits the two-byte entry count, so the
  // writer can move on to "b" and the record of "a" stays complete.
  ASSERT_TRUE((*w)->WriteBlock("b", 0, 0, block).ok());
  ASSERT_TRUE((*w)->WriteIndex().ok());
  ASSERT_TRUE((*w)->Flush().ok());
  auto keys = ReadLayout(out.data);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].entries.size(), 65535u);
}

TEST(TSMWriter, KeyRecordThatCannotBeWrittenIsSticky) {
  StringSink out;
  auto w = NewTSMWriter(&out);
  ASSERT_TRUE(w.has_value());
  const auto block = MakeBlock(1, 1);
  // Results are ignored because the limit is reported along the way, yet the entries are still
  // collected: 65536 of them, one more than the count field can hold.
  for (int i = 0; i < 65536; ++i) (void)(*w)->WriteBlock("a", i, i, block);
  ASSERT_TRUE((*w)->Flush().ok());
  const size_t before = out.data.size();
  const std::string want = "key 'a' exceeds max index entries: 65536 > 65535";
  // The next key is refused before anything is written, and so is every
  // later call: no entries of "a" move to another key.
  EXPECT_EQ((*w)->WriteBlock("b", 0, 0, block).message(), want);
  EXPECT_EQ((*w)->WriteBlock("a", 70000, 70000, block).message(), want);
  EXPECT_EQ((*w)->WriteIndex().message(), want);
  ASSERT_TRUE((*w)->Flush().ok());
  EXPECT_EQ(out.data.size(), before);
}

// An output that fails every write after `limit` bytes.
class FailingSink : public WriteSink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  // Refuses the whole write when it would pass the limit and does not count it. With a limit of
  // 1000, a 600-byte write is taken, a following 500-byte one is refused, and a 400-byte one after
  // that still fits.
  Error Write(std::span<const uint8_t> p) override {
    if (written_ + p.size() > limit_) return err;
    written_ += p.size();
    return Error();
  }
  const Error err = NewError("disk full");

 private:
  size_t limit_;
  size_t written_ = 0;
};

TEST(TSMWriter, WriteErrorsAreReturnedAndKept) {
  FailingSink out(1000);
  auto w = NewTSMWriter(&out);
  ASSERT_TRUE(w.has_value());
  const auto big = MakeBlock(0, 600 * 1024);
  ASSERT_TRUE((*w)->WriteBlock("a", 0, 0, big).ok());  // buffered
  // One block is 614404 bytes with its 4 extra bytes and fits the writer's buffer. The second
  // takes the total to 1228813 bytes with the header, which forces a write to the sink and brings
  // its error back.
  EXPECT_EQ((*w)->WriteBlock("a", 1, 1, big), out.err);
  EXPECT_EQ((*w)->WriteBlock("b", 0, 0, MakeBlock(0, 4)), out.err);
  EXPECT_TRUE((*w)->WriteIndex().Is(out.err));
  EXPECT_EQ((*w)->Flush(), out.err);
}

TEST(TSMWriter, SpoolFileNames) {
  struct Case {
    const char* output;
    const char* spool;
  } cases[] = {
      {"000000003-000000002.tsm.tmp", "000000003-000000002.idx.tmp"},
      {"data.tsm", "data.tsm.idx.tmp"},
      {"/d/x.tsm.tmp.tsm.tmp", "/d/x.tsm.tmp.idx.tmp"},
      {"a.tmp", "a.tmp.idx.tmp"},
  };
  // A trailing .tsm.tmp is replaced by .idx.tmp, once and just at the end; other names get
  // .idx.tmp appended. So data.tsm becomes data.tsm.idx.tmp.
  for (const Case& c : cases) EXPECT_EQ(spoolPathFor(c.output), c.spool) << c.output;

  TempDir dir;
  auto out = FileSink::Create(dir.Join("1.tsm.tmp"));
  ASSERT_TRUE(out.has_value());
  // A spool file that already exists makes the constructor fail with the file's name in the
  // message, and its contents must stay as they were.
  testutil::WriteFile(dir.Join("1.idx.tmp"), "old");
  auto w = NewTSMWriterWithDiskBuffer(out->get());
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().message().find("1.idx.tmp"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.Join("1.idx.tmp")), "old");

  // Without a name the writer keeps its index in memory.
  StringSink mem;
  auto m = NewTSMWriterWithDiskBuffer(&mem);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE((*m)->index().SpoolPath().empty());
}

TEST(TSMWriter, RemoveDeletesOutputAndSpoolFile) {
  TempDir dir;
  auto out = FileSink::Create(dir.Join("2.tsm.tmp"));
  ASSERT_TRUE(out.has_value());
  auto w = NewTSMWriterWithDiskBuffer(out->get());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(fs::exists(dir.Join("2.idx.tmp")));
  ASSERT_TRUE((*w)->WriteBlock("a", 0, 0, MakeBlock(0, 4)).ok());
  ASSERT_TRUE((*w)->Remove().ok());
  EXPECT_FALSE(fs::exists(dir.Join("2.idx.tmp")));
  EXPECT_FALSE(fs::exists(dir.Join("2.tsm.tmp")));

  // A writer dropped without Close or Remove leaves no spool file behind.
  auto out3 = FileSink::Create(dir.Join("3.tsm.tmp"));
  ASSERT_TRUE(out3.has_value());
  auto w3 = NewTSMWriterWithDiskBuffer(out3->get());
  ASSERT_TRUE(w3.has_value());
  // w3 holds a unique pointer, so reset destroys the writer here while out3 is still alive.
  w3->reset();
  EXPECT_FALSE(fs::exists(dir.Join("3.idx.tmp")));
}

TEST(IndexWriter, EntriesOfTheCurrentKey) {
  directIndex idx;
  ASSERT_TRUE(idx.Add("a", 0, 10, 20, 5, 10).ok());
  ASSERT_TRUE(idx.Add("a", 0, 30, 40, 15, 10).ok());
  EXPECT_EQ(idx.Entries("a").size(), 2u);
  EXPECT_TRUE(idx.Entries("b").empty());
  // Entries are looked up by time, not by position: 30 falls in the second entry, whose offset is
  // 15, while 25 lies in the gap between 20 and 30.
  EXPECT_EQ(idx.Entry("a", 30)->Offset, 15);
  EXPECT_FALSE(idx.Entry("a", 25).has_value());
  ASSERT_TRUE(idx.Add("bb", 3, 0, 1, 25, 10).ok());
  // Adding "bb" ends "a", whose entries can no longer be asked for, but its record still counts in
  // KeyCount, Size and the marshalled bytes.
  EXPECT_TRUE(idx.Entries("a").empty());
  EXPECT_EQ(idx.KeyCount(), 2u);
  // 1 + 4 + 2 * 28, then 2 + 4 + 28.
  EXPECT_EQ(idx.Size(), 61u + 34u);
  auto b = idx.MarshalBinary();
  ASSERT_TRUE(b.has_value());
  // The records hold one block type byte per key that Size does not count.
  EXPECT_EQ(b->size(), idx.Size() + 2u);
}

TEST(FileFormat, VerifyVersion) {
  TempDir dir;
  struct Case {
    std::string contents;
    std::string want;
  } cases[] = {
      {std::string("\x16\xD1\x16\xD1\x01", 5), ""},
      {std::string("\x16\xD1\x16\xD1\x02", 5), "init: file is version 10. expected 1"},
      {std::string("\x16\xD1\x16", 3), "init: error reading magic number of file: unexpected EOF"},
      {"", "init: error reading magic number of file: EOF"},
      {"abcd", "can only read from tsm file"},
      {std::string("\x16\xD1\x16\xD1", 4), "init: error reading version: EOF"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Join("v.tsm");
    testutil::WriteFile(path, c.contents + "trailing");
    // Five-byte contents keep the tail, which must not disturb the check. Shorter ones are written
    // again without it, as the tail would hide the end of file that most of them are meant to hit.
    if (c.contents.size() < 5) testutil::WriteFile(path, c.contents);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The offset is moved away from 0 to show that verifyVersion seeks to the start itself; on
    // success it leaves the offset at 5, just past the header.
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    Error err = verifyVersion(fd);
    // The message prints the version in binary, so version byte 2 reads as 10.
    EXPECT_EQ(err.message(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
    }
    ::close(fd);
  }
  EXPECT_EQ(verifyVersion(-1).message().rfind("init: failed to seek: ", 0), 0u);
}

TEST(FileFormat, IndexEntryEncoding) {
  IndexEntry e{0, 1500000000, 5, 104};
  EXPECT_EQ(e.String(), "min=1970-01-01 00:00:00 +0000 UTC max=1970-01-01 00:00:01.5 +0000 UTC ofs=5 siz=104");
  // One nanosecond before the epoch has to round down to the previous second, not towards zero.
  EXPECT_EQ(FormatUTCTime(-1), "1969-12-31 23:59:59.999999999 +0000 UTC");
  EXPECT_EQ(FormatUTCTime(951782400123000000), "2000-02-29 00:00:00.123 +0000 UTC");

  std::vector<uint8_t> b(40, 0xAB);
  // AppendTo overwrites the first 28 bytes of a buffer that is long enough and leaves its length
  // and tail alone; an empty one grows to 28.
  b = e.AppendTo(std::move(b));
  ASSERT_EQ(b.size(), 40u);
  for (size_t i = 28; i < 40; ++i) EXPECT_EQ(b[i], 0xAB);
  IndexEntry got;
  ASSERT_TRUE(got.UnmarshalBinary(std::span(b).first(30)).ok());
  EXPECT_EQ(got, e);
  EXPECT_EQ(got.UnmarshalBinary(std::span(b).first(27)).message(), "unmarshalBinary: short buf: 27 < 28");
  EXPECT_EQ(e.AppendTo({}).size(), 28u);

  // Both ends of the range are included: 10 to 20 overlaps 20 to 30 at the single point 20, and
  // does not overlap 21 to 30.
  IndexEntry r{10, 20, 0, 0};
  EXPECT_TRUE(r.Contains(10) && r.Contains(20));
  EXPECT_FALSE(r.Contains(21));
  EXPECT_TRUE(r.OverlapsTimeRange(20, 30));
  EXPECT_FALSE(r.OverlapsTimeRange(21, 30));
  EXPECT_TRUE((TimeRange{10, 20}.Overlaps(0, 10)));
}

TEST(FileFormat, SeriesAndFieldFromCompositeKey) {
  struct Case {
    std::string key, series, field;
  } cases[] = {
      {"cpu,host=a#!~#value", "cpu,host=a", "value"},
      {"m#!~#f#!~#g", "m", "f#!~#g"},
      {"cpu", "cpu", ""},
      {"cpu#!~#", "cpu", ""},
  };
  // The key is split at the first #!~#, so a later one stays in the field: m#!~#f#!~#g gives m and
  // f#!~#g. Without a separator the whole key is the series.
  for (const Case& c : cases) {
    auto [series, field] = SeriesAndFieldFromCompositeKey(c.key);
    EXPECT_EQ(series, c.series) << c.key;
    EXPECT_EQ(field, c.field) << c.key;
  }
}

}  // namespace
}  // namespace vorn::tsm1
