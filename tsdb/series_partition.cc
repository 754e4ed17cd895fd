/*
 * Appends series entries to the last segment of a directory and keeps an index of them, both
 * guarded by one shared mutex. A batch takes the write lock only when a key is missing; its new
 * entries are appended, flushed, read back and only then indexed. A rebuild runs on its own
 * thread: it clones the state under the shared lock, builds a file with no lock held and swaps it
 * in under the write lock. Open comes before use, and Close joins that thread before it closes
 * segments and index.
 */
#include "tsdb/series_partition.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "pkg/file/file.h"
#include "pkg/file/walk.h"
#include "tsdb/series_key.h"

namespace vorn::tsdb {

namespace {

// Series-ID sets hold 32 bits: IDs stop below 2^32.
constexpr uint64_t kMaxSeriesID = (uint64_t(1) << 32) - 1;

}  // namespace

// The first ID is id + 1, never 0, so that 0 can mean "no series" in lookups and in batch
// positions.
SeriesPartition::SeriesPartition(int id, std::string path, limiter::Fixed* compactionLimiter)
    : id_(id), path_(std::move(path)), seq_(uint64_t(id) + 1), compactionLimiter_(compactionLimiter) {}

SeriesPartition::~SeriesPartition() { (void)Close(); }

std::string SeriesPartition::IndexPath() const { return file::Join(path_, "index"); }

std::string SeriesPartition::CompactingIndexPath() const { return IndexPath() + ".compacting"; }

// ---- Open and close ---------------------------------------------------------

Error SeriesPartition::Open() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrCannotReopenSeriesPartition;
  Error err = open();
  if (!err) return Error();
  // Close locks mu_ itself, and one thread must not lock a shared mutex twice.
  lock.unlock();
  (void)Close();
  return err;
}

// setSeq and Recover both read the segments, so those are opened first. A failure may leave
// members half filled; Open then calls Close to take them down.
Error SeriesPartition::open() {
  if (!readOnly_) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    if (ec) return Errorf("mkdir {}: {}", path_, ec.message());
  }
  VORN_RETURN_IF_ERROR(openSegments());
  if (!readOnly_) {
    if (segments_.empty()) {
      auto s = CreateSeriesSegment(0, file::Join(path_, SeriesSegmentFilename(0)));
      if (!s) return s.error();
      (*s)->Logger = Logger;
      segments_.push_back(std::move(*s));
    }
    // Before any walk, so that the remains of an interrupted append are gone
    // when the next ID is taken from the entries.
    VORN_RETURN_IF_ERROR(segments_.back()->InitForWrite());
  }
  VORN_RETURN_IF_ERROR(setSeq());
  index_ = std::make_unique<SeriesIndex>(IndexPath());
  VORN_RETURN_IF_ERROR(index_->Open());
  return index_->Recover(segments_);
}

Error SeriesPartition::openSegments() {
  auto names = file::ReadDirNames(path_);
  if (!names) {
    if (readOnly_ && names.error().Is(file::ErrNotExist)) return Error();
    return names.error();
  }
  for (const std::string& name : *names) {
    auto id = ParseSeriesSegmentFilename(name);
    if (!id) continue;
    auto s = std::make_unique<SeriesSegment>(*id, file::Join(path_, name));
    s->Logger = Logger;
    VORN_RETURN_IF_ERROR(readOnly_ ? s->OpenReadOnly() : s->Open());
    segments_.push_back(std::move(s));
  }
  // Appends go to the last segment and the next segment ID is taken from it, so the order must be
  // by ID, not by directory listing.
  std::stable_sort(segments_.begin(), segments_.end(), [](const auto& a, const auto& b) { return a->ID() < b->ID(); });
  // Duplicates are neighbours after the sort. An offset names its segment by ID, so two segments
  // with one ID would make it ambiguous.
  for (size_t i = 1; i < segments_.size(); ++i) {
    if (segments_[i]->ID() == segments_[i - 1]->ID()) {
      return Errorf("series partition {}: segment files {} and {} have the same segment ID", path_,
                    segments_[i - 1]->Path(), segments_[i]->Path());
    }
  }
  return Error();
}

Error SeriesPartition::setSeq() {
  // IDs are never issued twice: the next lies above every ID of the newest
  // segments, tombstones included, back to the newest segment holding an
  // insert. A segment rewritten without deleted series keeps a tombstone of
  // its highest ID, so a rewritten partition still continues above it.
  uint64_t max = 0;
  // A tombstone may name an older ID, so it does not end the walk: with inserts 4 and 20 in
  // segment 0 and a tombstone of 4 in segment 1, stopping early would continue at 12, below 20.
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    bool inserts = false;
    VORN_RETURN_IF_ERROR((*it)->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t, std::string_view) {
      max = std::max(max, id);
      inserts = inserts || flag == SeriesEntryInsertFlag;
      return Error();
    }));
    if (inserts) break;
  }
  const uint64_t first = uint64_t(id_) + 1;
  // Rounds max down to this partition's IDs, then takes one step. For partition 3 and max 21: 21 -
  // (21 - 4) % 8 + 8 = 28. As seq_ still equals first here, max >= seq_ keeps the subtraction from
  // wrapping.
  if (max >= seq_) seq_ = max - (max - first) % SeriesFilePartitionN + SeriesFilePartitionN;
  return Error();
}

Error SeriesPartition::Close() {
  std::thread task;
  {
    // No rebuild starts once closing_ has fired under the lock.
    std::unique_lock lock(mu_);
    closing_.Fire();
    task = std::move(compaction_);
  }
  // Joined without the lock, since the task itself locks mu_ to build, swap and clear compacting_;
  // joining under it would deadlock.
  if (task.joinable()) {
    hook("close");
    task.join();
  }
  std::unique_lock lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  Error err;
  for (auto& s : segments_) {
    Error e = s->Close();
    if (!err) err = e;
  }
  segments_.clear();
  if (index_ != nullptr) {
    Error e = index_->Close();
    if (!err) err = e;
    index_.reset();
  }
  return err;
}

Result<int64_t> SeriesPartition::FileSize() const {
  std::shared_lock lock(mu_);
  int64_t n = 0;
  for (const auto& s : segments_) {
    struct stat st;
    if (::stat(s->Path().c_str(), &st) != 0) return Fail(file::PathError("stat", s->Path(), errno));
    n += int64_t(st.st_size);
  }
  return n;
}

// ---- Writes -----------------------------------------------------------------

Error SeriesPartition::writable() const {
  // writeErr_ is tested before the missing index because swapIndex can leave both, and writeErr_
  // then names the cause.
  if (closed_) return ErrSeriesPartitionClosed;
  if (readOnly_) return ErrSeriesPartitionReadOnly;
  if (writeErr_) return Wrapf(writeErr_, "series partition {} refuses writes after a failed write", path_);
  if (index_ == nullptr) return Errorf("series partition {} has no usable index", path_);
  return Error();
}

Result<SeriesSegment*> SeriesPartition::createSegment(size_t entrySize) {
  SeriesSegment* active = segments_.empty() ? nullptr : segments_.back().get();
  // Segment IDs are 16 bits wide, so 65535 + 1 would wrap to 0.
  if (active != nullptr && active->ID() == UINT16_MAX) {
    return Fail(Errorf("series partition {}: all 65536 segment IDs are in use", path_));
  }
  const uint16_t id = active == nullptr ? 0 : uint16_t(active->ID() + 1);
  // Tested before the active segment is closed, so an entry too large for the next segment leaves
  // the current one open for smaller ones.
  if (SeriesSegmentHeaderSize + entrySize > SeriesSegmentSize(id)) return Fail(ErrSeriesSegmentNotWritable);
  if (active != nullptr) {
    if (Error err = active->CloseForWrite()) {
      // Appends still buffered may be lost.
      writeErr_ = err;
      return Fail(err);
    }
  }
  auto s = CreateSeriesSegment(id, file::Join(path_, SeriesSegmentFilename(id)));
  if (!s) return Fail(s.error());
  (*s)->Logger = Logger;
  segments_.push_back(std::move(*s));
  SeriesSegment* created = segments_.back().get();
  if (Error err = created->InitForWrite()) return Fail(err);
  return created;
}

// Returns the entry's offset while the bytes may still be buffered: callers hold the write lock
// and flush segments_.back() before they touch the index.
Result<int64_t> SeriesPartition::writeLogEntry(std::string_view entry) {
  SeriesSegment* active = segments_.empty() ? nullptr : segments_.back().get();
  if (active == nullptr || !active->CanWrite(entry)) {
    auto s = createSegment(entry.size());
    if (!s) return Fail(s.error());
    active = *s;
  }
  return active->WriteLogEntry(entry);
}

Result<std::pair<uint64_t, int64_t>> SeriesPartition::insert(std::string_view key) {
  const uint64_t id = seq_;
  if (id > kMaxSeriesID) {
    return Fail(Errorf("series partition {}: series ID {} does not fit in 32 bits", path_, id));
  }
  auto offset = writeLogEntry(AppendSeriesEntry("", SeriesEntryInsertFlag, id, key));
  if (!offset) return Fail(offset.error());
  // Moves on only after the append succeeded, so a refused entry uses up no ID.
  seq_ += SeriesFilePartitionN;
  return std::pair{id, *offset};
}

Error SeriesPartition::CreateSeriesListIfNotExists(std::span<const std::string_view> keys,
                                                   std::span<const int> keyPartitionIDs, std::span<uint64_t> ids) {
  bool missing = false;
  {
    std::shared_lock lock(mu_);
    if (closed_) return ErrSeriesPartitionClosed;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keyPartitionIDs[i] != id_ || ids[i] != 0) continue;
      // Without an index the key counts as missing, which leads the batch to writable() and its
      // error.
      ids[i] = index_ == nullptr ? 0 : index_->FindIDBySeriesKey(segments_, keys[i]);
      if (ids[i] == 0) missing = true;
    }
  }
  if (!missing) return Error();

  std::unique_lock lock(mu_);
  VORN_RETURN_IF_ERROR(writable());
  struct created {
    uint64_t id;
    int64_t offset;
    std::string_view key;
  };
  std::vector<created> made;
  // New keys enter the index only after the flush, so repeats within the batch are caught here.
  std::map<std::string_view, uint64_t> batch;
  Error err;
  for (size_t i = 0; i < keys.size() && !err; ++i) {
    if (keyPartitionIDs[i] != id_ || ids[i] != 0) continue;
    if (auto it = batch.find(keys[i]); it != batch.end()) {
      ids[i] = it->second;
      continue;
    }
    // Looked up again: another batch may have created the key between the two locks.
    if ((ids[i] = index_->FindIDBySeriesKey(segments_, keys[i])) != 0) continue;
    auto r = insert(keys[i]);
    if (!r) {
      err = r.error();
      break;
    }
    ids[i] = r->first;
    batch.emplace(keys[i], r->first);
    made.push_back({r->first, r->second, keys[i]});
  }

  // What was appended reaches the file and the index even when the batch
  // failed part way, so no key is appended twice under two IDs.
  if (Error ferr = segments_.back()->Flush()) {
    writeErr_ = ferr;
    return err ? err : ferr;
  }
  for (const created& c : made) {
    // The index is given the key as it stands in the segment, not the caller's view, which need
    // not outlive this call.
    std::string_view key = seriesKeyByOffset(c.offset);
    if (key != c.key) {
      writeErr_ = Errorf("series partition {}: the entry of series {} at offset {} does not read back", path_, c.id,
                         c.offset);
      return err ? err : writeErr_;
    }
    index_->Insert(key, c.id, c.offset);
  }
  if (!err) maybeStartCompaction();
  return err;
}

Error SeriesPartition::DeleteSeriesID(uint64_t id) {
  std::unique_lock lock(mu_);
  VORN_RETURN_IF_ERROR(writable());
  if (index_->IsDeleted(id)) return Error();
  auto offset = writeLogEntry(AppendSeriesEntry("", SeriesEntryTombstoneFlag, id, {}));
  if (!offset) return offset.error();
  // The tombstone is flushed before the index marks the ID, so a failed write leaves the series
  // live in memory.
  if (Error err = segments_.back()->Flush()) {
    writeErr_ = err;
    return err;
  }
  index_->Delete(id);
  return Error();
}

// ---- Lookups ----------------------------------------------------------------

std::shared_lock<std::shared_mutex> SeriesPartition::readLock() const {
  if (readOnly_) return std::shared_lock<std::shared_mutex>(mu_, std::defer_lock);
  return std::shared_lock<std::shared_mutex>(mu_);
}

// Offset 0 means no entry: a segment begins with its header, so no entry lies there. The key
// follows the entry header; a failed read yields an empty view.
std::string_view SeriesPartition::seriesKeyByOffset(int64_t offset) const {
  if (offset == 0) return {};
  auto key = ReadSeriesKeyFromSegments(segments_, offset + int64_t(SeriesEntryHeaderSize));
  return key ? *key : std::string_view();
}

bool SeriesPartition::IsDeleted(uint64_t id) const {
  auto lock = readLock();
  if (closed_ || index_ == nullptr) return false;
  return index_->IsDeleted(id);
}

std::string_view SeriesPartition::SeriesKey(uint64_t id) const {
  if (id == 0) return {};
  auto lock = readLock();
  if (closed_ || index_ == nullptr) return {};
  return seriesKeyByOffset(index_->FindOffsetByID(id));
}

std::optional<std::pair<std::string_view, models::Tags>> SeriesPartition::Series(uint64_t id) const {
  std::string_view key = SeriesKey(id);
  if (key.empty()) return std::nullopt;
  auto parsed = ParseSeriesKey(key);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

uint64_t SeriesPartition::FindIDBySeriesKey(std::string_view key) const {
  auto lock = readLock();
  if (closed_ || index_ == nullptr) return 0;
  return index_->FindIDBySeriesKey(segments_, key);
}

uint64_t SeriesPartition::SeriesCount() const {
  auto lock = readLock();
  if (closed_ || index_ == nullptr) return 0;
  return index_->Count();
}

// A closed partition has no segments left, so this succeeds and adds nothing. IDs read before a
// failing segment stay in the vector.
Error SeriesPartition::AppendSeriesIDs(std::vector<uint64_t>* ids) const {
  auto lock = readLock();
  for (const auto& s : segments_) VORN_RETURN_IF_ERROR(s->AppendSeriesIDs(ids));
  return Error();
}

// ---- Compaction -------------------------------------------------------------

bool SeriesPartition::Compacting() const {
  std::shared_lock lock(mu_);
  return compacting_;
}

void SeriesPartition::DisableCompactions() {
  std::unique_lock lock(mu_);
  ++compactionsDisabled_;
}

void SeriesPartition::EnableCompactions() {
  std::unique_lock lock(mu_);
  // With a null limiter compactionsEnabled() is false even at 0, so the second test keeps the
  // counter from going negative.
  if (!compactionsEnabled() && compactionsDisabled_ > 0) --compactionsDisabled_;
}

// Called under the write lock.
void SeriesPartition::maybeStartCompaction() {
  // TryTake comes last because it takes a slot that a later refusal would have to give back;
  // compactionsEnabled() has ruled out a null limiter by then.
  if (readOnly_ || closing_.Fired() || !compactionsEnabled() || compacting_ || CompactThreshold == 0 ||
      index_->InMemCount() < uint64_t(CompactThreshold) || !compactionLimiter_->TryTake()) {
    return;
  }
  compacting_ = true;
  // The previous task has cleared compacting_ and only gives back its slot
  // before it ends; it takes no lock there.
  if (compaction_.joinable()) compaction_.join();
  auto [log, end] =
      logger::NewOperation(Logger, "Series partition compaction", "series_partition_compaction", {logger::String("path", path_)});
  compaction_ = std::thread([this, log = std::move(log), end = std::move(end)] {
    hook("build");
    SeriesPartitionCompactor c(&closing_);
    if (Error err = c.Compact(this)) log.Error("series partition compaction failed", {logger::Err(err)});
    end();
    {
      // The task's last use of mu_. A later batch may join this thread while holding it, so
      // neither Release nor the "done" hook may lock it.
      std::unique_lock lock(mu_);
      compacting_ = false;
    }
    compactionLimiter_->Release();
    hook("done");
  });
}

// The caller holds the write lock, so no locked lookup meets the index between Close and Recover.
// The first error is returned even when the fallback works, and the task logs it.
Error SeriesPartition::swapIndex(const std::string& tmp) {
  (void)index_->Close();
  Error err = file::RenameFile(tmp, index_->Path());
  if (!err) err = index_->Open();
  if (!err) err = index_->Recover(segments_);
  if (!err) return Error();
  // Never keep a closed index in use: answer from the segments alone.
  Error fallback = index_->OpenWithoutFile();
  if (!fallback) fallback = index_->Recover(segments_);
  // Without any index, lookups answer as if nothing were there, and writeErr_ makes writable()
  // refuse with this cause.
  if (fallback) {
    index_.reset();
    writeErr_ = fallback;
  }
  return err;
}

Error SeriesPartitionCompactor::Compact(SeriesPartition* p) {
  VORN_RETURN_IF_ERROR(Build(p));
  return Swap(p);
}

Error SeriesPartitionCompactor::Build(SeriesPartition* p) {
  std::vector<std::unique_ptr<SeriesSegment>> segments;
  std::unique_ptr<SeriesIndex> clone;
  uint64_t n = 0;
  {
    // Count is read under the same lock as the clones, so it matches them. Batches go on during
    // the build; Recover in swapIndex adds what they append.
    std::shared_lock lock(p->mu_);
    if (p->index_ == nullptr) return Errorf("series partition {} has no usable index", p->path_);
    segments = CloneSeriesSegments(p->segments_);
    clone = p->index_->Clone();
    n = p->index_->Count();
  }
  return BuildSeriesIndex(*clone, n, segments, p->CompactingIndexPath(), cancel_);
}

Error SeriesPartitionCompactor::Swap(SeriesPartition* p) {
  p->hook("swap");
  std::unique_lock lock(p->mu_);
  if (p->index_ == nullptr) return Errorf("series partition {} has no usable index", p->path_);
  return p->swapIndex(p->CompactingIndexPath());
}

}  // namespace vorn::tsdb
