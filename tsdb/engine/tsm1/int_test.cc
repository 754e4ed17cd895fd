/*
 * Checks the integer section codec at the byte level and by round trip. Small helpers run one
 * encoder or decoder and reduce the outcome to hex text or to values plus an error message, which
 * the tests compare. Pinned tables fix the exact bytes and error texts, while generated sequences
 * and damaged sections compare the streaming and batch forms with each other. Further tests cover
 * the run length limit and storage reuse.
 */
#include "tsdb/engine/tsm1/int.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tsdb/engine/tsm1/codec_test_util.h"
#include "tsdb/engine/tsm1/section.h"

namespace vorn::tsm1 {
namespace {

using testing::FromHex;
using testing::Hex;
using testing::ToHex;

// Makes a new encoder per call, because Bytes packs the encoder's list in place and can be called
// once per list.
std::string EncodeStreaming(const std::vector<int64_t>& values) {
  IntegerEncoder enc;
  for (int64_t v : values) enc.Write(v);
  enc.Flush();
  auto b = enc.Bytes();
  EXPECT_TRUE(b) << b.error().message();
  return ToHex(*b);
}

// Takes the values by copy, since IntegerArrayEncodeAll uses its source as scratch space.
std::string EncodeBatch(std::vector<int64_t> values) {
  std::vector<uint8_t> b;
  Error err = IntegerArrayEncodeAll(values, &b);
  EXPECT_FALSE(err) << err.message();
  return ToHex(b);
}

// Values and error are kept side by side because the streaming decoder can yield values before it
// meets damage.
struct Decoded {
  std::vector<int64_t> values;
  std::string err;  // empty for none
};

// Uses the caller's decoder, so a test can pass one that has already read other sections and see
// that SetBytes clears what they left. Read is called once per successful Next, as the running sum
// requires.
Decoded DecodeStreaming(IntegerDecoder& dec, std::span<const uint8_t> b) {
  Decoded d;
  dec.SetBytes(b);
  while (dec.Next()) d.values.push_back(dec.Read());
  d.err = dec.Error().message();
  return d;
}

Decoded DecodeStreaming(std::span<const uint8_t> b) {
  IntegerDecoder dec;
  return DecodeStreaming(dec, b);
}

Decoded DecodeBatch(std::span<const uint8_t> b) {
  Decoded d;
  d.err = IntegerArrayDecodeAll(b, &d.values).message();
  return d;
}

// first, then each step in turn.
std::vector<int64_t> Steps(int64_t first, std::vector<std::pair<size_t, int64_t>> runs) {
  // Steps(0, {{120, -1}, {1, 1}}) gives 0, -1 and so on down to -120, then -119. Its steps are
  // coded as 120 ones followed by a 2.
  std::vector<int64_t> v{first};
  for (auto [count, step] : runs) {
    for (size_t i = 0; i < count; ++i) v.push_back(v.back() + step);
  }
  return v;
}

TEST(IntegerCodecTest, ZigZag) {
  // The two limits map to the top of the unsigned range: the largest value to 2^64 - 2 and the
  // smallest to 2^64 - 1, so no bit is lost in either direction.
  const std::vector<std::pair<int64_t, uint64_t>> cases = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4},
      {std::numeric_limits<int64_t>::max(), ~uint64_t{0} - 1},
      {std::numeric_limits<int64_t>::min(), ~uint64_t{0}},
  };
  for (auto [x, u] : cases) {
    EXPECT_EQ(ZigZagEncode(x), u) << x;
    EXPECT_EQ(ZigZagDecode(u), x) << u;
  }
}

TEST(IntegerCodecTest, PinnedSections) {
  struct Case {
    std::string name;
    std::vector<int64_t> values;
    std::string streaming;
    std::string batch;  // empty: as streaming
  };
  // As a first value, 2^60 has the entry 2^61, which the streaming encoder finds too large to
  // pack. The batch encoder looks at the steps alone, here a single 2, and packs.
  const int64_t p60 = int64_t{1} << 60;
  // In the packed case {1, 2, 4} the entries are 2, 2, 4. The word E0 00 00 01 00 00 00 02 has
  // selector 14, two values of 30 bits: 2 in the low bits and 4 shifted left by 30, which is 2^32.
  // In the cases of 120 and 240 ones, the streaming side writes selector 2 words with 60 one-bits
  // each, as a larger value still follows, while the batch side covers the ones with a single word
  // of selector 1 or 0.
  const std::vector<Case> cases = {
      {"none", {}, "", ""},
      {"single value", {5}, "10 00 00 00 00 00 00 00 0A", ""},
      {"three values, equal steps: run-length", {5, 7, 9}, "20 00 00 00 00 00 00 00 0A 04 02", ""},
      {"two values are packed", {5, 7}, "10 00 00 00 00 00 00 00 0A F0 00 00 00 00 00 00 04", ""},
      {"packed", {1, 2, 4}, "10 00 00 00 00 00 00 00 02 E0 00 00 01 00 00 00 02", ""},
      {"negative run", {-1, -2, -3}, "20 00 00 00 00 00 00 00 01 01 02", ""},
      {"difference of 2^63: uncompressed",
       {0, int64_t{1} << 62},
       "00 00 00 00 00 00 00 00 00 80 00 00 00 00 00 00 00",
       ""},
      {"large first value: the forms differ",
       {p60, p60 + 1},
       "00 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02",
       "10 20 00 00 00 00 00 00 00 F0 00 00 00 00 00 00 02"},
      {"120 ones and a 2: the packers differ",
       Steps(0, {{120, -1}, {1, 1}}),
       "10 00 00 00 00 00 00 00 00 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF F0 00 00 00 00 00 00 02",
       "10 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 F0 00 00 00 00 00 00 02"},
      {"240 ones and a 5: only the batch packer takes selector 0",
       Steps(0, {{240, -1}, {1, -3}}),
       "10 00 00 00 00 00 00 00 00 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF"
       " 2F FF FF FF FF FF FF FF F0 00 00 00 00 00 00 05",
       "10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 00 00 00 00 00 00 05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = c.batch.empty() ? c.streaming : c.batch;
    EXPECT_EQ(EncodeStreaming(c.values), Hex(c.streaming));
    EXPECT_EQ(EncodeBatch(c.values), Hex(batch));
    // Where the two encoders write different bytes, both decoders must still read either section
    // back to the same values.
    for (const auto& section : {c.streaming, batch}) {
      const auto b = FromHex(section);
      for (const Decoded& d : {DecodeStreaming(b), DecodeBatch(b)}) {
        EXPECT_EQ(d.err, "");
        EXPECT_EQ(d.values, c.values);
      }
    }
  }
}

TEST(IntegerCodecTest, UnsignedValuesAreCodedAsTheirPatterns) {
  std::vector<uint64_t> src = {0, std::numeric_limits<uint64_t>::max()};
  std::vector<uint8_t> b;
  ASSERT_FALSE(UnsignedArrayEncodeAll(src, &b));
  const std::string want = Hex("10 00 00 00 00 00 00 00 00 F0 00 00 00 00 00 00 01");
  EXPECT_EQ(ToHex(b), want);
  // The pattern of 2^64 - 1 taken as signed is -1, so the streaming encoder must give the same
  // bytes for {0, -1}.
  EXPECT_EQ(EncodeStreaming({0, -1}), want);

  std::vector<uint64_t> got;
  ASSERT_FALSE(UnsignedArrayDecodeAll(b, &got));
  EXPECT_EQ(got, (std::vector<uint64_t>{0, std::numeric_limits<uint64_t>::max()}));
}

TEST(IntegerCodecTest, DamagedSections) {
  struct Case {
    std::string name;
    std::string section;
    // The streaming decoder keeps what it yielded before the damage, whereas the batch decoder
    // leaves nothing, so the two expectations differ.
    std::vector<int64_t> streamingValues;  // what the streaming decoder yields
    std::string streamingErr;
    std::string batchErr;
    std::vector<int64_t> batchValues;  // when batchErr is empty
  };
  const std::string first = " 00 00 00 00 00 00 00 0A";  // zz(5)
  // A lone header ends the streaming decoder without an error, since no bytes are left to read,
  // but the batch decoder rejects it for every form except uncompressed. In the packed case with a
  // partial word, streaming yields 5 and 7 before it reaches AA BB, while batch counts the words
  // first and fails. The count 80 80 80 08 is 8 shifted left by 21, or 16777216 repeats, and the
  // first value makes the run one too long. In the overlong delta, the tenth varint byte has room
  // for bit 63 alone, so 7F overflows.
  const std::vector<Case> cases = {
      {"empty", "", {}, "", "", {}},
      {"header only, uncompressed", "00", {}, "", "", {}},
      {"header only, packed", "10", {}, "", "IntegerArrayDecodeAll: not enough data to decode packed value", {}},
      {"header only, run-length", "20", {}, "",
       "IntegerArrayDecodeAll: not enough data to decode RLE starting value", {}},
      {"header only, unknown form", "30", {}, "", "unknown encoding 3", {}},
      {"unknown form", "30" + first, {}, "unknown encoding 3", "unknown encoding 3", {}},
      {"uncompressed with trailing bytes", "00" + first + " 01 02 03", {5},
       "IntegerDecoder: not enough data to decode uncompressed value",
       "IntegerArrayDecodeAll: expected multiple of 8 bytes", {}},
      {"packed with 3 bytes", "10 00 00 00", {}, "IntegerDecoder: not enough data to decode packed value",
       "IntegerArrayDecodeAll: not enough data to decode packed value", {}},
      {"packed with a partial word", "10" + first + " F0 00 00 00 00 00 00 04 AA BB", {5, 7},
       "IntegerDecoder: not enough data to decode packed value", "invalid slice len remaining: 2", {}},
      {"run-length with 2 bytes", "20 00 00", {}, "IntegerDecoder: not enough data to decode RLE starting value",
       "IntegerArrayDecodeAll: not enough data to decode RLE starting value", {}},
      {"run-length without delta", "20" + first, {}, "IntegerDecoder: invalid RLE delta value",
       "IntegerArrayDecodeAll: invalid RLE delta value", {}},
      {"run-length delta beyond 64 bits", "20" + first + " 80 80 80 80 80 80 80 80 80 7F 01", {},
       "IntegerDecoder: invalid RLE delta value", "IntegerArrayDecodeAll: invalid RLE delta value", {}},
      {"run-length without count", "20" + first + " 04", {}, "IntegerDecoder: invalid RLE repeat value",
       "IntegerArrayDecodeAll: invalid RLE repeat value", {}},
      {"run-length count cut short", "20" + first + " 04 FF", {}, "IntegerDecoder: invalid RLE repeat value",
       "IntegerArrayDecodeAll: invalid RLE repeat value", {}},
      {"run-length count above the limit", "20" + first + " 04 80 80 80 08", {},
       "IntegerDecoder: run length 16777217 exceeds the limit of 16777216 values",
       "IntegerArrayDecodeAll: run length 16777217 exceeds the limit of 16777216 values", {}},
      {"run-length count 0: the first value alone", "20" + first + " 04 00", {5}, "", "", {5}},
      {"low nibble ignored", "1F" + first + " F0 00 00 00 00 00 00 04", {5, 7}, "", "", {5, 7}},
  };
  // Carries its state from case to case, errors included, so a field that SetBytes failed to clear
  // would show up as a difference from the fresh decoder.
  IntegerDecoder reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = FromHex(c.section);
    for (const Decoded& d : {DecodeStreaming(b), DecodeStreaming(reused, b)}) {
      EXPECT_EQ(d.values, c.streamingValues);
      EXPECT_EQ(d.err, c.streamingErr);
    }
    const Decoded d = DecodeBatch(b);
    EXPECT_EQ(d.err, c.batchErr);
    EXPECT_EQ(d.values, c.batchValues);
  }
}

TEST(IntegerCodecTest, RunOfExactlyTheLimitIsRead) {
  // maxRunLength - 1 further values after the first.
  const auto b = FromHex("20 00 00 00 00 00 00 00 0A 02 FF FF FF 07");
  // FF FF FF 07 is 16777215 repeats, so the run has exactly 16777216 values. Reading just one is
  // enough: the limit is checked when the run is loaded, and the values are computed on demand
  // without storing them.
  IntegerDecoder dec;
  dec.SetBytes(b);
  ASSERT_TRUE(dec.Next());
  EXPECT_EQ(dec.Read(), 5);
  EXPECT_FALSE(dec.Error());
}

TEST(IntegerCodecTest, BatchDecodeReusesStorage) {
  std::vector<int64_t> dst;
  dst.reserve(100);
  // The reserved 100 places exceed the 3 values decoded, so the vector must not reallocate and its
  // data pointer must stay the same.
  const int64_t* storage = dst.data();
  ASSERT_FALSE(IntegerArrayDecodeAll(FromHex("20 00 00 00 00 00 00 00 0A 04 02"), &dst));
  EXPECT_EQ(dst, (std::vector<int64_t>{5, 7, 9}));
  EXPECT_EQ(dst.data(), storage);
}

// Every encoder's section decodes to the input with every decoder, signed
// and unsigned.
TEST(IntegerCodecTest, EncodersAndDecodersAgree) {
  // Both objects serve all sequences, so the test also relies on SetBytes and Reset starting
  // afresh each time.
  IntegerDecoder dec;
  IntegerEncoder enc;
  for (const auto& seq : testing::Sequences(2)) {
    const std::vector<int64_t> values(seq.begin(), seq.end());
    enc.Reset();
    for (int64_t v : values) enc.Write(v);
    auto streaming = enc.Bytes();
    ASSERT_TRUE(streaming);
    // The batch encoders destroy their input, so they get copies and the expected values stay
    // intact for the comparisons below.
    std::vector<int64_t> scratch = values;
    std::vector<uint8_t> batch;
    ASSERT_FALSE(IntegerArrayEncodeAll(scratch, &batch));
    std::vector<uint64_t> uscratch = seq;
    std::vector<uint8_t> ubatch;
    ASSERT_FALSE(UnsignedArrayEncodeAll(uscratch, &ubatch));
    // Signed and unsigned input with the same 64-bit patterns must give identical bytes, so
    // checking the two sections below also covers the unsigned one.
    ASSERT_EQ(ubatch, batch);
    for (const auto& b : {*streaming, batch}) {
      // Long sections are cut to 40 bytes in the failure message.
      SCOPED_TRACE(ToHex(std::span(b).first(std::min<size_t>(b.size(), 40))));
      for (const Decoded& d : {DecodeStreaming(dec, b), DecodeBatch(b)}) {
        ASSERT_EQ(d.err, "");
        ASSERT_EQ(d.values, values);
      }
      std::vector<uint64_t> got;
      ASSERT_FALSE(UnsignedArrayDecodeAll(b, &got));
      ASSERT_EQ(got, seq);
    }
  }
}

// Whatever a damaged section holds, the decoders stay within it, and where
// the strict batch decoder accepts it the streaming decoder agrees.
TEST(IntegerCodecTest, DamagedSectionsAgreeWhereAccepted) {
  // The inputs cover each form before damage: a run, a packed section, an uncompressed one, and a
  // packed one whose first word stands for 120 ones.
  const std::vector<std::vector<int64_t>> inputs = {
      {5, 7, 9}, {1, 2, 4}, {0, int64_t{1} << 62}, Steps(0, {{120, -1}, {1, 1}})};
  IntegerDecoder dec;
  for (auto values : inputs) {
    std::vector<uint8_t> section;
    ASSERT_FALSE(IntegerArrayEncodeAll(values, &section));
    for (const auto& b : testing::Damaged(section)) {
      SCOPED_TRACE(ToHex(b));
      const Decoded batch = DecodeBatch(b);
      const Decoded streaming = DecodeStreaming(dec, b);
      // The check goes one way. A section the batch decoder rejects may still yield values from
      // the streaming decoder, or end there without an error, as a lone packed header does, so
      // only the emptied output is checked.
      if (!batch.err.empty()) {
        EXPECT_TRUE(batch.values.empty());
        continue;
      }
      EXPECT_EQ(streaming.err, "");
      EXPECT_EQ(streaming.values, batch.values);
    }
  }
}

TEST(IntegerCodecTest, RunsLongerThanTheLimitAreWrittenPacked) {
  // One value more than a run may hold. All steps are equal, so the length alone keeps the encoder
  // from the run-length form.
  const size_t n = maxRunLength + 1;
  std::vector<uint8_t> b;
  {
    // The vector takes over 128 MiB, so its block ends before decoding makes another of that size.
    std::vector<int64_t> values(n, 3);
    ASSERT_FALSE(IntegerArrayEncodeAll(values, &b));
  }
  EXPECT_EQ(b[0], 0x10);
  {
    std::vector<int64_t> got;
    ASSERT_FALSE(IntegerArrayDecodeAll(b, &got));
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(std::count(got.begin(), got.end(), 3), ptrdiff_t(n));
  }

  IntegerEncoder enc;
  // The steps are all 1, coded as 2, so the encoder's run flag stays set to the end and the length
  // check in Bytes must be what selects packing.
  for (size_t i = 0; i < n; ++i) enc.Write(int64_t(i));
  auto streamed = enc.Bytes();
  ASSERT_TRUE(streamed);
  EXPECT_EQ((*streamed)[0], 0x10);
}

}  // namespace
}  // namespace vorn::tsm1
