// The portable byte form: exact bytes, both readers, every error text,
// zero-copy views of a mapped file, and CRoaring as the independent reader
// and writer.
#include "roaring/serialization.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include "pkg/bufio/bufio.h"
#include "pkg/mmap/mmap.h"
#include "roaring/bitmap.h"
#include "roaring/bitmap_testing.h"
#include "roaring/container_testing.h"

namespace vorn::roaring {
namespace {

using namespace testing;
using U32s = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

// Other characters are skipped, so the spaces and bars in the literals just mark fields. Bytes
// stand in file order: "3A300000" is the little-endian 12346.
Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes bytesOf(const Bitmap& b) {
  auto s = b.ToBytes();
  EXPECT_TRUE(s) << s.error().message();
  return Bytes(s->begin(), s->end());
}

std::span<const uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

// Both readers of the same bytes: the values, the bytes each reports, or
// each one's error text.
struct Decoded {
  Bitmap copied, viewed;
  Result<int64_t> streamCount = 0, bufferCount = 0;
};

// Runs one input through the copying and the viewing reader, so a test can hold their results side
// by side. Both are called even when the first fails.
std::unique_ptr<Decoded> decodeBoth(const Bytes& bytes) {
  auto d = std::make_unique<Decoded>();
  bufio::StringSource src(std::string(bytes.begin(), bytes.end()));
  d->streamCount = d->copied.ReadFrom(src);
  // The views need the bytes after this function returns, so they get a shared copy as owner
  // rather than the caller's vector.
  auto owner = std::make_shared<Bytes>(bytes);
  d->bufferCount = d->viewed.FromBuffer(span(*owner), owner);
  return d;
}

// The ends are exclusive, so {1, 101} is 1..100. RunOptimize is what turns the ranges into run
// containers where that pays.
Bitmap runsOf(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  Bitmap b;
  for (auto [s, e] : ranges) b.AddRange(s, e);
  b.RunOptimize();
  return b;
}

TEST(Serialization, ExactBytesOfThePartsExamples) {
  struct Case {
    const char* name;
    Bitmap b;
    const char* bytes;
  };
  // In the last case 3B30 is the cookie 12347 and 0000 is n - 1. The flag byte 01 marks container
  // 0 as runs, and 0000 6300 is key 0 with 99 for 100 values. The body holds one run starting at 1
  // with length field 99. One container is below four, so no offsets appear.
  Case cases[] = {
      {"empty", Bitmap(), "3A300000 00000000"},
      {"1,2,3", bitmapOf({1, 2, 3}), "3A300000 01000000 | 0000 0200 | 10000000 | 0100 0200 0300"},
      {"1..100 as runs", runsOf({{1, 101}}), "3B300000 | 01 | 0000 6300 | 0100 0100 6300"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = hex(c.bytes);
    // The bytes are fixed by hand, so a mistake shared by writer and readers cannot cancel out, as
    // it could in a plain round trip.
    EXPECT_EQ(bytesOf(c.b), want);
    EXPECT_EQ(c.b.GetSerializedSizeInBytes(), want.size());
    auto marshaled = c.b.MarshalBinary();
    ASSERT_TRUE(marshaled);
    EXPECT_EQ(Bytes(marshaled->begin(), marshaled->end()), want);
    auto d = decodeBoth(want);
    ASSERT_TRUE(d->streamCount && d->bufferCount);
    EXPECT_EQ(*d->streamCount, int64_t(want.size()));
    EXPECT_EQ(*d->bufferCount, int64_t(want.size()));
    EXPECT_TRUE(d->copied.Equals(c.b));
    EXPECT_TRUE(d->viewed.Equals(c.b));
    // The flag byte has to survive the reading: a run container that came back as another kind
    // would pass Equals yet be written differently.
    EXPECT_EQ(d->viewed.HasRunCompression(), c.b.HasRunCompression());
  }
  auto b64 = bitmapOf({1, 2, 3}).ToBase64();
  ASSERT_TRUE(b64);
  EXPECT_EQ(*b64, "OjAAAAEAAAAAAAIAEAAAAAEAAgADAA==");
}

TEST(Serialization, LayoutsAtTheirLimits) {
  // Four run containers: the offset header is present.
  Bitmap four = runsOf({{0, 100}, {65536, 65636}, {2 * 65536, 2 * 65536 + 100}, {3 * 65536, 3 * 65536 + 100}});
  const Bytes b4 = bytesOf(four);
  // The header takes 4 + 1 + 16 + 16 = 37 bytes, which is 0x25, the first offset. Each body is a
  // count and one run, 6 bytes, so the offsets rise by 6 to 0x37 = 55.
  const Bytes head4 = hex("3B30 0300 | 0F | 0000 6300 0100 6300 0200 6300 0300 6300 | 25000000 2B000000 31000000 37000000");
  ASSERT_GE(b4.size(), head4.size());
  EXPECT_EQ(Bytes(b4.begin(), b4.begin() + ptrdiff_t(head4.size())), head4);
  EXPECT_EQ(b4.size(), head4.size() + 4 * 6);
  // The first body, found where its offset points: one run from 0 with length field 99.
  EXPECT_EQ(Bytes(b4.begin() + 37, b4.begin() + 43), hex("0100 0000 6300"));

  // 4096 values: an array body (cardinality field 4095); 4097: a bitmap
  // body (field 4096). Both read back as the same kinds.
  for (uint32_t n : {4096u, 4097u}) {
    Bitmap b;
    // Even values leave gaps between all neighbours, and 4097 of them reach 8192, still within key
    // 0.
    for (uint32_t i = 0; i < n; ++i) b.Add(i * 2);
    const Bytes bytes = bytesOf(b);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), hex(n == 4096 ? "3A300000 01000000 0000 FF0F" : "3A300000 01000000 0000 0010"));
    // Both kinds give the same total, because 4096 values of 2 bytes take exactly the 8192 bytes
    // of a bitmap; the kind therefore has to be checked separately below.
    EXPECT_EQ(bytes.size(), 16u + 8192u);
    auto d = decodeBoth(bytes);
    ASSERT_TRUE(d->streamCount && d->bufferCount);
    const contype want = n == 4096 ? arrayContype : bitmapContype;
    EXPECT_EQ(d->copied.highlowcontainer.getContainerAtIndex(0)->containerType(), want);
    EXPECT_EQ(d->viewed.highlowcontainer.getContainerAtIndex(0)->containerType(), want);
    EXPECT_TRUE(d->copied.Equals(b));
    EXPECT_TRUE(d->viewed.Equals(b));
  }

  // 65536 containers, one of them runs: n - 1 = 65535 in the run form.
  Bitmap many;
  // One value for each possible key fills the array to its largest size. Turning one of them into
  // runs then selects the form whose count field is n - 1.
  for (uint32_t k = 0; k < 65536; ++k) many.Add(k << 16);
  many.AddRange(7u << 16, (7u << 16) + 100);
  many.RunOptimize();
  ASSERT_EQ(many.Stats().RunContainers, 1u);
  const Bytes mb = bytesOf(many);
  EXPECT_EQ(Bytes(mb.begin(), mb.begin() + 4), hex("3B30 FFFF"));
  EXPECT_EQ(mb.size(), many.GetSerializedSizeInBytes());
  auto d = decodeBoth(mb);
  ASSERT_TRUE(d->streamCount) << d->streamCount.error().message();
  ASSERT_TRUE(d->bufferCount) << d->bufferCount.error().message();
  EXPECT_EQ(d->copied.highlowcontainer.size(), 65536);
  EXPECT_TRUE(d->copied.Equals(many));
  EXPECT_TRUE(d->viewed.Equals(many));
}

// Two serializations of different forms sit in one source. Had the first read taken even one byte
// too many, the second would start at the wrong place and miss its cookie.
TEST(Serialization, ReadFromConsumesExactlyOneSerialization) {
  const Bytes a = bytesOf(bitmapOf({1, 2, 3}));
  const Bytes b = bytesOf(runsOf({{70000, 70100}}));
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  bufio::StringSource src(std::string(both.begin(), both.end()));
  Bitmap first, second;
  auto n = first.ReadFrom(src);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, int64_t(a.size()));
  auto m = second.ReadFrom(src);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, int64_t(b.size()));
  EXPECT_EQ(first.ToArray(), (U32s{1, 2, 3}));
  EXPECT_EQ(second.GetCardinality(), 100u);
  // The buffer reader reports where the first ends.
  Bitmap v;
  // Passing no owner is fine here because both is declared earlier and so outlives v.
  auto k = v.FromBuffer(span(both), nullptr);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, int64_t(a.size()));
}

// Every error of both readers, from crafted bytes.
TEST(Serialization, ErrorsOfBothReaders) {
  // good3 has 22 bytes: fields up to 12, the offset up to 16, the body after it. goodRun has 15:
  // the fields up to 9, the run count up to 11, then one run. The cuts in the table are chosen to
  // fall inside these parts.
  const Bytes good3 = hex("3A300000 01000000 0000 0200 10000000 0100 0200 0300");
  const Bytes goodRun = hex("3B300000 01 0000 6300 0100 0100 6300");
  struct Case {
    const char* name;
    Bytes bytes;
    std::string stream, buffer;  // expected texts; "" when that reader accepts
  };
  const std::string cookie = "error in roaringArray.readFrom: did not find expected serialCookie in header";
  const std::string tooMany = "It is logically impossible to have more than (1<<16) containers.";
  // The stream texts distinguish a read that finds nothing ("EOF") from one that stops midway
  // ("unexpected EOF"). With the offsets cut, the stream reader swallows the last two bytes while
  // skipping, so the body then meets a plain EOF; the buffer reader instead names the range 16:22
  // it wanted. With run flags past the end, FFFF means 65536 containers and 8192 flag bytes, hence
  // 8196.
  const Case cases[] = {
      {"empty stream", {}, "error in roaringArray.readFrom: could not read initial cookie: EOF",
       "buffer too small, expecting at least 8 bytes, was 0"},
      {"7 bytes", hex("3A300000 000000"), "error in roaringArray.readFrom: when reading size, got: unexpected EOF",
       "buffer too small, expecting at least 8 bytes, was 7"},
      {"2 bytes", hex("3A30"), "error in roaringArray.readFrom: could not read initial cookie: unexpected EOF",
       "buffer too small, expecting at least 8 bytes, was 2"},
      {"cookie 12346 with high bits", hex("3A300100 00000000"), cookie, cookie},
      {"no cookie", hex("00000000 00000000"), cookie, cookie},
      {"65537 containers", hex("3A300000 01000100 0000000000000000"), tooMany, tooMany},
      {"run flags cut", hex("3B300000"), "error in readFrom: could not read the runContainer bit flags of length 1 bytes: EOF",
       "buffer too small, expecting at least 8 bytes, was 4"},
      {"run flags past the end", hex("3B30FFFF 00000000"),
       "error in readFrom: could not read the runContainer bit flags of length 8192 bytes: unexpected EOF",
       "malformed bitmap, is-run bitmap overruns buffer at 8196"},
      {"descriptive header cut", Bytes(good3.begin(), good3.begin() + 10), "unexpected EOF",
       "malfomred bitmap, key-cardinality slice overruns buffer at 12"},
      {"offsets cut", Bytes(good3.begin(), good3.begin() + 14), "EOF", "malformed bitmap, an array container overruns buffer at 16:22"},
      {"array body cut", Bytes(good3.begin(), good3.begin() + 19), "unexpected EOF",
       "malformed bitmap, an array container overruns buffer at 16:22"},
      {"run count cut", Bytes(goodRun.begin(), goodRun.begin() + 10), "unexpected EOF",
       "malformed bitmap, a run container's run count overruns buffer at 9"},
      {"runs cut", Bytes(goodRun.begin(), goodRun.begin() + 13), "unexpected EOF",
       "malformed bitmap, a run container overruns buffer at 11:15"},
      {"bitmap body cut", [] {
         // The field 0010 is 4096, so the header announces 4097 values and thereby a bitmap. The
         // body would end at 16 + 8192 = 8208, but 8000 bytes follow.
         Bytes b = hex("3A300000 01000000 0000 0010 10000000");
         b.resize(b.size() + 8000, 0xFF);
         return b;
       }(),
       "unexpected EOF", "malformed bitmap, a bitmap container overruns buffer at 16:8208"},
      {"runs out of order", hex("3B300000 01 0000 0300 0200 0500 0200 0700 0000"),
       "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1=0].last = 7 >= encRun[i=1] = 7)",
       "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1=0].last = 7 >= encRun[i=1] = 7)"},
      // The checks beyond the layout name the key and the body's offset.
      {"keys not ascending", hex("3A300000 02000000 0500 0000 0500 0000 18000000 1A000000 0100 0200"),
       "roaring: container of key 5 at offset 26: key does not follow key 5",
       "roaring: container of key 5 at offset 26: key does not follow key 5"},
      {"array values not ascending", hex("3A300000 01000000 0900 0200 10000000 0100 0300 0200"),
       "roaring: container of key 9 at offset 16: array value 2 at position 2 does not follow 3",
       "roaring: container of key 9 at offset 16: array value 2 at position 2 does not follow 3"},
      {"runs past 65535", hex("3B300000 01 0400 0100 0100 FFFF 0100"),
       "roaring: container of key 4 at offset 9: run 0 of 2 values from 65535 passes 65535",
       "roaring: container of key 4 at offset 9: run 0 of 2 values from 65535 passes 65535"},
      {"runs short of the count", hex("3B300000 01 0400 0900 0100 0000 0400"),
       "roaring: container of key 4 at offset 9: the body holds 5 values, the header 10",
       "roaring: container of key 4 at offset 9: the body holds 5 values, the header 10"},
      {"bitmap bits differ from the count", [] {
         Bytes b = hex("3A300000 01000000 0300 0010 10000000");
         b.resize(b.size() + 8192, 0xFF);  // 65536 bits against 4097
         return b;
       }(),
       "roaring: container of key 3 at offset 16: the body holds 65536 values, the header 4097",
       "roaring: container of key 3 at offset 16: the body holds 65536 values, the header 4097"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeBoth(c.bytes);
    // Asserted before the texts are compared, because a successful result carries no error to ask
    // for its message.
    ASSERT_FALSE(d->streamCount);
    EXPECT_EQ(d->streamCount.error().message(), c.stream);
    ASSERT_FALSE(d->bufferCount);
    EXPECT_EQ(d->bufferCount.error().message(), c.buffer);
    // After a failure the bitmaps are empty, not partly filled.
    EXPECT_TRUE(d->copied.IsEmpty());
    EXPECT_TRUE(d->viewed.IsEmpty());
    // An empty value set is not enough; the bitmap's inner structure must be consistent as well
    // after the failure.
    EXPECT_EQ(invariantProblem(d->copied), "");
  }
  // The stream's own short-read errors are the shared sentinels.
  auto d = decodeBoth(Bytes(good3.begin(), good3.begin() + 19));
  // Compared as an error, not as text, so a caller can test for a truncated stream; readError must
  // not rewrap it.
  EXPECT_EQ(d->streamCount.error(), ErrUnexpectedEOF);
}

TEST(Serialization, TouchingRunsAreReadAsOne) {
  // (5, length 2) then (8, length 0): 5..7 and 8 touch.
  const Bytes bytes = hex("3B300000 01 0000 0300 0200 0500 0200 0800 0000");
  // The header promises 4 values, which is 3 + 1 over the two stored runs, so the count agrees
  // before any joining.
  auto d = decodeBoth(bytes);
  ASSERT_TRUE(d->streamCount) << d->streamCount.error().message();
  ASSERT_TRUE(d->bufferCount) << d->bufferCount.error().message();
  for (const Bitmap* b : {&d->copied, &d->viewed}) {
    EXPECT_EQ(b->ToArray(), (U32s{5, 6, 7, 8}));
    EXPECT_EQ(invariantProblem(*b), "");
    const auto& rc = static_cast<const runContainer16&>(*b->highlowcontainer.getContainerAtIndex(0));
    EXPECT_EQ(rc.numberOfRuns(), 1);
    EXPECT_FALSE(rc.iv.isView());  // joined into storage of its own
    // Inversion relies on separated runs.
    EXPECT_EQ(rc.invert()->getCardinality(), 65536 - 4);
  }
  // Writing gives the joined form: one run from 5 with length field 3. The body shrinks from 10
  // bytes to 6, so such an input is not reproduced byte for byte.
  EXPECT_EQ(bytesOf(d->viewed), hex("3B300000 01 0000 0300 0100 0500 0300"));
}

TEST(Serialization, BitmapBodyWriterRefusesFewValues) {
  auto bc = newBitmapContainer();
  // One value is far below the 4097 a bitmap body needs, and the container stays a bitmap because
  // it is handled directly and not through a Bitmap.
  bc->iadd(1);
  bufio::StringSink sink;
  auto n = bc->writeTo(sink);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "refusing to write bitmap container with cardinality of array container");
  // The refusal comes before the first Write, so not a single byte reaches the sink.
  EXPECT_TRUE(sink.data.empty());
  // Inside WriteTo the header has already gone out.
  Bitmap b;
  // Appending to the array directly puts the undersized container where the normal path through
  // Add is bypassed.
  b.highlowcontainer.appendContainer(0, bc, false);
  bufio::StringSink out;
  auto w = b.WriteTo(out);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "refusing to write bitmap container with cardinality of array container");
  // Exactly the 16 header bytes: cookie, n = 1, key 0 with cardinality field 0, and the offset 16.
  // A caller that gets an error must therefore discard what its sink received.
  EXPECT_EQ(Bytes(out.data.begin(), out.data.end()), hex("3A300000 01000000 0000 0000 10000000"));
  // The functions that return a whole serialization hand back an error in this case, not the
  // partial bytes.
  EXPECT_FALSE(b.ToBytes());
  EXPECT_FALSE(b.MarshalBinary());
}

// A sink that fails its first write.
class FailingSink : public bufio::WriteSink {
 public:
  Error Write(std::span<const uint8_t>) override { return NewError("disk full"); }
};

TEST(Serialization, SinkFailures) {
  FailingSink sink;
  // The header is the first write, so this fails before a container body is attempted, and the
  // sink's own text reaches the caller unchanged.
  auto n = bitmapOf({1}).WriteTo(sink);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "disk full");
}

TEST(Serialization, Base64) {
  Bitmap b;
  b.AddRange(100, 5000);
  b.Add(1 << 20);
  auto text = b.ToBase64();
  ASSERT_TRUE(text);
  Bitmap back;
  auto n = back.FromBase64(*text);
  ASSERT_TRUE(n);
  // The count refers to decoded bytes, not to characters of the text.
  EXPECT_EQ(*n, int64_t(b.GetSerializedSizeInBytes()));
  EXPECT_TRUE(back.Equals(b));
  // Starts with a value in it, so the check for emptiness below proves that a failed decode clears
  // the bitmap.
  Bitmap bad = bitmapOf({9});
  // "not" is made of valid characters; the space at index 3 is the first that is not.
  auto e = bad.FromBase64("not base64!");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "illegal base64 data at input byte 3");
  EXPECT_TRUE(bad.IsEmpty());

  struct Case {
    std::string_view text;
    const char* want;  // decoded, or the error
    bool ok;
  };
  // The good cases cover zero to four bytes, and so each length of the last group. In the failing
  // ones the offset is the text's length when padding is missing, and otherwise the position of
  // the first character out of place: "Y===" fails at 1, since one character cannot make a byte.
  const Case cases[] = {
      {"", "", true},           {"YQ==", "a", true},
      {"YWI=", "ab", true},     {"YWJj", "abc", true},
      {"YWJjZA==", "abcd", true}, {"YQ", "illegal base64 data at input byte 2", false},
      {"YQ=", "illegal base64 data at input byte 3", false}, {"Y===", "illegal base64 data at input byte 1", false},
      {"YQ==YQ==", "illegal base64 data at input byte 4", false}, {"YW*j", "illegal base64 data at input byte 2", false},
  };
  for (const Case& c : cases) {
    auto r = base64Decode(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want);
      // Encoding the result again must give the same text, which checks the two functions against
      // each other in both directions.
      EXPECT_EQ(base64Encode(*r), c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.want) << c.text;
    }
  }
}

// ---- Zero-copy views of a mapped file ------------------------------------------------

std::string tempPath(const std::string& name) { return ::testing::TempDir() + "roaring_" + name; }

// Reads the file afresh from disk, independently of the mapping, so the test can see whether a
// change got through to it.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Serialization, ViewsOfAReadOnlyMappedFile) {
  Bitmap src;
  src.AddMany(U32s{1, 3, 5, 70000});
  // Values three apart form no runs, and 10000 of them exceed 4096, so RunOptimize leaves a bitmap
  // at key 2. Keys 0 and 1 hold small arrays, and key 5 becomes one run of 3000 values.
  for (uint32_t x = 0; x < 10000; ++x) src.Add((2u << 16) | (x * 3));  // a bitmap container
  src.AddRange(5u << 16, (5u << 16) + 3000);
  src.RunOptimize();
  ASSERT_EQ(src.Stats().RunContainers, 1u);
  ASSERT_EQ(src.Stats().BitmapContainers, 1u);
  ASSERT_EQ(src.Stats().ArrayContainers, 2u);
  // One byte in front, so that the bodies lie at odd offsets.
  Bytes file = {0x99};
  const Bytes ser = bytesOf(src);
  file.insert(file.end(), ser.begin(), ser.end());
  const std::string path = tempPath("view");
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // hand when it is mapped next.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

  auto m = mmap::Mapping::FromPath(path);
  ASSERT_TRUE(m) << m.error().message();
  // The shared pointer serves as owner: containers that view the mapping hold it, and it is
  // unmapped when the last holder goes.
  auto mapping = std::make_shared<mmap::Mapping>(std::move(*m));
  Bitmap view;
  auto n = view.FromBuffer(mapping->bytes().subspan(1), mapping);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, int64_t(ser.size()));
  // The flag is what makes later changes copy a container first, so all of them must carry it,
  // whatever their kind.
  for (int64_t i = 0; i < view.highlowcontainer.size(); ++i) EXPECT_TRUE(view.highlowcontainer.needsCopyOnWrite(i));
  EXPECT_TRUE(view.Contains(70000));
  EXPECT_TRUE(view.Contains((2u << 16) | 30));
  EXPECT_TRUE(view.Contains((5u << 16) + 2999));
  EXPECT_TRUE(view.Equals(src));

  // Bitmaps made from the view: they share or copy its containers.
  Bitmap ored;
  // These three are made before the view is changed. Comparing them with src further down shows
  // both that they were not altered through shared containers and that they hold the memory they
  // need.
  ored.Or(view);
  Bitmap diff = AndNot(view, bitmapOf({3}));
  Bitmap cloned = view.Clone();

  // Changes of the view itself copy the containers they touch.
  view.Add(4);
  // Values at key 2 are multiples of 3, so 30 is present and the removal really changes the bitmap
  // container. Together with the calls around it, array, bitmap and run containers are all
  // modified.
  view.Remove((2u << 16) | 30);
  view.AddRange(5u << 16, (5u << 16) + 5000);
  view.Flip(70000, 70010);
  view.RunOptimize();
  // 1 and 33 at key 2 are already in the source, while 1 << 30 opens a key the view lacks, so Or
  // meets both shared and new containers.
  Bitmap other = bitmapOf({1, (2u << 16) | 33, 1 << 30});
  view.Or(other);
  view.AndNot(bitmapOf({3}));
  view.Xor(other);
  view.And(src);
  EXPECT_EQ(invariantProblem(view), "");
  // The file must be byte for byte what was written, the leading byte included; a change made in
  // place would show up here.
  EXPECT_EQ(fileBytes(path), file);

  // The results outlive the test's handle to the mapping.
  mapping.reset();
  // The test has given up its own handle, so these reads rely on the references held by the
  // bitmaps.
  EXPECT_TRUE(ored.Equals(src));
  EXPECT_TRUE(cloned.Equals(src));
  EXPECT_FALSE(diff.Contains(3));
  EXPECT_TRUE(diff.Contains(70000));
  // 12345 is not in the source, so the cardinality must rise by exactly one. Changing a result
  // after the handle is gone also makes it copy from memory that must still be mapped.
  ored.Add(12345);
  diff.Add(12345);
  EXPECT_EQ(ored.GetCardinality(), src.GetCardinality() + 1);
  EXPECT_EQ(invariantProblem(ored), "");
  std::filesystem::remove(path);
}

// ---- CRoaring, both ways -------------------------------------------------------------

struct CBitmap {
  // Owned by this wrapper and freed in its destructor. Copying is deleted because two wrappers
  // around one pointer would free it twice.
  roaring_bitmap_t* r;
  explicit CBitmap(roaring_bitmap_t* p) : r(p) {}
  ~CBitmap() { roaring_bitmap_free(r); }
  CBitmap(const CBitmap&) = delete;
  CBitmap& operator=(const CBitmap&) = delete;
};

TEST(Serialization, CRoaringReadsOursAndWeReadTheirs) {
  // A fixed seed makes the random sets the same in each run, so a failure can be repeated.
  std::mt19937 rng(17);
  struct Set {
    std::string name;
    Bitmap ours;
  };
  std::vector<Set> sets;
  auto add = [&](std::string name, Bitmap b) { sets.push_back({std::move(name), std::move(b)}); };
  add("empty", Bitmap());
  add("1,2,3", bitmapOf({1, 2, 3}));
  {
    Bitmap a, b;
    // 4096 and 4097 values sit on either side of the boundary between array and bitmap bodies,
    // where the two implementations must agree on the kind.
    for (uint32_t i = 0; i < 4096; ++i) a.Add(i * 2);
    for (uint32_t i = 0; i < 4097; ++i) b.Add(i * 2);
    add("4096 in one key", std::move(a));
    add("4097 in one key", std::move(b));
  }
  add("1..100", runsOf({{1, 101}}));
  add("four run containers", runsOf({{0, 100}, {65536, 65636}, {2 * 65536, 2 * 65536 + 100}, {3 * 65536, 3 * 65536 + 100}}));
  {
    // 5 and 1 << 20 are single values at keys 0 and 16. Between them, 9000 spaced values at key 3
    // make a bitmap and 50000 consecutive ones at key 7 a run, so all kinds share one header.
    Bitmap mixed = bitmapOf({5, 1 << 20});
    for (uint32_t x = 0; x < 9000; ++x) mixed.Add((3u << 16) | (x * 5));
    mixed.AddRange(7u << 16, (7u << 16) + 50000);
    mixed.RunOptimize();
    add("mixed kinds", std::move(mixed));
  }
  {
    Bitmap all;
    all.AddRange(0, MaxRange);
    add("everything", std::move(all));
  }
  for (int round = 0; round < 3; ++round) {
    Bitmap sparse, dense, runny;
    // Spread over the full 32-bit range, 2000 values mostly land alone at their key, giving many
    // tiny arrays.
    for (int i = 0; i < 2000; ++i) sparse.Add(uint32_t(rng()));
    // The mask keeps 18 bits, which is keys 0 to 3. With about 15000 draws for each key, all four
    // should end up well beyond 4096 values.
    for (int i = 0; i < 60000; ++i) dense.Add(uint32_t(rng()) & 0x3FFFF);
    for (int i = 0; i < 100; ++i) {
      // Starts lie below 1 << 24, and each range has 1 to 3000 values. The end is computed in 64
      // bits, and ranges may overlap or cross into the next key.
      const uint32_t s = uint32_t(rng()) & 0xFFFFFF;
      runny.AddRange(s, uint64_t(s) + 1 + rng() % 3000);
    }
    runny.RunOptimize();
    add("sparse", std::move(sparse));
    add("dense", std::move(dense));
    add("runny", std::move(runny));
  }

  for (const Set& s : sets) {
    SCOPED_TRACE(s.name);
    const Bytes ours = bytesOf(s.ours);
    // Ours decoded by CRoaring. Values are compared as lists up to ten
    // million; beyond, the counts and the bytes written back decide.
    CBitmap theirs(roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(ours.data()), ours.size()));
    // CRoaring returns null for bytes it cannot parse, so this is the check that it accepts the
    // layout; the calls below need a real pointer.
    ASSERT_NE(theirs.r, nullptr);
    const uint64_t card = roaring_bitmap_get_cardinality(theirs.r);
    ASSERT_EQ(card, s.ours.GetCardinality());
    // At this limit a list takes 40 million bytes; a much larger set would cost too much memory to
    // expand on both sides.
    const bool listed = card <= 10000000;
    U32s values;
    if (listed) {
      values.resize(card);
      roaring_bitmap_to_uint32_array(theirs.r, values.data());
      ASSERT_EQ(values, s.ours.ToArray());
    }
    // CRoaring's bytes: the same when both hold the same kinds (a decode
    // keeps the kinds), and the same size.
    EXPECT_EQ(roaring_bitmap_portable_size_in_bytes(theirs.r), ours.size());
    Bytes cbytes(roaring_bitmap_portable_size_in_bytes(theirs.r));
    ASSERT_EQ(roaring_bitmap_portable_serialize(theirs.r, reinterpret_cast<char*>(cbytes.data())), cbytes.size());
    // Stronger than equal values: header, offsets, kinds and bodies must all be laid out the same
    // way.
    EXPECT_EQ(cbytes, ours);
    // Theirs through our three readers, re-written to the same bytes.
    auto d = decodeBoth(cbytes);
    ASSERT_TRUE(d->streamCount && d->bufferCount);
    Bitmap unmarshaled;
    // Kept apart from decodeBoth because it is a wrapper that copies its input and reports no
    // count.
    ASSERT_TRUE(unmarshaled.UnmarshalBinary(span(cbytes)).ok());
    for (const Bitmap* b : {&d->copied, &d->viewed, &unmarshaled}) {
      EXPECT_EQ(b->GetCardinality(), card);
      if (listed) {
        EXPECT_EQ(b->ToArray(), values);
      }
      // Writing after reading shows that no reader changed a container's kind on the way, for the
      // largest set as well.
      EXPECT_EQ(bytesOf(*b), cbytes);
    }
  }

  // A bitmap that CRoaring builds and run-optimizes itself.
  CBitmap c(roaring_bitmap_create());
  // Multiples of 3 below 300000 give 100000 values without runs, about 21800 at each full key,
  // while the range added next is 200000 consecutive ones. The form and the choice of kinds come
  // from CRoaring here, not from this code.
  for (uint32_t x = 0; x < 300000; x += 3) roaring_bitmap_add(c.r, x);
  roaring_bitmap_add_range(c.r, 1000000, 1200000);
  roaring_bitmap_run_optimize(c.r);
  Bytes cb(roaring_bitmap_portable_size_in_bytes(c.r));
  roaring_bitmap_portable_serialize(c.r, reinterpret_cast<char*>(cb.data()));
  auto d = decodeBoth(cb);
  ASSERT_TRUE(d->streamCount && d->bufferCount);
  EXPECT_EQ(d->copied.GetCardinality(), roaring_bitmap_get_cardinality(c.r));
  EXPECT_EQ(bytesOf(d->viewed), cb);
}

}  // namespace
}  // namespace vorn::roaring
