// Byte layout of a TSM data file, shared by its writer and its readers.
//
// All fixed-width integers are big-endian; times are signed 64-bit
// nanoseconds since the Unix epoch.
//
//   header        magic (4 bytes, 16 D1 16 D1), version (1 byte)
//   block records from offset 5: CRC-32 (IEEE) of the block (4 bytes), then
//                 the block bytes (first byte = block type)
//   index         one key record per key, keys ascending (unsigned bytes),
//                 each key once
//   footer        offset of the index (8 bytes), the last 8 bytes of the file
//
// Key record: key length (2 bytes, 1..65535), key, block type (1 byte),
// entry count (2 bytes, 1..65535), then the entries ascending by MinTime.
// Index entry (28 bytes): MinTime (8), MaxTime (8), Offset (8, signed: the
// position of the block record's CRC), Size (4, unsigned: 4 + block length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::tsm1 {

inline constexpr uint32_t MagicNumber = 0x16D116D1;
inline constexpr uint8_t Version = 1;

// Header: magic number (4 bytes) and version (1 byte).
inline constexpr size_t headerSize = 5;
// Footer: index start (8 bytes).
inline constexpr size_t footerSize = 8;
// Block record prefix: CRC-32 of the block (4 bytes).
inline constexpr size_t blockChecksumSize = 4;
// Key record: key length field (2 bytes).
inline constexpr size_t indexKeyLengthSize = 2;
// Key record: block type field (1 byte).
inline constexpr size_t indexTypeSize = 1;
// Key record: entry count field (2 bytes).
inline constexpr size_t indexCountSize = 2;
// One index entry: MinTime, MaxTime, Offset (8 bytes each), Size (4 bytes).
inline constexpr size_t indexEntrySize = 28;

// Entries per key: the largest count field.
inline constexpr size_t maxIndexEntries = 65535;
// Bytes per key: the largest key length field.
inline constexpr size_t maxKeyLength = 65535;
// Long writes sync their file after this many bytes.
inline constexpr uint64_t fsyncEvery = 25 * 1024 * 1024;

// The separator between the series key and the field name of a TSM key.
inline constexpr std::string_view keyFieldSeparator = "#!~#";

inline const Error ErrNoValues = NewError("no values written");
inline const Error ErrMaxKeyLengthExceeded = NewError("max key length exceeded");
inline const Error ErrMaxBlocksExceeded = NewError("max blocks exceeded");

// A span of time; both bounds are inclusive.
struct TimeRange {
  int64_t Min = 0;
  int64_t Max = 0;

  bool Overlaps(int64_t min, int64_t max) const { return Min <= max && Max >= min; }
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// Where one block lies in its file and which times it holds.
struct IndexEntry {
  int64_t MinTime = 0;  // timestamp of the block's first value
  int64_t MaxTime = 0;  // timestamp of the block's last value
  int64_t Offset = 0;   // file position of the block record (its CRC)
  uint32_t Size = 0;    // length of the block record: 4 + block length

  // Reads the entry from the first 28 bytes of b; further bytes are ignored.
  Error UnmarshalBinary(std::span<const uint8_t> b);
  // Writes the entry into b[0..28), lengthening b to 28 bytes when it is
  // shorter; bytes beyond the entry are kept.
  std::vector<uint8_t> AppendTo(std::vector<uint8_t> b) const;
  // Writes the 28 bytes at p.
  void EncodeTo(uint8_t* p) const;

  bool Contains(int64_t t) const { return MinTime <= t && t <= MaxTime; }
  bool OverlapsTimeRange(int64_t min, int64_t max) const { return MinTime <= max && MaxTime >= min; }

  // "min=<UTC time> max=<UTC time> ofs=<offset> siz=<size>".
  std::string String() const;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// One key's block type and entries.
struct indexEntries {
  uint8_t Type = 0;
  std::vector<IndexEntry> entries;

  // Sorts by MinTime when the entries are not already in that order.
  void SortByMinTime();
  // The entries in list order, 28 bytes each.
  std::vector<uint8_t> MarshalBinary() const;
};

// Splits a TSM key at the first separator into series key and field; both
// are views into `key`. Without a separator the field is empty.
std::pair<std::string_view, std::string_view> SeriesAndFieldFromCompositeKey(std::string_view key);

// Checks the header of the TSM file open on `fd`: seeks to 0, reads the magic
// number and the version. On success the file is positioned after the
// version byte.
Error verifyVersion(int fd);

// Renders a time as "2006-01-02 15:04:05.999999999 +0000 UTC" (the fraction
// without trailing zeros, none when it is zero).
std::string FormatUTCTime(int64_t unixnano);

}  // namespace vorn::tsm1
