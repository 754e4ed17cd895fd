// Names of the files in a partition directory, the compaction levels of a
// partition, and the two tag-key set helpers of the file set.
//
// Every file of a partition other than the manifest is named by its level
// and its ID: "L0-00000001.tsl" for a log file, "L1-00000003.tsi" for an
// index file of level 1. IDs are zero-padded to eight digits and written in
// full when wider.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::tsi1 {

inline constexpr std::string_view LogFileExt = ".tsl";
inline constexpr std::string_view IndexFileExt = ".tsi";

// "L0-%08d.tsl".
std::string FormatLogFileName(int64_t id);
// "L%d-%08d.tsi".
std::string FormatIndexFileName(int64_t id, int64_t level);

struct ParsedFilename {
  int64_t id = 0;
  int64_t level = 0;
  friend bool operator==(const ParsedFilename&, const ParsedFilename&) = default;
};

// The ID and level of a file name "L<level>-<id>.<anything>" (a path is
// reduced to its last element first); (0, 0) for a name of another form or
// whose numbers do not fit in 64 bits.
ParsedFilename ParseFilename(std::string_view name);

// True when the base name is "L<digits>-<digits>.tsl" or
// "L<digits>-<digits>.tsi": one of a partition's own log and index files.
bool IsPartitionFileName(std::string_view name);

// The settings of one compaction level, stored in the manifest as "m" and
// "k". Only the number of levels steers the compactions.
struct CompactionLevel {
  uint64_t M = 0;
  uint64_t K = 0;
  friend bool operator==(const CompactionLevel&, const CompactionLevel&) = default;
};

// The levels of a partition that has no manifest: level 0 (the log files)
// and levels 1 to 7.
const std::vector<CompactionLevel>& DefaultCompactionLevels();

using StringSet = std::set<std::string, std::less<>>;

// Every string of both sets.
StringSet unionStringSets(const StringSet& a, const StringSet& b);
// The strings present in both sets.
StringSet intersectStringSets(const StringSet& a, const StringSet& b);

}  // namespace vorn::tsi1
