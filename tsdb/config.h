// The storage settings of the data layer: where data and write-ahead logs
// live, which engine and index the shards use, cache and compaction
// thresholds and index limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "monitor/diagnostics/diagnostics.h"
#include "pkg/errors/error.h"
#include "toml/toml.h"

namespace vorn::tsdb {

// The values a configuration starts from; Config{} itself is all zero.
inline constexpr uint64_t DefaultCacheMaxMemorySize = 1073741824;    // 1 GiB
inline constexpr uint64_t DefaultCacheSnapshotMemorySize = 26214400; // 25 MiB
inline constexpr int64_t DefaultCacheSnapshotWriteColdDuration = int64_t{10} * 60 * 1000000000;     // 10 minutes
inline constexpr int64_t DefaultCompactFullWriteColdDuration = int64_t{4} * 3600 * 1000000000;     // 4 hours
inline constexpr uint64_t DefaultCompactThroughput = 50331648;       // 48 MiB
inline constexpr uint64_t DefaultCompactThroughputBurst = 50331648;  // 48 MiB
inline constexpr int64_t DefaultMaxSeriesPerDatabase = 1000000;
inline constexpr int64_t DefaultMaxValuesPerTag = 100000;
inline constexpr int64_t DefaultMaxConcurrentCompactions = 0;
inline constexpr uint64_t DefaultMaxIndexLogFileSize = 1048576;      // 1 MiB
inline constexpr int64_t DefaultSeriesIDSetCacheSize = 100;
inline constexpr int64_t DefaultSeriesFileMaxConcurrentSnapshotCompactions = 0;

// Values per block that the compaction planner treats as a full block.
inline constexpr int DefaultMaxPointsPerBlock = 1000;
// The series partition's rebuild threshold,
// DefaultSeriesPartitionCompactThreshold, is in series_partition.h.

// Each field's TOML key is given beside it; Engine has none.
struct Config {
  std::string Dir;                                   // "dir"
  std::string Engine;                                // never read from a document
  std::string Index;                                 // "index-version"
  std::string WALDir;                                // "wal-dir"
  toml::Duration WALFsyncDelay;                      // "wal-fsync-delay"
  bool ValidateKeys = false;                         // "validate-keys"
  bool StrictErrorHandling = false;                  // "strict-error-handling"
  bool QueryLogEnabled = false;                      // "query-log-enabled"
  toml::Size CacheMaxMemorySize;                     // "cache-max-memory-size"
  toml::Size CacheSnapshotMemorySize;                // "cache-snapshot-memory-size"
  toml::Duration CacheSnapshotWriteColdDuration;     // "cache-snapshot-write-cold-duration"
  toml::Duration CompactFullWriteColdDuration;       // "compact-full-write-cold-duration"
  toml::Size CompactThroughput;                      // "compact-throughput"
  toml::Size CompactThroughputBurst;                 // "compact-throughput-burst"
  int64_t MaxSeriesPerDatabase = 0;                  // "max-series-per-database"; <= 0: no limit
  int64_t MaxValuesPerTag = 0;                       // "max-values-per-tag"; <= 0: no limit
  int64_t MaxConcurrentCompactions = 0;              // "max-concurrent-compactions"
  toml::Size MaxIndexLogFileSize;                    // "max-index-log-file-size"
  int64_t SeriesIDSetCacheSize = 0;                  // "series-id-set-cache-size"
  int64_t SeriesFileMaxConcurrentSnapshotCompactions = 0;  // "series-file-max-concurrent-snapshot-compactions"
  bool TraceLoggingEnabled = false;                  // "trace-logging-enabled"
  bool TSMWillNeed = false;                          // "tsm-use-madv-willneed"

  // Sets the fields whose keys the TOML document holds at its top level;
  // the others keep their values, and other keys are ignored. A size is a
  // text with an optional k, m or g suffix, or an integer byte count; a
  // duration is a text such as "10m0s". The first bad value is returned,
  // naming its key, and the configuration is left unchanged.
  Error DecodeTOML(std::string_view document);

  // The first failing check, in a fixed order: the two directories, the
  // three counts that must not be negative, then the engine and index
  // names against the registered kinds.
  Error Validate() const;

  // One row of 14 settings under their key names, sorted.
  diagnostics::Diagnostics Diagnostics() const;
};

}  // namespace vorn::tsdb
