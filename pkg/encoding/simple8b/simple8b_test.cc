/*
 * Checks the packers and decoders against words pinned by hand, against each other and on random
 * input. PackCases feeds both the EncodeAll and the decoding tests, so each pinned word is tried
 * in both directions. The streaming packer has its own pinned words, because it chooses run words
 * differently, and is otherwise held to a round trip. Faster decoding forms are compared with the
 * word-by-word ones, with marker entries behind the destination to catch writes past its end. The
 * random generators have fixed seeds, so a failing round can be repeated.
 */
#include "pkg/encoding/simple8b/simple8b.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::simple8b {
namespace {

std::vector<uint64_t> Repeat(uint64_t v, size_t n, std::vector<uint64_t> tail = {}) {
  std::vector<uint64_t> out(n, v);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Big-endian, the byte order the decoders expect for each word.
std::vector<uint8_t> ToBytes(std::span<const uint64_t> words) {
  std::vector<uint8_t> b(words.size() * 8);
  for (size_t i = 0; i < words.size(); ++i) binaryutil::PutUint64BE(b.data() + 8 * i, words[i]);
  return b;
}

struct PackCase {
  std::string name;
  std::vector<uint64_t> values;
  std::vector<uint64_t> words;
};

// Words pinned by hand: selector in the top nibble, first value lowest.
const std::vector<PackCase>& PackCases() {
  // The 119 ones show the greedy choice below the run limit of 120: words of 60, 30 and 20 leave
  // 9, which become a word of 8 and a word of 1. The last value has selector 15 in front, hence
  // 0xF000000000000001.
  static const std::vector<PackCase> cases = {
      {"empty", {}, {}},
      {"three 20-bit values", {1, 2, 3}, {0xD000030000200001}},
      {"240 ones", Repeat(1, 240), {0x0000000000000000}},
      {"120 ones", Repeat(1, 120), {0x1000000000000000}},
      {"119 ones",
       Repeat(1, 119),
       {0x2FFFFFFFFFFFFFFF, 0x3555555555555555, 0x4249249249249249, 0x8002040810204081, 0xF000000000000001}},
      {"240 ones then 5", Repeat(1, 240, {5}), {0x0000000000000000, 0xF000000000000005}},
      {"120 ones then 0", Repeat(1, 120, {0}), {0x1000000000000000, 0xF000000000000000}},
      {"largest value", {MaxValue}, {0xFFFFFFFFFFFFFFFF}},
  };
  return cases;
}

TEST(EncodeAllTest, PinnedWords) {
  for (const auto& c : PackCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> src = c.values;
    auto words = EncodeAll(src);
    ASSERT_TRUE(words) << words.error().message();
    EXPECT_EQ(std::vector<uint64_t>(words->begin(), words->end()), c.words);
    // The words live in the input's own storage.
    if (!words->empty()) {
      EXPECT_EQ(words->data(), src.data());
    }
  }
}

TEST(EncodeAllTest, RefusesValueOf2To60) {
  // The bad value comes first, after a word of two values, and after a run word: of the 130 ones,
  // 120 take selector 1 and 10 take selector 7 before the failure. The loop variable is a copy
  // because EncodeAll overwrites its input.
  for (auto values : {std::vector<uint64_t>{MaxValue + 1}, std::vector<uint64_t>{1, 2, MaxValue + 1, 3},
                      Repeat(1, 130, {~uint64_t{0}})}) {
    auto words = EncodeAll(values);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error(), ErrValueOutOfBounds);
    EXPECT_EQ(words.error().message(), "value out of bounds");
  }
}

TEST(DecodeBytesBigEndianTest, PinnedWordsDecodeBack) {
  for (const auto& c : PackCases()) {
    SCOPED_TRACE(c.name);
    auto bytes = ToBytes(c.words);
    auto count = CountBytes(bytes);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, c.values.size());
    std::vector<uint64_t> dst(c.values.size());
    auto n = DecodeBytesBigEndian(dst, bytes);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.values.size());
    EXPECT_EQ(dst, c.values);
  }
}

TEST(DecodeBytesBigEndianTest, Failures) {
  std::vector<uint64_t> dst(300, 7);
  // Nine bytes are one word and one byte over.
  auto n = DecodeBytesBigEndian(dst, std::vector<uint8_t>(9));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "src length is not multiple of 8");
  EXPECT_EQ(dst, std::vector<uint64_t>(300, 7)) << "nothing is written before the length check";

  // A selector-0 word holds 240 values: a destination of 239 is refused
  // without touching the entries after it.
  n = DecodeBytesBigEndian(std::span<uint64_t>(dst).first(239), std::vector<uint8_t>(8));
  ASSERT_FALSE(n);
  EXPECT_EQ(dst[239], 7u);
  // Two words where only the first fits: the second is refused.
  n = DecodeBytesBigEndian(std::span<uint64_t>(dst).first(241), std::vector<uint8_t>(16));
  ASSERT_FALSE(n);
  // The first word fills entries 0 to 239 and leaves one place, too few for the second word's 240
  // values; entry 241 lies just outside the span.
  EXPECT_EQ(dst[241], 7u);
}

TEST(DecodeBytesBigEndianTest, IgnoresSpareBitsOfSelectors8And9) {
  std::vector<uint64_t> dst(8);
  // Bits 56 to 59 are all set here, yet the seven 8-bit values must come out as the payload bytes
  // from the lowest up, 7 to 1.
  auto n = DecodeBytesBigEndian(dst, ToBytes(std::vector<uint64_t>{0x9F01020304050607}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(std::vector<uint64_t>(dst.begin(), dst.begin() + 7), (std::vector<uint64_t>{7, 6, 5, 4, 3, 2, 1}));

  // 0x81 is 1 in the lowest 7 bits plus 1 in the next 7, so the first two values are 1.
  n = DecodeBytesBigEndian(dst, ToBytes(std::vector<uint64_t>{0x8F00000000000081}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(dst, (std::vector<uint64_t>{1, 1, 0, 0, 0, 0, 0, 0}));
}

// The decoder that takes runs of words of one selector at a time, with a
// value transform, gives what unpacking word by word and transforming
// afterwards gives, for words of every selector in runs of any length.
TEST(DecodeBytesBigEndianTest, RunsOfSelectorsMatchWordByWordUnpacking) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint64_t> words;
    while (words.size() < 40) {
      const uint64_t sel = rng() % 16;
      for (size_t run = 1 + rng() % 6; run > 0; --run) {
        // The shift by 4 fills the 60 payload bits at random, including the spare bits of
        // selectors 8 and 9.
        words.push_back(sel << 60 | (sel < 2 ? 0 : rng() >> 4));
      }
    }
    std::vector<uint64_t> want;
    std::array<uint64_t, kMaxValuesPerWord> one;
    for (uint64_t w : words) {
      const int n = Decode(one, w);
      want.insert(want.end(), one.begin(), one.begin() + n);
    }
    uint64_t sum = 7;
    // Each result depends on the ones before it, so a transform called twice, skipped or out of
    // order would show. From 7, the values 1 and 2 become 10 and 16. The sum is set back to 7
    // before the second pass.
    for (uint64_t& v : want) v = sum += v * 3;
    const std::vector<uint8_t> bytes = ToBytes(words);
    std::vector<uint64_t> got(want.size());
    sum = 7;
    auto n = DecodeBytesBigEndianWith(std::span<uint64_t>(got), bytes, [&sum](uint64_t v) { return sum += v * 3; });
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_EQ(*n, want.size());
    ASSERT_EQ(got, want);
    // One value short of room: refused, nothing written past the end.
    std::vector<uint64_t> shortDst(want.size() + 1, 99);
    // At least 40 words of at least one value each make want.size() - 1 a valid length. Entry
    // want.size() - 1 is the first one outside the span and must keep its 99.
    auto refused = DecodeBytesBigEndianWith(std::span<uint64_t>(shortDst).first(want.size() - 1), bytes,
                                            [](uint64_t v) { return v; });
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(shortDst[want.size() - 1], 99u);
  }
}

TEST(CountBytesTest, CountsFromSelectorsAndRefusesPartialWords) {
  // 120 values from selector 1 and 3 from selector 13.
  auto count = CountBytes(ToBytes(std::vector<uint64_t>{0x1000000000000000, 0xD000030000200001}));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 123u);

  count = CountBytes(std::vector<uint8_t>(12));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "invalid slice len remaining: 4");
}

// The vector forms of the running sums and of the count give what the
// word-by-word forms give: random words of every selector in runs, every
// combination of zigzag and scale, destinations exact, roomy and short.
TEST(DecodeSumsTest, VectorFormMatchesWordByWord) {
  // At level 0 the vector forms must not be called at all.
  if (detail::VectorLevel() == 0) GTEST_SKIP() << "no vector unit on this processor";
  std::mt19937_64 rng(11);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint64_t> words;
    // May be 0, which covers empty input; the last run may carry the list a few words past this
    // length.
    const size_t length = rng() % 50;
    while (words.size() < length) {
      const uint64_t sel = rng() % 16;
      // Selectors 0 and 1 get random payload bits too, which must not affect their runs of ones.
      for (size_t run = 1 + rng() % 5; run > 0; --run) words.push_back(sel << 60 | (rng() >> 4));
    }
    const std::vector<uint8_t> bytes = ToBytes(words);
    const size_t count = detail::CountWordsPortable(bytes.data(), words.size());
    ASSERT_EQ(detail::CountWordsVector(bytes.data(), words.size()), count);
    const uint64_t start = rng();
    // The scale has a cycle of 3 rounds and zigzag one of 2, so six rounds cover every pairing.
    // The random start and scale use all 64 bits, so the sums also wrap.
    const uint64_t scale = round % 3 == 0 ? 1 : round % 3 == 1 ? 1000000 : rng();
    const bool zigzag = round % 2 == 0;
    for (size_t room : {count, count + 7, count > 0 ? count - 1 : 0}) {
      // Four extra entries of 99 lie behind the room given to the decoders.
      std::vector<uint64_t> want(room + 4, 99), got(room + 4, 99);
      auto w = detail::DecodeSumsPortable(std::span<uint64_t>(want).first(room), bytes, start, scale, zigzag);
      for (int level = 1; level <= detail::VectorLevel(); ++level) {
        SCOPED_TRACE(level);
        // Cleared for each level, so that results left by the previous level cannot hide a missing
        // write.
        std::fill(got.begin(), got.end(), 99);
        auto g = detail::DecodeSumsVector(std::span<uint64_t>(got).first(room), bytes, start, scale, zigzag, level);
        ASSERT_EQ(w.has_value(), g.has_value());
        // On refusal only the message and the markers are compared; what was written inside the
        // room before the failure is left open.
        if (!w) {
          EXPECT_EQ(g.error().message(), w.error().message());
          EXPECT_EQ(std::vector<uint64_t>(got.begin() + ptrdiff_t(room), got.end()), std::vector<uint64_t>(4, 99));
          continue;
        }
        ASSERT_EQ(*g, *w);
        // Only the first *w entries are compared. With 7 places to spare, the entries between *w
        // and room are not checked, while those from room on must still be 99.
        ASSERT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + ptrdiff_t(*w)),
                  std::vector<uint64_t>(want.begin(), want.begin() + ptrdiff_t(*w)));
        EXPECT_EQ(std::vector<uint64_t>(got.begin() + ptrdiff_t(room), got.end()), std::vector<uint64_t>(4, 99));
      }
    }
  }
  // A partial word is refused by both.
  std::vector<uint64_t> dst(8);
  for (int level = 1; level <= detail::VectorLevel(); ++level) {
    auto g = detail::DecodeSumsVector(dst, std::vector<uint8_t>(12), 0, 1, false, level);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "src length is not multiple of 8");
  }
}

// Pinned sums: 240 ones, then 1, 2, 3 (selector 13), zigzag and scaled.
TEST(DecodeSumsTest, PinnedSums) {
  const auto bytes = ToBytes(std::vector<uint64_t>{0x0000000000000000, 0xD000030000200001});
  std::vector<uint64_t> dst(243);
  auto n = DecodeSumsBigEndian(dst, bytes, 10, 1, false);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 243u);
  EXPECT_EQ(dst[0], 11u);
  // 10 + 240 ones = 250; adding 1, 2 and 3 in turn gives 251, 253 and 256.
  EXPECT_EQ(dst[239], 250u);
  EXPECT_EQ(std::vector<uint64_t>(dst.end() - 3, dst.end()), (std::vector<uint64_t>{251, 253, 256}));
  // Zigzag: 1 is -1, 2 is 1, 3 is -2; scaled by 1000.
  n = DecodeSumsBigEndian(dst, bytes, 0, 1000, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(dst[0], uint64_t(-1000));
  // Each 1 decodes to -1, so 240 of them scaled by 1000 give -240000, held as its 64-bit
  // wraparound. The last three steps are -1000, +1000 and -2000.
  EXPECT_EQ(dst[239], uint64_t(-240000));
  EXPECT_EQ(std::vector<uint64_t>(dst.end() - 3, dst.end()),
            (std::vector<uint64_t>{uint64_t(-241000), uint64_t(-240000), uint64_t(-242000)}));
}

TEST(DecodeTest, EachSelector) {
  std::array<uint64_t, kMaxValuesPerWord> buf;
  for (uint64_t sel = 0; sel < 16; ++sel) {
    const uint64_t word = (sel << 60) | 1;  // lowest value 1, the rest 0
    const int n = Decode(buf, word);
    // The switch behind Decode, the selector table and Count each hold the value counts
    // separately; this keeps the three in step.
    EXPECT_EQ(n, selector[sel].n);
    EXPECT_EQ(n, Count(word));
    EXPECT_EQ(buf[0], 1u) << "selector " << sel;
    // Selectors 0 and 1 ignore the payload and write only ones, and selector 15 writes a single
    // value, leaving buf[1] from the round before.
    if (sel >= 2 && n > 1) {
      EXPECT_EQ(buf[1], 0u) << "selector " << sel;
    }
  }
}

// Values of a given bit width, in runs so that every selector is reached.
std::vector<uint64_t> RandomValues(std::mt19937_64& rng, size_t n) {
  std::vector<uint64_t> v;
  while (v.size() < n) {
    const int bits = int(rng() % 61);
    const size_t run = 1 + rng() % 300;
    for (size_t k = 0; k < run && v.size() < n; ++k) {
      // Width 0 stands for the value 1, giving runs of ones long enough for selectors 0 and 1 and
      // avoiding a shift by 64, which is undefined. Otherwise the shift of 63 to 4 keeps the value
      // below 2^bits, at most MaxValue.
      v.push_back(bits == 0 ? 1 : rng() >> (64 - bits));
    }
  }
  return v;
}

// The streaming packer and EncodeAll differ in their words but hold the
// same values.
std::vector<uint64_t> PackStreaming(std::span<const uint64_t> values) {
  Encoder enc;
  // An Error tests true when it holds a failure, so false means the value was accepted.
  for (uint64_t v : values) EXPECT_FALSE(enc.Write(v));
  auto bytes = enc.Bytes();
  EXPECT_TRUE(bytes);
  std::vector<uint64_t> words;
  // The bytes belong to enc, which ends with this function, so the words are copied out. Each
  // packed word adds exactly 8 bytes.
  for (size_t i = 0; i < bytes->size(); i += 8) words.push_back(binaryutil::Uint64BE(bytes->data() + i));
  return words;
}

TEST(PackerTest, RandomValuesRoundTripThroughBothPackers) {
  std::mt19937_64 rng(42);
  for (int iter = 0; iter < 200; ++iter) {
    const auto values = RandomValues(rng, rng() % 2000);
    // A copy, since EncodeAll writes its words over src while values is still needed for the
    // streaming packer and the comparison.
    std::vector<uint64_t> src = values;
    auto words = EncodeAll(src);
    ASSERT_TRUE(words);
    for (const auto& w : {std::vector<uint64_t>(words->begin(), words->end()), PackStreaming(values)}) {
      auto bytes = ToBytes(w);
      // Room for exactly the original values: words holding any more would be refused, and holding
      // fewer would show in the count.
      std::vector<uint64_t> dst(values.size());
      auto n = DecodeBytesBigEndian(dst, bytes);
      ASSERT_TRUE(n);
      ASSERT_EQ(*n, values.size());
      ASSERT_EQ(dst, values);
    }
  }
}

TEST(PackerTest, StreamingPackerTakesRunWordsOnlyWhenAllWaitingAreOnes) {
  struct Case {
    std::string name;
    std::vector<uint64_t> values;
    std::vector<uint64_t> words;
  };
  // With 120 ones and a 2 waiting, not all are 1, so two words of 60 are used where EncodeAll
  // would take selector 1. With 300 ones, the 241st arrival packs the full window as selector 0,
  // and Bytes packs the remaining 60 as selector 2.
  const std::vector<Case> cases = {
      {"120 ones then 2: no selector 1",
       Repeat(1, 120, {2}),
       {0x2FFFFFFFFFFFFFFF, 0x2FFFFFFFFFFFFFFF, 0xF000000000000002}},
      {"120 ones", Repeat(1, 120), {0x1000000000000000}},
      {"240 ones then 5: the full window is all ones", Repeat(1, 240, {5}), {0, 0xF000000000000005}},
      {"300 ones", Repeat(1, 300), {0, 0x2FFFFFFFFFFFFFFF}},
      {"480 ones", Repeat(1, 480), {0, 0}},
      {"three 20-bit values", {1, 2, 3}, {0xD000030000200001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackStreaming(c.values), c.words);
  }
}

TEST(PackerTest, StreamingPackerResetAndOutOfBounds) {
  Encoder enc;
  ASSERT_FALSE(enc.Write(7));
  enc.Reset();
  auto bytes = enc.Bytes();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());

  // Write only stores the value while the window has room; the bounds check runs when Bytes packs
  // it.
  ASSERT_FALSE(enc.Write(MaxValue + 1));
  bytes = enc.Bytes();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), ErrValueOutOfBounds);
}

}  // namespace
}  // namespace vorn::simple8b
