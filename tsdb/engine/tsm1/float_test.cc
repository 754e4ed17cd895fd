#include "tsdb/engine/tsm1/float.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/hex_testing.h"

namespace vorn::tsm1 {
namespace {

using testing::Hex;
using testing::ToHex;

double FromBits(uint64_t p) { return std::bit_cast<double>(p); }

std::vector<uint8_t> StreamEncode(const std::vector<double>& values, FloatEncoder& enc) {
  enc.Reset();
  for (double v : values) enc.Write(v);
  enc.Flush();
  auto b = enc.Bytes();
  EXPECT_TRUE(b.has_value()) << b.error().message();
  return b ? std::vector<uint8_t>(b->begin(), b->end()) : std::vector<uint8_t>{};
}

std::vector<uint8_t> BatchEncode(const std::vector<double>& values) {
  std::vector<uint8_t> b;
  Error err = FloatArrayEncodeAll(values, &b);
  EXPECT_FALSE(err) << err.message();
  return b;
}

// The values of a section and the error that ended them, as the streaming
// decoder yields them.
struct Decoded {
  std::vector<double> values;
  Error err;
};

Decoded StreamDecode(std::span<const uint8_t> b) {
  FloatDecoder dec;
  Decoded out;
  if (Error err = dec.SetBytes(b)) {
    out.err = err;
    return out;
  }
  while (dec.Next()) out.values.push_back(dec.Values());
  out.err = dec.Error();
  return out;
}

// Compares bit patterns, so that -0.0 and 0.0 differ.
void ExpectSameBits(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << "value " << i;
  }
}

void ExpectBothDecode(std::span<const uint8_t> b, const std::vector<double>& want) {
  Decoded s = StreamDecode(b);
  EXPECT_FALSE(s.err) << s.err.message();
  ExpectSameBits(s.values, want);
  std::vector<double> batch;
  Error err = FloatArrayDecodeAll(b, &batch);
  EXPECT_FALSE(err) << err.message();
  ExpectSameBits(batch, want);
}

struct Vector {
  const char* name;
  std::vector<double> values;
  const char* hex;  // the whole section, or its start when prefix is set
  bool prefix = false;
};

TEST(FloatCodec, ExactSections) {
  const Vector cases[] = {
      {"empty", {}, "10 7F F8 00 00 00 00 00 01"},
      {"one", {1.0}, "10 3F F0 00 00 00 00 00 00 C3 FC 00 80 00 00 00 00 00 10"},
      {"repeat", {1.0, 1.0}, "10 3F F0 00 00 00 00 00 00 61 FE 00 40 00 00 00 00 00 08"},
      {"three",
       {1.0, 2.0, 3.0},
       "10 3F F0 00 00 00 00 00 00 C2 5F FF D8 0F 17 DF F8 00 00 00 00 00 00 80"},
      // 40 leading zeros are stored as L = 8, with M = 33.
      {"masked leading zeros", {1.0, FromBits(0x3FF0000000800000)}, "10 3F F0 00 00 00 00 00 00 D1 08",
       true},
  };
  FloatEncoder enc;
  for (const Vector& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> want = Hex(c.hex);
    std::vector<uint8_t> stream = StreamEncode(c.values, enc);
    std::vector<uint8_t> batch = BatchEncode(c.values);
    EXPECT_EQ(ToHex(stream), ToHex(batch));
    if (c.prefix) {
      ASSERT_GE(stream.size(), want.size());
      stream.resize(want.size());
    }
    EXPECT_EQ(ToHex(stream), ToHex(want));
    ExpectBothDecode(batch, c.values);
  }
}

TEST(FloatCodec, NaNRefusedInBothForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> cases = {
      {nan}, {1.0, nan, 2.0}, {1.0, 2.0, FromBits(uvnan)}, {-nan}};
  FloatEncoder enc;
  for (const auto& values : cases) {
    enc.Reset();
    for (double v : values) enc.Write(v);
    enc.Flush();
    auto bytes = enc.Bytes();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), ErrFloatNaN);
    EXPECT_EQ(bytes.error().message(), "unsupported value: NaN");

    std::vector<uint8_t> b = {1, 2, 3};
    EXPECT_EQ(FloatArrayEncodeAll(values, &b), ErrFloatNaN);
    EXPECT_TRUE(b.empty());
  }
  // Reset clears the recorded error.
  enc.Reset();
  enc.Write(1.0);
  enc.Flush();
  EXPECT_TRUE(enc.Bytes().has_value());
}

// Both encoders agree and both decoders give the values back, bit for bit.
void RoundTrip(const std::vector<double>& values) {
  FloatEncoder enc;
  std::vector<uint8_t> stream = StreamEncode(values, enc);
  std::vector<uint8_t> batch = BatchEncode(values);
  ASSERT_EQ(stream, batch);
  ExpectBothDecode(batch, values);
}

TEST(FloatCodec, RandomSeriesRoundTrip) {
  std::mt19937_64 rng(42);
  const double inf = std::numeric_limits<double>::infinity();
  for (size_t n : {1, 2, 3, 63, 64, 65, 1000}) {
    SCOPED_TRACE(n);
    std::vector<double> constant(n, 42.5);
    RoundTrip(constant);

    std::vector<double> walk(n);
    std::normal_distribution<double> step(0, 1);
    double x = 100;
    for (double& v : walk) v = (x += step(rng));
    RoundTrip(walk);

    std::vector<double> bits(n);
    for (double& v : bits) {
      do {
        v = FromBits(rng());
      } while (std::isnan(v));
    }
    RoundTrip(bits);
  }
  RoundTrip({inf, -inf, inf, 0.0, -0.0, std::numeric_limits<double>::denorm_min(),
             std::numeric_limits<double>::max(), -std::numeric_limits<double>::lowest()});
}

TEST(FloatCodec, ReusesCallerStorage) {
  std::vector<uint8_t> b;
  b.reserve(4096);
  const uint8_t* p = b.data();
  ASSERT_FALSE(FloatArrayEncodeAll(std::vector<double>{1, 2, 3}, &b));
  EXPECT_EQ(b.data(), p);

  std::vector<double> dst;
  dst.reserve(100);
  const double* q = dst.data();
  ASSERT_FALSE(FloatArrayDecodeAll(b, &dst));
  EXPECT_EQ(dst.data(), q);
  EXPECT_EQ(dst, (std::vector<double>{1, 2, 3}));
}

TEST(FloatCodec, DamagedSections) {
  std::vector<uint8_t> three = BatchEncode({1.0, 2.0, 3.0});
  std::vector<uint8_t> other_header = three;
  other_header[0] = 0x20;  // the header byte is not looked at
  ExpectBothDecode(other_header, {1.0, 2.0, 3.0});

  ExpectBothDecode({}, {});

  struct Case {
    const char* name;
    std::vector<uint8_t> section;
    std::vector<double> stream_values;  // before the streaming decoder's EOF
    // The streaming decoder may yield one more value, built from 0-padded
    // bits, before its EOF.
    bool padded_value = false;
  };
  const Case cases[] = {
      {"header alone", Hex("10"), {}},
      // Three bytes of the first value, padded with 0 bits.
      {"short first value", Hex("10 3F F0 01"), {FromBits(0x3FF0010000000000)}},
      {"no end marker", std::vector<uint8_t>(three.begin(), three.begin() + 9), {1.0}},
      {"cut inside the stream", std::vector<uint8_t>(three.begin(), three.begin() + 14), {1.0, 2.0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded s = StreamDecode(c.section);
    EXPECT_EQ(s.err, ErrEOF);
    EXPECT_EQ(s.err.message(), "EOF");
    if (c.padded_value && s.values.size() == c.stream_values.size() + 1) s.values.pop_back();
    ExpectSameBits(s.values, c.stream_values);

    std::vector<double> batch = {9.0};
    Error err = FloatArrayDecodeAll(c.section, &batch);
    EXPECT_TRUE(batch.empty());
    // Sections too short to hold a first value decode to nothing.
    if (c.section.size() < 9) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_EQ(err, ErrEOF);
    }
  }
}

TEST(FloatCodec, DecoderStartsOverOnEachSection) {
  FloatDecoder dec;
  EXPECT_EQ(dec.SetBytes(Hex("10")), ErrEOF);
  EXPECT_FALSE(dec.Next());
  const std::vector<uint8_t> three = BatchEncode({1.0, 2.0, 3.0});  // outlives the decoding
  ASSERT_FALSE(dec.SetBytes(three));
  std::vector<double> got;
  while (dec.Next()) got.push_back(dec.Values());
  EXPECT_FALSE(dec.Error());
  EXPECT_EQ(got, (std::vector<double>{1.0, 2.0, 3.0}));
  // An empty section after a full one yields nothing.
  ASSERT_FALSE(dec.SetBytes({}));
  EXPECT_FALSE(dec.Next());
  EXPECT_FALSE(dec.Error());
}

// A stream of the first value 1.0 and then the control bits 1 1, a leading
// count l (5 bits) and a meaningful count m (6 bits), then zero bits.
std::vector<uint8_t> WindowSection(unsigned l, unsigned m) {
  std::vector<uint8_t> b = {0x10};
  BitWriter w(&b);
  w.WriteBits(std::bit_cast<uint64_t>(1.0), 64);
  w.WriteBits(0b11, 2);
  w.WriteBits(l, 5);
  w.WriteBits(m, 6);
  w.WriteBits(0, 64);
  w.Flush(false);
  return b;
}

TEST(FloatCodec, WindowWiderThan64BitsIsAnError) {
  struct Case {
    unsigned l, m;
  };
  // m = 0 stands for 64 meaningful bits.
  for (Case c : std::vector<Case>{{1, 0}, {31, 40}, {2, 63}}) {
    SCOPED_TRACE(testing::ToHex(WindowSection(c.l, c.m)));
    std::vector<uint8_t> b = WindowSection(c.l, c.m);
    Decoded s = StreamDecode(b);
    EXPECT_TRUE(s.err.Is(ErrFloatInvalidWindow)) << s.err.message();
    ExpectSameBits(s.values, {1.0});

    std::vector<double> batch;
    Error err = FloatArrayDecodeAll(b, &batch);
    EXPECT_TRUE(err.Is(ErrFloatInvalidWindow)) << err.message();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(err.message(), s.err.message());
  }
  std::vector<double> batch;
  EXPECT_EQ(FloatArrayDecodeAll(WindowSection(31, 40), &batch).message(),
            "float section: window of 31 leading and 40 meaningful bits exceeds 64 bits, before bit 85");
  // Windows that just fit decode: 0 leading with 64 meaningful bits of 0,
  // which repeats 1.0, and 1 leading with 63.
  for (Case c : std::vector<Case>{{0, 0}, {1, 63}}) {
    Decoded s = StreamDecode(WindowSection(c.l, c.m));
    EXPECT_FALSE(s.err.Is(ErrFloatInvalidWindow)) << s.err.message();
    ASSERT_GE(s.values.size(), 2u);
    EXPECT_EQ(s.values[1], 1.0);
  }
}

// Windows of every place and width, each kept by the values after the one
// that opens it, at every bit offset of the stream, and runs of repeats of
// every length up to two words: both decoders give the values back.
TEST(FloatCodec, EveryWindowAndRunLength) {
  std::mt19937_64 rng(11);
  for (unsigned l : {0u, 1u, 2u, 3u, 12u, 31u}) {
    for (unsigned m = 1; l + m <= 64; ++m) {
      SCOPED_TRACE(::testing::Message() << "leading " << l << " meaningful " << m);
      const unsigned t = 64 - l - m;
      const uint64_t window = (~uint64_t{0} >> l) & (~uint64_t{0} << t);
      // The first change sets the window's top and bottom bits; the later
      // ones stay inside it.
      std::vector<double> values = {FromBits(0x4059000000000000)};
      uint64_t x = (uint64_t{1} << (63 - l)) | (uint64_t{1} << t);
      for (int i = 0; i < 200; ++i) {
        const uint64_t next = std::bit_cast<uint64_t>(values.back()) ^ x;
        values.push_back(std::isnan(FromBits(next)) ? values.back() : FromBits(next));
        x = rng() & window;
      }
      ExpectBothDecode(BatchEncode(values), values);
    }
  }
  std::vector<double> runs;
  for (size_t length = 1; length <= 130; ++length) runs.insert(runs.end(), length, 1.5 + double(length));
  ExpectBothDecode(BatchEncode(runs), runs);
}

// Damaged streams, short ones and ones long enough for the batch decoder's
// path far from the end, decode in both forms alike. Besides a walk with
// repeats, a series in stretches of 100: repeats (runs longer than a word),
// patterns that change in every bit (windows too wide for one load, and
// leading counts below 2), small steps and steps that change the sign.
TEST(FloatCodec, MangledStreamsNeverCrash) {
  std::mt19937_64 rng(7);
  auto series = [&](size_t length, bool stretches) {
    std::vector<double> out(length);
    double x = 0;
    for (size_t i = 0; i < length; ++i) {
      if (!stretches) {
        out[i] = rng() % 7 == 0 ? x : (x += double(rng() % 1000) / 8);
        continue;
      }
      switch (i / 100 % 4) {
        case 0:
          break;
        case 1:
          do {
            x = FromBits(rng());
          } while (std::isnan(x));
          break;
        case 2:
          x = 100 + double(i % 50) + double(rng() % 100) / 64;
          break;
        default:
          x = (rng() % 2 == 0 ? -1.0 : 1.0) * double(rng() % 64);
      }
      out[i] = x;
    }
    return out;
  };
  for (size_t length : {200, 3000}) {
    for (bool stretches : {false, true}) {
      SCOPED_TRACE(::testing::Message() << length << (stretches ? " in stretches" : " walk"));
      const std::vector<double> values = series(length, stretches);
      const std::vector<uint8_t> good = BatchEncode(values);
      ExpectBothDecode(good, values);
      std::vector<double> batch;
      for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> b = good;
        b.resize(1 + rng() % b.size());
        for (int flips = 1 + int(rng() % 4); flips > 0; --flips) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        Decoded s = StreamDecode(b);
        Error err = FloatArrayDecodeAll(b, &batch);
        // The build for processors without the variable shifts gives the same.
        std::vector<double> baseline;
        Error baseErr = detail::FloatArrayDecodeAllBaseline(b, &baseline);
        EXPECT_EQ(baseErr.message(), err.message());
        ExpectSameBits(baseline, batch);
        // Every value takes at least one bit of the stream.
        EXPECT_LE(s.values.size(), b.size() * 8);
        // Below 9 bytes the batch decoder gives nothing without an error.
        if (b.size() < 9) continue;
        if (!err) {
          EXPECT_FALSE(s.err) << s.err.message();
          ExpectSameBits(batch, s.values);
        } else {
          EXPECT_TRUE(batch.empty());
          EXPECT_TRUE(s.err);
        }
      }
    }
  }
}

TEST(BitWriter, PacksMostSignificantBitFirst) {
  std::vector<uint8_t> b;
  BitWriter w(&b);
  w.WriteBit(true);
  w.WriteBits(0b0110, 4);
  w.WriteBits(~uint64_t{0}, 64);  // crosses the gathered word
  w.WriteBits(0xFFFF, 0);         // writes nothing
  w.WriteBits(0x5, 2);            // only the low 2 bits: 01
  w.Flush(true);
  // 1 0110, 64 ones, 01 and one padding 1: 72 bits.
  EXPECT_EQ(ToHex(b), "B7 FF FF FF FF FF FF FF FB");
  w.WriteBits(1, 1);
  w.Flush(false);
  EXPECT_EQ(ToHex(b), "B7 FF FF FF FF FF FF FF FB 80");
}

}  // namespace
}  // namespace vorn::tsm1
