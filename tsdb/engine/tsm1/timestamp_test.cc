/*
 * Checks the timestamp codec from three sides: exact section bytes, exact results on malformed
 * sections, and agreement between the streaming and batch paths. The encoding helpers turn
 * timestamps into hex text, and the decoding helpers gather timestamps and error message into one
 * Decoded, so both paths meet the same expectations. CountTimestamps is held against the same
 * sections. Several tests keep one decoder or encoder over many sections, so that state left from
 * an earlier section shows up as a wrong result.
 */
#include "tsdb/engine/tsm1/timestamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsdb/engine/tsm1/codec_test_util.h"
#include "tsdb/engine/tsm1/section.h"

namespace vorn::tsm1 {
namespace {

using testing::FromHex;
using testing::Hex;
using testing::ToHex;

// The span from Bytes points into enc, so it is turned into text before enc is destroyed at the
// return.
std::string EncodeStreaming(const std::vector<int64_t>& ts) {
  auto enc = NewTimeEncoder(ts.size());
  for (int64_t t : ts) enc->Write(t);
  auto b = enc->Bytes();
  EXPECT_TRUE(b) << b.error().message();
  return ToHex(*b);
}

// Takes the timestamps by value because TimeArrayEncodeAll overwrites its input; the caller's list
// stays intact for the comparison after decoding.
std::string EncodeBatch(std::vector<int64_t> ts) {
  std::vector<uint8_t> b;
  Error err = TimeArrayEncodeAll(ts, &b);
  EXPECT_FALSE(err) << err.message();
  return ToHex(b);
}

struct Decoded {
  std::vector<int64_t> ts;
  std::string err;  // empty for none
};

// Next returns false both at the end and on an error, so the error is read after the loop.
// Timestamps yielded before that stay in ts.
Decoded DecodeStreaming(TimeDecoder& dec, std::span<const uint8_t> b) {
  Decoded d;
  dec.Init(b);
  while (dec.Next()) d.ts.push_back(dec.Read());
  d.err = dec.Error().message();
  return d;
}

Decoded DecodeStreaming(std::span<const uint8_t> b) {
  TimeDecoder dec;
  return DecodeStreaming(dec, b);
}

Decoded DecodeBatch(std::span<const uint8_t> b) {
  Decoded d;
  d.err = TimeArrayDecodeAll(b, &d.ts).message();
  return d;
}

// Returns n timestamps from 0 whose last delta is lastStep and whose other deltas are step.
// Regular(122, 1000000000, 2000000000) has 121 deltas: 120 of the first size, then one of the
// second.
std::vector<int64_t> Regular(size_t n, int64_t step, int64_t lastStep) {
  std::vector<int64_t> ts;
  for (size_t i = 0; i < n; ++i) ts.push_back(ts.empty() ? 0 : ts.back() + (i + 1 == n ? lastStep : step));
  return ts;
}

TEST(TimestampCodecTest, PinnedSections) {
  struct Case {
    std::string name;
    std::vector<int64_t> ts;
    std::string streaming;
    std::string batch;  // empty: as streaming
  };
  // Header 29 is form 2 with k = 9: the step 1000000000 is stored as 1, followed by the count 4.
  // For deltas 1 and 2 the word E0 00 00 00 80 00 00 01 has selector 14, two values of 30 bits
  // with the first lowest: 1 + (2 << 30). For 120 ones the streaming encoder writes two words of
  // selector 2, 60 ones each, and the batch encoder one word of selector 1; the 2 then takes a
  // word of its own.
  const std::vector<Case> cases = {
      {"none", {}, "", ""},
      {"single 0: packed, k=12, no words", {0}, "1C 00 00 00 00 00 00 00 00", ""},
      {"run-length seconds", {0, 1000000000, 2000000000, 3000000000}, "29 00 00 00 00 00 00 00 00 01 04", ""},
      {"two timestamps are a run", {7, 9}, "20 00 00 00 00 00 00 00 07 02 02", ""},
      {"packed deltas 1 and 2", {0, 1, 3}, "10 00 00 00 00 00 00 00 00 E0 00 00 00 80 00 00 01", ""},
      {"equal negative deltas: k=0, 10-byte varint",
       {10, 5, 0},
       "20 00 00 00 00 00 00 00 0A FB FF FF FF FF FF FF FF FF 01 03",
       ""},
      {"a delta of 2^60 or more: raw",
       {10, 5, 7},
       "00 00 00 00 00 00 00 00 0A FF FF FF FF FF FF FF FB 00 00 00 00 00 00 00 02",
       ""},
      {"120 ones and a 2: the packers differ",
       Regular(122, 1000000000, 2000000000),
       "19 00 00 00 00 00 00 00 00 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF F0 00 00 00 00 00 00 02",
       "19 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 F0 00 00 00 00 00 00 02"},
      {"240 ones and a 2: both take selector 0",
       Regular(242, 10, 20),
       "11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 00 00 00 00 00 00 02",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = c.batch.empty() ? c.streaming : c.batch;
    EXPECT_EQ(EncodeStreaming(c.ts), Hex(c.streaming));
    EXPECT_EQ(EncodeBatch(c.ts), Hex(batch));
    // Both decoders read the output of both encoders: the words may differ between the encoders,
    // the timestamps may not.
    for (const auto& section : {c.streaming, batch}) {
      const auto b = FromHex(section);
      EXPECT_EQ(CountTimestamps(b), c.ts.size());
      for (const Decoded& d : {DecodeStreaming(b), DecodeBatch(b)}) {
        EXPECT_EQ(d.err, "");
        EXPECT_EQ(d.ts, c.ts);
      }
    }
  }
}

TEST(TimestampCodecTest, DamagedSections) {
  struct Case {
    std::string name;
    std::string section;
    std::vector<int64_t> streamingTs;  // what the streaming decoder yields
    std::string streamingErr;
    std::string batchErr;
    size_t count;  // CountTimestamps
  };
  const std::string first = " 00 00 00 00 00 00 00 05";
  // The decoders differ on trailing bytes: streaming yields what is whole, such as 5, 6, 8 before
  // the stray AA BB CC, while batch rejects the section. The ten-byte delta overflows because nine
  // bytes carry 63 bits and the tenth, 02, needs a 65th. The count 81 80 80 08 is 1 + 8 * 2^21 =
  // 16777217, one above the limit. With k = 15 the stored delta 2 becomes 2 * 10^15, so 5 is
  // followed by 2000000000000005.
  const std::vector<Case> cases = {
      {"empty", "", {}, "", "", 0},
      {"unknown form", "30" + first, {}, "unknown encoding: 3", "unknown encoding 3", 0},
      {"raw with a partial group", "00" + first + " 01 02 03 04", {5}, "",
       "TimeArrayDecodeAll: expected multiple of 8 bytes", 1},
      {"packed shorter than 9 bytes", "10 00 00 00 00", {},
       "TimeDecoder: not enough data to decode packed timestamps",
       "TimeArrayDecodeAll: not enough data to decode packed timestamps", 0},
      {"packed with a partial word", "10" + first + " E0 00 00 00 80 00 00 01 AA BB CC", {5, 6, 8}, "",
       "invalid slice len remaining: 3", 1},
      {"run-length shorter than 9 bytes", "20 00 00", {},
       "TimeDecoder: not enough data for initial RLE timestamp",
       "TimeArrayDecodeAll: not enough data to decode RLE starting value", 0},
      {"run-length without delta", "20" + first, {}, "TimeDecoder: invalid run length in decodeRLE",
       "TimeArrayDecodeAll: invalid run length in decodeRLE", 0},
      {"run-length delta beyond 64 bits", "20" + first + " FF FF FF FF FF FF FF FF FF 02 01", {},
       "TimeDecoder: invalid run length in decodeRLE", "TimeArrayDecodeAll: invalid run length in decodeRLE", 0},
      {"run-length without count", "20" + first + " 01", {}, "TimeDecoder: invalid repeat value in decodeRLE",
       "TimeDecoder: invalid repeat value in decodeRLE", 0},
      {"run-length count cut short", "20" + first + " 01 80", {}, "TimeDecoder: invalid repeat value in decodeRLE",
       "TimeDecoder: invalid repeat value in decodeRLE", 0},
      {"run-length count above the limit", "20" + first + " 01 81 80 80 08", {},
       "TimeDecoder: run length 16777217 exceeds the limit of 16777216 values",
       "TimeArrayDecodeAll: run length 16777217 exceeds the limit of 16777216 values", 0},
      {"run-length count 0", "20" + first + " 01 00", {}, "", "", 0},
      {"packed with k=15", "1F" + first + " F0 00 00 00 00 00 00 02", {5, 2000000000000005}, "", "", 2},
      {"run-length with k=15", "2F" + first + " 01 02", {5, 1000000000000005}, "", "", 2},
  };
  // Carried through the cases in order, so a section is also decoded by an instance that has just
  // seen the one before, even if that ended in an error.
  TimeDecoder reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = FromHex(c.section);
    EXPECT_EQ(CountTimestamps(b), c.count);
    for (const Decoded& d : {DecodeStreaming(b), DecodeStreaming(reused, b)}) {
      EXPECT_EQ(d.ts, c.streamingTs);
      EXPECT_EQ(d.err, c.streamingErr);
    }
    const Decoded d = DecodeBatch(b);
    EXPECT_EQ(d.err, c.batchErr);
    // streamingTs serves as the batch expectation too, since the two results may differ only where
    // batch reports an error.
    if (c.batchErr.empty()) {
      EXPECT_EQ(d.ts, c.streamingTs);
    } else {
      EXPECT_TRUE(d.ts.empty());
    }
  }
}

// The order matters: the empty section must not continue the run before it, and the final run
// decodes only if Init cleared the error left by the unknown form.
TEST(TimestampCodecTest, DecoderForgetsThePreviousSection) {
  TimeDecoder dec;
  const auto run = FromHex("29 00 00 00 00 00 00 00 00 01 04");
  EXPECT_EQ(DecodeStreaming(dec, run).ts.size(), 4u);
  EXPECT_EQ(DecodeStreaming(dec, {}).ts, std::vector<int64_t>{});
  EXPECT_EQ(DecodeStreaming(dec, FromHex("30")).err, "unknown encoding: 3");
  EXPECT_EQ(DecodeStreaming(dec, run).ts, (std::vector<int64_t>{0, 1000000000, 2000000000, 3000000000}));
}

TEST(TimestampCodecTest, BatchDecodeReusesStorage) {
  std::vector<int64_t> dst;
  dst.reserve(100);
  // The capacity of 100 holds the three decoded values, so an unchanged data pointer shows that
  // nothing was reallocated.
  const int64_t* storage = dst.data();
  ASSERT_FALSE(TimeArrayDecodeAll(FromHex("10 00 00 00 00 00 00 00 00 E0 00 00 00 80 00 00 01"), &dst));
  EXPECT_EQ(dst, (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(dst.data(), storage);
}

// Every encoder's section decodes to the input with every decoder, and
// CountTimestamps agrees.
TEST(TimestampCodecTest, EncodersAndDecodersAgree) {
  TimeDecoder dec;
  auto enc = NewTimeEncoder(0);
  for (const auto& seq : testing::Sequences(1)) {
    const std::vector<int64_t> ts(seq.begin(), seq.end());
    // Bytes has turned the previous sequence into deltas, so Reset must come before the next
    // Write.
    enc->Reset();
    for (int64_t t : ts) enc->Write(t);
    auto streamed = enc->Bytes();
    ASSERT_TRUE(streamed);
    const std::vector<uint8_t> streaming(streamed->begin(), streamed->end());
    std::vector<int64_t> scratch = ts;
    std::vector<uint8_t> batch;
    ASSERT_FALSE(TimeArrayEncodeAll(scratch, &batch));
    for (const auto& b : {streaming, batch}) {
      SCOPED_TRACE(ToHex(std::span(b).first(std::min<size_t>(b.size(), 40))));
      ASSERT_EQ(CountTimestamps(b), ts.size());
      for (const Decoded& d : {DecodeStreaming(dec, b), DecodeBatch(b)}) {
        ASSERT_EQ(d.err, "");
        ASSERT_EQ(d.ts, ts);
      }
    }
  }
}

// Whatever a damaged section holds, the decoders stay within it, and where
// the strict batch decoder accepts it the streaming decoder and
// CountTimestamps agree with it.
TEST(TimestampCodecTest, DamagedSectionsAgreeWhereAccepted) {
  // These give a run-length section, a packed one, a raw one, and a packed one whose first word
  // stands for 120 ones. The loop copies each input because encoding destroys it.
  const std::vector<std::vector<int64_t>> inputs = {
      {0, 1000000000, 2000000000}, {0, 1, 3}, {10, 5, 7}, Regular(122, 1000000000, 2000000000)};
  TimeDecoder dec;
  for (auto ts : inputs) {
    std::vector<uint8_t> section;
    ASSERT_FALSE(TimeArrayEncodeAll(ts, &section));
    for (const auto& b : testing::Damaged(section)) {
      SCOPED_TRACE(ToHex(b));
      const Decoded batch = DecodeBatch(b);
      const Decoded streaming = DecodeStreaming(dec, b);
      const size_t count = CountTimestamps(b);
      // A rejected section puts no demand on the streaming values, which may hold the readable
      // part of it.
      if (!batch.err.empty()) {
        EXPECT_TRUE(batch.ts.empty());
        continue;
      }
      EXPECT_EQ(streaming.err, "");
      EXPECT_EQ(streaming.ts, batch.ts);
      EXPECT_EQ(count, batch.ts.size());
    }
  }
}

TEST(TimestampCodecTest, RunsLongerThanTheLimitAreWrittenPacked) {
  // One more equal step than a run-length section may hold; the columns are
  // large, so only one of them is alive at a time.
  const size_t n = maxRunLength + 1;
  std::vector<uint8_t> b;
  {
    std::vector<int64_t> ts(n);
    // The 16777217 timestamps have equal steps, but their count is one too many for a run. The
    // step 10 is stored as 1 with k = 1, hence the header 0x11.
    for (size_t i = 0; i < n; ++i) ts[i] = int64_t(i) * 10;
    ASSERT_FALSE(TimeArrayEncodeAll(ts, &b));
  }
  EXPECT_EQ(b[0], 0x11) << "packed with k = 1";
  EXPECT_EQ(CountTimestamps(b), n);
  {
    std::vector<int64_t> got;
    ASSERT_FALSE(TimeArrayDecodeAll(b, &got));
    ASSERT_EQ(got.size(), n);
    // Mismatches are counted so that a failure prints one number instead of millions of values.
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) wrong += got[i] != int64_t(i) * 10;
    EXPECT_EQ(wrong, 0u);
  }

  // A run of exactly the limit stays run-length.
  std::vector<int64_t> ts(n - 1);
  for (size_t i = 0; i < ts.size(); ++i) ts[i] = int64_t(i) * 10;
  ASSERT_FALSE(TimeArrayEncodeAll(ts, &b));
  // The varint 80 80 80 08 is 8 * 2^21 = 16777216, the limit itself.
  EXPECT_EQ(ToHex(b), Hex("21 00 00 00 00 00 00 00 00 01 80 80 80 08"));
  EXPECT_EQ(CountTimestamps(b), maxRunLength);
}

}  // namespace
}  // namespace vorn::tsm1
