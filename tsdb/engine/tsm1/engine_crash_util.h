// What the engine tests and the crash test's writer program share: engine
// options as a store makes them, the content of each crash-test batch, and
// the kinds of temporary files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/limiter/fixed.h"
#include "tsdb/config.h"
#include "tsdb/engine.h"
#include "tsdb/engine/tsm1/file_store.h"

namespace vorn::tsm1 {

inline constexpr int kCrashSeries = 50;
// The cache is flushed once it holds more than this many bytes.
inline constexpr uint64_t kCrashFlushBytes = 32 * 1024;

// Options as a store hands them to its shards: an open limiter, a
// compaction limiter of `compactions` slots (none for 0), a WAL when asked,
// and no cache limit.
inline tsdb::EngineOptions TestOptions(bool wal = true, size_t compactions = 2) {
  tsdb::EngineOptions opt;
  opt.OpenLimiter = std::make_shared<limiter::Fixed>(4);
  if (compactions > 0) opt.CompactionLimiter = std::make_shared<limiter::Fixed>(compactions);
  opt.WALEnabled = wal;
  opt.Config.CacheSnapshotMemorySize.bytes = tsdb::DefaultCacheSnapshotMemorySize;
  opt.Config.CacheSnapshotWriteColdDuration.ns = tsdb::DefaultCacheSnapshotWriteColdDuration;
  opt.Config.CompactFullWriteColdDuration.ns = tsdb::DefaultCompactFullWriteColdDuration;
  return opt;
}

// The TSM key of host j.
inline std::string CrashKey(int j) { return "cpu,host=h" + std::to_string(j) + "#!~#v"; }
// The value of host j in batch b, written at time b.
inline int64_t CrashValue(int64_t b, int j) { return b * 1000 + j; }

// What kind of temporary TSM file a file name is: 0 none, 1 a snapshot's
// (sequence 1), 2 a compaction's (a higher sequence).
inline int CrashFileKind(std::string_view path) {
  if (!path.ends_with(".tsm.tmp")) return 0;
  auto parts = DefaultParseFileName(std::string(path));
  if (!parts) return 0;
  return parts->sequence == 1 ? 1 : 2;
}

// The lines of batch b.
inline std::vector<std::string> CrashBatch(int64_t b) {
  std::vector<std::string> lines;
  for (int j = 0; j < kCrashSeries; j++) {
    lines.push_back("cpu,host=h" + std::to_string(j) + " v=" + std::to_string(CrashValue(b, j)) + "i " +
                    std::to_string(b));
  }
  return lines;
}

}  // namespace vorn::tsm1
