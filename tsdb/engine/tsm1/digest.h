// The digest of a shard's TSM data: for every TSM key the blocks of that key
// with their time range, point count and stored CRC-32, behind a manifest
// naming the shard directory and every TSM file with its size. It is kept in
// "digest.tsd" in the shard directory as one framed Snappy stream
// (snappy_stream.h) whose data is, all integers big-endian:
//
//   manifest length   u32
//   manifest          that many bytes of compact JSON:
//                     {"dir":"...","entries":[{"filename":"...","size":N},...]}
//   then for each key, ascending bytewise, each key once:
//     key length      u16
//     key             that many bytes
//     range count     u32
//     ranges          22 bytes each: Min i64, Max i64, CRC u32, N u16
//
// The stream ends after the last key record; there is no trailer.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {

inline constexpr std::string_view DigestFilename = "digest.tsd";

inline constexpr size_t digestManifestLengthSize = 4;  // u32 in front of the manifest JSON
inline constexpr size_t digestKeyLengthSize = 2;       // u16 in front of each key
inline constexpr size_t digestRangeCountSize = 4;      // u32 after each key
inline constexpr size_t digestRangeSize = 22;          // Min i64, Max i64, CRC u32, N u16
inline constexpr size_t digestRangeCRCOffset = 16;
inline constexpr size_t digestRangeNOffset = 20;

inline const Error ErrDigestAlreadyWritten = NewError("digest manifest already written");
inline const Error ErrNoDigestManifest = NewError("no digest manifest");
inline const Error ErrDigestManifestAlreadyRead = NewError("digest manifest already read");

// Bounds of a digest; both inclusive, an empty key meaning no bound.
struct DigestOptions {
  int64_t MinTime = std::numeric_limits<int64_t>::min();
  int64_t MaxTime = std::numeric_limits<int64_t>::max();
  std::string MinKey;
  std::string MaxKey;
};

struct DigestManifestEntry {
  std::string Filename;  // the TSM file's path as given
  int64_t Size = 0;      // its size in bytes when the digest was made

  friend bool operator==(const DigestManifestEntry&, const DigestManifestEntry&) = default;
};

// Sorted by Filename, bytewise.
using DigestManifestEntries = std::vector<DigestManifestEntry>;

struct DigestManifest {
  std::string Dir;
  DigestManifestEntries Entries;

  // The compact JSON form.
  std::string MarshalJSON() const;
  // Reads one JSON object filling "dir" and "entries" (with "filename" and
  // "size"); other members are ignored.
  static Result<DigestManifest> UnmarshalJSON(std::string_view data);

  friend bool operator==(const DigestManifest&, const DigestManifest&) = default;
};

struct DigestTimeRange {
  int64_t Min = 0;
  int64_t Max = 0;
  int N = 0;
  uint32_t CRC = 0;

  friend bool operator==(const DigestTimeRange&, const DigestTimeRange&) = default;
};

struct DigestTimeSpan {
  std::vector<DigestTimeRange> Ranges;

  // Appends a range unless an identical one is present.
  void Add(int64_t min, int64_t max, int n, uint32_t crc);
};

// A manifest of dir and files (sorted), with each file's current size.
Result<DigestManifest> NewDigestManifest(const std::string& dir, const std::vector<std::string>& files);

// Writes the digest of the TSM files into w. Once writing has begun, w is
// closed on every way out (when it can be closed); on failure the caller
// discards what was written.
Error DigestWithOptions(const std::string& dir, const std::vector<std::string>& files, const DigestOptions& opts,
                        WriteSink* w);
// DigestWithOptions over all time and all keys.
Error Digest(const std::string& dir, const std::vector<std::string>& files, WriteSink* w);

// Whether dir's digest file still describes files and a shard last modified
// at shardLastMod (nanoseconds since the Unix epoch): true and an empty
// reason, or false and why not. files is sorted in place.
std::pair<bool, std::string> DigestFresh(const std::string& dir, std::vector<std::string>& files,
                                         int64_t shardLastMod);

}  // namespace vorn::tsm1
