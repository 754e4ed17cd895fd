/*
 * Checks the text form at its digit boundaries and the generator under a clock that stands still,
 * steps back or runs normally. Most generator tests set a shared fake time before calling Next(),
 * so the exact identifiers can be computed. The concurrent test uses the system clock and checks
 * only order and uniqueness.
 */
#include "pkg/snowflake/snowflake.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::snowflake {
namespace {

// Generator takes its clock as a plain function pointer, which cannot carry state, so the fake
// time is a global that each test using it sets first.
std::atomic<int64_t> fake_now{0};
int64_t FakeClock() { return fake_now.load(); }

std::string Encode(uint64_t n) {
  std::string s(kEncodedLength, '?');
  encode(std::span<char, kEncodedLength>(s.data(), kEncodedLength), n);
  return s;
}

TEST(SnowflakeTest, EncodeBoundaries) {
  EXPECT_EQ(Encode(0), "00000000000");
  // The first digit holds the top 4 bits, 1111 = 15 = 'F'; the other ten hold 6 one bits each, 63
  // = '~'.
  EXPECT_EQ(Encode(~uint64_t{0}), "F~~~~~~~~~~");
  EXPECT_EQ(Encode(1), "00000000001");
  EXPECT_EQ(Encode(63), "0000000000~");
  EXPECT_EQ(Encode(64), "00000000010");
  EXPECT_EQ(Encode(uint64_t{1} << 60), "10000000000");
}

TEST(SnowflakeTest, TextFormsSortLikeIdentifiers) {
  // The values straddle the joints of the digit set: 35, 36, 37 are 'Z', '_', 'a', and 62, 63 are
  // 'z', '~'. 64 carries into the second character.
  const uint64_t ids[] = {0, 1, 35, 36, 37, 62, 63, 64, 4095, 1u << 22, ~uint64_t{0} - 1};
  for (size_t i = 1; i < std::size(ids); i++) {
    EXPECT_LT(Encode(ids[i - 1]), Encode(ids[i])) << ids[i];
  }
}

TEST(SnowflakeTest, SequenceRollsIntoNextMillisecond) {
  const int64_t ms = kEpochMs + 1000;
  fake_now = ms;
  Generator g(0, FakeClock);
  const uint64_t base = uint64_t{1000} << kTimestampShift;
  uint64_t prev = 0;
  // With the clock stopped, calls 0 to 4095 use up millisecond 1000; the other 904 borrow 1001
  // with sequences 0 to 903.
  for (int i = 0; i < 5000; i++) {
    const uint64_t id = g.Next();
    ASSERT_GT(id, prev) << i;
    prev = id;
    if (i == 0) { EXPECT_EQ(id, base); }
    if (i == 4095) { EXPECT_EQ(id, base | 4095); }
    if (i == 4096) { EXPECT_EQ(id, (uint64_t{1001} << kTimestampShift)); }
  }
  EXPECT_EQ(prev, (uint64_t{1001} << kTimestampShift) | (4999 - 4096));
  // When the clock catches up with the borrowed millisecond, counting goes on.
  fake_now = ms + 1;
  EXPECT_EQ(g.Next(), (uint64_t{1001} << kTimestampShift) | (5000 - 4096));
  fake_now = ms + 5;
  // 1005 lies past the stored millisecond 1001, so the sequence restarts at 0.
  EXPECT_EQ(g.Next(), uint64_t{1005} << kTimestampShift);
}

TEST(SnowflakeTest, ClockSteppingBackStillIncreases) {
  fake_now = kEpochMs + 10000;
  Generator g(7, FakeClock);
  const uint64_t before = g.Next();
  fake_now = kEpochMs + 9000;
  const uint64_t after = g.Next();
  EXPECT_GT(after, before);
  // Millisecond 9000 is behind the stored 10000, so only the sequence moves on.
  EXPECT_EQ(after, before + 1);
}

TEST(SnowflakeTest, MachineBits) {
  fake_now = kEpochMs + 1;
  Generator g0(0, FakeClock);
  EXPECT_EQ((g0.Next() >> kMachineShift) & 0x3FF, 0u);
  EXPECT_EQ(g0.MachineID(), 0);
  Generator g(1023, FakeClock);
  EXPECT_EQ(g.MachineID(), 1023);
  EXPECT_EQ(g.Next(), (uint64_t{1} << kTimestampShift) | (uint64_t{1023} << kMachineShift));
}

TEST(SnowflakeDeathTest, MachineIDOutOfRange) {
  EXPECT_DEATH(Generator(1024), "invalid machine id");
  EXPECT_DEATH(Generator(-1), "invalid machine id");
}

TEST(SnowflakeTest, ConcurrentCallersGetDistinctIdentifiers) {
  Generator g(3);
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, and the outer one is not resized, so no lock is
      // needed.
      for (int i = 0; i < kPer; i++) got[t].push_back(g.Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : got) {
    for (size_t i = 1; i < v.size(); i++) ASSERT_GT(v[i], v[i - 1]);
    all.insert(v.begin(), v.end());
  }
  // A set drops repeats, so 20000 entries mean that no two threads got the same identifier.
  EXPECT_EQ(all.size(), size_t{kThreads * kPer});
}

TEST(SnowflakeTest, NextStringAndAppendNext) {
  fake_now = kEpochMs;
  Generator g(0, FakeClock);
  // The very first identifier at the epoch would be 0; it is issued as 1.
  EXPECT_EQ(g.NextString(), "00000000001");
  char buf[kEncodedLength];
  g.AppendNext(buf);
  EXPECT_EQ(std::string(buf, kEncodedLength), "00000000002");
}

}  // namespace
}  // namespace vorn::snowflake
