// Reader of finished TSM data files (layout in file_format.h).
//
// A TSMReader maps its file whole and read-only, builds the file's index
// over the mapped bytes, applies the deletions of the file's tombstone file,
// and serves keys, index entries and raw or decoded blocks. It records new
// deletions alone or in batches, renames the file under its live mapping and
// removes it. Readers are kept open by references: Close waits until every
// Ref has been matched by an Unref.
//
// Keys and raw blocks handed out are views into the mapping: they stay valid
// until the reader is closed (a rename keeps the mapping). No index query
// (keys, entries, Stats, BlockIterator, deletes) may be made after Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/mmap/mmap.h"
#include "tsdb/cursors/arrays.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/index.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/file_store_observer.h"

namespace vorn::tsm1 {

inline const Error ErrTSMClosed = NewError("tsm file closed");
inline const Error ErrFileInUse = NewError("file still in use");

// An open file descriptor and the name it was opened by. Closed on
// destruction.
class OSFile {
 public:
  OSFile() = default;
  ~OSFile();
  OSFile(const OSFile&) = delete;
  OSFile& operator=(const OSFile&) = delete;
  OSFile(OSFile&& o) noexcept;
  OSFile& operator=(OSFile&& o) noexcept;

  // Opens path read-only.
  static Result<OSFile> Open(const std::string& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }
  // Closes the descriptor; the name is kept. Closing a closed file succeeds.
  Error Close();

 private:
  friend class mmapAccessor;
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

// The summary of one TSM file. The keys are copies.
struct FileStat {
  std::string Path;
  bool HasTombstone = false;
  uint32_t Size = 0;
  int64_t LastModified = 0;  // nanoseconds since the Unix epoch
  int64_t MinTime = 0, MaxTime = 0;
  std::string MinKey, MaxKey;

  bool OverlapsTimeRange(int64_t min, int64_t max) const { return MinTime <= max && MaxTime >= min; }
  // False when either bound is empty.
  bool OverlapsKeyRange(std::string_view min, std::string_view max) const {
    return !min.empty() && !max.empty() && std::string_view(MinKey) <= max && std::string_view(MaxKey) >= min;
  }
  // MinKey <= key <= MaxKey.
  bool ContainsKey(std::string_view key) const {
    return std::string_view(MinKey) <= key && key <= std::string_view(MaxKey);
  }
};

// A raw block record: the stored CRC-32 and the block bytes after it (a view
// into the reader's mapping; the checksum is not verified).
struct RawBlock {
  uint32_t checksum = 0;
  std::span<const uint8_t> block;
};

// Block access of one reader: owns the open file and its mapping, and the
// index built over it. Every block read checks its entry against the block
// area before touching the mapping.
class mmapAccessor {
 public:
  explicit mmapAccessor(bool willNeed, bool releaseIndexPages = false)
      : mmapWillNeed_(willNeed), releaseIndexPages_(releaseIndexPages) {}
  mmapAccessor(const mmapAccessor&) = delete;
  mmapAccessor& operator=(const mmapAccessor&) = delete;

  // Checks the header of f, maps it whole and parses its index. The
  // accessor keeps f only on success; on failure f stays with the caller and
  // nothing mapped is kept.
  Result<TSMIndex*> init(OSFile& f);
  // Drops the index and the mapping and hands the file back.
  OSFile detach();
  // Unmaps and closes the file. Closing an accessor without a mapping
  // succeeds and leaves the file alone.
  Error close();
  // Releases idle memory: a no-op here besides the access bookkeeping.
  Error free();
  // The file's name; kept after close.
  std::string path() const;
  // Moves the file to path; the descriptor and the mapping stay valid.
  Error rename(const std::string& path);

  // The stored checksum and the block bytes of entry. `key`, when given,
  // names the entry in errors.
  Result<RawBlock> readBytes(const IndexEntry& entry, std::string_view key = {});
  // Decodes the block of entry with decode(block bytes, out).
  template <typename Out, typename Decode>
  Error readBlockWith(const IndexEntry& entry, Out* out, Decode decode) {
    incAccess();
    std::shared_lock lock(mu_);
    auto rec = recordLocked(entry, {});
    if (!rec) return rec.error();
    return decode(rec->subspan(blockChecksumSize), out);
  }
  // The values of the key's first block that holds timestamp; empty when
  // none does.
  Result<Values> read(std::string_view key, int64_t timestamp);
  // Every value of the key in entry order, less the deleted ones.
  Result<Values> readAll(std::string_view key);

  TSMIndex& index() { return *index_; }
  // Lets the whole pages of the mapping before the index byte at offset
  // leave the resident set.
  void releaseIndexBefore(size_t offset);
  uint64_t accessCount() const { return accessCount_.load(); }
  uint64_t freeCount() const { return freeCount_.load(); }

 private:
  void incAccess() { accessCount_.fetch_add(1, std::memory_order_relaxed); }
  // The block bytes of entry (after its checksum); the shared lock must be
  // held. ErrTSMClosed once unmapped; an error naming key and entry when the
  // entry does not lie within the block area.
  Result<std::span<const uint8_t>> recordLocked(const IndexEntry& entry, std::string_view key) const;

  std::atomic<uint64_t> accessCount_{0};
  std::atomic<uint64_t> freeCount_{0};
  bool mmapWillNeed_;
  bool releaseIndexPages_;
  mutable std::shared_mutex mu_;
  OSFile f_;
  vorn::mmap::Mapping b_;
  uint64_t indexStart_ = 0;
  // Views into b_: destroyed before it.
  std::unique_ptr<TSMIndex> index_;
};

class TSMReader;

// Records deletions for one or more files until Commit or Rollback.
class BatchDeleter {
 public:
  virtual ~BatchDeleter() = default;
  virtual Error Commit() = 0;
  // Keys are expected in ascending order.
  virtual Error DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) = 0;
  virtual Error Rollback() = 0;
};

// One batch of deletes of one reader. It holds the reader's delete lock from
// its creation until Commit or Rollback (or its destruction, which rolls back
// an unfinished batch). The reader must outlive it.
class batchDelete final : public BatchDeleter {
 public:
  explicit batchDelete(TSMReader* r) : r_(r) {}
  ~batchDelete() override;
  batchDelete(const batchDelete&) = delete;
  batchDelete& operator=(const batchDelete&) = delete;

  Error Commit() override;
  Error DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) override;
  Error Rollback() override;

 private:
  void release();
  TSMReader* r_;
  bool finished_ = false;
};

// The same operations over several deleters, one task per deleter. The
// result is the failure that arrived last; every task has finished when a
// call returns.
class BatchDeleters final : public BatchDeleter {
 public:
  BatchDeleters() = default;
  explicit BatchDeleters(std::vector<std::unique_ptr<BatchDeleter>> d) : deleters_(std::move(d)) {}

  void push_back(std::unique_ptr<BatchDeleter> d) { deleters_.push_back(std::move(d)); }
  size_t size() const { return deleters_.size(); }

  Error Commit() override;
  Error DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) override;
  Error Rollback() override;

 private:
  Error forEach(const std::function<Error(BatchDeleter&)>& op);
  std::vector<std::unique_ptr<BatchDeleter>> deleters_;
};

// One block of a BlockIterator.
struct IteratedBlock {
  std::string_view key;
  int64_t minTime = 0, maxTime = 0;
  uint8_t type = 0;
  uint32_t checksum = 0;
  std::span<const uint8_t> block;  // view into the reader's mapping
};

// Walks every block of a reader in key order, then entry order. The reader
// must outlive the iterator.
class BlockIterator {
 public:
  explicit BlockIterator(TSMReader* r);

  // Moves to the next block; false at the end or after an error.
  bool Next();
  // The block that the last successful Next moved to.
  Result<IteratedBlock> Read();
  // The current key while it has a further block; otherwise another key
  // (the next one to load) or empty.
  std::string_view PeekNext() const;
  Error Err() const { return err_; }

 private:
  TSMReader* r_;
  int i_ = 0;
  int n_ = 0;
  std::string_view key_;
  uint8_t typ_ = 0;
  std::vector<IndexEntry> cache_;
  size_t pos_ = 0;  // position of the current entry in cache_
  Error err_;
};

// Applies the tombstones that a walk of `ts` yields: runs of tombstones with
// equal ranges reach deleteRange in file order, in batches of at most
// tombstoneBatchSize keys.
inline constexpr size_t tombstoneBatchSize = 4096;
using DeleteRangeFn = std::function<void(std::vector<std::string>& keys, int64_t min, int64_t max)>;
Error applyTombstones(Tombstoner& ts, const DeleteRangeFn& deleteRange);

// Options applied to a reader before its file is opened.
using tsmReaderOption = std::function<void(TSMReader&)>;
tsmReaderOption WithMadviseWillNeed(bool willNeed);
// For a reader that walks its keys once, in order: the index's pages leave
// the process's resident set as the index is parsed, and
// ReleaseIndexBefore lets go of those the walk touched again. The bytes stay
// readable: they are read again from the file when next touched.
tsmReaderOption WithIndexPagesReleased();

// The read interface of one TSM file.
class TSMFile {
 public:
  virtual ~TSMFile() = default;

  virtual std::unique_ptr<BatchDeleter> BatchDelete() = 0;
  virtual std::unique_ptr<tsm1::BlockIterator> BlockIterator() = 0;
  virtual Error Close() = 0;
  virtual bool Contains(std::string_view key) const = 0;
  virtual bool ContainsValue(std::string_view key, int64_t ts) const = 0;
  virtual Error Delete(const std::vector<std::string>& keys) = 0;
  virtual Error DeleteRange(const std::vector<std::string>& keys, int64_t minTime, int64_t maxTime) = 0;
  virtual std::vector<IndexEntry> Entries(std::string_view key) const = 0;
  virtual Error Free() = 0;
  virtual bool HasTombstones() = 0;
  virtual bool InUse() const = 0;
  virtual std::pair<std::string_view, uint8_t> KeyAt(int idx) const = 0;
  virtual int KeyCount() const = 0;
  virtual std::pair<std::string_view, std::string_view> KeyRange() const = 0;
  virtual bool OverlapsKeyRange(std::string_view min, std::string_view max) const = 0;
  virtual bool OverlapsTimeRange(int64_t min, int64_t max) const = 0;
  virtual std::string Path() const = 0;
  virtual void ReadEntries(std::string_view key, std::vector<IndexEntry>* entries) const = 0;
  virtual void Ref() = 0;
  virtual Error Remove() = 0;
  virtual Error Rename(const std::string& path) = 0;
  virtual int Seek(std::string_view key) const = 0;
  virtual uint32_t Size() const = 0;
  // Block reads: list forms decode into *vals (its storage reused; emptied
  // on failure), array forms into *a.
  virtual Result<Values> Read(std::string_view key, int64_t timestamp) = 0;
  virtual Error ReadAt(const IndexEntry& entry, Values* vals) = 0;
  virtual Error ReadFloatBlockAt(const IndexEntry& entry, FloatValues* vals) = 0;
  virtual Error ReadIntegerBlockAt(const IndexEntry& entry, IntegerValues* vals) = 0;
  virtual Error ReadUnsignedBlockAt(const IndexEntry& entry, UnsignedValues* vals) = 0;
  virtual Error ReadStringBlockAt(const IndexEntry& entry, StringValues* vals) = 0;
  virtual Error ReadBooleanBlockAt(const IndexEntry& entry, BooleanValues* vals) = 0;
  virtual Error ReadFloatArrayBlockAt(const IndexEntry& entry, cursors::FloatArray* a) = 0;
  virtual Error ReadIntegerArrayBlockAt(const IndexEntry& entry, cursors::IntegerArray* a) = 0;
  virtual Error ReadUnsignedArrayBlockAt(const IndexEntry& entry, cursors::UnsignedArray* a) = 0;
  virtual Error ReadStringArrayBlockAt(const IndexEntry& entry, cursors::StringArray* a) = 0;
  virtual Error ReadBooleanArrayBlockAt(const IndexEntry& entry, cursors::BooleanArray* a) = 0;
  virtual FileStat Stats() = 0;
  virtual std::pair<int64_t, int64_t> TimeRange() const = 0;
  virtual std::vector<tsm1::TimeRange> TombstoneRange(std::string_view key) const = 0;
  virtual TombstoneStat TombstoneStats() = 0;
  virtual Result<uint8_t> Type(std::string_view key) const = 0;
  virtual void Unref() = 0;
};

// Thread-safe. Lock order: the reader's lock, then the accessor's; the
// delete lock, then the tombstoner's, then the index's.
class TSMReader final : public TSMFile {
 public:
  ~TSMReader() override;
  TSMReader(const TSMReader&) = delete;
  TSMReader& operator=(const TSMReader&) = delete;

  // Opens a batch; waits while another batch of this reader is open.
  std::unique_ptr<BatchDeleter> BatchDelete() override;
  std::unique_ptr<tsm1::BlockIterator> BlockIterator() override;
  // Waits for every reference to be released, then unmaps and closes the
  // file. Block reads fail with ErrTSMClosed afterwards.
  Error Close() override;
  bool Contains(std::string_view key) const override { return index().Contains(key); }
  bool ContainsValue(std::string_view key, int64_t ts) const override { return index().ContainsValue(key, ts); }
  // Deletes the keys for all time. Takes the delete lock, so it waits while
  // a batch of this reader is open (and must not be called by its owner).
  Error Delete(const std::vector<std::string>& keys) override;
  Error DeleteRange(const std::vector<std::string>& keys, int64_t minTime, int64_t maxTime) override;
  std::vector<IndexEntry> Entries(std::string_view key) const override { return index().Entries(key); }
  Error Free() override;
  bool HasTombstones() override;
  bool InUse() const override { return refs_.load() > 0; }
  std::pair<std::string_view, uint8_t> KeyAt(int idx) const override { return index().KeyAt(idx); }
  // The keys at positions begin to end - 1, appended to *out: views into
  // the mapped index, valid until Close.
  void KeysAt(int begin, int end, std::vector<std::string_view>* out) const { index().KeysAt(begin, end, out); }
  // Lets the mapped pages before the index record of the key at position
  // idx leave the process's resident set (see WithIndexPagesReleased).
  void ReleaseIndexBefore(int idx);
  int KeyCount() const override { return index().KeyCount(); }
  std::pair<std::string_view, std::string_view> KeyRange() const override { return index().KeyRange(); }
  bool OverlapsKeyRange(std::string_view min, std::string_view max) const override {
    return index().OverlapsKeyRange(min, max);
  }
  bool OverlapsTimeRange(int64_t min, int64_t max) const override { return index().OverlapsTimeRange(min, max); }
  std::string Path() const override;
  void ReadEntries(std::string_view key, std::vector<IndexEntry>* entries) const override {
    index().ReadEntries(key, entries);
  }
  void Ref() override;
  // Unlinks the file, then its tombstone file; refused while referenced.
  Error Remove() override;
  // Moves the file to path; reads keep working on the same mapping. The
  // tombstone file keeps its name.
  Error Rename(const std::string& path) override;
  int Seek(std::string_view key) const override { return index().Seek(key); }
  uint32_t Size() const override;
  Result<Values> Read(std::string_view key, int64_t timestamp) override;
  Error ReadAt(const IndexEntry& entry, Values* vals) override;
  Error ReadFloatBlockAt(const IndexEntry& entry, FloatValues* vals) override;
  Error ReadIntegerBlockAt(const IndexEntry& entry, IntegerValues* vals) override;
  Error ReadUnsignedBlockAt(const IndexEntry& entry, UnsignedValues* vals) override;
  Error ReadStringBlockAt(const IndexEntry& entry, StringValues* vals) override;
  Error ReadBooleanBlockAt(const IndexEntry& entry, BooleanValues* vals) override;
  Error ReadFloatArrayBlockAt(const IndexEntry& entry, cursors::FloatArray* a) override;
  Error ReadIntegerArrayBlockAt(const IndexEntry& entry, cursors::IntegerArray* a) override;
  Error ReadUnsignedArrayBlockAt(const IndexEntry& entry, cursors::UnsignedArray* a) override;
  Error ReadStringArrayBlockAt(const IndexEntry& entry, cursors::StringArray* a) override;
  Error ReadBooleanArrayBlockAt(const IndexEntry& entry, cursors::BooleanArray* a) override;
  FileStat Stats() override;
  std::pair<int64_t, int64_t> TimeRange() const override { return index().TimeRange(); }
  std::vector<tsm1::TimeRange> TombstoneRange(std::string_view key) const override;
  TombstoneStat TombstoneStats() override;
  Result<uint8_t> Type(std::string_view key) const override { return index().Type(key); }
  void Unref() override;

  // Every value of the key in time order, less the deleted ones; empty for
  // a key the file lacks.
  Result<Values> ReadAll(std::string_view key);
  // The stored checksum and the bytes of a block.
  Result<RawBlock> ReadBytes(const IndexEntry& entry);
  // The key, block type and entries (into *entries) at a position.
  std::pair<std::string_view, uint8_t> Key(int idx, std::vector<IndexEntry>* entries) const {
    return index().Key(idx, entries);
  }
  uint32_t IndexSize() const { return index().Size(); }
  int64_t LastModified();
  // The observer told about tombstone files before they are put in place;
  // it must outlive the reader.
  void WithObserver(tsdb::FileStoreObserver* obs) { tombstoner_->WithObserver(obs); }

  // The reader's block access, whose counts tell idle files from busy ones.
  const mmapAccessor& accessor() const { return *accessor_; }

 private:
  friend Result<std::unique_ptr<TSMReader>> NewTSMReader(OSFile&& f, std::span<const tsmReaderOption> options);
  friend tsmReaderOption WithMadviseWillNeed(bool willNeed);
  friend tsmReaderOption WithIndexPagesReleased();
  friend class batchDelete;
  friend class tsm1::BlockIterator;
  TSMReader() = default;

  const TSMIndex& index() const { return accessor_->index(); }
  TSMIndex& index() { return accessor_->index(); }
  Error applyTombstones();
  Result<RawBlock> readBytes(const IndexEntry& entry, std::string_view key);
  // The accessor, set once when the reader is made, holds its own lock
  // over the mapping for the read and its decode, and a close waits for
  // it; the reader's lock is not taken again for each block.
  template <typename Out, typename Decode>
  Error readBlockWith(const IndexEntry& entry, Out* out, Decode decode) {
    return accessor_->readBlockWith(entry, out, decode);
  }
  // A list-form read: the list is emptied on failure.
  template <typename V, typename Decode>
  Error readList(const IndexEntry& entry, std::vector<V>* vals, Decode decode) {
    Error err = readBlockWith(entry, vals, decode);
    if (err) vals->clear();
    return err;
  }

  std::atomic<int64_t> refs_{0};
  bool madviseWillNeed_ = false;
  bool releaseIndexPages_ = false;
  mutable std::shared_mutex mu_;
  std::unique_ptr<mmapAccessor> accessor_;
  std::unique_ptr<Tombstoner> tombstoner_;
  int64_t size_ = 0;
  int64_t lastModified_ = 0;
  // Held from BatchDelete to Commit or Rollback, which may run on another
  // task than the one that opened the batch.
  std::binary_semaphore deleteMu_{1};
};

// Opens a reader over f. On success the reader owns f; on failure f is left
// as it was and nothing the call made is kept.
Result<std::unique_ptr<TSMReader>> NewTSMReader(OSFile&& f, std::span<const tsmReaderOption> options = {});
inline Result<std::unique_ptr<TSMReader>> NewTSMReader(OSFile&& f, std::initializer_list<tsmReaderOption> options) {
  return NewTSMReader(std::move(f), std::span<const tsmReaderOption>(options.begin(), options.size()));
}

}  // namespace vorn::tsm1
