#include "tsdb/engine/tsm1/bool.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/hex_testing.h"

namespace vorn::tsm1 {
namespace {

using testing::Hex;
using testing::ToHex;

std::vector<uint8_t> StreamEncode(const std::vector<bool>& values) {
  BooleanEncoder enc(values.size());
  for (bool v : values) enc.Write(v);
  enc.Flush();
  auto b = enc.Bytes();
  EXPECT_TRUE(b.has_value());
  return b ? *b : std::vector<uint8_t>{};
}

std::vector<uint8_t> BatchEncode(const std::vector<bool>& values) {
  std::vector<uint8_t> b;
  EXPECT_FALSE(BooleanArrayEncodeAll(values, &b));
  return b;
}

struct Decoded {
  std::vector<bool> values;
  Error err;
};

Decoded StreamDecode(BooleanDecoder& dec, std::span<const uint8_t> b) {
  Decoded out;
  dec.SetBytes(b);
  while (dec.Next()) out.values.push_back(dec.Read());
  out.err = dec.Error();
  return out;
}

Decoded BatchDecode(std::span<const uint8_t> b) {
  Decoded out;
  out.values = {true};  // replaced in every case
  out.err = BooleanArrayDecodeAll(b, &out.values);
  return out;
}

TEST(BooleanCodec, ExactSections) {
  const std::vector<bool> t8(8, true);
  std::vector<bool> t8f = t8;
  t8f.push_back(false);
  struct Case {
    const char* name;
    std::vector<bool> values;
    const char* stream;
    const char* batch;
  };
  const Case cases[] = {
      {"empty", {}, "10 00 00", "10 00"},
      {"true false true", {true, false, true}, "10 03 A0", "10 03 A0"},
      {"eight", t8, "10 08 FF", "10 08 FF"},
      {"nine", t8f, "10 09 FF 00", "10 09 FF 00"},
  };
  BooleanDecoder dec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream = StreamEncode(c.values);
    std::vector<uint8_t> batch = BatchEncode(c.values);
    EXPECT_EQ(ToHex(stream), ToHex(Hex(c.stream)));
    EXPECT_EQ(ToHex(batch), ToHex(Hex(c.batch)));
    // Each decoder reads both forms.
    for (const auto& section : {stream, batch}) {
      Decoded s = StreamDecode(dec, section);
      EXPECT_FALSE(s.err) << s.err.message();
      EXPECT_EQ(s.values, c.values);
      Decoded a = BatchDecode(section);
      EXPECT_FALSE(a.err) << a.err.message();
      EXPECT_EQ(a.values, c.values);
    }
  }
}

TEST(BooleanCodec, RandomRoundTrip) {
  std::mt19937 rng(3);
  BooleanDecoder dec;
  for (size_t n : {1, 7, 8, 9, 127, 128, 129, 1000}) {
    std::vector<bool> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = rng() & 1;
    std::vector<uint8_t> batch = BatchEncode(values);
    ASSERT_EQ(StreamEncode(values), batch) << n;
    EXPECT_EQ(StreamDecode(dec, batch).values, values);
    EXPECT_EQ(BatchDecode(batch).values, values);
  }
}

TEST(BooleanCodec, BadCounts) {
  BooleanDecoder dec;
  for (const char* hex : {"10", "10 80", "10 FF FF FF FF FF FF FF FF FF FF 01"}) {
    SCOPED_TRACE(hex);
    Decoded s = StreamDecode(dec, Hex(hex));
    EXPECT_EQ(s.err, ErrBooleanInvalidCount);
    EXPECT_EQ(s.err.message(), "BooleanDecoder: invalid count");
    EXPECT_TRUE(s.values.empty());
    Decoded a = BatchDecode(Hex(hex));
    EXPECT_EQ(a.err, ErrBooleanBatchInvalidCount);
    EXPECT_EQ(a.err.message(), "BooleanBatchDecoder: invalid count");
    EXPECT_TRUE(a.values.empty());
  }

  // A count of 16 with one byte of bits: the streaming decoder hands out the
  // eight values present, then reports the rest as lost; the batch decoder
  // gives nothing.
  Decoded s = StreamDecode(dec, Hex("10 10 FF"));
  EXPECT_EQ(s.values, std::vector<bool>(8, true));
  EXPECT_EQ(s.err.message(), "BooleanDecoder: count 16 exceeds the 8 values that the section's bits hold");
  Decoded a = BatchDecode(Hex("10 10 FF"));
  EXPECT_TRUE(a.values.empty());
  EXPECT_EQ(a.err.message(),
            "BooleanBatchDecoder: count 16 exceeds the 8 values that the section's bits hold");
  // A huge count with no bits is refused before anything is allocated.
  EXPECT_TRUE(BatchDecode(Hex("10 FF FF FF FF FF FF FF FF 7F")).err);

  // An error in one section does not carry over to the next.
  StreamDecode(dec, Hex("10 80"));
  Decoded next = StreamDecode(dec, Hex("10 03 A0"));
  EXPECT_FALSE(next.err);
  EXPECT_EQ(next.values, (std::vector<bool>{true, false, true}));
  // An empty section holds nothing.
  EXPECT_TRUE(StreamDecode(dec, {}).values.empty());
  EXPECT_TRUE(BatchDecode({}).values.empty());
}

TEST(BooleanCodec, ReusesCallerStorage) {
  std::vector<uint8_t> b;
  b.reserve(64);
  const uint8_t* p = b.data();
  ASSERT_FALSE(BooleanArrayEncodeAll(std::vector<bool>(100, true), &b));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 1u + 1u + 13u);
  EXPECT_EQ(b.back(), 0xF0);  // four values and four zero padding bits
}

// The word-wise unpacking gives what the bit-by-bit loop gives, for every
// length around the word boundaries, into lists that held other values.
TEST(BooleanCodec, WordWiseUnpackingMatchesBitByBit) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> bits(64);
  for (size_t n = 0; n <= 8 * bits.size(); n += n < 140 ? 1 : 37) {
    for (uint8_t& b : bits) b = uint8_t(rng());
    std::vector<bool> fast(rng() % 300, true), slow(rng() % 300, false);
    detail::UnpackBooleans(bits.data(), n, &fast);
    detail::UnpackBooleansBitByBit(bits.data(), n, &slow);
    ASSERT_EQ(fast, slow) << n;
    // Growing the list afterwards shows no stale bits past the end.
    fast.resize(n + 70, false);
    slow.resize(n + 70, false);
    ASSERT_EQ(fast, slow) << n;
  }
}

}  // namespace
}  // namespace vorn::tsm1
