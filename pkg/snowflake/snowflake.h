// Unique, time-ordered 64-bit identifiers and their 11-character text form.
//
// Layout of an identifier:
//   bits 63..22  milliseconds since kEpochMs, modulo 2^42
//   bits 21..12  machine ID (0..1023)
//   bits 11..0   sequence number within the millisecond (0..4095)
// The text form writes 6 bits per character, most significant first, with
// digits in ascending byte order, so texts sort like the identifiers.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace vorn::snowflake {

// 2017-04-09 00:00:00 UTC in milliseconds since the Unix epoch.
inline constexpr int64_t kEpochMs = 1491696000000;
inline constexpr int kTimestampShift = 22;
inline constexpr int kMachineShift = 12;
inline constexpr uint64_t kSequenceMask = 0xFFF;
inline constexpr int kMaxMachineID = 1023;
// Length of the text form.
inline constexpr size_t kEncodedLength = 11;
// The 64 digits of the text form, by value.
inline constexpr char kDigits[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";

// Writes the text form of n into the 11 bytes of dst.
void encode(std::span<char, kEncodedLength> dst, uint64_t n);

// A generator of identifiers. Safe for concurrent use without locks.
class Generator {
 public:
  // Returns the current time in whole milliseconds since the Unix epoch.
  using Clock = int64_t (*)();

  // A generator for machineID 0..1023; any other ID stops the program.
  // clock is the time source (the system clock unless given).
  explicit Generator(int machineID, Clock clock = nullptr);

  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  uint64_t Next();
  std::string NextString();
  // Writes the text form of Next() into dst.
  void AppendNext(std::span<char, kEncodedLength> dst);
  int MachineID() const { return static_cast<int>(machine_ >> kMachineShift); }

 private:
  std::atomic<uint64_t> state_{0};  // last identifier issued, without machine bits
  uint64_t machine_;                // machine ID shifted left by 12
  Clock clock_;
};

}  // namespace vorn::snowflake
