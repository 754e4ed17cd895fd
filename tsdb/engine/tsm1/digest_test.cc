/*
 * Tests the digest from the bottom up: the framed Snappy stream, the manifest JSON and the record
 * layout, the refusal of damaged input, then digests built from real TSM files and the freshness
 * check. The lower tests work on strings in memory, comparing exact bytes or reading back what was
 * written. The upper ones write small TSM files into a temporary directory through a shared
 * fixture. The freshness test sets file times explicitly, so its results and messages do not
 * depend on the clock.
 */
#include "tsdb/engine/tsm1/digest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tsdb/engine/tsm1/digest_reader.h"
#include "tsdb/engine/tsm1/digest_test_util.h"
#include "tsdb/engine/tsm1/digest_writer.h"
#include "tsdb/engine/tsm1/snappy_stream.h"

namespace vorn::tsm1 {
namespace {

using testutil::DecodeFramed;
using testutil::KeyBlocks;
using testutil::TempDir;
using testutil::WriteValuesFile;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Both ends are included: Floats(0, 10) holds 11 points, and with the default v the value at time
// 3 is 4.5. Equal arguments give equal values, which the test of a block shared by two files
// relies on.
Values Floats(int64_t from, int64_t to, int64_t step = 1, double v = 1.5) {
  Values out;
  for (int64_t t = from; t <= to; t += step) out.push_back(FloatValue{t, v + double(t)});
  return out;
}

// ---- Framed stream ------------------------------------------------------------

TEST(SnappyStream, CRC32CMatchesTheCheckValue) {
  // 0xE3069283 is the well-known CRC-32C result for these nine digits. The stream stores checksums
  // masked, so the masked form is checked as well.
  EXPECT_EQ(crc32c(Bytes("123456789")), 0xE3069283u);
  EXPECT_EQ(snappyMaskedCRC(Bytes("123456789")), testutil::MaskCRC(0xE3069283u));
}

TEST(SnappyStream, ChunksDecodeIndependentlyAndReadBack) {
  // Compressible and random data, across several 64 KiB chunks.
  std::string data(70000, 'a');
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 90000; ++i) data.push_back(char(rng()));
  StringSink sink;
  snappyStreamWriter w(&sink);
  // Chunk borders must follow the data, not the calls: if each Write began its own chunks, 10 and
  // 159990 bytes would make four.
  ASSERT_TRUE(w.Write(Bytes(data.substr(0, 10))).ok());
  ASSERT_TRUE(w.Write(Bytes(data.substr(10))).ok());
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(w.Write(Bytes("x")), ErrSnappyStreamClosed);

  int chunks = 0;
  EXPECT_EQ(DecodeFramed(sink.data, &chunks), data);
  // 160000 bytes are two full chunks of 65536 and a last one of 28928.
  EXPECT_EQ(chunks, 3);
  // The stream identifier takes the first 10 bytes, so offset 10 is the type byte of the first
  // data chunk, whose 65536 bytes are all 'a'.
  EXPECT_EQ(uint8_t(sink.data[10]), snappyChunkCompressed);  // the run of 'a' shrinks

  StringSource src(sink.data);
  snappyStreamReader r(&src);
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(r.ReadFull(got).ok());
  EXPECT_EQ(std::string(got.begin(), got.end()), data);
  uint8_t one[1];
  // With nothing left, a read reports the plain end of input, not an unexpected one.
  EXPECT_EQ(r.ReadFull(one), ErrEOF);
}

TEST(SnappyStream, DamagedStreamsAreRefused) {
  StringSink sink;
  snappyStreamWriter w(&sink);
  // 1004 bytes in all, which fit in one chunk and match the buffer read below.
  ASSERT_TRUE(w.Write(Bytes(std::string(1000, 'z') + "tail")).ok());
  ASSERT_TRUE(w.Close().ok());
  const std::string good = sink.data;

  struct Case {
    const char* name;
    std::string stream;
    std::string want;  // a part of the message
  };
  // In the one data chunk the type byte is at offset 10, its 3-byte length at 11, the checksum at
  // 14 and the compressed data from 18. The last byte is thus data. Its case expects only the
  // chunk's offset in the message, leaving open whether decompression or the checksum notices the
  // damage.
  std::string flipped = good;
  flipped[flipped.size() - 1] ^= 0x01;
  std::string badCRC = good;
  badCRC[14] ^= 0x01;
  std::string reserved = good;
  // A reserved type that a reader may not skip, unlike the skippable ones from 0x80 up.
  reserved[10] = 0x05;
  const Case cases[] = {
      {"flipped data byte", flipped, "chunk at offset 10"},
      {"flipped checksum", badCRC, "checksum mismatch in chunk at offset 10"},
      {"reserved chunk type", reserved, "unsupported chunk type 0x5 at offset 10"},
      {"no stream identifier", good.substr(10), "does not start with a stream identifier"},
      {"truncated chunk", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"truncated header", good.substr(0, 12), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    StringSource src(c.stream);
    snappyStreamReader r(&src);
    std::vector<uint8_t> got(1004);
    Error err = r.ReadFull(got);
    // An Error tests true when it holds a failure.
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
  }
}

// ---- Manifest and records ------------------------------------------------------

TEST(DigestManifest, JSONIsCompactAndEscapesMarkup) {
  // Covers the three markup characters, a backslash, a quote and a negative size, which is written
  // and read back as it stands.
  DigestManifest m{"/d/<a&b>\\", {{"/d/x\"1.tsm", 12}, {"/d/y.tsm", -3}}};
  EXPECT_EQ(m.MarshalJSON(),
            R"({"dir":"/d/\u003ca\u0026b\u003e\\","entries":[{"filename":"/d/x\"1.tsm","size":12},)"
            R"({"filename":"/d/y.tsm","size":-3}]})");
  EXPECT_EQ((DigestManifest{"x", {}}).MarshalJSON(), R"({"dir":"x","entries":[]})");

  auto back = DigestManifest::UnmarshalJSON(m.MarshalJSON());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  // Unknown members are skipped at both levels, the order is free, and the missing filename
  // becomes an empty string.
  auto extra = DigestManifest::UnmarshalJSON(R"({"x":1,"entries":[{"size":5,"y":[1]}],"dir":"d"})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (DigestManifest{"d", {{"", 5}}}));
  // In turn: a root that is no object, a number for dir, a fractional size, a null entry, and an
  // object cut short.
  for (const char* bad : {"[1]", R"({"dir":3})", R"({"entries":[{"size":1.5}]})", R"({"entries":[null]})", "{"}) {
    EXPECT_FALSE(DigestManifest::UnmarshalJSON(bad).has_value()) << bad;
  }
}

TEST(DigestWriter, StreamHoldsTheLayoutByteForByte) {
  StringSink sink;
  DigestWriter w(&sink);
  DigestTimeSpan ts;
  ts.Add(-2, 0x0102030405060708, 70000, 0xAABBCCDD);
  ts.Add(-2, 0x0102030405060708, 70000, 0xAABBCCDD);  // identical: kept once
  ts.Add(5, 6, 1, 2);
  // The refused calls must leave nothing in the stream; the byte comparison below would show a
  // stray "k" record or a second manifest.
  EXPECT_EQ(w.WriteTimeSpan("k", ts), ErrNoDigestManifest);
  ASSERT_TRUE(w.WriteManifest(DigestManifest{"d", {}}).ok());
  EXPECT_EQ(w.WriteManifest(DigestManifest{"d", {}}), ErrDigestAlreadyWritten);
  ASSERT_TRUE(w.WriteTimeSpan("ab", ts).ok());
  // A key without ranges is a valid record.
  ASSERT_TRUE(w.WriteTimeSpan("c", DigestTimeSpan{}).ok());
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(w.Close(), ErrSnappyStreamClosed);

  const std::string manifest = R"({"dir":"d","entries":[]})";
  // Lengths are passed explicitly because the literals hold zero bytes. The manifest is 24 bytes
  // long, so its 4-byte length is three zeros and 0x18.
  std::string want = std::string("\0\0\0", 3) + char(manifest.size()) + manifest;
  // Key length 2, the key "ab", then a range count of 2.
  want += std::string("\0\2ab\0\0\0\2", 8);
  // Min, Max, CRC, then the low 16 bits of 70000 (4464 = 0x1170).
  want += std::string("\xff\xff\xff\xff\xff\xff\xff\xfe\x01\x02\x03\x04\x05\x06\x07\x08\xaa\xbb\xcc\xdd\x11\x70", 22);
  // Min 5, Max 6, CRC 2, N 1: on disk the CRC stands before the count, the reverse of the
  // arguments of Add.
  want += std::string("\0\0\0\0\0\0\0\5\0\0\0\0\0\0\0\6\0\0\0\2\0\1", 22);
  // Key length 1, "c" and a count of 0, with no trailer behind it.
  want += std::string("\0\1c\0\0\0\0", 7);
  EXPECT_EQ(DecodeFramed(sink.data), want);

  StringSource src(sink.data);
  DigestReader r(&src);
  auto first = r.ReadTimeSpan();  // reads the manifest on the way
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->first, "ab");
  // The first count comes back as 4464: only the low 16 bits of 70000 were stored, while times and
  // CRC return whole.
  EXPECT_EQ(first->second.Ranges,
            (std::vector<DigestTimeRange>{{-2, 0x0102030405060708, 4464, 0xAABBCCDD}, {5, 6, 1, 2}}));
  auto second = r.ReadTimeSpan();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, "c");
  EXPECT_TRUE(second->second.Ranges.empty());
  auto end = r.ReadTimeSpan();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), ErrEOF);
  // The first ReadTimeSpan has already consumed the manifest, so asking for it afterwards is
  // refused.
  EXPECT_EQ(r.ReadManifest().error(), ErrDigestManifestAlreadyRead);
}

// Streams whose data is cut short or holds counts beyond what remains.
TEST(DigestReader, DamagedRecordsFailWithoutLargeReservations) {
  // Wraps the data in a valid framed stream, so that the failures come from the digest layer. It
  // uses EXPECT because an ASSERT cannot return from a lambda that yields a string.
  auto framed = [](const std::string& data) {
    StringSink sink;
    snappyStreamWriter w(&sink);
    EXPECT_TRUE(w.Write(Bytes(data)).ok());
    EXPECT_TRUE(w.Close().ok());
    return sink.data;
  };
  // A manifest without "entries" is accepted, so this head is valid and the damage lies behind it.
  const std::string manifest = R"({"dir":"d"})";
  const std::string head = std::string("\0\0\0", 3) + char(manifest.size()) + manifest;
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // A range takes 22 bytes. In the third case the key and count use 7 of the record's 10 bytes, so
  // one range is refused with 3 left. In the fourth the key claims 5 bytes and 2 follow.
  const Case cases[] = {
      {"huge range count", head + std::string("\0\1k\xff\xff\xff\xff", 7), "range count 4294967295 exceeds"},
      {"huge manifest length", std::string("\xff\xff\xff\xf0{}", 6), "manifest length 4294967280 exceeds"},
      {"count beyond the stream", head + std::string("\0\1k\0\0\0\1\0\0\0", 10), "range count 1 exceeds the 3 bytes"},
      {"record cut in the key", head + std::string("\0\5ab", 4), "unexpected EOF"},
      {"bad manifest", std::string("\0\0\0\2{]", 6), "digest manifest:"},
  };
  for (const Case& c : cases) {
    StringSource src(framed(c.data));
    DigestReader r(&src);
    // Reads the manifest on the way, so this one call reaches the manifest cases as well as the
    // record cases.
    auto got = r.ReadTimeSpan();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
  }
  // A source that cannot tell its size: the same lengths fail at the end of
  // the data instead.
  struct UnsizedSource : StringSource {
    using StringSource::StringSource;
    // A negative size means unknown, which turns off the reader's checks of lengths against the
    // remaining bytes.
    int64_t Remaining() const override { return -1; }
  };
  // The first stream ends inside the manifest. The second ends right after the range count, where
  // reading the first range finds no byte at all; inside a record that too must be reported as an
  // unexpected end.
  const std::string unsized[] = {std::string("\xff\xff\xff\xf0{}", 6),
                                 head + std::string("\0\1k\xff\xff\xff\xff", 7)};
  for (const std::string& data : unsized) {
    UnsizedSource src(framed(data));
    DigestReader r(&src);
    auto got = r.ReadTimeSpan();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrUnexpectedEOF);
  }
  // Only the manifest: the end of input right after it.
  StringSource src(framed(head));
  DigestReader r(&src);
  ASSERT_TRUE(r.ReadManifest().has_value());
  // Here the data ends on a record border, which is the normal end.
  EXPECT_EQ(r.ReadTimeSpan().error(), ErrEOF);
}

// ---- Building digests ----------------------------------------------------------

class DigestFiles : public ::testing::Test {
 protected:
  // Returns the full path, which is both the argument for Digest and the filename expected in the
  // manifest.
  std::string Write(const std::string& name, const std::vector<KeyBlocks>& keys) {
    std::string p = dir_.Join(name);
    WriteValuesFile(p, keys);
    return p;
  }
  // The key records of a digest written into a string.
  std::vector<std::pair<std::string, DigestTimeSpan>> Read(const std::string& stream, DigestManifest* m) {
    StringSource src(stream);
    DigestReader r(&src);
    auto got = r.ReadManifest();
    EXPECT_TRUE(got.has_value());
    if (got) *m = *got;
    std::vector<std::pair<std::string, DigestTimeSpan>> out;
    for (;;) {
      auto ts = r.ReadTimeSpan();
      if (!ts) {
        // Any failure ends the loop, but only the normal end of input passes.
        EXPECT_EQ(ts.error(), ErrEOF);
        return out;
      }
      out.push_back(std::move(*ts));
    }
  }
  // Each test gets a fresh fixture and so its own directory, which lets tests reuse file names.
  TempDir dir_;
};

TEST_F(DigestFiles, KeysOfAllFilesOnceWithRangesSortedAndBounded) {
  // Written to both files below as a block of its own, so time range, point count and CRC agree
  // and the digest must keep it once.
  const Values shared = Floats(150, 300);
  std::string b = Write("000000002-000000001.tsm",
                        {{"cpu#!~#a", {shared, Floats(400, 410)}}, {"mem#!~#z", {Floats(201, 300)}}});
  std::string a = Write("000000001-000000001.tsm",
                        {{"big#!~#f", {Floats(0, 69999)}}, {"cpu#!~#a", {Floats(0, 10), shared}}});
  StringSink sink;
  // Files are passed in reverse name order, so the sorted manifest cannot come from the order
  // given.
  ASSERT_TRUE(Digest(dir_.path(), {b, a}, &sink).ok());

  DigestManifest m;
  auto recs = Read(sink.data, &m);
  EXPECT_EQ(m.Dir, dir_.path());
  ASSERT_EQ(m.Entries.size(), 2u);
  EXPECT_EQ(m.Entries[0].Filename, a);  // sorted
  EXPECT_EQ(m.Entries[0].Size, int64_t(std::filesystem::file_size(a)));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].first, "big#!~#f");
  ASSERT_EQ(recs[0].second.Ranges.size(), 1u);
  // 70000 points in one block leave 4464 in the 16-bit count.
  EXPECT_EQ(recs[0].second.Ranges[0].N, 70000 % 65536);
  EXPECT_EQ(recs[1].first, "cpu#!~#a");
  // The block both files hold is listed once; ranges ascend by Min.
  std::vector<int64_t> mins;
  for (const auto& r : recs[1].second.Ranges) mins.push_back(r.Min);
  // Without the removal of duplicates this would be 0, 150, 150, 400.
  EXPECT_EQ(mins, (std::vector<int64_t>{0, 150, 400}));
  // Each CRC is the one stored in the file.
  auto layout = testutil::ReadLayout(testutil::ReadFile(a));
  const std::string fileA = testutil::ReadFile(a);
  // layout[1] is the second key of file a, "cpu#!~#a", and its first entry is the block 0..10; a
  // block starts with its 4-byte checksum.
  EXPECT_EQ(recs[1].second.Ranges[0].CRC, uint32_t(testutil::BE(fileA, size_t(layout[1].entries[0].offset), 4)));

  DigestOptions opts;
  opts.MinTime = 100;
  opts.MaxTime = 200;
  // Drops "big#!~#f" and keeps both other keys, since "cpu" sorts before "cpu#!~#a".
  opts.MinKey = "cpu";
  StringSink bounded;
  ASSERT_TRUE(DigestWithOptions(dir_.path(), {a, b}, opts, &bounded).ok());
  recs = Read(bounded.data, &m);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].first, "cpu#!~#a");
  ASSERT_EQ(recs[0].second.Ranges.size(), 1u);  // 150..300 whole, not 0..10 or 400..410
  EXPECT_EQ(recs[0].second.Ranges[0].Max, 300);
  EXPECT_EQ(recs[1].first, "mem#!~#z");  // 201..300 is outside, the key stays
  EXPECT_TRUE(recs[1].second.Ranges.empty());
}

TEST_F(DigestFiles, NoFilesGiveOnlyTheManifestAndFailuresStopEarly) {
  StringSink sink;
  // The directory need not exist: its name is only recorded.
  ASSERT_TRUE(Digest("shard", {}, &sink).ok());
  // 0x1c is 28, the length of the JSON that follows.
  EXPECT_EQ(DecodeFramed(sink.data), std::string("\0\0\0\x1c", 4) + R"({"dir":"shard","entries":[]})");
  // Statting the missing file fails before anything is written, so the sink can be used again.
  EXPECT_TRUE(Digest("shard", {dir_.Join("missing.tsm")}, &sink));
}

// Sets a file's modification time to sec seconds and nsec nanoseconds.
void SetModTime(const std::string& path, int64_t sec, long nsec) {
  // The first element is the access time, the second the modification time; both get the same
  // value.
  struct timespec ts[2] = {{time_t(sec), nsec}, {time_t(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path << ": " << std::strerror(errno);
}

TEST_F(DigestFiles, FreshnessGivesEachReason) {
  const std::string shard = dir_.path();
  const std::string digest = dir_.Join("digest.tsd");
  std::string a = Write("000000001-000000001.tsm", {{"k#!~#v", {Floats(0, 5)}}});
  std::string b = Write("000000002-000000001.tsm", {{"k#!~#v", {Floats(6, 9)}}});
  constexpr int64_t digestSec = 1577836800;  // 2020-01-01 00:00:00 UTC
  // The half second checks that fractions of a second take part in the comparisons and appear in
  // the messages.
  constexpr int64_t digestNanos = digestSec * 1000000000 + 500000000;
  auto writeDigest = [&](const std::string& dir, std::vector<std::string> files) {
    auto sink = FileSink::Create(digest);
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE(Digest(dir, files, sink->get()).ok());
    // Times are set after the build, since writing the digest would change its own. The TSM files
    // end up 10 s older than the digest.
    for (const std::string& f : files) SetModTime(f, digestSec - 10, 0);
    SetModTime(digest, digestSec, 500000000);
  };
  // Takes the list by value because DigestFresh sorts it in place.
  auto freshAt = [&](std::vector<std::string> files, int64_t lastMod) { return DigestFresh(shard, files, lastMod); };
  // A shard time one nanosecond before the digest's, so the shard check passes and a later one
  // decides.
  auto fresh = [&](std::vector<std::string> files) { return freshAt(std::move(files), digestNanos - 1); };

  auto [ok, why] = fresh({a, b});
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "Can't open digest file: open " + digest + ": no such file or directory");

  writeDigest(shard, {a, b});
  EXPECT_EQ(fresh({b, a}), std::make_pair(true, std::string()));
  EXPECT_EQ(freshAt({a, b}, digestNanos).first, true);
  // Half a second past the digest's 00:00:00.5 is 00:00:01 exactly, hence no fraction in the shard
  // time.
  EXPECT_EQ(freshAt({a, b}, digestNanos + 500000000).second,
            "Shard modified: shard_time=2020-01-01 00:00:01 +0000 UTC, digest_time=2020-01-01 00:00:00.5 +0000 UTC");
  EXPECT_EQ(fresh({a}).second, "Number of tsm files differ: engine=1, manifest=2");
  // x.tsm does not exist, but names are compared before the file is statted, so the name is the
  // reason given.
  EXPECT_EQ(fresh({a, dir_.Join("x.tsm")}).second,
            "Names don't match: manifest_entry=1, engine_name=" + dir_.Join("x.tsm") + ", manifest_name=" + b);

  SetModTime(b, digestSec + 1, 0);
  EXPECT_EQ(fresh({a, b}).second,
            "TSM file modified: manifest_entry=1, path=" + b +
                ", tsm_time=2020-01-01 00:00:01 +0000 UTC, digest_time=2020-01-01 00:00:00.5 +0000 UTC");
  const auto size = std::filesystem::file_size(a);
  // File b is still newer than the digest, yet a is reported: entries are checked in order.
  // Resizing also renews a's modification time, so this shows that size is tested before time.
  std::filesystem::resize_file(a, size + 1);
  EXPECT_EQ(fresh({a, b}).second, fmt::format("TSM file size changed: manifest_entry=0, path={}, tsm={}, manifest={}",
                                              a, size + 1, size));
  std::filesystem::remove(a);
  EXPECT_EQ(fresh({a, b}).second, "Can't stat tsm file: manifest_entry=0, path=" + a);

  // Names only b, so the count fits and the directory alone differs.
  writeDigest("/elsewhere", {b});
  EXPECT_EQ(fresh({b}).second,
            "Digest belongs to another shard. Manually copied?: manifest_dir=/elsewhere, shard_dir=" + shard);

  testutil::WriteFile(digest, "not a framed stream");
  SetModTime(digest, digestSec, 500000000);
  // The digest opens and its time is acceptable, so the failure comes from the stream. Only the
  // start of the message is compared.
  EXPECT_EQ(fresh({b}).second.rfind("Can't read manifest: err=snappy:", 0), 0u) << fresh({b}).second;
}

}  // namespace
}  // namespace vorn::tsm1
