/*
 * Opens a finished TSM file, maps it, parses its index and replays its tombstones into that index.
 * NewTSMReader hands the open file to mmapAccessor::init, which keeps the mapping and the index
 * together. A block read takes an index entry, checks it in recordLocked against the block area,
 * and gives the mapped bytes out raw or to a decoder. Deletes reach the tombstone file first and
 * the index only once the flush has succeeded, under a semaphore that admits one batch at a time.
 */
#include "tsdb/engine/tsm1/reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/file/file.h"
#include "pkg/format/format.h"
#include "tsdb/engine/tsm1/array_encoding.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/file_mapping.h"

namespace vorn::tsm1 {

namespace {

using file::PathError;

using file::UnixNano;

}  // namespace

// ---- OSFile -----------------------------------------------------------------

OSFile::~OSFile() { (void)Close(); }

// Leaves -1 in the source, so its destructor closes nothing and the descriptor keeps a single
// owner.
OSFile::OSFile(OSFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}

OSFile& OSFile::operator=(OSFile&& o) noexcept {
  // Without this check a self-move would close the very descriptor it is meant to keep.
  if (this != &o) {
    (void)Close();
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

Result<OSFile> OSFile::Open(const std::string& path) {
  auto fd = file::OpenRegular(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return OSFile(*fd, path);
}

Error OSFile::Close() {
  if (fd_ < 0) return Error();
  // The descriptor is given up before the close call, so a failed close is not tried again on a
  // number the system may have reused.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return PathError("close", name_, errno);
  return Error();
}

// ---- mmapAccessor -------------------------------------------------------------

Result<TSMIndex*> mmapAccessor::init(OSFile& f) {
  std::unique_lock lock(mu_);
  if (Error err = verifyVersion(f.fd())) return Fail(err);
  // The file offset is put back to the start after the header check.
  if (::lseek(f.fd(), 0, SEEK_SET) < 0) return Fail(PathError("seek", f.Name(), errno));
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return Fail(PathError("stat", f.Name(), errno));

  // The mapping and the index stay in locals until every step has succeeded. An early return then
  // unmaps them and leaves f with the caller.
  auto mapped = mmap(f.fd(), 0, size_t(st.st_size));
  if (!mapped) return Fail(mapped.error());
  auto section = indexSection(mapped->bytes());
  if (!section) return Fail(section.error());
  auto index = std::make_unique<TSMIndex>();
  if (Error err = index->UnmarshalBinary(*section, releaseIndexPages_)) return Fail(err);

  // Taken before the move below empties mapped. This is where the block area ends, and
  // recordLocked tests every entry against it.
  indexStart_ = uint64_t(section->data() - mapped->data());
  b_ = std::move(*mapped);
  index_ = std::move(index);
  f_ = std::move(f);
  // Starts both counts at 1, so a first free() with no read in between already finds the file
  // idle.
  accessCount_.fetch_add(1);
  freeCount_.store(1);
  return index_.get();
}

void mmapAccessor::releaseIndexBefore(size_t offset) {
  std::shared_lock lock(mu_);
  if (b_.empty()) return;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const size_t end = size_t(std::min<uint64_t>(indexStart_ + offset, b_.size()));
  const uintptr_t base = uintptr_t(b_.data());
  // Rounds down to a page boundary so that the page holding the record itself stays. With
  // 4096-byte pages, a page-aligned base, the index at 10000 and an offset of 3000, end is 13000
  // and the first 12288 bytes are released. If end lies within the first page, nothing is.
  const uintptr_t hi = (base + end) & ~(page - 1);
  if (hi > base) (void)::madvise(reinterpret_cast<void*>(base), hi - base, MADV_DONTNEED);
}

OSFile mmapAccessor::detach() {
  std::unique_lock lock(mu_);
  // The index holds views into the mapping, so it goes first.
  index_.reset();
  (void)munmap(b_);
  return std::move(f_);
}

Error mmapAccessor::close() {
  // The index object is left in place, because TSMReader::Close still calls its Close after this.
  // If unmapping fails, the file stays open.
  std::unique_lock lock(mu_);
  if (b_.empty()) return Error();
  VORN_RETURN_IF_ERROR(munmap(b_));
  return f_.Close();
}

Error mmapAccessor::free() {
  const uint64_t access = accessCount_.load();
  const uint64_t freed = freeCount_.load();
  if (access == 0 && freed == 0) return Error();
  // Differing counts mean there was an access since the last call, so the file is busy and only
  // the mark moves up. For example, 5 accesses against a mark of 3 set the mark to 5; if the next
  // call still finds 5 and 5, the file is idle and both return to 0.
  if (access != freed) {
    freeCount_.store(access);
    return Error();
  }
  accessCount_.store(0);
  freeCount_.store(0);
  // Releasing idle pages is left to the system: the mapping is read-only and
  // file-backed, so clean pages are dropped under memory pressure anyway.
  return Error();
}

std::string mmapAccessor::path() const {
  std::shared_lock lock(mu_);
  return f_.Name();
}

Error mmapAccessor::rename(const std::string& path) {
  incAccess();
  // Exclusive, because path() and the error texts read the name under the shared lock. The name
  // changes only after the rename on disk has succeeded.
  std::unique_lock lock(mu_);
  // An open descriptor and its mapping follow the file to its new name, so
  // views handed out earlier stay valid.
  VORN_RETURN_IF_ERROR(file::RenameFile(f_.Name(), path));
  f_.name_ = path;
  return Error();
}

// The returned span starts at the checksum; callers skip blockChecksumSize bytes to reach the
// block.
Result<std::span<const uint8_t>> mmapAccessor::recordLocked(const IndexEntry& e, std::string_view key) const {
  if (b_.empty()) return Fail(ErrTSMClosed);
  // A record is the checksum and at least the block type byte, and lies
  // between the header and the index.
  const char* problem = nullptr;
  if (e.Offset < int64_t(headerSize)) {
    problem = "offset before the first block";
  } else if (e.Size < blockChecksumSize + 1) {
    // Offset is known not to be negative here, so the casts are exact. Subtracting instead of
    // adding offset and size avoids overflow, and the first test keeps the subtraction from
    // wrapping. With the blocks ending at 1000, an entry at 900 may have size 100 but not 101.
    problem = "size too small for a block record";
  } else if (uint64_t(e.Offset) > indexStart_ || uint64_t(e.Size) > indexStart_ - uint64_t(e.Offset)) {
    problem = "block record reaches past the block area";
  }
  if (problem != nullptr) {
    const std::string where = key.empty() ? f_.Name() : fmt::format("{}: key {}", f_.Name(), format::Quote(key));
    return Failf("{}: invalid index entry (ofs={} siz={}, blocks end at {}): {}", where, e.Offset, e.Size,
                 indexStart_, problem);
  }
  return b_.bytes().subspan(size_t(e.Offset), e.Size);
}

Result<RawBlock> mmapAccessor::readBytes(const IndexEntry& entry, std::string_view key) {
  incAccess();
  std::shared_lock lock(mu_);
  auto rec = recordLocked(entry, key);
  if (!rec) return Fail(rec.error());
  return RawBlock{binaryutil::Uint32BE(rec->data()), rec->subspan(blockChecksumSize)};
}

Result<Values> mmapAccessor::read(std::string_view key, int64_t timestamp) {
  // A key or timestamp without an entry gives an empty list, not an error. The block found is
  // decoded whole, with no pass over deleted ranges as in readAll.
  std::optional<IndexEntry> e = index_->Entry(key, timestamp);
  if (!e) return Values{};
  Values vals;
  if (Error err = readBlockWith(*e, &vals, DecodeBlock)) return Fail(err);
  return vals;
}

Result<Values> mmapAccessor::readAll(std::string_view key) {
  incAccess();
  std::vector<IndexEntry> entries;
  index_->ReadEntries(key, &entries);
  if (entries.empty()) return Values{};
  const std::vector<TimeRange> deleted = index_->TombstoneRange(key);

  std::shared_lock lock(mu_);
  Values out, tmp;
  for (const IndexEntry& e : entries) {
    // A block that one range covers whole is skipped undecoded.
    bool covered = false;
    // Ranges are tested one by one, not joined. A block over 10 to 20 with deletions 0 to 15 and
    // 16 to 30 is still decoded, and Exclude then empties it.
    for (const TimeRange& t : deleted) covered = covered || (t.Min <= e.MinTime && t.Max >= e.MaxTime);
    if (covered) continue;
    auto rec = recordLocked(e, key);
    if (!rec) return Fail(rec.error());
    if (Error err = DecodeBlock(rec->subspan(blockChecksumSize), &tmp)) return Fail(err);
    for (const TimeRange& t : deleted) Exclude(tmp, t.Min, t.Max);
    out.insert(out.end(), std::make_move_iterator(tmp.begin()), std::make_move_iterator(tmp.end()));
  }
  return out;
}

// ---- applyTombstones ----------------------------------------------------------

Error applyTombstones(Tombstoner& ts, const DeleteRangeFn& deleteRange) {
  std::vector<std::string> batch;
  std::vector<std::string> spare;  // key buffers of earlier batches, for reuse
  Tombstone prev, cur;
  // Hands over the batch and keeps its strings, so that later keys can reuse their storage.
  auto flush = [&](int64_t min, int64_t max) {
    deleteRange(batch, min, max);
    for (std::string& k : batch) spare.push_back(std::move(k));
    batch.clear();
  };
  Error err = ts.Walk([&](const Tombstone& t) -> Error {
    cur = t;
    // A batch carries one time range, so a new range sends off the old batch first. Keys A and B
    // over 0 to 10 followed by C over 5 to 6 give one call for A and B and another for C. The
    // empty test also covers the first tombstone, when prev holds nothing yet.
    if (!batch.empty() && (t.Min != prev.Min || t.Max != prev.Max)) flush(prev.Min, prev.Max);
    // Keys are copied: the walk reuses its buffers.
    if (spare.empty()) {
      batch.emplace_back(t.Key);
    } else {
      batch.push_back(std::move(spare.back()));
      spare.pop_back();
      batch.back().assign(t.Key);
    }
    if (batch.size() == tombstoneBatchSize) flush(t.Min, t.Max);
    prev = t;
    return Error();
  });
  // Batches delivered before the failure stay applied; the one still being collected is dropped.
  if (err) return Wrapf(err, "init: read tombstones");
  // A batch left over ends with the last tombstone walked, so cur holds its range.
  if (!batch.empty()) flush(cur.Min, cur.Max);
  return Error();
}

// ---- TSMReader ----------------------------------------------------------------

tsmReaderOption WithMadviseWillNeed(bool willNeed) {
  return [willNeed](TSMReader& r) { r.madviseWillNeed_ = willNeed; };
}

tsmReaderOption WithIndexPagesReleased() {
  return [](TSMReader& r) { r.releaseIndexPages_ = true; };
}

void TSMReader::ReleaseIndexBefore(int idx) {
  std::shared_lock lock(mu_);
  accessor_->releaseIndexBefore(index().RecordOffset(idx));
}

Result<std::unique_ptr<TSMReader>> NewTSMReader(OSFile&& f, std::span<const tsmReaderOption> options) {
  std::unique_ptr<TSMReader> r(new TSMReader());
  // Options must run before the accessor is made, since its constructor copies their flags.
  for (const tsmReaderOption& opt : options) opt(*r);

  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return Fail(PathError("stat", f.Name(), errno));
  r->size_ = int64_t(st.st_size);
  r->lastModified_ = UnixNano(st.st_mtim);

  auto accessor = std::make_unique<mmapAccessor>(r->madviseWillNeed_, r->releaseIndexPages_);
  auto index = accessor->init(f);
  if (!index) return Fail(index.error());
  r->accessor_ = std::move(accessor);

  TSMIndex* idx = *index;
  // The callback keeps a bare pointer to the index, which stays put on the heap while the accessor
  // owns it. Path() needs accessor_ to be set already.
  r->tombstoner_ = std::make_unique<Tombstoner>(r->Path(), [idx](std::string_view key) { return idx->ContainsKey(key); });
  if (Error err = r->applyTombstones()) {
    // init has taken the file by now, so it is handed back to keep the promise that f survives a
    // failure.
    f = r->accessor_->detach();
    return Fail(err);
  }
  return r;
}

TSMReader::~TSMReader() = default;

// Runs at open and again after each batch commit, so new deletions reach the index by the same
// route as stored ones.
Error TSMReader::applyTombstones() {
  TSMIndex& idx = index();
  return tsm1::applyTombstones(*tombstoner_, [&idx](std::vector<std::string>& keys, int64_t min, int64_t max) {
    idx.DeleteRange(keys, min, max);
  });
}

std::string TSMReader::Path() const {
  std::shared_lock lock(mu_);
  return accessor_->path();
}

uint32_t TSMReader::Size() const {
  std::shared_lock lock(mu_);
  return uint32_t(uint64_t(size_));
}

Error TSMReader::Free() {
  std::shared_lock lock(mu_);
  return accessor_->free();
}

bool TSMReader::HasTombstones() {
  std::shared_lock lock(mu_);
  return tombstoner_->HasTombstones();
}

TombstoneStat TSMReader::TombstoneStats() {
  std::shared_lock lock(mu_);
  return tombstoner_->TombstoneStats();
}

std::vector<TimeRange> TSMReader::TombstoneRange(std::string_view key) const {
  std::shared_lock lock(mu_);
  return index().TombstoneRange(key);
}

int64_t TSMReader::LastModified() {
  std::shared_lock lock(mu_);
  TombstoneStat ts = tombstoner_->TombstoneStats();
  // The later of the two times wins: a data file from 100 with a tombstone file from 250 reports
  // 250.
  if (ts.TombstoneExists && ts.LastModified > lastModified_) return ts.LastModified;
  return lastModified_;
}

// Holds no lock of its own, because the getters it calls each take the shared one and must not
// nest. The fields are therefore read one after another, not as a single snapshot.
FileStat TSMReader::Stats() {
  auto [minTime, maxTime] = index().TimeRange();
  auto [minKey, maxKey] = index().KeyRange();
  FileStat s;
  s.Path = Path();
  s.Size = Size();
  s.LastModified = LastModified();
  s.MinTime = minTime;
  s.MaxTime = maxTime;
  s.MinKey = std::string(minKey);
  s.MaxKey = std::string(maxKey);
  s.HasTombstone = HasTombstones();
  return s;
}

Result<RawBlock> TSMReader::readBytes(const IndexEntry& entry, std::string_view key) {
  std::shared_lock lock(mu_);
  return accessor_->readBytes(entry, key);
}

// With no key given, an error about a bad entry names only the file.
Result<RawBlock> TSMReader::ReadBytes(const IndexEntry& entry) { return readBytes(entry, {}); }

Result<Values> TSMReader::Read(std::string_view key, int64_t timestamp) {
  std::shared_lock lock(mu_);
  return accessor_->read(key, timestamp);
}

Result<Values> TSMReader::ReadAll(std::string_view key) {
  std::shared_lock lock(mu_);
  return accessor_->readAll(key);
}

Error TSMReader::ReadAt(const IndexEntry& e, Values* vals) { return readBlockWith(e, vals, DecodeBlock); }

Error TSMReader::ReadFloatBlockAt(const IndexEntry& e, FloatValues* v) { return readList(e, v, DecodeFloatBlock); }
Error TSMReader::ReadIntegerBlockAt(const IndexEntry& e, IntegerValues* v) {
  return readList(e, v, DecodeIntegerBlock);
}
Error TSMReader::ReadUnsignedBlockAt(const IndexEntry& e, UnsignedValues* v) {
  return readList(e, v, DecodeUnsignedBlock);
}
Error TSMReader::ReadStringBlockAt(const IndexEntry& e, StringValues* v) { return readList(e, v, DecodeStringBlock); }
Error TSMReader::ReadBooleanBlockAt(const IndexEntry& e, BooleanValues* v) {
  return readList(e, v, DecodeBooleanBlock);
}

Error TSMReader::ReadFloatArrayBlockAt(const IndexEntry& e, cursors::FloatArray* a) {
  return readBlockWith(e, a, DecodeFloatArrayBlock);
}
Error TSMReader::ReadIntegerArrayBlockAt(const IndexEntry& e, cursors::IntegerArray* a) {
  return readBlockWith(e, a, DecodeIntegerArrayBlock);
}
Error TSMReader::ReadUnsignedArrayBlockAt(const IndexEntry& e, cursors::UnsignedArray* a) {
  return readBlockWith(e, a, DecodeUnsignedArrayBlock);
}
Error TSMReader::ReadStringArrayBlockAt(const IndexEntry& e, cursors::StringArray* a) {
  return readBlockWith(e, a, DecodeStringArrayBlock);
}
Error TSMReader::ReadBooleanArrayBlockAt(const IndexEntry& e, cursors::BooleanArray* a) {
  return readBlockWith(e, a, DecodeBooleanArrayBlock);
}

void TSMReader::Ref() { refs_.fetch_add(1); }

void TSMReader::Unref() {
  // fetch_sub returns the count before the decrement, so 1 is the last valid release and 0 means
  // there was no reference to give back.
  if (refs_.fetch_sub(1) <= 0) {
    std::fputs("tsm1: Unref without a matching Ref\n", stderr);
    std::abort();
  }
  refs_.notify_all();
}

Error TSMReader::Close() {
  // Waits before taking the lock, since a holder of a reference may need the shared lock to finish
  // its read. wait(n) returns once the count differs from n, so a drop from 2 to 1 loops and waits
  // again on 1.
  for (int64_t n = refs_.load(); n != 0; n = refs_.load()) refs_.wait(n);
  std::unique_lock lock(mu_);
  VORN_RETURN_IF_ERROR(accessor_->close());
  return index().Close();
}

Error TSMReader::Remove() {
  std::unique_lock lock(mu_);
  const std::string path = accessor_->path();
  if (refs_.load() > 0) return ErrFileInUse;
  // A file already gone counts as removed, so a repeated call still gets to the tombstone file.
  // The path is known even after Close, which keeps the name.
  if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return tombstoner_->Delete();
}

Error TSMReader::Rename(const std::string& path) {
  std::unique_lock lock(mu_);
  return accessor_->rename(path);
}

// ---- Deletes ------------------------------------------------------------------

Error TSMReader::Delete(const std::vector<std::string>& keys) {
  // The delete lock keeps a batch from committing in between, and keeps
  // index deletes from running at the same time.
  deleteMu_.acquire();
  Error err = tombstoner_->Add(keys);
  if (!err) err = tombstoner_->Flush();
  // The index changes only when the tombstones were flushed. Otherwise keys would vanish now and
  // return at the next open.
  if (!err) {
    std::vector<std::string> sorted(keys);
    index().Delete(sorted);
  }
  deleteMu_.release();
  return err;
}

Error TSMReader::DeleteRange(const std::vector<std::string>& keys, int64_t minTime, int64_t maxTime) {
  // Returns before a batch is opened, so an empty list never waits for the delete lock.
  if (keys.empty()) return Error();
  std::unique_ptr<BatchDeleter> batch = BatchDelete();
  if (Error err = batch->DeleteRange(keys, minTime, maxTime)) {
    (void)batch->Rollback();
    return err;
  }
  return batch->Commit();
}

std::unique_ptr<BatchDeleter> TSMReader::BatchDelete() {
  // The lock taken here passes to the batch, whose release() gives it back.
  deleteMu_.acquire();
  return std::make_unique<batchDelete>(this);
}

batchDelete::~batchDelete() {
  if (!finished_) (void)Rollback();
}

void batchDelete::release() {
  // Commit and Rollback test this flag first, so the semaphore is released once per batch; a
  // second release would exceed its limit of one.
  finished_ = true;
  r_->deleteMu_.release();
}

Error batchDelete::DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) {
  if (finished_) return NewError("batch delete: the batch is already committed or rolled back");
  if (keys.empty()) return Error();
  // Uses the first and last key as bounds, which is why the keys must ascend. Keys b to d against
  // a file holding e to z record nothing and succeed. Overlap alone does not prove that the file
  // has one of the keys.
  if (!r_->index().OverlapsKeyRange(keys.front(), keys.back())) return Error();
  if (!r_->index().OverlapsTimeRange(min, max)) return Error();
  return r_->tombstoner_->AddRange(keys, min, max);
}

Error batchDelete::Commit() {
  if (finished_) return Error();
  Error err = r_->tombstoner_->Flush();
  if (!err) err = r_->applyTombstones();
  // The batch ends even when the flush or the replay failed: the lock is free again, and a later
  // Commit or Rollback does nothing and returns no error.
  release();
  return err;
}

Error batchDelete::Rollback() {
  if (finished_) return Error();
  Error err = r_->tombstoner_->Rollback();
  release();
  return err;
}

Error BatchDeleters::forEach(const std::function<Error(BatchDeleter&)>& op) {
  std::mutex mu;
  Error last;
  std::vector<std::thread> tasks;
  tasks.reserve(deleters_.size());
  for (auto& d : deleters_) {
    // The deleter's pointer is captured by value because the loop variable changes. The other
    // captures are references, which hold because every thread is joined before the return. A
    // failure in one task does not stop the rest.
    tasks.emplace_back([&, d = d.get()] {
      Error err = op(*d);
      if (err) {
        std::lock_guard lock(mu);
        last = err;
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  return last;
}

Error BatchDeleters::Commit() {
  return forEach([](BatchDeleter& d) { return d.Commit(); });
}

Error BatchDeleters::DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) {
  return forEach([&](BatchDeleter& d) { return d.DeleteRange(keys, min, max); });
}

Error BatchDeleters::Rollback() {
  return forEach([](BatchDeleter& d) { return d.Rollback(); });
}

// ---- BlockIterator ------------------------------------------------------------

std::unique_ptr<BlockIterator> TSMReader::BlockIterator() { return std::make_unique<tsm1::BlockIterator>(this); }

BlockIterator::BlockIterator(TSMReader* r) : r_(r), n_(r->KeyCount()) {}

bool BlockIterator::Next() {
  if (err_) return false;
  // Adding to pos_ instead of subtracting from the size keeps this right for an empty cache, as
  // before the first key. A key with three entries is served at positions 0, 1 and 2, and then the
  // next key is loaded.
  if (pos_ + 1 < cache_.size()) {
    ++pos_;
    return true;
  }
  cache_.clear();
  pos_ = 0;
  if (i_ >= n_) return false;
  auto [key, typ] = r_->Key(i_, &cache_);
  key_ = key;
  typ_ = typ;
  ++i_;
  // A changed key count means positions have shifted, so i_ may skip or repeat keys. The error
  // sticks and ends the walk.
  if (r_->KeyCount() != n_) {
    err_ = NewError("delete during iteration");
    cache_.clear();
    return false;
  }
  return !cache_.empty();
}

// Does not move the iterator, so repeated calls give the same block. A failed block read is
// remembered and stops Next, while a call without a current block is not.
Result<IteratedBlock> BlockIterator::Read() {
  if (err_) return Fail(err_);
  if (pos_ >= cache_.size()) return Fail(NewError("block iterator: Read without a current block"));
  const IndexEntry& e = cache_[pos_];
  auto raw = r_->readBytes(e, key_);
  if (!raw) {
    err_ = raw.error();
    return Fail(err_);
  }
  return IteratedBlock{key_, e.MinTime, e.MaxTime, typ_, raw->checksum, raw->block};
}

std::string_view BlockIterator::PeekNext() const {
  if (pos_ + 1 < cache_.size()) return key_;
  // i_ already points past the loaded key. With two blocks for a and one for b, this gives a at
  // the first block, b at the second and an empty view at the last.
  if (i_ < n_) return r_->KeyAt(i_).first;
  return {};
}

}  // namespace vorn::tsm1
