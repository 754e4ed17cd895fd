/*
 * Spreads the series of a database over numbered partitions and routes each call to them: a key
 * goes by its partition ID, a series ID by its own, and batches, listings and totals visit all
 * partitions. Open builds the partitions and opens them on several workers, and must succeed
 * before lookups find anything. Holds are counted under mu_, and Open, Close and Wait block until
 * the count is zero, so that key views handed out stay valid for a holder. openMu_ keeps Open and
 * Close from overlapping.
 */
#include "tsdb/series_file.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "pkg/file/file.h"
#include "pkg/file/walk.h"
#include "pkg/pool/task.h"
#include "tsdb/index.h"
#include "tsdb/series_key.h"

namespace vorn::tsdb {

SeriesFileHold::SeriesFileHold(SeriesFile* f) : f_(f) {
  if (f_ != nullptr) f_->retain();
}

void SeriesFileHold::Release() {
  // f_ is cleared before the count drops, so a second Release, or the destructor after one, does
  // nothing.
  if (f_ != nullptr) std::exchange(f_, nullptr)->release();
}

SeriesFile::SeriesFile(std::string path) : path_(std::move(path)), maxSnapshotConcurrency_(pool::Processors()) {}

// Blocks while a hold is kept, since Close does; the error has nowhere to go and is dropped.
SeriesFile::~SeriesFile() { (void)Close(); }

void SeriesFile::WithMaxCompactionConcurrency(int n) {
  maxSnapshotConcurrency_ = n <= 0 ? pool::Processors() : size_t(n);
}

void SeriesFile::retain() {
  std::lock_guard lock(mu_);
  ++holds_;
}

void SeriesFile::release() {
  std::lock_guard lock(mu_);
  // Notifying with mu_ held means a woken waiter cannot return, and perhaps destroy the file,
  // before the notification is done.
  if (--holds_ == 0) released_.notify_all();
}

void SeriesFile::waitHolds(std::unique_lock<std::mutex>& lock) {
  released_.wait(lock, [this] { return holds_ == 0; });
}

void SeriesFile::Wait() {
  std::unique_lock lock(mu_);
  waitHolds(lock);
}

Error SeriesFile::Open() {
  std::lock_guard open(openMu_);
  {
    // Holders must be gone first: clearing partitions_ below destroys the partitions of an earlier
    // Open, and with them what the holders' views refer to.
    std::unique_lock lock(mu_);
    waitHolds(lock);
  }
  partitions_.clear();
  if (readOnly_) {
    auto info = file::Lstat(path_);
    if (!info) return info.error();
    if (!info->IsDir()) return file::PathError("open", path_, ENOTDIR);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    if (ec) return Errorf("mkdir {}: {}", path_, ec.message());
  }

  // Partitions keep a raw pointer to the limiter, so the old ones are cleared before it is
  // replaced.
  limiter_ = std::make_unique<limiter::Fixed>(maxSnapshotConcurrency_);
  std::vector<std::unique_ptr<SeriesPartition>> parts;
  for (int i = 0; i < SeriesFilePartitionN; ++i) {
    auto p = std::make_unique<SeriesPartition>(i, SeriesPartitionPath(i), limiter_.get());
    p->Logger = Logger.With({logger::Int64("partition", i)});
    p->SetReadOnly(readOnly_);
    parts.push_back(std::move(p));
  }
  // Workers take the partitions in number order; each partition's result
  // has its own place.
  std::vector<Error> errs(parts.size());
  // The calling thread is one of the workers, so one task fewer is started: with 8 partitions and
  // a concurrency of 3, two tasks and the caller; with 20, the minimum gives 8 workers.
  const size_t workers = std::min(parts.size(), openConcurrency_ > 0 ? size_t(openConcurrency_) : pool::Processors());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker, and a failure does not stop the others, so
    // errs is complete once the group has been waited for.
    for (size_t i; (i = next.fetch_add(1)) < parts.size();) errs[i] = parts[i]->Open();
  };
  {
    pool::TaskGroup g;
    for (size_t w = 1; w < workers; ++w) {
      g.Go([&] {
        work();
        return Error();
      });
    }
    work();
    (void)g.Wait();
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!errs[i]) continue;
    Logger.Error("Unable to open series file",
                 {logger::String("path", path_), logger::Int64("partition", int64_t(i)), logger::Err(errs[i])});
    // Closes the partitions after the failing one too, as they may have been opened meanwhile. If
    // partition 3 is the first to fail, 0 to 2 remain in partitions_.
    for (auto& q : parts) (void)q->Close();
    // The partitions before the failing one stay listed, closed.
    parts.resize(i);
    partitions_ = std::move(parts);
    return errs[i];
  }
  partitions_ = std::move(parts);
  return Error();
}

Error SeriesFile::Close() {
  std::lock_guard open(openMu_);
  // mu_ stays held while the partitions close, so a Retain that comes meanwhile blocks until they
  // are closed.
  std::unique_lock lock(mu_);
  waitHolds(lock);
  Error first;
  for (auto& p : partitions_) {
    Error err = p->Close();
    // A failure does not end the loop; the remaining partitions are still closed.
    if (err && !first) first = err;
  }
  return first;
}

std::vector<SeriesPartition*> SeriesFile::Partitions() const {
  std::vector<SeriesPartition*> out;
  out.reserve(partitions_.size());
  for (const auto& p : partitions_) out.push_back(p.get());
  return out;
}

std::string SeriesFile::SeriesPartitionPath(int i) const { return file::Join(path_, fmt::format("{:02x}", i)); }

SeriesPartition* SeriesFile::partition(int i) const {
  // Null for a number out of range, before Open, and for partitions dropped by a failed Open;
  // callers test for it.
  return i >= 0 && size_t(i) < partitions_.size() ? partitions_[size_t(i)].get() : nullptr;
}

void SeriesFile::EnableCompactions() {
  for (auto& p : partitions_) p->EnableCompactions();
}

void SeriesFile::DisableCompactions() {
  for (auto& p : partitions_) p->DisableCompactions();
}

Result<int64_t> SeriesFile::FileSize() const {
  int64_t n = 0;
  for (const auto& p : partitions_) {
    auto sz = p->FileSize();
    if (!sz) return Fail(sz.error());
    n += *sz;
  }
  return n;
}

Result<std::vector<uint64_t>> SeriesFile::CreateSeriesListIfNotExists(std::span<const std::string_view> names,
                                                                      std::span<const models::Tags> tags,
                                                                      bool inlinePartitions,
                                                                      std::span<const uint64_t> known) {
  if (tags.size() != names.size()) {
    Panic(fmt::format("series file: {} names but {} tag lists", names.size(), tags.size()));
  }
  // The whole batch is checked before any partition is called, so one oversized name cannot leave
  // the batch half written.
  for (size_t i = 0; i < names.size(); ++i) {
    if (Error err = CheckSeriesKey(names[i], tags[i])) return Fail(err);
  }
  SeriesKeyList keys = GenerateSeriesKeys(names, tags);
  const std::vector<int> pids = SeriesKeysPartitionIDs(keys.keys);
  std::vector<uint64_t> ids(keys.keys.size(), 0);
  // Zero marks a position still to be looked up. A known list of any other length, such as the
  // empty default, is ignored.
  if (known.size() == ids.size()) std::copy(known.begin(), known.end(), ids.begin());

  if (inlinePartitions) {
    // Every partition takes its share, as on the pool; the first failure in
    // partition order is the answer.
    Error first;
    for (const auto& p : partitions_) {
      Error err = p->CreateSeriesListIfNotExists(keys.keys, pids, ids);
      if (err && !first) first = std::move(err);
    }
    if (first) return Fail(first);
    return ids;
  }
  pool::TaskGroup g;
  for (const auto& p : partitions_) {
    SeriesPartition* part = p.get();
    // The tasks share ids without a lock, which relies on pids giving each position to a single
    // partition. part is captured by value because it ends with its loop iteration, while the task
    // may run later.
    g.Go([&, part] { return part->CreateSeriesListIfNotExists(keys.keys, pids, ids); });
  }
  // Waiting also keeps keys, pids and ids alive until the last task is done with them.
  if (Error err = g.Wait()) return Fail(err);
  return ids;
}

Error SeriesFile::DeleteSeriesID(uint64_t id) {
  SeriesPartition* p = SeriesIDPartition(id);
  if (p == nullptr) return ErrInvalidSeriesPartitionID;
  return p->DeleteSeriesID(id);
}

bool SeriesFile::IsDeleted(uint64_t id) const {
  SeriesPartition* p = SeriesIDPartition(id);
  return p != nullptr && p->IsDeleted(id);
}

std::string_view SeriesFile::SeriesKey(uint64_t id) const {
  // Zero means no series, so it is answered before a partition is worked out from it.
  if (id == 0) return {};
  SeriesPartition* p = SeriesIDPartition(id);
  return p == nullptr ? std::string_view() : p->SeriesKey(id);
}

std::vector<std::string_view> SeriesFile::SeriesKeys(std::span<const uint64_t> ids) const {
  std::vector<std::string_view> keys;
  keys.reserve(ids.size());
  // An unknown ID adds an empty view, which keeps the keys at the same positions as ids.
  for (uint64_t id : ids) keys.push_back(SeriesKey(id));
  return keys;
}

std::optional<std::pair<std::string_view, models::Tags>> SeriesFile::Series(uint64_t id) const {
  std::string_view key = SeriesKey(id);
  if (key.empty()) return std::nullopt;
  auto parsed = ParseSeriesKey(key);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

uint64_t SeriesFile::SeriesID(std::string_view name, const models::Tags& tags, std::string* buf) const {
  // A key that fails the check gives 0 and leaves *buf untouched; otherwise the string is
  // overwritten, so concurrent lookups each need their own.
  if (CheckSeriesKey(name, tags)) return 0;
  buf->clear();
  *buf = AppendSeriesKey(std::move(*buf), name, tags);
  SeriesPartition* p = SeriesKeyPartition(*buf);
  return p == nullptr ? 0 : p->FindIDBySeriesKey(*buf);
}

uint64_t SeriesFile::SeriesCount() const {
  uint64_t n = 0;
  for (const auto& p : partitions_) n += p->SeriesCount();
  return n;
}

Result<std::unique_ptr<tsdb::SeriesIDIterator>> SeriesFile::SeriesIDIterator() const {
  auto ids = SeriesIDs();
  if (!ids) return Fail(ids.error());
  return std::unique_ptr<tsdb::SeriesIDIterator>(NewSeriesIDSliceIterator(std::move(*ids)));
}

Result<std::vector<uint64_t>> SeriesFile::SeriesIDs() const {
  // Each partition's IDs, sorted; a partition issues them ascending, so
  // sorting one is a check unless a segment is out of order. The lists are
  // then merged in pairs.
  std::vector<std::vector<uint64_t>> lists(partitions_.size());
  const size_t workers = openConcurrency_ > 0 ? size_t(openConcurrency_) : pool::Processors();
  Error err = pool::ForEachIndex(partitions_.size(), workers, [&](size_t i) -> Error {
    // Each call writes only its own list, so no lock is needed.
    VORN_RETURN_IF_ERROR(partitions_[i]->AppendSeriesIDs(&lists[i]));
    if (!std::is_sorted(lists[i].begin(), lists[i].end())) std::sort(lists[i].begin(), lists[i].end());
    return Error();
  });
  if (err) return Fail(err);
  // Each round halves the number of lists, rounding up: 8 become 4, 2, then 1. Merging keeps the
  // order but does not drop duplicates.
  while (lists.size() > 1) {
    std::vector<std::vector<uint64_t>> merged;
    for (size_t i = 0; i + 1 < lists.size(); i += 2) {
      std::vector<uint64_t> both(lists[i].size() + lists[i + 1].size());
      std::merge(lists[i].begin(), lists[i].end(), lists[i + 1].begin(), lists[i + 1].end(), both.begin());
      merged.push_back(std::move(both));
    }
    // With an odd count the last list has no partner and moves to the next round unchanged;
    // without this its IDs would be lost.
    if (lists.size() % 2 == 1) merged.push_back(std::move(lists.back()));
    lists = std::move(merged);
  }
  return lists.empty() ? std::vector<uint64_t>() : std::move(lists[0]);
}

SeriesPartition* SeriesFile::SeriesIDPartition(uint64_t id) const { return partition(SeriesIDPartitionID(id)); }

SeriesPartition* SeriesFile::SeriesKeyPartition(std::string_view key) const {
  return partition(SeriesKeyPartitionID(key));
}

}  // namespace vorn::tsdb
