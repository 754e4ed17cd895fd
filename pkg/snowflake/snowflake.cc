/*
 * Issues increasing identifiers from one atomic word that holds the last timestamp and sequence.
 * Next() proposes a successor and publishes it by compare-and-exchange, then adds the machine bits
 * to the returned value only. The text methods encode what Next() returns.
 */
#include "pkg/snowflake/snowflake.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vorn::snowflake {
namespace {

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void encode(std::span<char, kEncodedLength> dst, uint64_t n) {
  // Fills from the last character backwards. Eleven digits hold 66 bits, so the first one carries
  // just the top 4 bits of n.
  for (size_t i = 0; i < kEncodedLength; i++) {
    dst[kEncodedLength - 1 - i] = kDigits[n & 0x3F];
    n >>= 6;
  }
}

Generator::Generator(int machineID, Clock clock)
    : machine_(static_cast<uint64_t>(machineID) << kMachineShift),
      clock_(clock ? clock : SystemMillis) {
  if (machineID < 0 || machineID > kMaxMachineID) {
    std::fprintf(stderr, "invalid machine id; must be 0 <= id < 1024\n");
    std::abort();
  }
}

uint64_t Generator::Next() {
  for (int i = 0; i < 100; i++) {
    const int64_t t = clock_();
    uint64_t cur = state_.load();
    // Unsigned arithmetic: bits above 64 are dropped, as the layout wants.
    uint64_t next = (static_cast<uint64_t>(t) - static_cast<uint64_t>(kEpochMs)) << kTimestampShift;
    if ((next >> kTimestampShift) <= (cur >> kTimestampShift)) {
      // The clock has not moved past the stored millisecond: count on.
      if ((cur & kSequenceMask) == kSequenceMask) {
        // Sequence 4095 is used up: adding 1 would carry into the machine bits, so the next
        // millisecond is borrowed.
        next = ((cur >> kTimestampShift) + 1) << kTimestampShift;
      } else {
        next = cur + 1;
      }
    }
    // The exchange fails if another caller changed state_ since the load; the next round then
    // starts from the newer value.
    if (state_.compare_exchange_strong(cur, next) && next != 0) {
      return next | machine_;
    }
  }
  return (state_.fetch_add(1) + 1) | machine_;
}

std::string Generator::NextString() {
  std::string s(kEncodedLength, '\0');
  encode(std::span<char, kEncodedLength>(s.data(), kEncodedLength), Next());
  return s;
}

void Generator::AppendNext(std::span<char, kEncodedLength> dst) { encode(dst, Next()); }

}  // namespace vorn::snowflake
