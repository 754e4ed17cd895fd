// Tombstone files: the deletions recorded beside a TSM file.
//
// Four versions are read (all integers big-endian):
//   1  no header; text lines, each non-empty line a key deleted for all time
//   2  header 00 00 15 02, then records up to the end of the file
//   3  header 00 00 15 03, then one gzip stream of records
//   4  header 00 00 15 04, then gzip members of records; each commit appends one
// A record is key length (4 bytes), key, Min (8 bytes), Max (8 bytes).
//
// New deletions go into a version 4 file (made when there is none); an older
// file is rewritten as version 3, keeping the tombstones it holds. Writes are
// prepared in a temporary file that Flush renames over the tombstone file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/writer.h"
#include "tsdb/file_store_observer.h"

namespace vorn::tsm1 {

inline constexpr uint32_t v2header = 0x00001502;
inline constexpr uint32_t v3header = 0x00001503;
inline constexpr uint32_t v4header = 0x00001504;
// Tombstone file header: version (4 bytes).
inline constexpr size_t tombstoneHeaderSize = 4;
// Record: key length (4 bytes), key, Min and Max (8 bytes each).
inline constexpr size_t tombstoneRecordFixedSize = 20;

inline const Error errIncompatibleVersion = NewError("incompatible v4 version");

// One deletion: the values of Key with Min <= time <= Max. The key handed to
// a walk's callback is valid only during the call.
struct Tombstone {
  std::string_view Key;
  int64_t Min = 0;
  int64_t Max = 0;
};

// What is known of the tombstone file on disk.
struct TombstoneStat {
  bool TombstoneExists = false;
  std::string Path;
  int64_t LastModified = 0;  // nanoseconds since the Unix epoch
  uint32_t Size = 0;         // file length cut to 32 bits
  uint64_t FullSize = 0;     // file length; a multiple of 4 GiB is not empty
};

// The name of the tombstone file for path: path itself when it ends with
// "tombstone", else its directory and base name less the last extension,
// followed by ".tombstone".
std::string tombstonePath(std::string_view path);

// Reads and writes the tombstone file of one TSM file. Thread-safe; the
// filter and a walk's callback run under its lock and must not call back
// into it. The observer, when set, must outlive the Tombstoner.
class Tombstoner {
 public:
  using Filter = std::function<bool(std::string_view key)>;

  // path: the TSM file's path (or a tombstone file's own path); an empty
  // path makes every add a no-op. filter: when set, only keys for which it
  // is true are recorded.
  explicit Tombstoner(std::string path, Filter filter = nullptr);
  // Drops a prepared, uncommitted write.
  ~Tombstoner();
  Tombstoner(const Tombstoner&) = delete;
  Tombstoner& operator=(const Tombstoner&) = delete;

  void WithObserver(tsdb::FileStoreObserver* obs);

  // The keys deleted for all time.
  Error Add(std::span<const std::string> keys);
  // Records the keys with [min, max] in the prepared write; for a file of an
  // older version the file is rewritten at once.
  Error AddRange(std::span<const std::string> keys, int64_t min, int64_t max);
  // Commits the prepared write; rolls it back when that fails.
  Error Flush();
  // Drops the prepared write.
  Error Rollback();
  // Removes the tombstone file (that file only; a missing one is no error).
  Error Delete();

  // Calls fn with every tombstone of the file in file order, then with the
  // pending ones. A version 4 file is walked from where the last complete
  // walk stopped. An error of fn stops the walk and is returned.
  Error Walk(const std::function<Error(const Tombstone&)>& fn);

  bool HasTombstones();
  TombstoneStat TombstoneStats();

  const std::string& Path() const { return path_; }

 private:
  struct PendingTombstone {
    std::string key;
    int64_t min, max;
  };
  struct PreparedWrite;

  bool passes(std::string_view key) const { return !filter_ || filter_(key); }
  Error prepareV4();
  Error writeTombstoneV3();
  Error commit();
  Error rollback();
  Error walkLocked(const std::function<Error(const Tombstone&)>& fn, bool fromLastApplied, bool withPending);

  mutable std::shared_mutex mu_;
  std::string path_;
  Filter filter_;
  std::vector<PendingTombstone> tombstones_;
  TombstoneStat tombstoneStats_;
  bool statsLoaded_ = false;
  std::unique_ptr<PreparedWrite> pending_;
  int64_t lastAppliedOffset_ = 0;
  tsdb::noFileStoreObserver noObserver_;
  tsdb::FileStoreObserver* obs_ = &noObserver_;
};

}  // namespace vorn::tsm1
