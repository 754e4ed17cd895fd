// The series file of a database: the map between binary series keys and
// series IDs and back, shared by every shard index of the database.
//
// It coordinates SeriesFilePartitionN partitions in the directories "00" to
// "07" below its own: keys go to the partition of their hash, IDs to the
// partition that issued them, and batches are created in all partitions at
// once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "models/tags.h"
#include "pkg/errors/error.h"
#include "pkg/limiter/fixed.h"
#include "tsdb/errors.h"
#include "tsdb/series_key.h"
#include "tsdb/series_partition.h"

namespace vorn::tsdb {

class SeriesFile;
class SeriesIDIterator;

// A hold on a series file taken by Retain: while any hold is kept, Close and
// Wait wait. Releasing happens once, by Release or at destruction. A hold
// made from a null series file does nothing.
class SeriesFileHold {
 public:
  SeriesFileHold() = default;
  // Retains f when it is not null.
  explicit SeriesFileHold(SeriesFile* f);
  ~SeriesFileHold() { Release(); }
  SeriesFileHold(SeriesFileHold&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  SeriesFileHold& operator=(SeriesFileHold&& o) noexcept {
    if (this != &o) {
      Release();
      f_ = std::exchange(o.f_, nullptr);
    }
    return *this;
  }
  SeriesFileHold(const SeriesFileHold&) = delete;
  SeriesFileHold& operator=(const SeriesFileHold&) = delete;

  void Release();

 private:
  SeriesFile* f_ = nullptr;
};

// Safe for use by any number of tasks once opened: lookups and writes go to
// the partitions, which lock themselves. Open and Close are not called
// concurrently with other operations except Retain and its release. Keys,
// names and tags it hands out are views of the mapped segments, valid until
// the file closes; readers that may meet a Close hold a Retain meanwhile.
class SeriesFile {
 public:
  // An unopened series file in the directory path, with one compaction slot
  // per processor.
  explicit SeriesFile(std::string path);
  // Closes the file.
  ~SeriesFile();
  SeriesFile(const SeriesFile&) = delete;
  SeriesFile& operator=(const SeriesFile&) = delete;

  // Before Open: how many partition index rebuilds may run at once; n <= 0
  // means one per processor.
  void WithMaxCompactionConcurrency(int n);
  // Before Open: open for reading only. Nothing is created, extended,
  // truncated or renamed; a missing directory is an error; a missing
  // partition directory is an empty partition; writes fail with
  // ErrSeriesPartitionReadOnly.
  void WithReadOnly() { readOnly_ = true; }
  // Before Open: how many partitions Open opens at once (the calling thread
  // among them), and SeriesIDs lists; n <= 0 means one per processor.
  void WithOpenConcurrency(int n) { openConcurrency_ = n; }

  // Creates the directory (unless read-only) and opens the partitions,
  // several at once. When one fails, the failure of the first failing
  // partition in number order is logged, every partition opened is closed
  // (those before it stay listed), and its error is returned. (Partitions after the failing one may have
  // been opened meanwhile; opening one only creates or repairs what its
  // next open would create or repair too.)
  Error Open();
  // Waits until every hold is released, then closes every partition and
  // returns the first failure.
  Error Close();

  const std::string& Path() const { return path_; }
  // The partitions in number order; empty before Open.
  std::vector<SeriesPartition*> Partitions() const;
  // path joined with i in two lower-case hexadecimal digits.
  std::string SeriesPartitionPath(int i) const;

  // A hold that keeps Close and Wait waiting until it is released. Never
  // waits itself, so a holder may retain again.
  [[nodiscard]] SeriesFileHold Retain() { return SeriesFileHold(this); }
  // Returns once no hold is kept.
  void Wait();

  void EnableCompactions();
  void DisableCompactions();

  // The sum of the partitions' segment file lengths.
  Result<int64_t> FileSize() const;

  // The IDs of the series names[i] with tags[i], in input order, issued now
  // for series the file does not hold. Every name, tag key and tag value is
  // checked against its length limit first, and nothing is written when one
  // does not fit. On a failure no IDs are returned; what the partitions
  // that succeeded wrote stays written. The partitions take their shares at
  // once on the shared pool, or one after another on the calling thread
  // when inlinePartitions is set (for callers that run several lists side by
  // side themselves), every one of them also after a failure of another; then
  // the first failing partition's error is returned.
  // known, when given, holds an ID found for each position before (0: none
  // found); those positions are not looked up again.
  Result<std::vector<uint64_t>> CreateSeriesListIfNotExists(std::span<const std::string_view> names,
                                                            std::span<const models::Tags> tags,
                                                            bool inlinePartitions = false,
                                                            std::span<const uint64_t> known = {});
  Error DeleteSeriesID(uint64_t id);
  // The partition's answer (true for an ID it never issued); false when
  // there is no partition for the ID.
  bool IsDeleted(uint64_t id) const;
  // The binary key of an ID; empty for none.
  std::string_view SeriesKey(uint64_t id) const;
  std::vector<std::string_view> SeriesKeys(std::span<const uint64_t> ids) const;
  // The name and tags of an ID; none when it has no key.
  std::optional<std::pair<std::string_view, models::Tags>> Series(uint64_t id) const;
  // The ID of a live series, 0 for none. The key is encoded into *buf from
  // its start. A name or tag too long for a key has no ID.
  uint64_t SeriesID(std::string_view name, const models::Tags& tags, std::string* buf) const;
  bool HasSeries(std::string_view name, const models::Tags& tags, std::string* buf) const {
    return SeriesID(name, tags, buf) > 0;
  }
  // Series created, deleted ones included.
  uint64_t SeriesCount() const;

  // Every ID whose insert entry is still in a segment, deleted ones
  // included, ascending; taken once, now, from the partitions side by side
  // (as many at once as Open opens).
  Result<std::unique_ptr<tsdb::SeriesIDIterator>> SeriesIDIterator() const;
  // The same IDs in a list.
  Result<std::vector<uint64_t>> SeriesIDs() const;

  static int SeriesIDPartitionID(uint64_t id) { return tsdb::SeriesIDPartitionID(id); }
  SeriesPartition* SeriesIDPartition(uint64_t id) const;
  static int SeriesKeyPartitionID(std::string_view key) { return tsdb::SeriesKeyPartitionID(key); }
  static std::vector<int> SeriesKeysPartitionIDs(std::span<const std::string_view> keys) {
    return tsdb::SeriesKeysPartitionIDs(keys);
  }
  SeriesPartition* SeriesKeyPartition(std::string_view key) const;

  logger::Logger Logger;

 private:
  friend class SeriesFileHold;
  void retain();
  void release();
  // Waits, with mu_ held by lock, until no hold is kept.
  void waitHolds(std::unique_lock<std::mutex>& lock);
  SeriesPartition* partition(int i) const;

  const std::string path_;
  size_t maxSnapshotConcurrency_;
  int openConcurrency_ = 0;
  bool readOnly_ = false;
  std::unique_ptr<limiter::Fixed> limiter_;
  std::vector<std::unique_ptr<SeriesPartition>> partitions_;

  // Serialises Open and Close.
  std::mutex openMu_;
  // The count of holds, guarded by mu_.
  std::mutex mu_;
  std::condition_variable released_;
  size_t holds_ = 0;
};

}  // namespace vorn::tsdb
