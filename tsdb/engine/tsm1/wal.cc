#include "tsdb/engine/tsm1/wal.h"

#include "pkg/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <snappy.h>

namespace vorn::tsm1 {

namespace {

// Buffers for encoding and compressing entries: up to 256 kept, none of
// 8 MiB or more.
BytePool& bytesPool() {
  static BytePool* pool = new BytePool(256, 8388608);
  return *pool;
}

struct FileInfo {
  int64_t size;
  std::chrono::system_clock::time_point mtime;
};

Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, file::ErrnoText(errno));
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return FileInfo{int64_t(st.st_size), mtime};
}

}  // namespace

WAL::WAL(std::string path) : path_(std::move(path)), closing_(std::make_shared<Closing>()) {
  syncWaiters_.reserve(kWALMaxSyncWaiters);
}

std::unique_ptr<WAL> NewWAL(std::string path) { return std::make_unique<WAL>(std::move(path)); }

WAL::~WAL() {
  Close();
  // After Close the task ends at its next look at `closing` or the queue.
  if (syncThread_.joinable()) syncThread_.join();
}

std::string WAL::Path() {
  std::shared_lock lock(mu_);
  return path_;
}

void WAL::WithLogger(const logger::Logger& log) {
  std::unique_lock lock(mu_);
  logger_ = log.With({logger::String("service", "wal")});
  if (traceLogging_) traceLogger_ = logger_;
}

void WAL::enableTraceLogging(bool on) {
  std::unique_lock lock(mu_);
  traceLogging_ = on;
  if (on) traceLogger_ = logger_;
}

std::vector<models::Statistic> WAL::Statistics(const std::map<std::string, std::string>& tags) const {
  models::Statistic st;
  st.Name = "tsm1_wal";
  st.Tags = tags;
  st.Values["oldSegmentsDiskBytes"] = int64_t(stats.OldBytes.load());
  st.Values["currentSegmentDiskBytes"] = int64_t(stats.CurrentBytes.load());
  st.Values["writeOk"] = int64_t(stats.WriteOK.load());
  st.Values["writeErr"] = int64_t(stats.WriteErr.load());
  return {st};
}

Error WAL::Open() {
  std::unique_lock lock(mu_);
  traceLogger_.Info("tsm1 WAL starting", {logger::Int64("segment_size", SegmentSize)});
  traceLogger_.Info("tsm1 WAL writing", {logger::String("path", path_)});
  // A segment left open by an earlier Open is synced and closed first, so
  // no buffered frame is dropped with it.
  closeCurrentSegment();
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  if (ec) return Errorf("mkdir {}: {}", path_, ec.message());

  auto segments = segmentFileNames(path_);
  if (!segments) return segments.error();
  std::string current;
  if (!segments->empty()) {
    const std::string last = segments->back();
    auto id = idFromFileName(last);
    if (!id) return id.error();
    currentSegmentID_ = int64_t(*id);
    auto info = StatFile(last);
    if (!info) return info.error();
    if (info->size == 0) {
      // An empty last segment is dropped; its ID stays taken.
      std::filesystem::remove(last, ec);
      segments->pop_back();
    } else {
      auto f = SegmentFile::Open(last, O_RDWR);
      if (!f) return f.error();
      auto end = f->SeekEnd();
      if (!end) return end.error();
      currentSegmentWriter_ = NewWALSegmentWriter(std::move(*f));
      currentSegmentWriter_->size = info->size;
      stats.CurrentBytes.store(info->size);
      current = last;
    }
  }

  int64_t old = 0;
  for (const std::string& s : *segments) {
    auto info = StatFile(s);
    if (!info) return info.error();
    if (info->size == 0) continue;
    if (info->mtime > lastWriteTime_) lastWriteTime_ = info->mtime;
    if (s != current) old += info->size;
  }
  stats.OldBytes.store(old);

  closing_ = std::make_shared<Closing>();
  closed_ = false;
  rollPending_ = false;
  return Error();
}

Result<int64_t> WAL::WriteMulti(std::span<const KeyValues> values) {
  // Encoding and compression happen outside the lock.
  std::string encoded = bytesPool().Get(size_t(WriteEntrySize(values)));
  Result<int64_t> id = [&]() -> Result<int64_t> {
    if (Error err = EncodeWriteEntry(values, &encoded)) {
      bytesPool().Put(std::move(encoded));
      return Fail(err);
    }
    return writeEncoded(WriteWALEntryType, std::move(encoded));
  }();
  (id ? stats.WriteOK : stats.WriteErr).fetch_add(1);
  return id;
}

Result<int64_t> WAL::WriteMulti(const std::map<std::string, Values>& values) {
  return WriteMulti(KeyValuesOf(values));
}

Result<int64_t> WAL::Delete(std::vector<std::string> keys) {
  if (keys.empty()) return 0;
  DeleteWALEntry entry(std::move(keys));
  return writeToLog(entry);
}

Result<int64_t> WAL::DeleteRange(std::vector<std::string> keys, int64_t min, int64_t max) {
  if (keys.empty()) return 0;
  DeleteRangeWALEntry entry(std::move(keys), min, max);
  return writeToLog(entry);
}

Result<int64_t> WAL::writeToLog(WALEntry& entry) {
  // Encoding and compression happen outside the lock.
  std::string encoded = bytesPool().Get(size_t(entry.MarshalSize()));
  if (Error err = entry.Encode(&encoded)) {
    bytesPool().Put(std::move(encoded));
    return Fail(err);
  }
  return writeEncoded(entry.Type(), std::move(encoded));
}

Result<int64_t> WAL::writeEncoded(WalEntryType type, std::string encoded) {
  std::string compressed = bytesPool().Get(snappy::MaxCompressedLength(encoded.size()));
  size_t clen = 0;
  snappy::RawCompress(encoded.data(), encoded.size(), compressed.data(), &clen);
  compressed.resize(clen);
  bytesPool().Put(std::move(encoded));

  std::promise<Error> reply;
  std::future<Error> done = reply.get_future();
  bool lead = false;
  std::shared_ptr<Closing> closing;
  Result<int64_t> id = [&]() -> Result<int64_t> {
    std::unique_lock lock(mu_);
    if (closing_->Raised()) return Fail(ErrWALClosed);
    if (Error err = rollSegment()) return Fail(Wrapf(err, "error rolling WAL segment"));
    if (Error err = currentSegmentWriter_->Write(type, compressed)) {
      return Fail(Wrapf(err, "error writing WAL entry"));
    }
    // The frame stays in the segment when no writer slot is free; the next
    // fsync still covers it.
    if (syncWaiters_.size() >= kWALMaxSyncWaiters) return Failf("error syncing wal");
    syncWaiters_.push_back(std::move(reply));
    lead = scheduleSync();
    closing = closing_;
    stats.CurrentBytes.store(currentSegmentWriter_->size);
    lastWriteTime_ = Clock::now();
    return currentSegmentID_;
  }();
  bytesPool().Put(std::move(compressed));
  if (!id) return id;

  if (lead) leadSync(closing);
  if (Error err = done.get()) return Fail(err);
  return id;
}

Error WAL::rollSegment() {
  if (rollPending_ || !currentSegmentWriter_ || currentSegmentWriter_->size > DefaultSegmentSize) {
    if (Error err = newSegmentFile()) return Wrapf(err, "error opening new segment file for wal (2)");
  }
  return Error();
}

Error WAL::newSegmentFile() {
  waitForSync();
  if (!rollPending_) {
    ++currentSegmentID_;
    rollPending_ = true;
    if (currentSegmentWriter_) {
      // The roll goes on whatever the fsync answered its writers.
      sync();
      // A failed close keeps the old writer current, but rollPending_ keeps
      // every write away from it until a retried roll installs the next.
      stats.OldBytes.fetch_add(currentSegmentWriter_->size);
      VORN_RETURN_IF_ERROR(currentSegmentWriter_->close());
    }
  }
  // A retried roll drops the writer whose close failed; its writers were
  // answered by the fsync above.
  currentSegmentWriter_.reset();

  const std::string name = path_ + "/" + SegmentFileName(uint64_t(currentSegmentID_));
  auto f = SegmentFile::Open(name, O_RDWR | O_CREAT, 0666);
  if (!f) return f.error();
  currentSegmentWriter_ = NewWALSegmentWriter(std::move(*f));
  stats.CurrentBytes.store(0);
  rollPending_ = false;
  return Error();
}

bool WAL::scheduleSync() {
  uint64_t idle = 0;
  if (!syncCount_.compare_exchange_strong(idle, 1)) return false;
  if (syncDelayNs_.load() == 0) return true;
  startSyncTask();
  return false;
}

void WAL::startSyncTask() {
  // The previous task set syncCount_ to 0 as its last act that needs the
  // lock, so joining it here cannot wait on this thread.
  if (syncThread_.joinable()) syncThread_.join();
  try {
    syncThread_ = std::thread(&WAL::syncTask, this, closing_);
  } catch (const std::system_error&) {
    // Without a thread the queued writers are answered at once.
    syncCount_.store(0);
    sync();
  }
}

void WAL::syncTask(std::shared_ptr<Closing> closing) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(closing->m);
      int64_t delay = syncDelayNs_.load();
      if (delay > 0) closing->cv.wait_for(lock, std::chrono::nanoseconds(delay), [&] { return closing->raised; });
      if (closing->raised) break;
    }
    std::unique_lock lock(mu_);
    if (syncWaiters_.empty()) {
      syncCount_.store(0);
      return;
    }
    syncUnlocked(lock);
  }
  // Close answered the writers queued before it. Writers of a later Open
  // that queued while this task still counted as running are answered
  // here, since none of them started a task of its own.
  std::unique_lock lock(mu_);
  if (!syncWaiters_.empty()) sync();
  syncCount_.store(0);
}

void WAL::leadSync(const std::shared_ptr<Closing>& closing) {
  std::unique_lock lock(mu_);
  // A roll, or Close, may have answered the writers already; after Close
  // the writers queued are those of a later Open.
  if (!closing->Raised() && !syncWaiters_.empty()) {
    syncUnlocked(lock);
    lock.lock();
  }
  if (syncWaiters_.empty()) {
    syncCount_.store(0);
    return;
  }
  startSyncTask();
}

void WAL::syncUnlocked(std::unique_lock<std::shared_mutex>& lock) {
  // The writers queued now are the ones whose frames this flush covers.
  std::vector<std::promise<Error>> waiters;
  waiters.reserve(kWALMaxSyncWaiters);
  waiters.swap(syncWaiters_);
  Error err;
  SegmentFile* file = nullptr;
  if (currentSegmentWriter_) {
    err = currentSegmentWriter_->Flush();
    file = &currentSegmentWriter_->file();
  }
  // syncMu_ keeps the file open until the fsync is done: every code path
  // that closes or drops a segment takes it first, under mu_.
  std::unique_lock<std::mutex> syncing(syncMu_);
  lock.unlock();
  if (!err && file) err = fsync_ ? fsync_(*file) : file->Sync();
  syncing.unlock();
  for (std::promise<Error>& w : waiters) w.set_value(err);
}

Error WAL::syncSegment() {
  std::lock_guard<std::mutex> syncing(syncMu_);
  if (!currentSegmentWriter_) return Error();
  if (!fsync_) return currentSegmentWriter_->sync();
  VORN_RETURN_IF_ERROR(currentSegmentWriter_->Flush());
  return fsync_(currentSegmentWriter_->file());
}

void WAL::sync() {
  Error err = syncSegment();
  for (std::promise<Error>& w : syncWaiters_) w.set_value(err);
  syncWaiters_.clear();
}

Error WAL::CloseSegment() {
  std::unique_lock lock(mu_);
  if (rollPending_ || !currentSegmentWriter_ || currentSegmentWriter_->size > 0) {
    if (Error err = newSegmentFile()) return Wrapf(err, "error opening new segment file for wal (1)");
  }
  return Error();
}

Result<std::vector<std::string>> WAL::ClosedSegments() {
  std::shared_lock lock(mu_);
  if (path_.empty()) return std::vector<std::string>();
  std::string current = currentSegmentWriter_ ? currentSegmentWriter_->path() : std::string();
  auto segments = segmentFileNames(path_);
  if (!segments) return segments;
  std::vector<std::string> out;
  for (std::string& s : *segments) {
    if (s != current) out.push_back(std::move(s));
  }
  return out;
}

Error WAL::Remove(const std::vector<std::string>& files) {
  std::unique_lock lock(mu_);
  for (const std::string& f : files) {
    traceLogger_.Info("Removing WAL file", {logger::String("path", f)});
    std::error_code ec;
    std::filesystem::remove_all(f, ec);
  }
  auto segments = segmentFileNames(path_);
  if (!segments) return segments.error();
  std::string current = currentSegmentWriter_ ? currentSegmentWriter_->path() : std::string();
  int64_t old = 0;
  for (const std::string& s : *segments) {
    auto info = StatFile(s);
    if (!info) return info.error();
    if (s != current) old += info->size;
  }
  stats.OldBytes.store(old);
  return Error();
}

WAL::Clock::time_point WAL::LastWriteTime() {
  std::shared_lock lock(mu_);
  return lastWriteTime_;
}

Error WAL::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  traceLogger_.Info("Closing WAL file", {logger::String("path", path_)});
  {
    std::lock_guard<std::mutex> c(closing_->m);
    closing_->raised = true;
  }
  closing_->cv.notify_all();
  closeCurrentSegment();
  return Error();
}

void WAL::closeCurrentSegment() {
  // Answers every queued writer, with or without a segment.
  sync();
  if (currentSegmentWriter_) {
    // The writers were answered by the fsync; a close error has no one left
    // to report to.
    currentSegmentWriter_->close();
    currentSegmentWriter_.reset();
  }
}

}  // namespace vorn::tsm1
