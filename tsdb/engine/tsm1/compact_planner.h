// Compaction planning: which TSM files of a shard are merged together, and
// which level gets the next free compaction slot.
//
// A shard's files form generations (the first number of a file name); the
// sequence of a generation's first file is its level: 1 for a file written
// from the cache, up to 4 for a fully compacted generation. The planner hands
// out groups of file paths and marks their files in use until the caller
// releases the groups, so that no file is ever planned twice.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/reader.h"

namespace vorn::tsm1 {

// The largest TSM file a compaction writes, in bytes (2 GiB).
inline constexpr uint64_t maxTSMFileSize = 2147483648ULL;

// A list of TSM file paths that one compaction merges, never empty, in
// ascending generation order.
using CompactionGroup = std::vector<std::string>;

// What the planner reads of a shard's file store.
class fileStore {
 public:
  virtual ~fileStore() = default;
  // The number of values of the idx-th block (from 1) of the file; 0 when
  // there is no such file or block.
  virtual int BlockCount(const std::string& path, int idx) const = 0;
  // Nanoseconds since the Unix epoch of the last change of the files.
  virtual int64_t LastModified() const = 0;
  virtual Result<FileNameParts> ParseFileName(const std::string& path) const = 0;
  // One record per TSM file, in the store's order.
  virtual std::shared_ptr<const std::vector<FileStat>> Stats() = 0;
};

// The planner's view of a FileStore, which must outlive it.
std::shared_ptr<fileStore> PlannerFileStore(FileStore* store);

// One generation: the files sharing a generation number, in the store's
// order.
struct tsmGeneration {
  int64_t id = 0;
  std::vector<FileStat> files;
  ParseFileNameFunc parseFileName;

  // Total bytes of the files.
  uint64_t size() const;
  int count() const { return static_cast<int>(files.size()); }
  bool hasTombstones() const;
  // The sequence of the first file capped at 4; 0 when it does not parse.
  int level() const;
};

// Generations sorted by ascending id where the planner builds them.
class tsmGenerations {
 public:
  tsmGenerations() = default;
  explicit tsmGenerations(std::vector<tsmGeneration> g) : g_(std::move(g)) {}

  int Len() const { return static_cast<int>(g_.size()); }
  bool Less(int i, int j) const { return g_[i].id < g_[j].id; }
  void Swap(int i, int j) { std::swap(g_[i], g_[j]); }
  bool IsSorted() const;
  bool hasTombstones() const;
  // The highest level of the members, 0 when empty.
  int level() const;
  // Consecutive runs of at most size generations; the last may be shorter.
  std::vector<tsmGenerations> chunk(int size) const;

  const tsmGeneration& operator[](int i) const { return g_[i]; }
  void push_back(tsmGeneration g) { g_.push_back(std::move(g)); }
  bool empty() const { return g_.empty(); }
  // Every path of every generation, generation after generation.
  std::vector<std::string> paths() const;
  std::vector<tsmGeneration>& items() { return g_; }

 private:
  std::vector<tsmGeneration> g_;
};

// The planner interface used by the storage engine.
class CompactionPlanner {
 public:
  virtual ~CompactionPlanner() = default;
  virtual void ForceFull() = 0;
  virtual bool FullyCompacted() = 0;
  // lastWrite: nanoseconds since the Unix epoch of the shard's last write.
  virtual std::vector<CompactionGroup> Plan(int64_t lastWrite) = 0;
  virtual std::vector<CompactionGroup> PlanLevel(int level) = 0;
  virtual std::vector<CompactionGroup> PlanOptimize() = 0;
  virtual void Release(const std::vector<CompactionGroup>& groups) = 0;
  virtual void SetFileStore(std::shared_ptr<fileStore> fs) = 0;
};

// Plans level, optimize, full and window compactions over a file store.
// Safe for concurrent use, except that Plan is called from one thread at a
// time. The file store must outlive the planner (or be replaced first).
class DefaultPlanner final : public CompactionPlanner {
 public:
  DefaultPlanner(std::shared_ptr<fileStore> fs, std::chrono::nanoseconds writeColdDuration);
  DefaultPlanner(const DefaultPlanner&) = delete;
  DefaultPlanner& operator=(const DefaultPlanner&) = delete;

  void ForceFull() override;
  bool FullyCompacted() override;
  std::vector<CompactionGroup> Plan(int64_t lastWrite) override;
  std::vector<CompactionGroup> PlanLevel(int level) override;
  std::vector<CompactionGroup> PlanOptimize() override;
  void Release(const std::vector<CompactionGroup>& groups) override;
  void SetFileStore(std::shared_ptr<fileStore> fs) override;

  Result<FileNameParts> ParseFileName(const std::string& path) const;

  // The clock of Plan, in nanoseconds since the Unix epoch; replaceable by
  // tests before use.
  std::function<int64_t()> now;

  // The generations of the store, left out the files in use when skipInUse
  // is set. The listing is cached until the store's LastModified changes.
  tsmGenerations findGenerations(bool skipInUse);
  // Marks every path of the groups in use, or none when any is in use.
  bool acquire(const std::vector<CompactionGroup>& groups);

 private:
  // A generation that compactions leave alone: over 2 GiB of full blocks.
  bool maxedOut(const tsmGeneration& g, bool orEqual) const;
  bool forceFullSet() const;
  std::shared_ptr<fileStore> store() const;

  std::shared_ptr<fileStore> store_;
  const std::chrono::nanoseconds writeColdDuration_;
  int64_t lastPlanCheck_ = 0;  // Plan's thread only

  mutable std::shared_mutex mu_;  // guards the fields below
  bool listed_ = false;
  int64_t lastFindGenerations_ = 0;
  tsmGenerations lastGenerations_;
  bool forceFull_ = false;
  std::set<std::string> filesInUse_;
};

std::unique_ptr<DefaultPlanner> NewDefaultPlanner(std::shared_ptr<fileStore> fs,
                                                  std::chrono::nanoseconds writeColdDuration);

// Counters of running compactions, kept by the storage engine and read by
// the scheduler.
struct CompactionActivity {
  std::array<std::atomic<int64_t>, 3> TSMCompactionsActive{};  // levels 1 to 3
  std::atomic<int64_t> TSMFullCompactionsActive{0};
  std::atomic<int64_t> TSMOptimizeCompactionsActive{0};
};

inline constexpr std::array<double, 4> defaultWeights = {0.4, 0.3, 0.2, 0.1};

// Chooses the level that gets the next free compaction slot, weighing the
// queued plans of levels 1 to 4 (4 for full and optimize plans). Used from
// the engine's compaction loop only; stats must outlive it.
class scheduler {
 public:
  scheduler(int maxConcurrency, const CompactionActivity* stats)
      : maxConcurrency(maxConcurrency), stats(stats) {}

  // (level, true) for the level to start next, (0, false) when every slot
  // is busy or nothing waits.
  std::pair<int, bool> next() const;
  // Sets the queue depth of a level from 1 to 4; other levels are ignored.
  void setDepth(int level, int depth);

  int maxConcurrency;
  const CompactionActivity* stats;
  std::array<int, 4> queues{};
  std::array<double, 4> weights = defaultWeights;
};

// A ring of the most recent durations.
struct latencies {
  explicit latencies(size_t n) : values(n) {}
  void add(std::chrono::nanoseconds d);
  // The mean of the non-zero durations, 0 when all are zero.
  std::chrono::nanoseconds avg() const;

  int64_t i = 0;
  std::vector<std::chrono::nanoseconds> values;
};

}  // namespace vorn::tsm1
