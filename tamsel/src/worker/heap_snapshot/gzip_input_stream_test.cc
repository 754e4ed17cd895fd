/*
 * The tests build gzip members in memory with zlib, change chosen header or trailer fields or cut
 * bytes off, and check what comes back. Text goes through RawDeflate and is wrapped by Gzip.
 * Inflate then reads the bytes directly through GzipInputStream, while ParseArchive passes them to
 * the snapshot parser, so that damage is checked both as a stream failure and as a parse result.
 */
#include "tamsel/src/worker/heap_snapshot/gzip_input_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <sstream>

#include "tamsel/src/worker/heap_snapshot/aggregate_snapshot_file.h"
#include "tamsel/src/worker/heap_snapshot/snapshot_parser.h"

namespace tamsel {
namespace {

// Negative window bits make zlib write bare deflate data without its own header and trailer, so
// Gzip can add the gzip ones by hand.
std::string RawDeflate(const std::string& text) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound leaves room for the whole output, so the single Z_FINISH call below can reach
  // Z_STREAM_END; the unused tail is cut off by total_out.
  std::string out(deflateBound(&s, text.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Appends the low byte first: 0x01020304 becomes 04 03 02 01.
void PutLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The flags alone decide which optional fields are written: a name without its flag is dropped,
// and the extra flag with an empty text writes a length of 0. The deltas are added to the correct
// trailer values, so any value but 0 makes a mismatch.
struct Member {
  int method = 8;
  int flags = 0;
  std::string extra{}, name{}, comment{};
  uint32_t crcDelta = 0;
  uint32_t lengthDelta = 0;
};

// One gzip member of `text` with the header fields the flags ask for.
std::string Gzip(const std::string& text, const Member& m = {}) {
  std::string out = {'\x1f', '\x8b', static_cast<char>(m.method), static_cast<char>(m.flags), 0, 0, 0, 0, 0, 3};
  if (m.flags & kGzipFlagExtra) {
    out += static_cast<char>(m.extra.size() & 0xff);
    out += static_cast<char>(m.extra.size() >> 8);
    out += m.extra;
  }
  // Adding a NUL as a char really appends it; as a string literal it would add nothing.
  if (m.flags & kGzipFlagName) out += m.name + '\0';
  if (m.flags & kGzipFlagComment) out += m.comment + '\0';
  // These two bytes are not computed from the header; the case that sets this flag still expects a
  // clean read, so the reader must pass over them unchecked.
  if (m.flags & kGzipFlagHeaderCrc) out += "\x12\x34";
  out += RawDeflate(text);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  PutLittleEndian32(out, crc + m.crcDelta);
  PutLittleEndian32(out, static_cast<uint32_t>(text.size()) + m.lengthDelta);
  return out;
}

// Reads everything through a stream with tiny buffers, so that every refill
// path runs many times.
struct Inflated {
  std::string text;
  std::string failure;
};
Inflated Inflate(const std::string& file, size_t readBuffer = 16, size_t inputBuffer = 7) {
  std::istringstream source(file);
  GzipInputStream gz(source, 15, readBuffer, inputBuffer);
  std::ostringstream out;
  // Draining the stream comes before failure() is read, because the trailer can only be judged
  // once the text has ended.
  out << gz.rdbuf();
  return Inflated{out.str(), gz.buffer().failure()};
}

const std::string kSnapshot =
    R"({"snapshot":{"meta":{"node_fields":[],"node_types":[[]],"edge_fields":[],"edge_types":[[]],)"
    R"("trace_function_info_fields":[],"trace_node_fields":[],"sample_fields":[]}},"nodes":[],"edges":[],)"
    R"("samples":[],"strings":["s"],"trace_function_infos":[]})";

ParseResult ParseArchive(const std::string& file) {
  std::istringstream in(file);
  return ParseSnapshotStream(in, 0, true, "snap.gz");
}

TEST(GzipInputStreamTest, HeaderFieldsAreSkipped) {
  const Member headers[] = {
      {},
      {.flags = kGzipFlagName | kGzipFlagComment, .name = "a.heapsnapshot", .comment = "taken by a test"},
      {.flags = kGzipFlagExtra},
      {.flags = kGzipFlagExtra | kGzipFlagHeaderCrc, .extra = "ab\0cd"},
      {.flags = 0x01},  // the text flag is not looked at
  };
  for (const Member& m : headers) {
    SCOPED_TRACE(m.flags);
    Inflated got = Inflate(Gzip(kSnapshot, m));
    EXPECT_EQ(got.text, kSnapshot);
    EXPECT_EQ(got.failure, "");
  }
}

TEST(GzipInputStreamTest, LongTextOverManyRefillsKeepsPutBackRoom) {
  // The fixed seed gives the same text on each run, and random letters compress poorly, which
  // keeps many input refills in play.
  std::mt19937 rng(7);
  std::string text(300000, '\0');
  for (char& c : text) c = static_cast<char>('a' + rng() % 26);
  EXPECT_EQ(Inflate(Gzip(text)).text, text);

  std::istringstream source(Gzip(text));
  GzipInputStream gz(source, 15, 16, 7);
  // A read buffer of 16 less the 4 put-back bytes leaves 12 for text, so this block empties the
  // first fill.
  char block[12];
  gz.read(block, sizeof block);  // the next get refills
  ASSERT_EQ(gz.get(), text[12]);
  // After text[12] is read the position is 13; four steps back reach 9, across the refill, so
  // text[9] comes next.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gz.unget()) << i;
  EXPECT_EQ(gz.get(), text[9]);
}

TEST(GzipInputStreamTest, OnlyTheFirstMemberIsRead) {
  Inflated got = Inflate(Gzip(kSnapshot) + Gzip("second member"));
  EXPECT_EQ(got.text, kSnapshot);
  EXPECT_EQ(got.failure, "");
  // The second member's text is broken JSON, so the parse could only succeed if that text is not
  // read.
  EXPECT_FALSE(ParseArchive(Gzip(kSnapshot) + Gzip("{]")).failed);
}

TEST(GzipInputStreamTest, DamageEndsTheTextWithAMessage) {
  std::string file = Gzip(kSnapshot);
  // The trailer is the last 8 bytes, so this is the offset the messages must name; with 3 bytes
  // cut off, 5 of them remain.
  uint64_t trailer = file.size() - 8;
  struct Case {
    std::string file;
    std::string failure;
  };
  const Case cases[] = {
      {Gzip(kSnapshot, {.crcDelta = 1}), "gzip member trailer at file offset " + std::to_string(trailer) +
                                              " does not match: CRC-32"},
      {Gzip(kSnapshot, {.lengthDelta = 1}), "gzip member trailer at file offset " + std::to_string(trailer) +
                                                 " does not match: length " + std::to_string(kSnapshot.size() + 1)},
      {file.substr(0, file.size() - 3),
       "gzip member trailer is cut short at file offset " + std::to_string(trailer) + ": 5 of 8 bytes"},
      {file.substr(0, 20), "gzip member ends early: the deflate data is cut short at file offset 20"},
      {kSnapshot, "gzip member holds invalid deflate data at file offset "},
      {"", "gzip member ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    // Only the expected prefix is compared, so a case can leave out a tail such as the offset of
    // invalid data.
    EXPECT_EQ(Inflate(c.file).failure.substr(0, c.failure.size()), c.failure);
  }
}

TEST(GzipInputStreamTest, ArchiveParserReportsDamage) {
  // A complete JSON text whose member trailer does not match is not taken as valid.
  ParseResult crc = ParseArchive(Gzip(kSnapshot, {.crcDelta = 1}));
  EXPECT_TRUE(crc.failed);
  // The 45 characters stop after the offset's first digit, so small changes in compressed size do
  // not matter.
  EXPECT_EQ(crc.message.substr(0, 45), "snap.gz: gzip member trailer at file offset 1");
  // Also when a NUL byte ends the JSON text before the member ends.
  EXPECT_TRUE(ParseArchive(Gzip(kSnapshot + std::string("\0 tail", 6), {.lengthDelta = 2})).failed);
  // With a correct trailer the same text passes, so the failure above comes from the trailer and
  // not from the bytes after the NUL. The explicit length 6 keeps that NUL in the string.
  EXPECT_FALSE(ParseArchive(Gzip(kSnapshot + std::string("\0 tail", 6))).failed);

  const std::string empty = ParseErrorMessage("The document is empty.", 0);
  EXPECT_EQ(ParseArchive(Gzip(kSnapshot, {.method = 7})).message, empty);
  EXPECT_EQ(ParseArchive(kSnapshot).message, empty);  // plain JSON read as gzip
  EXPECT_EQ(ParseArchive("").message, empty);
  // Cutting at 40 bytes leaves the 10-byte header and 30 bytes of deflate data, so the parser runs
  // out of JSON and its own error is reported.
  ParseResult cut = ParseArchive(Gzip(kSnapshot).substr(0, 40));
  EXPECT_TRUE(cut.failed);
  EXPECT_EQ(cut.message.substr(0, 30), "A parser error occurred, this ");
}

}  // namespace
}  // namespace tamsel
