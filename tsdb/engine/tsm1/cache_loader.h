// Replays the WAL segment files of one shard into a cache.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/wal_entry.h"

namespace vorn::tsm1 {

// What a replay applies the entries to: a cache, or a reader that keeps
// less of them.
class CacheLoaderSink {
 public:
  virtual ~CacheLoaderSink() = default;
  // Write entries come with their Counts in place of their Values.
  virtual bool KeysOnly() const { return false; }
  // As WriteMulti of Cache with the entry's values; an error ends the
  // replay.
  virtual Error Write(const WriteWALEntry& e) = 0;
  // As DeleteRange of Cache.
  virtual void DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) = 0;
};

// Replays segments in the order given, entries in frame order, so a delete
// removes exactly the values logged before it. A segment whose tail is
// damaged is cut back to the end of its last good frame (logged as "File
// corrupt"), and replay goes on with the next file; listed files that do not
// exist are created empty. With Repair off the files are only read: a
// damaged tail ends that file's replay with the warning "File corrupt,
// ignoring the rest" naming file and offset, and nothing is cut or created.
// Used by one thread; no file stays open between calls.
class CacheLoader {
 public:
  explicit CacheLoader(std::vector<std::string> files) : files(std::move(files)) {}

  // Logs through a child of `log` with "service" set to "cacheloader".
  void WithLogger(const logger::Logger& log);

  // Replays every file into the cache; stops at the first error. The cache's
  // byte limit applies: a write it refuses ends the load, with the file left
  // as it is.
  Error Load(Cache& cache);
  // The same replay into sink.
  Error Load(CacheLoaderSink& sink);

  std::vector<std::string> files;
  logger::Logger Logger;
  // Cut damaged tails and create missing files (the engine's own replay);
  // off for tools that must leave the WAL as they found it.
  bool Repair = true;
};

// A loader for `files` that logs nowhere.
inline CacheLoader NewCacheLoader(std::vector<std::string> files) { return CacheLoader(std::move(files)); }

}  // namespace vorn::tsm1
