#include "tsdb/engine/tsm1/string.h"

#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <snappy.h>

#include "tsdb/engine/tsm1/hex_testing.h"

namespace vorn::tsm1 {

void PrintTo(const SharedString& s, std::ostream* os) { *os << '"' << s.view() << '"'; }

namespace {

using testing::Hex;
using testing::ToHex;

std::vector<uint8_t> StreamEncode(const std::vector<std::string>& values) {
  StringEncoder enc;
  for (const std::string& v : values) enc.Write(v);
  enc.Flush();
  auto b = enc.Bytes();
  EXPECT_TRUE(b.has_value());
  return b ? *b : std::vector<uint8_t>{};
}

std::vector<uint8_t> BatchEncode(const std::vector<std::string>& values) {
  std::vector<uint8_t> b;
  Error err = StringArrayEncodeAll(values, &b);
  EXPECT_FALSE(err) << err.message();
  return b;
}

struct Decoded {
  std::vector<std::string> values;
  Error err;
};

Decoded StreamDecode(std::span<const uint8_t> b) {
  StringDecoder dec;
  Decoded out;
  if ((out.err = dec.SetBytes(b))) return out;
  while (dec.Next()) {
    std::string s = dec.Read();
    if (dec.Error()) break;
    out.values.push_back(s);
  }
  out.err = dec.Error();
  return out;
}

// Both batch forms, which must agree: strings sharing one buffer, and
// strings copied into a list whose old strings (more of them than the
// section holds, or fewer) are reused.
Decoded BatchDecode(std::span<const uint8_t> b) {
  std::vector<SharedString> dst = {SharedString("stale")};
  Decoded out;
  out.err = StringArrayDecodeAll(b, &dst);
  for (const SharedString& s : dst) out.values.emplace_back(s.view());
  for (size_t stale : {0, 1, 300}) {
    std::vector<std::string> copied(stale, std::string(40, 'x'));
    Error err = StringArrayDecodeAll(b, &copied);
    EXPECT_EQ(err.message(), out.err.message());
    EXPECT_EQ(copied, out.values);
  }
  return out;
}

// A section of header 0x10 and the Snappy block of d, made by the library.
std::vector<uint8_t> SectionOf(const std::vector<uint8_t>& d) {
  std::string block;
  snappy::Compress(reinterpret_cast<const char*>(d.data()), d.size(), &block);
  std::vector<uint8_t> b = {0x10};
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

TEST(StringCodec, ExactSections) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    const char* section;
  };
  const Case cases[] = {
      {"empty", {}, "10 00"},
      // D = 01 61 02 62 63, stored as one literal.
      {"a bc", {"a", "bc"}, "10 05 10 01 61 02 62 63"},
      {"empty string among others", {"a", "", "b"}, "10 05 10 01 61 00 01 62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(StreamEncode(c.values)), ToHex(Hex(c.section)));
    EXPECT_EQ(ToHex(BatchEncode(c.values)), ToHex(Hex(c.section)));
    Decoded s = StreamDecode(Hex(c.section));
    EXPECT_FALSE(s.err) << s.err.message();
    EXPECT_EQ(s.values, c.values);
    Decoded a = BatchDecode(Hex(c.section));
    EXPECT_FALSE(a.err) << a.err.message();
    EXPECT_EQ(a.values, c.values);
  }
  EXPECT_TRUE(StreamDecode({}).values.empty());
  EXPECT_TRUE(BatchDecode({}).values.empty());
}

// The Snappy library itself reads the payload back as the length-prefixed
// strings, for strings long enough to be compressed with copies.
TEST(StringCodec, PayloadIsSnappyBlockOfLengthPrefixedStrings) {
  std::mt19937 rng(11);
  std::vector<std::string> values;
  std::vector<uint8_t> d;
  for (int i = 0; i < 500; ++i) {
    std::string s(rng() % 300, 'x');
    for (char& ch : s) ch = "abc\0\xff"[rng() % 5];
    uint8_t v[10];
    d.insert(d.end(), v, v + binaryutil::PutUvarint(v, s.size()));
    d.insert(d.end(), s.begin(), s.end());
    values.push_back(std::move(s));
  }
  std::vector<uint8_t> stream = StreamEncode(values);
  std::vector<uint8_t> batch = BatchEncode(values);
  ASSERT_EQ(stream, batch);
  ASSERT_EQ(batch[0], 0x10);
  std::string raw;
  ASSERT_TRUE(snappy::Uncompress(reinterpret_cast<const char*>(batch.data() + 1), batch.size() - 1,
                                 &raw));
  EXPECT_EQ(raw, std::string(d.begin(), d.end()));
  EXPECT_LT(batch.size(), d.size());  // it did compress

  EXPECT_EQ(StreamDecode(batch).values, values);
  EXPECT_EQ(BatchDecode(batch).values, values);
  // A section written by the library alone decodes the same way.
  EXPECT_EQ(BatchDecode(SectionOf(d)).values, values);
}

TEST(StringCodec, DamagedSections) {
  struct Case {
    const char* name;
    std::vector<uint8_t> section;
    std::vector<std::string> stream_values;  // before the streaming error
    const char* stream_err;
    const char* batch_err;
  };
  const char* kCorrupt = "failed to decode string block: snappy: corrupt input";
  const Case cases[] = {
      {"header alone", Hex("10"), {}, kCorrupt, kCorrupt},
      {"broken block", Hex("10 05 10 01 61"), {}, kCorrupt, kCorrupt},
      // Announces 4 GiB of data in a few bytes: refused before allocating.
      {"huge length", Hex("10 FF FF FF FF 0F 00"), {}, kCorrupt, kCorrupt},
      {"string past the end", SectionOf(Hex("01 61 05 62")), {"a"},
       "StringDecoder: not enough data to represent encoded string", "StringArrayDecodeAll: short buffer"},
      {"unfinished length", SectionOf(Hex("01 61 80")), {"a"},
       "StringDecoder: invalid encoded string length",
       "StringArrayDecodeAll: invalid encoded string length"},
      {"length beyond 64 bits", SectionOf(Hex("01 61 FF FF FF FF FF FF FF FF FF 7F")), {"a"},
       "StringDecoder: invalid encoded string length",
       "StringArrayDecodeAll: invalid encoded string length"},
      {"end overflows", SectionOf(Hex("01 61 FF FF FF FF FF FF FF FF FF 01")), {"a"},
       "StringDecoder: length overflow", "StringArrayDecodeAll: length overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded s = StreamDecode(c.section);
    EXPECT_EQ(s.err.message(), c.stream_err);
    EXPECT_EQ(s.values, c.stream_values);
    Decoded a = BatchDecode(c.section);
    EXPECT_EQ(a.err.message(), c.batch_err);
    EXPECT_TRUE(a.values.empty());
  }
  EXPECT_TRUE(BatchDecode(Hex("10")).err.Is(ErrSnappyCorrupt));
  EXPECT_EQ(BatchDecode(SectionOf(Hex("01 61 05 62"))).err, errStringBatchDecodeShortBuffer);
  EXPECT_EQ(StreamDecode(SectionOf(Hex("01 61 05 62"))).err, ErrStringDecodeShortBuffer);

  // A decoder that failed on one section reads the next one completely.
  StringDecoder dec;
  EXPECT_TRUE(dec.SetBytes(Hex("10")));
  ASSERT_FALSE(dec.SetBytes(Hex("10 05 10 01 61 02 62 63")));
  ASSERT_TRUE(dec.Next());
  EXPECT_EQ(dec.Read(), "a");
  ASSERT_TRUE(dec.Next());
  EXPECT_EQ(dec.Read(), "bc");
  EXPECT_FALSE(dec.Next());
  EXPECT_FALSE(dec.Error());
}

// Next alone steps over strings that were not Read (counting them, as the
// block decoder does), stops at the end, and reports a malformed entry it
// steps onto. Counting a one-string section used to loop for ever.
TEST(StringCodec, NextWithoutReadStepsOverStrings) {
  struct Case {
    const char* name;
    std::vector<uint8_t> section;
    int count;
    const char* err;
  } cases[] = {
      {"one empty string", Hex("40 01 00 00"), 1, ""},
      {"three strings", SectionOf(Hex("01 61 00 03 62 63 64")), 3, ""},
      // Next moves onto the malformed entry and finds the fault stepping past.
      {"string past the end", SectionOf(Hex("01 61 05 62")), 2,
       "StringDecoder: not enough data to represent encoded string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringDecoder dec;
    ASSERT_FALSE(dec.SetBytes(c.section));
    int n = 0;
    while (dec.Next() && n < 100) ++n;
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(dec.Error().message(), c.err);
  }

  // Reading some strings and skipping others hands out the right ones.
  StringDecoder dec;
  ASSERT_FALSE(dec.SetBytes(SectionOf(Hex("01 61 00 03 62 63 64"))));
  ASSERT_TRUE(dec.Next());
  EXPECT_EQ(dec.Read(), "a");
  ASSERT_TRUE(dec.Next());
  ASSERT_TRUE(dec.Next());
  EXPECT_EQ(dec.Read(), "bcd");
  EXPECT_FALSE(dec.Next());
  EXPECT_FALSE(dec.Error());
}

TEST(StringCodec, RefusesInputTooLargeForOneBlock) {
  // Views of one buffer make the sizes without the memory.
  const std::string mib(1 << 20, 'x');
  for (size_t count : {size_t(4096), size_t(3600)}) {
    // 4096 MiB exceeds the block's length field; 3600 MiB fits it, but not
    // with the compressor's room of 32 + s + s / 6.
    std::vector<std::string_view> src(count, mib);
    std::vector<uint8_t> b = {1, 2, 3};
    Error err = StringArrayEncodeAll(src, &b);
    EXPECT_EQ(err, ErrStringArrayEncodeTooLarge);
    EXPECT_EQ(err.message(), "StringArrayEncodeAll: source length too large");
    EXPECT_TRUE(b.empty());
  }
}

// Strings of every short length (copied inline in pieces of 1, 4 and 8
// bytes) and a few longer ones come back whole in both batch forms.
TEST(StringCodec, EveryShortLengthDecodesWhole) {
  std::vector<std::string> values;
  for (size_t n = 0; n <= 40; ++n) {
    std::string v;
    for (size_t i = 0; i < n; ++i) v.push_back(char('a' + (n + i) % 26));
    values.push_back(v);
  }
  values.push_back(std::string(300, 'q'));
  Decoded got = BatchDecode(BatchEncode(values));
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.values, values);
}

TEST(StringCodec, DecodedStringsOwnTheirBuffer) {
  std::vector<std::string> values = {"alpha", "", "gamma", std::string(1000, 'z')};
  std::vector<uint8_t> section = BatchEncode(values);
  std::vector<SharedString> dst;
  ASSERT_FALSE(StringArrayDecodeAll(section, &dst));
  ASSERT_EQ(dst.size(), values.size());
  // The strings are views into one buffer, not into the section.
  EXPECT_EQ(dst[2].data(), dst[0].data() + 5 + 1 + 1);

  SharedString kept = dst[3];
  std::fill(section.begin(), section.end(), 0);
  dst.clear();
  EXPECT_EQ(kept, values[3]);

  // Copies may be made and dropped from several threads at once.
  ASSERT_FALSE(StringArrayDecodeAll(BatchEncode(values), &dst));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&dst, copy = dst] {
      for (int i = 0; i < 10000; ++i) {
        std::vector<SharedString> more = copy;
        (void)more;
      }
    });
  }
  dst.clear();
  for (auto& th : threads) th.join();

  // Clearing drops one reference per string, also where strings of several
  // buffers alternate; a copy kept elsewhere stays valid.
  std::vector<SharedString> a, b;
  ASSERT_FALSE(StringArrayDecodeAll(BatchEncode({"a1", "a2"}), &a));
  ASSERT_FALSE(StringArrayDecodeAll(BatchEncode({"b1"}), &b));
  std::vector<SharedString> mixed = {a[0], b[0], a[1], SharedString("own"), a[0]};
  SharedString survivor = b[0];
  a.clear();
  b.clear();
  SharedString::Clear(&mixed);
  EXPECT_TRUE(mixed.empty());
  EXPECT_EQ(survivor, "b1");

  // Decoding again reuses the list's storage.
  dst.reserve(16);
  const SharedString* p = dst.data();
  ASSERT_FALSE(StringArrayDecodeAll(section = BatchEncode(values), &dst));
  EXPECT_EQ(dst.data(), p);
}

}  // namespace
}  // namespace vorn::tsm1
