/*
 * Checks the integer encodings against their decoders, and that the reader fails at the end of its
 * input without moving.
 */
#include "pkg/binaryutil/binaryutil.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace vorn::binaryutil {
namespace {

TEST(UvarintSize, Boundaries) {
  struct Case {
    uint64_t x;
    // Each byte carries 7 bits, so nine bytes reach 2^63 - 1 and 2^63 needs a tenth.
    int want;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1ull << 63) - 1, 9},
               {1ull << 63, 10}, {std::numeric_limits<uint64_t>::max(), 10}};
  for (const auto& c : cases) EXPECT_EQ(UvarintSize(c.x), c.want) << c.x;
}

TEST(Uvarint, RoundTripAndSize) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 2000; ++i) {
    // The random shift varies the magnitude, so short encodings occur as well as long ones; the
    // fixed seed makes runs repeatable.
    uint64_t x = rng() >> (rng() % 64);
    std::string s;
    AppendUvarint(&s, x);
    ASSERT_EQ(int(s.size()), UvarintSize(x));
    Reader r(s);
    auto got = r.Uvarint();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, x);
    EXPECT_TRUE(r.empty());
  }
}

TEST(Uvarint, TruncatedAndOverflow) {
  // Both bytes have the continuation bit set, so the input ends before the value does.
  const uint8_t cut[] = {0x80, 0x80};
  Reader r(cut, sizeof cut);
  auto v = r.Uvarint();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), ErrShortBuffer);
  EXPECT_EQ(r.offset(), 0u);

  // Nine bytes fill bits 0 to 62, leaving the tenth only bit 63. Its largest legal value is
  // therefore 1, and 2 overflows.
  const uint8_t big[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02};
  Reader r2(big, sizeof big);
  EXPECT_EQ(r2.Uvarint().error(), ErrOverflow);
}

TEST(Reader, FixedWidthNeverReadsPastEnd) {
  const uint8_t b[] = {0x16, 0xD1, 0x16, 0xD1, 0x01};
  Reader r(b, sizeof b);
  EXPECT_EQ(*r.U32BE(), 0x16D116D1u);
  // One byte is left, too few for this read; the position stays at 4, so the U8 below still gets
  // it.
  EXPECT_EQ(r.U16BE().error(), ErrShortBuffer);
  EXPECT_EQ(r.offset(), 4u);
  EXPECT_EQ(*r.U8(), 1u);
  EXPECT_EQ(r.U8().error(), ErrShortBuffer);
  EXPECT_EQ(r.Bytes(1).error(), ErrShortBuffer);
  EXPECT_TRUE(r.Bytes(0).has_value());
  // The end itself is a valid position, one past it isn't.
  EXPECT_TRUE(r.Seek(5).ok());
  EXPECT_FALSE(r.Seek(6).ok());
}

TEST(Reader, LittleAndBigEndianPairs) {
  uint8_t b[8];
  PutUint64LE(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 8);
  EXPECT_EQ(Uint64LE(b), 0x0102030405060708ull);
  PutUint64BE(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(Uint64BE(b), 0x0102030405060708ull);
}

}  // namespace
}  // namespace vorn::binaryutil
