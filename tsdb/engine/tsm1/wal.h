// The write-ahead log of one shard: a directory of segment files, of which
// the last is appended to.
//
// Writers encode and compress their entry on their own thread, append its
// frame under the lock, and wait for the next fsync of the segment. One
// fsync answers every writer queued before it (group commit). Without a
// sync delay, the writer that finds no fsync pending runs one itself, on its
// own thread, so that a lone writer hands nothing to another thread; writers
// that queued while it ran are answered by a sync task that it starts. With
// a delay, the first waiting writer starts the sync task, which syncs once a
// period. The task ends when no writer waits. A segment ends with the first
// write that finds it larger than DefaultSegmentSize; the next one takes the
// next ID.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "models/statistic.h"
#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/engine/tsm1/wal_entry.h"
#include "tsdb/engine/tsm1/wal_segment.h"

namespace vorn::tsm1 {

// A segment is rolled once it holds more than this many bytes.
inline constexpr int64_t DefaultSegmentSize = 10 * 1024 * 1024;
// Writers that may wait for one fsync; the next one fails.
inline constexpr size_t kWALMaxSyncWaiters = 1024;

inline const Error ErrWALClosed = NewError("WAL closed");

// Counters read and written atomically, without the WAL's lock.
struct WALStatistics {
  std::atomic<int64_t> OldBytes{0};      // closed segment files on disk
  std::atomic<int64_t> CurrentBytes{0};  // the segment being written
  std::atomic<int64_t> WriteOK{0};       // WriteMulti calls that succeeded
  std::atomic<int64_t> WriteErr{0};      // and failed
};

// Safe for use by any number of threads. The WAL must outlive every call
// into it; destroying it closes it and waits for its sync task.
class WAL {
 public:
  using Clock = std::chrono::system_clock;
  // Forces a segment file's data to stable storage.
  using SyncFunc = std::function<Error(SegmentFile&)>;

  explicit WAL(std::string path);
  ~WAL();
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;

  const int64_t SegmentSize = DefaultSegmentSize;
  WALStatistics stats;

  // The pause between fsyncs of the sync task; 0 syncs at once.
  void SetSyncDelay(std::chrono::nanoseconds d) { syncDelayNs_.store(d.count()); }
  // Replaces the fsync (tests count or hold syncs with it). Set it before
  // the first write.
  void SetSyncFunc(SyncFunc f) { fsync_ = std::move(f); }

  std::string Path();

  // Gives the WAL its owner's logger; entries carry "service" = "wal". The
  // WAL's own messages go to the trace logger, which follows this logger
  // only while trace logging is on.
  void WithLogger(const logger::Logger& log);
  void enableTraceLogging(bool on);

  // One statistic "tsm1_wal" with the given tags and the four counters.
  std::vector<models::Statistic> Statistics(const std::map<std::string, std::string>& tags) const;

  // Creates the directory, reopens its last segment when it holds data and
  // removes it when it is empty.
  Error Open();

  // Logs a write entry of `values` (non-empty lists of one kind per key,
  // keys in ascending byte order) and waits for its fsync. Returns the ID of
  // the segment that holds it.
  Result<int64_t> WriteMulti(std::span<const KeyValues> values);
  Result<int64_t> WriteMulti(const std::map<std::string, Values>& values);
  // Log a delete or delete-range entry; no keys write nothing and return 0.
  Result<int64_t> Delete(std::vector<std::string> keys);
  Result<int64_t> DeleteRange(std::vector<std::string> keys, int64_t min, int64_t max);

  // Starts a new segment unless the current one is empty.
  Error CloseSegment();
  // The segment files other than the one being written, by ascending ID.
  Result<std::vector<std::string>> ClosedSegments();
  // Deletes the given segment files (failures ignored) and recounts the
  // bytes of the closed segments.
  Error Remove(const std::vector<std::string>& files);

  // When the last entry was written; the epoch before any.
  Clock::time_point LastWriteTime();
  int64_t DiskSizeBytes() const { return stats.OldBytes.load() + stats.CurrentBytes.load(); }

  // Syncs and closes the current segment; later writes fail with
  // ErrWALClosed. Acts once per Open; always succeeds.
  Error Close();

 private:
  logger::Logger logger_;       // discards until WithLogger
  logger::Logger traceLogger_;  // the logger of the WAL's own messages
  bool traceLogging_ = false;

  // Raised by Close; the sync task started before it watches it.
  struct Closing {
    std::mutex m;
    std::condition_variable cv;
    bool raised = false;
    bool Raised() {
      std::lock_guard<std::mutex> lock(m);
      return raised;
    }
  };

  Result<int64_t> writeToLog(WALEntry& entry);
  // Compresses the payload of an entry of the type, appends its frame and
  // waits for its fsync; `encoded` goes back to the buffer pool.
  Result<int64_t> writeEncoded(WalEntryType type, std::string encoded);
  Error rollSegment();
  Error newSegmentFile();
  // Under mu_, after a writer queued: true when that writer is to run the
  // fsync itself (leadSync), else a sync is pending or the task was started.
  bool scheduleSync();
  // Starts the sync task; under mu_, with syncCount_ at 1.
  void startSyncTask();
  void syncTask(std::shared_ptr<Closing> closing);
  // One fsync for every queued writer, run by the writer that scheduleSync
  // chose, outside mu_; hands the writers queued meanwhile to the sync task.
  void leadSync(const std::shared_ptr<Closing>& closing);
  // Flushes and fsyncs the current segment and answers every queued writer,
  // all under mu_.
  void sync();
  Error syncSegment();
  // The same for the sync task: the flush under mu_, then the fsync with
  // mu_ released, so that writers append while it runs. Releases `lock`.
  void syncUnlocked(std::unique_lock<std::shared_mutex>& lock);
  // Waits for an fsync running outside mu_; called under mu_ before a
  // segment file is closed or dropped.
  void waitForSync() { std::lock_guard<std::mutex> syncing(syncMu_); }
  // Syncs, closes and forgets the current segment, under mu_.
  void closeCurrentSegment();

  std::atomic<uint64_t> syncCount_{0};
  std::atomic<int64_t> syncDelayNs_{0};
  SyncFunc fsync_;
  std::thread syncThread_;
  std::mutex syncMu_;  // held by an fsync of the current segment

  std::shared_mutex mu_;
  // Guarded by mu_:
  std::vector<std::promise<Error>> syncWaiters_;
  Clock::time_point lastWriteTime_{};
  std::string path_;
  int64_t currentSegmentID_ = 0;
  std::unique_ptr<WALSegmentWriter> currentSegmentWriter_;
  // A roll took the next ID but did not install its segment; until one
  // does, every write rolls again and none reaches the old segment.
  bool rollPending_ = false;
  bool closed_ = false;
  std::shared_ptr<Closing> closing_;
};

std::unique_ptr<WAL> NewWAL(std::string path);

}  // namespace vorn::tsm1
