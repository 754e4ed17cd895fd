/*
 * Checks zone loading, instant arithmetic at the 64-bit limits, wall-clock conversion and RFC 3339
 * parsing. The zone tests need a time zone database with New York and Paris in it. Expected values
 * are mostly UTC text from Format or raw seconds, so a fault in Format can also show up in the
 * conversion and parsing tests.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pkg/timeutil/instant.h"
#include "pkg/timeutil/zone.h"

namespace vorn::timeutil {
namespace {

TEST(LoadZone, NamesOfTheDatabaseAndTheSpecialNames) {
  for (std::string_view name : {"", "UTC"}) {
    auto z = LoadZone(name);
    ASSERT_TRUE(z.has_value()) << name;
    EXPECT_EQ(*z, UTC());
    EXPECT_EQ(z->name(), "UTC");
  }
  // Only the name is checked, since the offset depends on the machine.
  auto local = LoadZone("Local");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->name(), "Local");

  auto ny = LoadZone("America/New_York");
  ASSERT_TRUE(ny.has_value()) << ny.error().message();
  EXPECT_EQ(ny->name(), "America/New_York");
  EXPECT_EQ(*LoadZone("America/New_York"), *ny) << "loaded once";
  // The argument is in Unix seconds. Testing both seasons catches a zone read with one constant
  // offset.
  EXPECT_EQ(ny->OffsetAt(946684800), -5 * 3600);  // 2000-01-01, winter
  EXPECT_EQ(ny->OffsetAt(962409600), -4 * 3600);  // 2000-07-01, summer
}

TEST(LoadZone, RefusesUnknownNamesAndEveryNameThatIsAPath) {
  // Each unsafe form names a real zone file, so only the check refuses it.
  const std::string nul("Europe/Paris\0", 13);
  // The last name has 13 bytes, the NUL included; without that byte it would be the valid name
  // loaded at the end of this test.
  for (std::string_view name : {std::string_view("Nowhere/Zone"), std::string_view("/usr/share/zoneinfo/UTC"),
                                std::string_view("file:/usr/share/zoneinfo/UTC"), std::string_view("file:UTC"),
                                std::string_view("../zoneinfo/UTC"), std::string_view("America/../Europe/Paris"),
                                std::string_view("Europe/Paris/.."), std::string_view(".."), std::string_view(nul)}) {
    auto z = LoadZone(name);
    ASSERT_FALSE(z.has_value()) << name;
    EXPECT_EQ(z.error().message(), "unknown time zone " + std::string(name));
  }
  // The plain name must load, which shows that the refusals above do not come from a missing
  // database.
  EXPECT_TRUE(LoadZone("Europe/Paris").has_value());
}

TEST(Instant, UnixNanoAndTheZeroInstant) {
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  // The zero instant is about -6.2e19 ns, below the 64-bit minimum of about -9.2e18, so it is held
  // there.
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(zero.FitsUnixNano());

  const Instant before = Instant::FromUnixNano(-1);
  EXPECT_EQ(before.sec, -1);
  EXPECT_EQ(before.nsec, 999999999);
  EXPECT_EQ(before.UnixNano(), -1);
  EXPECT_EQ(before.Format(), "1969-12-31T23:59:59.999999999Z");
  // The limits themselves must pass unheld. The smallest splits into second -9223372037 and
  // 145224192 ns.
  for (int64_t ns : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{0}}) {
    EXPECT_EQ(Instant::FromUnixNano(ns).UnixNano(), ns);
    EXPECT_TRUE(Instant::FromUnixNano(ns).FitsUnixNano());
  }
  // Second 9223372037 lies 145224193 ns past the largest count, so the result is held.
  Instant late{std::numeric_limits<int64_t>::max() / kNanosPerSecond + 1, 0, UTC()};
  EXPECT_EQ(late.UnixNano(), std::numeric_limits<int64_t>::max());
  EXPECT_LT(Instant::FromUnixNano(5), Instant::FromUnixNano(6));
  EXPECT_EQ(Instant::FromUnixNano(0, FixedZone("", 3600)), Instant::FromUnixNano(0)) << "zones do not compare";
}

TEST(Instant, AddAndSubHoldToTheirRanges) {
  const Instant t = Instant::FromUnixNano(1500000000);  // 1.5 s
  // 1.5 s less 2 s is -0.5 s, stored as second -1 plus 500000000 ns.
  EXPECT_EQ(t.Add(-2000000000).UnixNano(), -500000000);
  EXPECT_EQ(t.Add(-2000000000).nsec, 500000000);
  EXPECT_EQ(t.Sub(Instant::FromUnixNano(-1)), 1500000001);
  const Zone z = FixedZone("", 60);
  EXPECT_EQ(Instant::FromUnixNano(0, z).Add(1).zone, z);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const Instant last{kMax, 999999999, UTC()}, first{kMin, 0, UTC()};
  // Equality covers nsec as well, so this also pins the 999999999 and 0 that Add sets at its two
  // limits.
  EXPECT_EQ(last.Add(kMax), last);
  EXPECT_EQ(first.Add(kMin), first);
  // The true distance is about 1.8e28 ns, far beyond 64 bits.
  EXPECT_EQ(last.Sub(first), kMax);
  EXPECT_EQ(first.Sub(last), kMin);
  EXPECT_EQ(Instant().Sub(Instant::FromUnixNano(0)), kMin) << "year 1 lies beyond 64-bit nanoseconds";
}

TEST(FromCivil, WallClockInAZone) {
  const Zone plus5 = FixedZone("", 5 * 3600);
  EXPECT_EQ(FromCivil(2000, 1, 1, 0, 0, 0, 0, plus5).Format(), "1999-12-31T19:00:00Z");
  EXPECT_EQ(FromCivil(2000, 1, 1, 0, 0, 0, 500000000, UTC()).Format(), "2000-01-01T00:00:00.5Z");
  auto ny = LoadZone("America/New_York");
  ASSERT_TRUE(ny.has_value());
  // Summer time is four hours behind UTC, so noon becomes 16:00.
  EXPECT_EQ(FromCivil(2000, 7, 1, 12, 0, 0, 0, *ny).Format(), "2000-07-01T16:00:00Z");
  // 02:30 does not exist on 2021-03-14 in New York: read with the winter offset.
  EXPECT_EQ(FromCivil(2021, 3, 14, 2, 30, 0, 0, *ny).Format(), "2021-03-14T07:30:00Z");
  EXPECT_EQ(FromCivil(1, 1, 1, 0, 0, 0, 0, UTC()).sec, kZeroUnixSeconds);
  // Comparing instants ignores the zone, so it is compared by itself.
  EXPECT_EQ(FromCivil(2000, 1, 1, 0, 0, 0, 0, *ny).zone, *ny);
}

TEST(ParseRFC3339, EveryYearAndTheOffsetAsAFixedZone) {
  auto t = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->IsZero());
  // The last four-digit year with all nine digits of the fraction must come back unchanged.
  t = ParseRFC3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Format(), "9999-12-31T23:59:59.999999999Z");
  t = ParseRFC3339("2000-01-01T05:00:00+05:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Format(), "2000-01-01T00:00:00Z");
  // Format prints UTC, so the offset that was read shows only through the zone.
  EXPECT_EQ(t->zone.OffsetAt(t->sec), 5 * 3600);
  EXPECT_EQ(t->zone.name(), "");
  t = ParseRFC3339("2000-01-01T00:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->zone, UTC());
  // 2000 is a leap year, as it divides by 400, so February has 29 days and the 30th passes the
  // form but fails the day check.
  t = ParseRFC3339("2000-02-30T00:00:00Z");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "parsing time \"2000-02-30T00:00:00Z\" as RFC 3339 date-time: day out of range");
}

}  // namespace
}  // namespace vorn::timeutil
