/*
 * Checks the block code from the frame outwards: packing and splitting, fixed error texts, exact
 * bytes, round trips, damaged blocks, storage reuse and use from several threads. The round trips
 * are typed tests. kind<V> names the readers, writers and sample values of a variant, sample
 * builds a list from it, and toArray turns that list into columns. A Result is true on success,
 * but an Error is true on failure, so ASSERT_FALSE around a decoder means that it must succeed.
 * Array encoders may overwrite the columns they are given, so expected columns are built afresh
 * from the original list.
 */
#include "tsdb/engine/tsm1/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tsdb/engine/tsm1/array_encoding.h"
#include "tsdb/engine/tsm1/hex_testing.h"

namespace vorn::tsm1 {
namespace {

using testing::Hex;
using testing::ToHex;
using Bytes = std::vector<uint8_t>;

// ---- The block frame ---------------------------------------------------------

TEST(BlockFrame, PackWritesFrameIntoLargeEnoughBuffer) {
  // The expected block is 1 type byte, 1 length byte, 2 timestamp bytes and 1 value byte. The old
  // 0xEE contents must be overwritten from the first byte, not appended to.
  const Bytes ts = {0xAA, 0xBB}, vs = {0xCC};
  Bytes buf(5, 0xEE);
  // The reserve has to come before data() is read, because it may move the storage whose address
  // is compared below.
  buf.reserve(1 + 10 + ts.size() + vs.size());
  const uint8_t* storage = buf.data();
  Bytes block = packBlock(std::move(buf), BlockString, ts, vs);
  EXPECT_EQ(block.data(), storage);
  EXPECT_EQ(ToHex(block), "03 02 AA BB CC");

  // One byte short of the room packBlock asks for: a new buffer.
  Bytes small;
  small.reserve(1 + 10 + ts.size() + vs.size() - 1);
  block = packBlock(std::move(small), BlockFloat64, ts, {});
  EXPECT_EQ(ToHex(block), "00 02 AA BB");

  // A section of 300 bytes needs a two-byte length.
  block = packBlock({}, BlockInteger, Bytes(300, 7), vs);
  // 300 is 2 * 128 + 44. The low seven bits come first with the continuation bit set, 44 + 128 =
  // AC, and then 02.
  EXPECT_EQ(ToHex(Bytes(block.begin(), block.begin() + 3)), "01 AC 02");
  ASSERT_EQ(block.size(), 3u + 300 + 1);
  // unpackBlock expects the block without its type byte, hence subspan(1).
  auto sec = unpackBlock(std::span(block).subspan(1));
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->ts.size(), 300u);
  EXPECT_EQ(ToHex(sec->values), "CC");
}

// The first group must fail on the length itself, the second on a readable length that exceeds the
// bytes left. In "80 80 80" each byte promises another one. Nine uvarint bytes carry 63 bits, so a
// tenth may add only one more, and 7F overflows. A length of 2^64 - 1 is valid, but a check that
// added it to an offset would wrap around and accept it.
TEST(BlockFrame, UnpackErrors) {
  struct Case {
    const char* rest;  // the block after its type byte
    Error want;
  } cases[] = {
      {"", errUnpackBlockLength},
      {"80 80 80", errUnpackBlockLength},
      {"FF FF FF FF FF FF FF FF FF 7F", errUnpackBlockLength},  // beyond 64 bits
      {"03 01 02", errUnpackBlockShort},
      {"FF FF FF FF FF FF FF FF FF 01", errUnpackBlockShort},  // 2^64 - 1
  };
  for (const auto& c : cases) {
    auto got = unpackBlock(Hex(c.rest));
    ASSERT_FALSE(got) << c.rest;
    EXPECT_EQ(got.error(), c.want) << c.rest;
  }
  // The two bytes after the length fill the timestamp section exactly, and an empty value section
  // is no error at this level. The sections view a temporary that is gone after this statement, so
  // only their sizes may be read.
  auto ok = unpackBlock(Hex("02 01 02"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ts.size(), 2u);
  EXPECT_TRUE(ok->values.empty());
}

// ---- Fixed error texts ----------------------------------------------------------

// An integer block of timestamps 1, 2, 3 and values 1, 2, 3: a run-length
// timestamp section (first 1, step 1, count 3) and a run-length value
// section (first zz(1) = 2, step zz(1) = 2, two more values).
const Bytes kIntegerBlock =
    Hex("01 0B  20 00 00 00 00 00 00 00 01 01 03  20 00 00 00 00 00 00 00 02 02 02");

// Returns only the message. Values decoded before the failure are dropped with v.
std::string decodeError(const Bytes& block) {
  Values v;
  return DecodeBlock(block, &v).message();
}

// These texts are compared in full, so a change of wording in the codec has to be made here too.
TEST(BlockErrors, Texts) {
  EXPECT_EQ(BlockType(Hex("05 00")).error().message(), "unknown block type: 5");
  EXPECT_FALSE(BlockType({}));
  EXPECT_EQ(*BlockType(Hex("04")), BlockUnsigned);
  EXPECT_EQ(decodeError(Hex("05 00")), "error decoding block type: unknown block type: 5");
  // The type byte alone is refused although the text says "got 1, exp 1": the number after exp is
  // the header length, which a block must exceed. "00 00" with its two bytes is accepted further
  // down.
  EXPECT_EQ(decodeError(Hex("00")), "decode of short block: got 1, exp 1");
  EXPECT_EQ(decodeError({}), "decode of short block: got 0, exp 1");
  EXPECT_EQ(BlockCount(Hex("00")).error().message(), "count of short block: got 1, exp 1");
  EXPECT_EQ(BlockCount(Hex("00 80")).error().message(),
            "BlockCount: error unpacking block: unpackBlock: unable to read timestamp block length");
  // BlockCount puts its own prefix before the frame error, and Is must still find the original
  // underneath. DecodeBlock passes the frame error on without a prefix, as the next check shows.
  EXPECT_TRUE(BlockCount(Hex("00 80")).error().Is(errUnpackBlockLength));
  EXPECT_EQ(decodeError(Hex("00 05 01 02")), "unpackBlock: not enough data for timestamp");

  FloatValues f;
  UnsignedValues u;
  BooleanValues b;
  // The type wanted by the reader comes first, the type found in the block second.
  EXPECT_EQ(DecodeFloatBlock(kIntegerBlock, &f).message(), "invalid block type: exp 0, got 1");
  EXPECT_EQ(DecodeUnsignedBlock(kIntegerBlock, &u).message(), "invalid block type: exp 4, got 1");
  EXPECT_TRUE(DecodeBooleanBlock({}, &b));
  cursors::FloatArray fa;
  cursors::BooleanArray ba;
  // The columns are filled beforehand to show that a wrong type byte leaves an array as it was.
  // The typed list decoders differ: they leave their list empty.
  fa.Timestamps = {7};
  fa.Values = {7.5};
  EXPECT_EQ(DecodeFloatArrayBlock(kIntegerBlock, &fa).message(), "invalid block type: exp 0, got 1");
  EXPECT_EQ(fa.Timestamps, std::vector<int64_t>{7});
  EXPECT_EQ(fa.Values, std::vector<double>{7.5});
  EXPECT_EQ(DecodeBooleanArrayBlock(kIntegerBlock, &ba).message(), "invalid block type: exp 2, got 1");
  EXPECT_TRUE(DecodeStringArrayBlock({}, nullptr));  // refused before the array is touched
  // Type byte 00 matches the float reader, so decoding gets as far as the frame and returns its
  // error unchanged.
  EXPECT_EQ(DecodeFloatArrayBlock(Hex("00 80"), &fa), errUnpackBlockLength);

  // A default Value holds no variant. That is reported as an error, whereas an empty list or a mix
  // of variants stops the program.
  EXPECT_EQ(Encode(Values{Value()}).error().message(), "unsupported value type <nil>");
}

// EXPECT_DEATH runs the statement in a child process and matches the text against its error
// output. In the second case the first value selects the float encoder, and the integer after it
// ends the program with its own type name.
TEST(BlockErrors, MisuseStopsTheProgram) {
  EXPECT_DEATH(Encode(Values{}), "unable to encode block type");
  EXPECT_DEATH(Encode(Values{NewFloatValue(1, 1), NewIntegerValue(2, 2)}), "tsm1.IntegerValue");
}

// ---- Exact bytes --------------------------------------------------------------

TEST(BlockBytes, IntegerBlockFromEveryWriter) {
  // Three writers must agree byte for byte. Each section of the expected block has 1 + 8 + 1 + 1 =
  // 11 bytes, and the first one's length appears in the frame as 0B. Undoing the zigzag gives
  // first value 1 and step 1, and two more values make 1, 2, 3.
  IntegerValues typed = {NewIntegerValue(1, 1), NewIntegerValue(2, 2), NewIntegerValue(3, 3)};
  Values general(typed.begin(), typed.end());
  cursors::IntegerArray arr;
  arr.Timestamps = {1, 2, 3};
  arr.Values = {1, 2, 3};
  EXPECT_EQ(ToHex(*Encode(typed)), ToHex(kIntegerBlock));
  EXPECT_EQ(ToHex(*Encode(general)), ToHex(kIntegerBlock));
  EXPECT_EQ(ToHex(*EncodeIntegerArrayBlock(arr)), ToHex(kIntegerBlock));
  EXPECT_EQ(*BlockCount(kIntegerBlock), 3u);
}

// Only the first 1 + 1 + 11 = 13 bytes are pinned. The float section behind them is checked by
// decoding it, so this test does not depend on its exact bytes.
TEST(BlockBytes, FloatBlockOpensWithTypeAndTimestampLength) {
  auto block = Encode(FloatValues{NewFloatValue(1, 1.5), NewFloatValue(2, 2.5)});
  ASSERT_TRUE(block);
  // Type 0, then the 11-byte run-length section of the timestamps 1, 2.
  EXPECT_EQ(ToHex(Bytes(block->begin(), block->begin() + 13)), "00 0B 20 00 00 00 00 00 00 00 01 01 02");
  FloatValues back;
  ASSERT_FALSE(DecodeFloatBlock(*block, &back));
  EXPECT_EQ(back, (FloatValues{NewFloatValue(1, 1.5), NewFloatValue(2, 2.5)}));
}

TEST(BlockBytes, EmptySectionsAndEmptyLists) {
  // The value put in here must disappear: a block with two empty sections decodes without an error
  // and still clears the list.
  Values v = {NewFloatValue(9, 9)};
  EXPECT_FALSE(DecodeBlock(Hex("00 00"), &v));
  EXPECT_TRUE(v.empty());

  // The four bytes passed in must not survive, since an empty list yields an empty block and not
  // the old buffer contents.
  auto empty = Encode(FloatValues{}, Bytes(4, 1));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  cursors::FloatArray a;
  a.Values = {1.5};  // ignored without timestamps
  auto none = EncodeFloatArrayBlock(a);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- Round trips through every writer and reader --------------------------------

std::vector<int64_t> timesFor(int pattern, size_t n) {
  // The pattern selects the shape of the timestamps, so that the round trips reach different
  // timestamp encodings.
  std::vector<int64_t> ts(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t k = int64_t(i);
    switch (pattern) {
      case 0: ts[i] = 1'600'000'000'000'000'000 + k * 10'000'000'000; break;  // regular: run-length
      // The steps are 1003, with 982 at each multiple of 7 (1000 - 18). The first uneven step
      // therefore comes at the eighth point, and lists of one or three points are still regular.
      // Starting at -5000 also covers negative times.
      case 1: ts[i] = -5'000 + k * 1000 + (k % 7) * 3; break;                // irregular: packed
      default:  // huge steps in both directions: raw
        // The product is formed in unsigned arithmetic, where wrapping is defined; a signed
        // overflow would not be. Index 1 gives a negative time and index 2 a positive one, so
        // these timestamps are not sorted.
        ts[i] = k == 0 ? std::numeric_limits<int64_t>::min() : int64_t(uint64_t(k) * 0x9E3779B97F4A7C15);
        break;
    }
  }
  return ts;
}

// encode...BlockUsing with encoders taken from the pools and given back.
template <auto Get, auto Using, auto Put>
Result<Bytes> encodeWithPooled(const Values& v) {
  // The hint of 1 counts only if the pool has to make a new encoder, which must then grow for
  // longer lists. Both encoders go back after the block is built, whether or not building it
  // succeeded.
  auto ts = getTimeEncoder(1);
  auto enc = Get(1);
  auto r = Using({}, v, *ts, *enc);
  putTimeEncoder(std::move(ts));
  Put(std::move(enc));
  return r;
}

// What the round trips need of each value type.
template <typename V>
struct kind;

template <>
struct kind<FloatValue> {
  using Array = cursors::FloatArray;
  // Every fifth value is huge and negative, starting with -1e300 at index 0. The others are
  // multiples of 0.25, which a double holds exactly.
  static double value(size_t i) { return i % 5 == 0 ? -1e300 / double(i + 1) : double(i) * 0.25; }
  static constexpr auto decode = DecodeFloatBlock;
  static constexpr auto decodeArray = DecodeFloatArrayBlock;
  static constexpr auto encodeArray = EncodeFloatArrayBlock;
  static constexpr auto encodeUsing = encodeWithPooled<getFloatEncoder, encodeFloatBlockUsing, putFloatEncoder>;
};

template <>
struct kind<IntegerValue> {
  using Array = cursors::IntegerArray;
  // The smallest and largest integers stand next to each other at indexes 3 and 4. Their
  // difference, 2^64 - 1, does not fit in a signed 64-bit number, so a codec storing differences
  // has to wrap in both directions.
  static int64_t value(size_t i) {
    if (i % 11 == 3) return std::numeric_limits<int64_t>::min();
    if (i % 11 == 4) return std::numeric_limits<int64_t>::max();
    return int64_t(i * i) - 40;
  }
  static constexpr auto decode = DecodeIntegerBlock;
  static constexpr auto decodeArray = DecodeIntegerArrayBlock;
  static constexpr auto encodeArray = EncodeIntegerArrayBlock;
  static constexpr auto encodeUsing = encodeWithPooled<getIntegerEncoder, encodeIntegerBlockUsing, putIntegerEncoder>;
};

template <>
struct kind<UnsignedValue> {
  using Array = cursors::UnsignedArray;
  // Unsigned values travel as signed bit patterns: the maximum becomes -1 and 2^63 becomes the
  // smallest signed integer. Both must come back unchanged.
  static uint64_t value(size_t i) {
    if (i % 7 == 2) return std::numeric_limits<uint64_t>::max();
    if (i % 7 == 5) return uint64_t{1} << 63;
    return i;
  }
  static constexpr auto decode = DecodeUnsignedBlock;
  static constexpr auto decodeArray = DecodeUnsignedArrayBlock;
  static constexpr auto encodeArray = EncodeUnsignedArrayBlock;
  static constexpr auto encodeUsing = encodeWithPooled<getUnsignedEncoder, encodeUnsignedBlockUsing, putUnsignedEncoder>;
};

template <>
struct kind<BooleanValue> {
  using Array = cursors::BooleanArray;
  static bool value(size_t i) { return i % 3 == 0; }
  static constexpr auto decode = DecodeBooleanBlock;
  static constexpr auto decodeArray = DecodeBooleanArrayBlock;
  static constexpr auto encodeArray = EncodeBooleanArrayBlock;
  static constexpr auto encodeUsing = encodeWithPooled<getBooleanEncoder, encodeBooleanBlockUsing, putBooleanEncoder>;
};

template <>
struct kind<StringValue> {
  using Array = cursors::StringArray;
  // The order of the tests matters: index 9 satisfies both conditions and yields the empty string.
  // Index 0 gives 200 times 'a' and index 18 gives 218 times 's'. The short strings end in a zero
  // byte, which would be lost if a string were ever treated as zero-terminated.
  static std::string value(size_t i) {
    if (i % 4 == 1) return "";
    if (i % 9 == 0) return std::string(200 + i, char('a' + i % 26));
    return "v" + std::to_string(i) + std::string(1, '\0');
  }
  static constexpr auto decode = DecodeStringBlock;
  static constexpr auto decodeArray = DecodeStringArrayBlock;
  static constexpr auto encodeArray = EncodeStringArrayBlock;
  static constexpr auto encodeUsing = encodeWithPooled<getStringEncoder, encodeStringBlockUsing, putStringEncoder>;
};

template <typename V>
class BlockRoundTrip : public ::testing::Test {};
using Variants = ::testing::Types<FloatValue, IntegerValue, UnsignedValue, BooleanValue, StringValue>;
// Each TYPED_TEST below runs once per listed variant. A type added to Variants also needs a
// specialization of kind.
TYPED_TEST_SUITE(BlockRoundTrip, Variants);

template <typename V>
std::vector<V> sample(int pattern, size_t n) {
  std::vector<V> out;
  const auto ts = timesFor(pattern, n);
  // Timestamp and value both depend only on the index, so calling sample again with the same
  // arguments gives the same list.
  for (size_t i = 0; i < n; ++i) out.push_back(V{ts[i], kind<V>::value(i)});
  return out;
}

template <typename V>
typename kind<V>::Array toArray(const std::vector<V>& vs) {
  // Copies the values, so the list stays intact when an encoder later uses the columns as scratch
  // space.
  typename kind<V>::Array a;
  for (const auto& v : vs) {
    a.Timestamps.push_back(v.unixnano);
    a.Values.push_back(v.value);
  }
  return a;
}

TYPED_TEST(BlockRoundTrip, EveryWriterWithEveryReader) {
  using V = TypeParam;
  using K = kind<V>;
  for (int pattern : {0, 1, 2}) {
    for (size_t n : {size_t{1}, size_t{3}, size_t{1000}}) {
      const std::vector<V> want = sample<V>(pattern, n);
      const Values general(want.begin(), want.end());
      // Not const, because the array encoder may overwrite it. For that reason the array
      // comparisons below call toArray(want) again instead of using arr.
      auto arr = toArray(want);
      struct Written {
        const char* writer;
        Result<Bytes> block;
      } blocks[] = {
          {"Encode of Values", Encode(general)},
          {"Encode of the typed list", Encode(want)},
          {"encode...BlockUsing", K::encodeUsing(general)},
          {"array encoder", K::encodeArray(arr, {})},
      };
      // Each block goes through three readers: general values, the typed list and the array.
      // Whatever one writer produces, all three must return the same points.
      for (auto& w : blocks) {
        SCOPED_TRACE(::testing::Message() << w.writer << ", pattern " << pattern << ", " << n << " values");
        ASSERT_TRUE(w.block) << w.block.error().message();
        const Bytes& block = *w.block;
        EXPECT_EQ(*BlockType(block), V::kBlockType);
        // The count comes from the timestamp section alone, so it is checked apart from any
        // decoding.
        EXPECT_EQ(*BlockCount(block), n);

        Values gotGeneral;
        ASSERT_FALSE(DecodeBlock(block, &gotGeneral));
        EXPECT_EQ(gotGeneral, general);

        std::vector<V> gotTyped;
        ASSERT_FALSE(K::decode(block, &gotTyped));
        EXPECT_EQ(gotTyped, want);

        typename K::Array gotArray;
        ASSERT_FALSE(K::decodeArray(block, &gotArray));
        EXPECT_EQ(gotArray.Timestamps, toArray(want).Timestamps);
        EXPECT_EQ(gotArray.Values, toArray(want).Values);
      }
    }
  }
}

// Encoders used block after block carry nothing from one block to the next.
TYPED_TEST(BlockRoundTrip, ReusedEncodersStartOver) {
  using V = TypeParam;
  // The longer, irregular list goes first. Had an encoder kept anything from those 50 points, the
  // regular block of 7 would come back with extra or different values.
  const auto first = sample<V>(1, 50), second = sample<V>(0, 7);
  ASSERT_TRUE(kind<V>::encodeUsing(Values(first.begin(), first.end())));
  auto block = kind<V>::encodeUsing(Values(second.begin(), second.end()));
  ASSERT_TRUE(block);
  std::vector<V> got;
  ASSERT_FALSE(kind<V>::decode(*block, &got));
  EXPECT_EQ(got, second);
}

// Every proper prefix of a block loses points: each must be refused, by
// every reader, never read as a shorter list.
TYPED_TEST(BlockRoundTrip, TruncationIsAnError) {
  using V = TypeParam;
  using K = kind<V>;
  const auto vs = sample<V>(1, 40);
  auto arr = toArray(vs);
  // The braces create a list that owns both vectors, so they outlive the temporary results they
  // come from and last for the whole loop.
  for (const Bytes& block : {*Encode(vs), *K::encodeArray(arr, {})}) {
    for (size_t len = 0; len < block.size(); ++len) {
      // The view is shortened but the remaining bytes still follow it in memory. A reader that ran
      // past its span would find valid data there, report no error and so fail the test.
      const std::span<const uint8_t> cut(block.data(), len);
      Values g;
      std::vector<V> t;
      typename K::Array a;
      EXPECT_TRUE(DecodeBlock(cut, &g)) << len;
      EXPECT_TRUE(K::decode(cut, &t)) << len;
      EXPECT_TRUE(K::decodeArray(cut, &a)) << len;
    }
  }
}

// Flipped bytes may decode to other values, but a block read without an
// error always has both columns of the announced length.
TYPED_TEST(BlockRoundTrip, FlippedBytesNeverYieldUnevenColumns) {
  using V = TypeParam;
  using K = kind<V>;
  const Bytes block = *Encode(sample<V>(1, 30));
  // Starts at 1 to keep the type byte, since changing that would only make the typed readers
  // refuse the block early. Mask 0x80 flips the top bit, which in a uvarint says whether another
  // byte follows.
  for (size_t pos = 1; pos < block.size(); ++pos) {
    for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
      Bytes bad = block;
      bad[pos] ^= mask;
      std::vector<V> t;
      typename K::Array a;
      auto count = BlockCount(bad);
      // An error is an acceptable outcome here. If the decoder accepts the damaged block,
      // BlockCount must accept it as well and give the same number of points.
      if (!K::decode(bad, &t)) {
        ASSERT_TRUE(count);
        EXPECT_EQ(t.size(), *count) << pos;
      }
      if (!K::decodeArray(bad, &a)) {
        EXPECT_EQ(a.Timestamps.size(), a.Values.size()) << pos;
      }
    }
  }
}

// ---- Blocks whose columns disagree ----------------------------------------------

// A float block with the timestamps of `tn` points and the values of `vn`.
Bytes unevenFloatBlock(size_t tn, size_t vn) {
  // Joins the timestamp section of one proper block to the value section of another. Both counts
  // must be at least 1, because an empty list encodes to an empty block, which has no type byte to
  // skip.
  FloatValues ts, vs;
  for (size_t i = 0; i < tn; ++i) ts.push_back(NewFloatValue(int64_t(i) + 1, 0));
  for (size_t i = 0; i < vn; ++i) vs.push_back(NewFloatValue(int64_t(i) + 1, double(i) + 0.5));
  // The blocks are kept in named variables because the sections below are views into them and are
  // read by packBlock.
  const Bytes tblock = *Encode(ts), vblock = *Encode(vs);
  auto a = unpackBlock(std::span(tblock).subspan(1));
  auto b = unpackBlock(std::span(vblock).subspan(1));
  return packBlock({}, BlockFloat64, a->ts, b->values);
}

// Covers too few values as well as too many. With 5 timestamps and 3 values a reader could stop at
// 3, and with 2 and 4 it could ignore the surplus; both must be refused instead.
TEST(UnevenBlock, RefusedWithBothCounts) {
  struct Case {
    size_t tn, vn;
    const char* want;
  } cases[] = {
      {5, 3, "corrupt block: timestamp section holds 5 timestamps, value section holds 3 values"},
      {2, 4, "corrupt block: timestamp section holds 2 timestamps, value section holds 4 values"},
  };
  for (const auto& c : cases) {
    const Bytes block = unevenFloatBlock(c.tn, c.vn);
    // BlockCount does not look at the value section, so it reports the timestamp count even for a
    // block that the decoders refuse.
    EXPECT_EQ(*BlockCount(block), c.tn);
    FloatValues f;
    Values g;
    cursors::FloatArray a;
    EXPECT_EQ(DecodeFloatBlock(block, &f).message(), c.want);
    EXPECT_EQ(DecodeBlock(block, &g).message(), c.want);
    EXPECT_EQ(DecodeFloatArrayBlock(block, &a).message(), c.want);
  }
}

// A string block without timestamps whose value section holds one empty
// string: refused with both counts (it used to hang while counting the
// strings left over).
TEST(UnevenBlock, StringValuesWithoutTimestamps) {
  // The frame is string type 03 and a timestamp length of 00; the remaining four bytes are the
  // value section.
  const Bytes block = Hex("03 00 40 01 00 00");
  const char* want = "corrupt block: timestamp section holds 0 timestamps, value section holds 1 values";
  StringValues s;
  Values g;
  cursors::StringArray a;
  EXPECT_EQ(DecodeStringBlock(block, &s).message(), want);
  EXPECT_EQ(DecodeBlock(block, &g).message(), want);
  EXPECT_EQ(DecodeStringArrayBlock(block, &a).message(), want);
}

TEST(UnevenBlock, ArrayEncoderRefusesUnevenColumns) {
  cursors::IntegerArray a;
  a.Timestamps = {1, 2, 3};
  a.Values = {1, 2};
  // The columns have to be compared before any encoding starts, because encoding overwrites them.
  // The last check relies on that order.
  auto r = EncodeIntegerArrayBlock(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot encode block: 3 timestamps but 2 values");
  EXPECT_EQ(a.Timestamps, (std::vector<int64_t>{1, 2, 3}));  // nothing consumed
}

// ---- Failures inside a section ----------------------------------------------------

TEST(SectionFailure, StreamingDecodersKeepValuesBeforeIt) {
  FloatValues vs;
  for (int i = 0; i < 20; ++i) vs.push_back(NewFloatValue(i, i * 1.5));
  Bytes block = *Encode(vs);
  // The size is taken before the block is shortened. Cutting half of the value section from the
  // end leaves the frame and all timestamps whole, so the failure can only come from the values.
  const size_t valueBytes = unpackBlock(std::span(block).subspan(1))->values.size();
  block.resize(block.size() - valueBytes / 2);  // the value stream stops halfway
  FloatValues got;
  Error err = DecodeFloatBlock(block, &got);
  EXPECT_TRUE(err);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), vs.size());
  // The values that were kept must be an exact prefix of the original list, with nothing made up
  // at the point of failure.
  EXPECT_EQ(got, FloatValues(vs.begin(), vs.begin() + long(got.size())));
}

TEST(SectionFailure, ArrayDecodersReplaceOnlyWhatWasDecoded) {
  FloatValues vs;
  for (int i = 0; i < 20; ++i) vs.push_back(NewFloatValue(i, i * 1.5));
  Bytes block = *Encode(vs);
  // sec points into block, so block must stay unchanged until its value section is packed again
  // below. The shortening is done on a copy.
  const auto sec = *unpackBlock(std::span(block).subspan(1));

  // Value section fails: timestamps decoded, values what the decoder returned.
  Bytes badValues = block;
  badValues.resize(badValues.size() - 3);
  cursors::FloatArray a;
  a.Values = {42};
  // The old 42 is replaced by an empty column although decoding failed, while all 20 timestamps
  // remain. After an error the two columns can thus differ in length.
  EXPECT_EQ(DecodeFloatArrayBlock(badValues, &a), ErrEOF);
  EXPECT_EQ(a.Timestamps.size(), 20u);
  EXPECT_TRUE(a.Values.empty());

  // Timestamp section fails: the values are left as they were.
  Bytes badTimes = packBlock({}, BlockFloat64, Hex("30 00"), sec.values);
  // The value section is a good one here, so the error comes from the timestamps. Finding 42
  // afterwards shows that decoding stopped before the value column was touched.
  cursors::FloatArray b;
  b.Values = {42};
  EXPECT_TRUE(DecodeFloatArrayBlock(badTimes, &b));
  EXPECT_EQ(b.Values, std::vector<double>{42});
}

// ---- Storage reuse ----------------------------------------------------------------

TEST(Storage, DecodersReuseCallerStorage) {
  const Bytes block = kIntegerBlock;
  IntegerValues typed;
  // Far more room than three points need, so an unchanged address shows that the decoder wrote
  // into the caller's storage and did not swap in a new vector.
  typed.reserve(1000);
  const auto* storage = typed.data();
  ASSERT_FALSE(DecodeIntegerBlock(block, &typed));
  EXPECT_EQ(typed.data(), storage);
  EXPECT_EQ(typed.size(), 3u);

  cursors::IntegerArray a;
  a.Timestamps.reserve(1000);
  a.Values.reserve(1000);
  const auto* ts = a.Timestamps.data();
  const auto* vs = a.Values.data();
  ASSERT_FALSE(DecodeIntegerArrayBlock(block, &a));
  EXPECT_EQ(a.Timestamps.data(), ts);
  EXPECT_EQ(a.Values.data(), vs);
}

// ---- Arrays consumed by encoding ----------------------------------------------------

TEST(ArrayEncode, ColumnsUsedAsScratch) {
  cursors::IntegerArray ints;
  ints.Timestamps = {10, 20, 30};
  ints.Values = {1, 2, 3};
  ASSERT_TRUE(EncodeIntegerArrayBlock(ints));
  // The column now holds the first timestamp and then the differences: 10, 20 - 10, 30 - 20.
  EXPECT_EQ(ints.Timestamps, (std::vector<int64_t>{10, 10, 10}));
  // The values are replaced by zigzag codes of the same kind of differences: 1, 2 - 1 and 3 - 2
  // are each 1, and zz(1) = 2. A caller must not read the columns as data after encoding.
  EXPECT_EQ(ints.Values, (std::vector<int64_t>{2, 2, 2}));

  cursors::StringArray strs;
  strs.Timestamps = {10, 20, 30};
  strs.Values = {"a", "bb", ""};
  auto block = EncodeStringArrayBlock(strs);
  ASSERT_TRUE(block);
  // String values are only read by the encoder, so this column stays as it was.
  EXPECT_EQ(strs.Values, (std::vector<std::string>{"a", "bb", ""}));
  StringValues back;
  ASSERT_FALSE(DecodeStringBlock(*block, &back));
  EXPECT_EQ(back, (StringValues{NewStringValue(10, "a"), NewStringValue(20, "bb"), NewStringValue(30, "")}));
}

// Tasks encoding and decoding at once never share a pooled codec object:
// each task reads back exactly what it wrote.
TEST(Concurrency, TasksEncodeAndDecodeAtOnce) {
  std::vector<std::thread> tasks;
  // Each thread writes only its own element and the main thread reads them after join, so no lock
  // is needed.
  std::vector<int> failures(8, 0);
  for (int k = 0; k < 8; ++k) {
    tasks.emplace_back([k, &failures] {
      for (int round = 0; round < 50; ++round) {
        StringValues vs;
        // Task k writes numbers from k * 1000 upwards and at most 69 of them, so no two tasks
        // share a string. Data that strayed from one task into another would show up in the
        // comparison.
        for (int i = 0; i < 20 + round; ++i) vs.push_back(NewStringValue(i, std::to_string(k * 1000 + i)));
        auto block = Encode(vs);
        StringValues back;
        // The order of the conditions matters: the block is dereferenced only once it is known to
        // exist, and back is compared only after decoding succeeded.
        if (!block || DecodeStringBlock(*block, &back) || back != vs) ++failures[size_t(k)];
        IntegerValues is;
        for (int i = 0; i < 30; ++i) is.push_back(NewIntegerValue(i * 7, int64_t(k) * i));
        Values general;
        // Goes through the general list this time, so the encoder is chosen by the first value and
        // decoding by the type byte, while other threads use the same pools.
        auto iblock = Encode(Values(is.begin(), is.end()));
        if (!iblock || DecodeBlock(*iblock, &general) || general != Values(is.begin(), is.end())) {
          ++failures[size_t(k)];
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vorn::tsm1
