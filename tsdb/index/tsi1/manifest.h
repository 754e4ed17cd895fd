// The MANIFEST of a partition directory: the compaction levels and the
// partition's files, newest first, as a JSON object written with two-space
// indentation and one "\n" after the closing brace:
//
//   {
//     "levels": [
//       {},
//       {
//         "m": 33554432,
//         "k": 6
//       }
//     ],
//     "files": [
//       "L0-00000002.tsl",
//       "L1-00000001.tsi"
//     ],
//     "version": 1
//   }
//
// "m" and "k" are left out when 0 (level 0 is "{}"), "levels" and "files"
// when empty, "version" when 0. On reading, absent keys give empty lists
// and version 0; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/index/tsi1/file_names.h"

namespace vorn::tsi1 {

inline constexpr std::string_view ManifestFileName = "MANIFEST";
// Where a new MANIFEST is written before it is renamed over the old one.
inline constexpr std::string_view ManifestTmpFileName = "MANIFEST.tmp";
inline constexpr int ManifestVersion = 1;

inline const Error ErrIncompatibleVersion = NewError("incompatible tsi1 index MANIFEST");
// What a MANIFEST that lists an entry which is no plain file name wraps.
inline const Error ErrManifestCorrupt = NewError("corrupt tsi1 index MANIFEST");

struct Manifest {
  std::vector<CompactionLevel> Levels;
  std::vector<std::string> Files;
  int64_t Version = 0;
  // Where it was read from or is written to; not serialized.
  std::string path;

  bool HasFile(std::string_view name) const;
  // ErrIncompatibleVersion (after "<path>: " when the manifest has a path)
  // unless the version is 1 and there are at least two levels (log
  // compaction writes level 1). An entry of Files that is
  // empty or holds "/", ".." or a NUL byte, or a ".tsl" entry that carries
  // no ID, gives an error wrapping ErrManifestCorrupt naming the MANIFEST
  // and the entry.
  Error Validate() const;
  // The exact text above.
  std::string MarshalJSON() const;
  // Writes the text to "MANIFEST.tmp" beside path, syncs it and renames it
  // over path (syncing the directory), so a crash leaves the old or the new
  // list. The bytes written.
  Result<int64_t> Write() const;
};

// Default levels, no files, version 1.
Manifest NewManifest(std::string path);

// Decodes the JSON text of a MANIFEST; errors name path.
Result<Manifest> UnmarshalManifest(std::string_view data, std::string path);

// Reads and decodes the MANIFEST at path, with its size in bytes. A missing
// file gives an error wrapping file::ErrNotExist.
Result<std::pair<Manifest, int64_t>> ReadManifestFile(const std::string& path);

// Whether path holds a "MANIFEST"; false with no error when it does not.
Result<bool> IsPartitionDir(const std::string& path);

}  // namespace vorn::tsi1
