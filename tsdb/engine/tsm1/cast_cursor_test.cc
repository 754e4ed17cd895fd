#include "tsdb/engine/tsm1/cast_cursor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "tsdb/engine/tsm1/key_cursor_test_util.h"
#include "tsdb/engine/tsm1/value_cursor.h"

namespace vorn::tsm1 {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

template <typename T>
Value cacheValue(int64_t t, T v) {
  return typename cursorKind<T>::value{t, v};
}

// Reads in through the cast cursor of (To, From): the value at time 7 must
// come out as want, in the typed read and as a dynamic value; the end
// passes through with the converted zero.
template <typename To, typename From>
void expectCast(From in, To want) {
  SCOPED_TRACE(::testing::Message() << "from " << in);
  castCursor<To, From> typed(newValueCursor<From>(0, true, {cacheValue(7, in)}, nullptr));
  EXPECT_EQ(typed.nextTyped(), (std::pair<int64_t, To>{7, want}));
  EXPECT_EQ(typed.nextTyped(), (std::pair<int64_t, To>{tsdb::EOF_, To{}}));
  EXPECT_TRUE(typed.close().ok());

  castCursor<To, From> dynamic(newValueCursor<From>(0, true, {cacheValue(7, in)}, nullptr));
  EXPECT_EQ(dynamic.next(), (std::pair{int64_t(7), cursorKind<To>::dynamic(want)}));
}

TEST(CastCursor, ConvertsEveryValueOfTheInnerCursor) {
  // Integers to floats, rounded to nearest.
  expectCast<double, int64_t>(3, 3.0);
  expectCast<double, int64_t>(-1, -1.0);
  expectCast<double, int64_t>(kI64Max, 0x1p63);
  expectCast<double, int64_t>((int64_t(1) << 53) + 1, 0x1p53);
  expectCast<double, uint64_t>(3, 3.0);
  expectCast<double, uint64_t>(kU64Max, 0x1p64);

  // Floats to signed, truncated toward zero; NaN is 0 and the rest of the
  // line saturates.
  expectCast<int64_t, double>(1.9, 1);
  expectCast<int64_t, double>(-1.9, -1);
  expectCast<int64_t, double>(-0x1p63, kI64Min);
  expectCast<int64_t, double>(0x1p63, kI64Max);
  expectCast<int64_t, double>(0x1p63 - 1024, kI64Max - 1023);
  expectCast<int64_t, double>(-1e300, kI64Min);
  expectCast<int64_t, double>(kInf, kI64Max);
  expectCast<int64_t, double>(-kInf, kI64Min);
  expectCast<int64_t, double>(kNaN, 0);

  // Floats to unsigned: from 2^63 on the top bit is set; negatives are 0.
  expectCast<uint64_t, double>(1.9, 1);
  expectCast<uint64_t, double>(0x1p63, uint64_t(1) << 63);
  expectCast<uint64_t, double>(0x1p63 + 4096, (uint64_t(1) << 63) + 4096);
  expectCast<uint64_t, double>(1.8e19, 18000000000000000000u);
  expectCast<uint64_t, double>(0x1p64, kU64Max);
  expectCast<uint64_t, double>(-0.5, 0);
  expectCast<uint64_t, double>(-1.9, 0);
  expectCast<uint64_t, double>(kInf, kU64Max);
  expectCast<uint64_t, double>(-kInf, 0);
  expectCast<uint64_t, double>(kNaN, 0);

  // Between the integer types the bits are kept.
  expectCast<uint64_t, int64_t>(-1, 18446744073709551615u);
  expectCast<uint64_t, int64_t>(kI64Min, uint64_t(1) << 63);
  expectCast<int64_t, uint64_t>(uint64_t(1) << 63, kI64Min);
  expectCast<int64_t, uint64_t>(kU64Max, -1);
  expectCast<int64_t, uint64_t>(5, 5);
}

TEST(CastCursor, ReportsAndClosesWithTheInnerCursorsFailure) {
  testutil::KeyShard shard;
  testutil::WriteReadableThenDamagedBlock(shard);
  integerCastFloatCursor c(newFloatCursor(0, true, {}, shard.Cursor(0, true)));
  int64_t n = 0;
  while (c.nextInteger().first != tsdb::EOF_) ++n;
  EXPECT_EQ(n, 10);
  const Error err = c.err();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(c.close(), err);
  EXPECT_FALSE((*shard.store().Files())[0]->InUse());
}

}  // namespace
}  // namespace vorn::tsm1
