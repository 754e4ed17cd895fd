/*
 * Checks the entry encoding against fixed bytes and a second CRC implementation, then replay over
 * damaged input, then the file writer on real files. Small helpers build entries and encode them,
 * and expected file contents are put together from those encodings. The writer tests read the file
 * back between steps to see what has left the buffer. Write failures are provoked with a file size
 * limit that holds for one scope.
 */
#include "tsdb/index/tsi1/log_entry.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using tsdb::testutil::FileSizeLimit;
using tsdb::testutil::ReadFile;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// Takes a copy, so the checksum set by encoding does not reach the caller's entry.
std::string Encode(LogEntry e) {
  std::string out;
  appendLogEntry(&out, &e);
  return out;
}

LogEntry Series(uint64_t id, uint8_t flag = 0) {
  LogEntry e;
  e.Flag = flag;
  e.SeriesID = id;
  return e;
}

LogEntry Tombstone(uint8_t flag, std::string_view name, std::string_view key = "", std::string_view value = "") {
  LogEntry e;
  e.Flag = flag;
  e.Name = name;
  e.Key = key;
  e.Value = value;
  return e;
}

// Computed by zlib, independently of the library the encoder uses, so a wrong polynomial or seed
// would show up.
uint32_t ZlibCrc(std::string_view s) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

TEST(LogEntry, EncodedBytes) {
  struct Case {
    LogEntry e;
    // The lengths are passed explicitly because the literals contain zero bytes. The first entry
    // has 9 bytes: flag, ID, three zero lengths and four checksum bytes. The second has three more
    // for its name.
    std::string want;
  } cases[] = {
      {Series(5), std::string("\x00\x05\x00\x00\x00\xF1\xFC\x07\x2F", 9)},
      {Tombstone(LogEntryMeasurementTombstoneFlag, "cpu"),
       std::string("\x02\x00\x03" "cpu" "\x00\x00\x46\x04\xAD\x00", 12)},
  };
  for (Case& c : cases) {
    std::string got;
    got.assign("prefix");  // the checksum covers only the entry itself
    appendLogEntry(&got, &c.e);
    // Removes the six bytes of "prefix", leaving the entry alone.
    got.erase(0, 6);
    EXPECT_EQ(tsdb::testutil::Hex(got), tsdb::testutil::Hex(c.want));
    const std::string body = got.substr(0, got.size() - 4);
    EXPECT_EQ(c.e.Checksum, ZlibCrc(body));
    EXPECT_EQ(binaryutil::Uint32BE(reinterpret_cast<const uint8_t*>(got.data()) + body.size()), ZlibCrc(body));
  }
  // A series entry with an ID below 128 takes 9 bytes; above, one more per
  // further 7 bits.
  EXPECT_EQ(Encode(Series(127)).size(), 9u);
  EXPECT_EQ(Encode(Series(128)).size(), 10u);
}

TEST(LogEntry, DecodesEveryField) {
  // The added text is 8 bytes long, so the entry ends 8 bytes before the end of b, and its
  // checksum starts 12 before.
  const std::string b = Encode(Tombstone(LogEntryTagValueTombstoneFlag, "cpu", "host", "a")) + "trailing";
  LogEntry e;
  ASSERT_TRUE(e.UnmarshalBinary(AsBytes(b)).ok());
  EXPECT_EQ(e.Flag, LogEntryTagValueTombstoneFlag);
  EXPECT_EQ(e.SeriesID, 0u);
  EXPECT_EQ(e.Name, "cpu");
  EXPECT_EQ(e.Key, "host");
  EXPECT_EQ(e.Value, "a");
  EXPECT_EQ(e.Size, int64_t(b.size() - 8));
  EXPECT_EQ(e.Checksum, ZlibCrc(b.substr(0, b.size() - 12)));
  // The strings view the buffer.
  EXPECT_EQ(e.Name.data(), b.data() + 3);

  LogEntry s;
  // 300 needs two varint bytes, so the entry is 1 + 2 + 3 + 4 = 10 bytes long.
  const std::string sb = Encode(Series(300, LogEntrySeriesTombstoneFlag));
  ASSERT_TRUE(s.UnmarshalBinary(AsBytes(sb)).ok());
  EXPECT_EQ(s.Flag, LogEntrySeriesTombstoneFlag);
  EXPECT_EQ(s.SeriesID, 300u);
  EXPECT_EQ(s.Size, 10);
}

TEST(LogEntry, EveryCutIsAShortBuffer) {
  const std::string b = Encode(Tombstone(LogEntryTagKeyTombstoneFlag, "mem", "region"));
  // Starts at 0, the empty input, and also covers cuts inside the checksum. Those must count as
  // short and not as a mismatch.
  for (size_t n = 0; n < b.size(); ++n) {
    LogEntry e;
    EXPECT_EQ(e.UnmarshalBinary(AsBytes(std::string_view(b).substr(0, n))), ErrShortBuffer) << n;
  }
}

// Records each entry as text, because the entry's strings only view the replayed buffer. The
// returned function keeps a pointer to this object, which must outlive it.
struct Applied {
  std::vector<std::string> entries;
  std::function<void(LogEntry&)> fn() {
    return [this](LogEntry& e) {
      entries.push_back(fmt::format("{}/{}/{}/{}/{}", e.Flag, e.SeriesID, e.Name, e.Key, e.Value));
    };
  }
};

TEST(LogReplay, Table) {
  const std::string e1 = Encode(Series(1));
  const std::string e2 = Encode(Tombstone(LogEntryMeasurementTombstoneFlag, "cpu"));
  const std::string e3 = Encode(Tombstone(LogEntryTagValueTombstoneFlag, "cpu", "host", "a"));
  // The entries take 9, 12 and 17 bytes, 38 together. Cutting one byte leaves 37: replay stops at
  // 21 and ignores 16.
  const std::string all = e1 + e2 + e3;
  const std::string s1 = "0/1///", s2 = "2/0/cpu//", s3 = "8/0/cpu/host/a";

  // Works on a copy and changes one bit. In the table, offset 9 is the flag of the second entry,
  // 13 the second letter of its name and 20 the last byte of its checksum. The intact third entry
  // is not applied in these cases, since replay does not look for a new start after damage.
  auto flip = [](std::string s, size_t at) {
    s[at] = char(s[at] ^ 0x01);
    return s;
  };
  // A name length of 100 with a valid-looking rest.
  const std::string promising = std::string("\x02\x00\x64", 3) + "cpu" + std::string(4, '\0');
  // An unknown flag with a correct checksum.
  LogEntry odd = Series(9, 0x10);
  // Decoding does not check flags, so this entry is applied like others and shows up as 16.
  const std::string unknown = Encode(odd);
  // Nine continuation bytes carry 63 bits, which leaves one bit for the tenth byte. The value 2
  // there does not fit, hence the count of -10 in the message. Unlike a cut or a wrong checksum,
  // this is returned as an error.
  const std::string overflow =
      std::string("\x00", 1) + std::string(9, '\xFF') + std::string("\x02\x00\x00\x00", 4) + std::string(4, '\0');

  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> want;
    int64_t offset;
    std::string err;
  } cases[] = {
      {"empty", "", {}, 0, ""},
      {"intact", all, {s1, s2, s3}, int64_t(all.size()), ""},
      {"cut last entry", all.substr(0, all.size() - 1), {s1, s2}, int64_t(e1.size() + e2.size()), ""},
      {"flipped flag", flip(all, e1.size()), {s1}, int64_t(e1.size()), ""},
      {"flipped byte mid-file", flip(all, e1.size() + 4), {s1}, int64_t(e1.size()), ""},
      {"flipped checksum", flip(all, e1.size() + e2.size() - 1), {s1}, int64_t(e1.size()), ""},
      {"length beyond the end", e1 + promising, {s1}, int64_t(e1.size()), ""},
      {"varint overflow", e1 + overflow, {s1}, 0,
       fmt::format("log entry at offset {}: tsi1: parsing binary-encoded uint64 value failed; uvarint count -10",
                   e1.size())},
      {"unknown flag", e1 + unknown, {s1, "16/9///"}, int64_t(e1.size() + unknown.size()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Applied a;
    auto r = ReplayLogEntries(AsBytes(c.data), a.fn());
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
      // A failing case ends here, so its applied entries and offset in the table are not compared.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(a.entries, c.want);
    EXPECT_EQ(r->offset, c.offset);
    EXPECT_EQ(r->ignored, int64_t(c.data.size()) - c.offset);
  }
}

class LogFileWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<LogFileWriter> Open(int bufferSize = 0) {
    auto w = LogFileWriter::Open(path, bufferSize);
    EXPECT_TRUE(w.has_value()) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // Must be declared before path, whose initializer uses it.
  TempDir dir;
  std::string path = dir.Join("L0-00000001.tsl");
};

TEST_F(LogFileWriterTest, AppendsFromTheStartAndFlushesOnSync) {
  auto w = Open();
  LogEntry e = Series(5);
  ASSERT_TRUE(w->Append(&e).ok());
  EXPECT_EQ(e.Size, 9);
  EXPECT_EQ(w->size(), 9);
  EXPECT_GT(w->modTime(), 0);
  EXPECT_EQ(ReadFile(path), "");  // still buffered
  ASSERT_TRUE(w->FlushAndSync().ok());
  EXPECT_EQ(ReadFile(path), Encode(Series(5)));
}

TEST_F(LogFileWriterTest, NoSyncLeavesEntriesBufferedUntilClose) {
  auto w = Open();
  w->SetNoSync(true);
  LogEntry e = Series(5);
  ASSERT_TRUE(w->Append(&e).ok());
  // With nosync set this returns before the flush, so it succeeds without writing anything.
  ASSERT_TRUE(w->FlushAndSync().ok());
  EXPECT_EQ(ReadFile(path), "");
  w->Close();
  EXPECT_EQ(ReadFile(path), Encode(Series(5)));
  EXPECT_EQ(w->size(), 9);
  // Close gave up the buffered writer, and Append refuses to work without one.
  LogEntry more = Series(6);
  EXPECT_FALSE(w->Append(&more).ok());
}

TEST_F(LogFileWriterTest, EntriesLargerThanTheBufferAreWrittenWhole) {
  // The first entry takes 9 of the 16 bytes, which leaves 7. The next has 28, so the buffer is
  // flushed first, and as it is larger than the whole buffer it goes straight to the file. The
  // last one, 9 bytes, waits in the buffer.
  auto w = Open(16);
  LogEntry a = Series(1);
  LogEntry big = Tombstone(LogEntryTagValueTombstoneFlag, "measurement", "key", "value");
  LogEntry b = Series(2);
  for (LogEntry* e : {&a, &big, &b}) ASSERT_TRUE(w->Append(e).ok());
  // The small entry went out before the large one, which went out alone.
  EXPECT_EQ(ReadFile(path), Encode(Series(1)) + Encode(big));
  EXPECT_EQ(w->buffered(), 9u);
  ASSERT_TRUE(w->FlushAndSync().ok());
  EXPECT_EQ(ReadFile(path), Encode(Series(1)) + Encode(big) + Encode(Series(2)));
}

TEST_F(LogFileWriterTest, SeekOverwritesAnIgnoredTailAndCutDropsIt) {
  const std::string good = Encode(Series(1)) + Encode(Series(2));
  const std::string tail = Encode(Tombstone(LogEntryMeasurementTombstoneFlag, "cpu"));
  // 18 good bytes and 11 of the 12 bytes of a third entry, as an interrupted write would leave
  // them.
  WriteFile(path, good + tail.substr(0, tail.size() - 1));

  Applied a;
  // The temporary string lives only until the end of this statement. That is enough, since Applied
  // has copied what it needs.
  auto r = ReplayLogEntries(AsBytes(ReadFile(path)), a.fn());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->offset, int64_t(good.size()));
  EXPECT_EQ(r->ignored, int64_t(tail.size() - 1));

  {
    auto w = Open();
    // Writing continues at 18 and covers 9 of the 11 tail bytes, so the file keeps its length of
    // 29 while size() reports 27.
    ASSERT_TRUE(w->SeekTo(r->offset).ok());
    LogEntry e = Series(3);
    ASSERT_TRUE(w->Append(&e).ok());
    ASSERT_TRUE(w->FlushAndSync().ok());
    EXPECT_EQ(w->size(), int64_t(good.size()) + 9);
  }
  // The new entry overwrote the first bytes of the tail; the rest stays.
  EXPECT_EQ(ReadFile(path), good + Encode(Series(3)) + tail.substr(9, tail.size() - 10));

  // A new writer starts at the end of the file, 29, so the cut to 18 removes both the new entry
  // and the two leftover bytes.
  auto w = Open();
  ASSERT_TRUE(w->CutTo(int64_t(good.size())).ok());
  EXPECT_EQ(ReadFile(path), good);
  LogEntry e = Series(4);
  ASSERT_TRUE(w->Append(&e).ok());
  ASSERT_TRUE(w->FlushAndSync().ok());
  EXPECT_EQ(ReadFile(path), good + Encode(Series(4)));
}

TEST_F(LogFileWriterTest, FailedAppendLeavesTheFileAtTheLastWholeEntry) {
  auto w = Open(32);
  LogEntry e1 = Series(1);
  ASSERT_TRUE(w->Append(&e1).ok());
  ASSERT_TRUE(w->FlushAndSync().ok());
  const std::string before = ReadFile(path);

  {
    // An entry larger than the buffer goes to the file directly and is cut
    // off by the limit five bytes in.
    FileSizeLimit limit(before.size() + 5);
    // A 40-letter name makes an entry of 51 bytes, more than the buffer of 32.
    const std::string name(40, 'm');
    LogEntry big = Tombstone(LogEntryTagValueTombstoneFlag, name, "k", "v");
    Error err = w->Append(&big);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(w->size(), int64_t(before.size()));

    // Two entries wait in the buffer; the third does not fit, and flushing
    // the two fails part way. The file goes back to the last entry it held
    // whole, and the two buffered entries are gone with the failure.
    LogEntry e2 = Series(2), e3 = Series(3);
    ASSERT_TRUE(w->Append(&e2).ok());
    ASSERT_TRUE(w->Append(&e3).ok());
    EXPECT_EQ(w->size(), int64_t(before.size()) + 18);
    // This entry has 24 bytes, but the 18 buffered ones leave room for only 14, so it forces the
    // flush. The size falls from 27 back to 9.
    LogEntry e4 = Tombstone(LogEntryMeasurementTombstoneFlag, "cpu_usage_total");
    ASSERT_FALSE(w->Append(&e4).ok());
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(w->size(), int64_t(before.size()));
  }

  // Appends continue at the end of the last whole entry.
  LogEntry e5 = Series(5);
  // The limit is gone and the cuts succeeded, so the writer was not marked as broken and accepts
  // entries again.
  ASSERT_TRUE(w->Append(&e5).ok());
  ASSERT_TRUE(w->FlushAndSync().ok());
  EXPECT_EQ(ReadFile(path), before + Encode(Series(5)));
}

TEST_F(LogFileWriterTest, OpenFailsForAMissingDirectory) {
  // Opening creates a missing file but not its parent directories.
  auto w = LogFileWriter::Open(dir.Join("no/such/L0-00000001.tsl"), 0);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace vorn::tsi1
