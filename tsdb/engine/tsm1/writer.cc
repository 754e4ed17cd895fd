/*
 * Builds a TSM file front to back: checksummed blocks pass through a buffered writer to the
 * output, while the offset, size and time range of each go to an index that is appended after the
 * last block. The index holds the entries of one key at a time and encodes them as a record when a
 * new key arrives, so keys must come in sorted order. The writer asks the index to accept a key
 * before any block bytes go out. The file position it keeps serves both as the next block's offset
 * and, while zero, as the sign that the header is still due.
 */
#include "tsdb/engine/tsm1/writer.h"
#include "pkg/file/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <isa-l/crc.h>
#include <limits>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/engine/tsm1/encoding.h"

namespace vorn::tsm1 {

namespace {

// Buffer sizes of the file writer, the in-memory index and the spool file.
constexpr size_t kOutputBufferSize = 1 << 20;
constexpr size_t kMemoryIndexBufferSize = 4096;
constexpr size_t kMemoryIndexInitialCapacity = 1 << 20;
constexpr size_t kSpoolBufferSize = 1 << 20;
// Chunk size of the copy of an in-memory index.
constexpr size_t kCopyChunkSize = 32768;

using file::PathError;

// A key record holding more entries than its count field can.
Error TooManyEntries(std::string_view key, size_t count) {
  return Errorf("key '{}' exceeds max index entries: {} > {}", key, count, maxIndexEntries);
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t Cap32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max())); }

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies chunks produced by `read` (which returns the bytes it placed in buf,
// 0 at the end) to out, syncing syncTarget every fsyncEvery bytes.
template <typename ReadFn>
Result<uint64_t> copyBuffer(WriteSink* syncTarget, WriteSink& out, std::span<uint8_t> buf, ReadFn read) {
  uint64_t total = 0, lastSync = 0;
  for (;;) {
    Result<size_t> n = read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (Error err = out.Write(buf.first(*n))) return Fail(err);
    total += *n;
    // The distance is measured from the last sync and must exceed fsyncEvery, so syncs fall on
    // chunk boundaries. A tail shorter than that is left to the caller to sync.
    if (total - lastSync > fsyncEvery) {
      if (syncTarget != nullptr) {
        if (Error err = syncTarget->Sync()) return Fail(err);
      }
      lastSync = total;
    }
  }
}

}  // namespace

// ---- directIndex ------------------------------------------------------------

directIndex::directIndex() {
  buf_.data.reserve(kMemoryIndexInitialCapacity);
  w_ = std::make_unique<BufferedWriter>(&buf_, kMemoryIndexBufferSize);
}

directIndex::directIndex(std::unique_ptr<FileSink> spool) : fd_(std::move(spool)) {
  // The path is copied because Close and Remove unlink the file after its descriptor has been
  // closed.
  spoolPath_ = *fd_->Name();
  w_ = std::make_unique<BufferedWriter>(fd_.get(), kSpoolBufferSize);
}

// A spool file that neither Close nor Remove took away is deleted, so that
// it cannot block the next writer of the same file.
directIndex::~directIndex() {
  if (fd_ != nullptr && fd_->fd() >= 0) (void)Remove();
}

Result<std::unique_ptr<directIndex>> directIndex::NewDiskIndex(const std::string& spoolPath) {
  // O_EXCL makes a second writer of the same spool path fail instead of mixing its records with
  // the first one's. Reading is needed too, since WriteTo copies the records back through this
  // same descriptor.
  auto f = FileSink::Open(spoolPath, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!f) return Fail(f.error());
  return std::unique_ptr<directIndex>(new directIndex(std::move(*f)));
}

Error directIndex::CheckAdd(std::string_view key) {
  if (err_) return err_;
  if (!hasKey_) return Error();
  if (key < key_) return Errorf("keys must be added in sorted order: {} < {}", key, key_);
  // Exactly maxIndexEntries entries still fit a record; one more does not. Further entries for the
  // current key pass this check, and the failure surfaces when a new key would force the record
  // out.
  if (key > key_ && indexEntries_.entries.size() > maxIndexEntries) {
    // The current record can never be written: the index fails for good.
    err_ = TooManyEntries(key_, indexEntries_.entries.size());
    return err_;
  }
  return Error();
}

Error directIndex::Add(std::string_view key, uint8_t blockType, int64_t minTime, int64_t maxTime, int64_t offset,
                       uint32_t size) {
  if (Error err = CheckAdd(key)) return err;
  IndexEntry e{minTime, maxTime, offset, size};
  // A repeated key extends the current record, which keeps the block type of the key's first
  // entry; blockType is not looked at here.
  if (hasKey_ && key == key_) {
    indexEntries_.entries.push_back(e);
    size_ += indexEntrySize;
    return Error();
  }
  if (hasKey_) {
    // The previous key's record must be out before key_ is replaced, because writeRecord takes the
    // key and its entries from these members.
    if (Error err = flush()) {
      err_ = err;
      return err;
    }
  }
  hasKey_ = true;
  key_.assign(key);
  indexEntries_.Type = blockType;
  indexEntries_.entries.push_back(e);
  // For key "cpu" this adds 3 + 4 + 28 = 35; a second block of the same key adds 28 more, giving
  // 63.
  size_ += key.size() + indexKeyLengthSize + indexCountSize + indexEntrySize;
  ++keyCount_;
  return Error();
}

std::span<const IndexEntry> directIndex::Entries(std::string_view key) const {
  // After a flush there is no current key, so even the key just written yields an empty view.
  if (!hasKey_ || key != key_) return {};
  return indexEntries_.entries;
}

std::optional<IndexEntry> directIndex::Entry(std::string_view key, int64_t t) const {
  for (const IndexEntry& e : Entries(key)) {
    if (e.Contains(t)) return e;
  }
  return std::nullopt;
}

uint32_t directIndex::Size() const { return Cap32(size_); }

Error directIndex::writeRecord() {
  const size_t count = indexEntries_.entries.size();
  // Checked again because WriteTo flushes the last key without passing through CheckAdd, and a
  // larger count would be cut to 16 bits below.
  if (count > maxIndexEntries) return TooManyEntries(key_, count);
  // Entries arrive in the order of the blocks, which need not be time order; the record stores
  // them by minimum time.
  indexEntries_.SortByMinTime();
  uint8_t head[3];
  // The length field has 16 bits, so the cast relies on callers bounding the key, as tsmWriter
  // does with maxKeyLength. For "cpu" the bytes are 00 03.
  binaryutil::PutUint16BE(head, uint16_t(key_.size()));
  if (Error err = w_->Write({head, 2})) return Wrapf(err, "write: writer key length error");
  if (Error err = w_->Write(AsBytes(key_))) return Wrapf(err, "write: writer key error");
  head[0] = indexEntries_.Type;
  binaryutil::PutUint16BE(head + 1, uint16_t(count));
  if (Error err = w_->Write({head, 3})) {
    return Wrapf(err, "write: writer block type and count error");
  }
  uint8_t entry[indexEntrySize];
  for (const IndexEntry& e : indexEntries_.entries) {
    e.EncodeTo(entry);
    if (Error err = w_->Write(entry)) return Wrapf(err, "write: writer entries error");
  }
  return Error();
}

Error directIndex::flush() {
  if (!hasKey_) return Error();
  if (Error err = writeRecord()) return err;
  // The key state is cleared after the record has been written. On a failed write the entries
  // stay, and the callers keep the error in err_ so that nothing is added to them.
  hasKey_ = false;
  key_.clear();
  indexEntries_.Type = 0;
  indexEntries_.entries.clear();
  if (fd_ != nullptr && size_ - lastSync_ > fsyncEvery) {
    if (Error err = fd_->Sync()) return err;
    lastSync_ = size_;
  }
  return Error();
}

Result<uint64_t> directIndex::WriteTo(WriteSink& out) {
  if (err_) return Fail(err_);
  if (Error err = flush()) {
    err_ = err;
    return Fail(err);
  }
  // Records may still sit in w_; without this step the copy below would miss the end of the index.
  if (Error err = w_->Flush()) {
    err_ = err;
    return Fail(err);
  }
  if (fd_ == nullptr) {
    std::vector<uint8_t> chunk(kCopyChunkSize);
    size_t pos = 0;
    auto n = copyBuffer(f_, out, chunk, [&](std::span<uint8_t> buf) -> Result<size_t> {
      size_t k = std::min(buf.size(), buf_.data.size() - pos);
      std::memcpy(buf.data(), buf_.data.data() + pos, k);
      pos += k;
      return k;
    });
    // Drops what was read, even when writing it to out failed. A second call in memory mode
    // therefore finds nothing of it left.
    buf_.data.erase(0, pos);
    return n;
  }
  std::vector<uint8_t> chunk(kSpoolBufferSize);
  off_t pos = 0;
  const int fd = fd_->fd();
  return copyBuffer(f_, out, chunk, [&](std::span<uint8_t> buf) -> Result<size_t> {
    for (;;) {
      // Reading at an explicit offset leaves the descriptor's own position alone, and each call
      // starts again from the beginning of the spool file. A result of 0 at the end of the file
      // ends copyBuffer.
      ssize_t r = ::pread(fd, buf.data(), buf.size(), pos);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(PathError("read", spoolPath_, errno));
      pos += r;
      return size_t(r);
    }
  });
}

Result<std::vector<uint8_t>> directIndex::MarshalBinary() {
  StringSink out;
  if (auto n = WriteTo(out); !n) return Fail(n.error());
  return std::vector<uint8_t>(out.data.begin(), out.data.end());
}

Error directIndex::Close() {
  // A failed flush does not stop the clean-up: the descriptor is still closed and the file
  // unlinked, and the first error is the one returned.
  Error err = w_->Flush();
  if (fd_ == nullptr) return err;
  if (fd_->fd() >= 0) {
    if (Error cerr = fd_->Close(); cerr && !err) err = cerr;
  }
  if (::unlink(spoolPath_.c_str()) != 0 && errno != ENOENT && !err) err = PathError("remove", spoolPath_, errno);
  return err;
}

Error directIndex::Remove() {
  if (fd_ == nullptr) return Error();
  if (fd_->fd() >= 0) (void)fd_->Close();
  // Unlike in Close, a spool file that is already gone counts as an error here.
  if (::unlink(spoolPath_.c_str()) != 0) return PathError("remove", spoolPath_, errno);
  return Error();
}

// ---- tsmWriter --------------------------------------------------------------

std::string spoolPathFor(std::string_view outputName) {
  // "a.tsm.tmp" gives "a.idx.tmp", while "a.tsm" keeps its ending and gives "a.tsm.idx.tmp".
  constexpr std::string_view kTmpSuffix = ".tsm.tmp";
  if (outputName.ends_with(kTmpSuffix)) outputName.remove_suffix(kTmpSuffix.size());
  return std::string(outputName) + ".idx.tmp";
}

tsmWriter::tsmWriter(WriteSink* output, std::unique_ptr<directIndex> index)
    : wrapped_(output), w_(std::make_unique<BufferedWriter>(output, kOutputBufferSize)), index_(std::move(index)) {}

tsmWriter::~tsmWriter() = default;

Result<std::unique_ptr<tsmWriter>> NewTSMWriter(WriteSink* output) {
  return std::unique_ptr<tsmWriter>(new tsmWriter(output, std::make_unique<directIndex>()));
}

Result<std::unique_ptr<tsmWriter>> NewTSMWriterWithDiskBuffer(WriteSink* output) {
  if (output->Name() == nullptr || !output->CanSync()) return NewTSMWriter(output);
  auto index = directIndex::NewDiskIndex(spoolPathFor(*output->Name()));
  if (!index) return Fail(index.error());
  return std::unique_ptr<tsmWriter>(new tsmWriter(output, std::move(*index)));
}

Error tsmWriter::writeHeader() {
  uint8_t h[headerSize];
  binaryutil::PutUint32BE(h, MagicNumber);
  h[4] = Version;
  if (Error err = w_->Write(h)) return err;
  // Set after the write succeeds; the nonzero value keeps later blocks from writing another header
  // and is the offset of the first block.
  n_ = int64_t(headerSize);
  return Error();
}

Error tsmWriter::WriteBlock(std::string_view key, int64_t minTime, int64_t maxTime, std::span<const uint8_t> block) {
  if (key.size() > maxKeyLength) return ErrMaxKeyLengthExceeded;
  if (block.empty()) return Error();
  if (block[0] > 4) return Errorf("unknown block type: {}", block[0]);
  // The index stores block plus checksum as a 32-bit size, so the sum has to fit.
  if (block.size() > std::numeric_limits<uint32_t>::max() - blockChecksumSize) {
    return Errorf("block of key {} too large: {} bytes", key, block.size());
  }
  // Runs before the header and block are written, so a refused key leaves no bytes that the index
  // does not know about.
  if (Error err = index_->CheckAdd(key)) return err;
  if (n_ == 0) VORN_RETURN_IF_ERROR(writeHeader());
  VORN_RETURN_IF_ERROR(appendBlock(key, block[0], minTime, maxTime, block));

  if (uint64_t(n_ - lastSync_) > fsyncEvery) {
    if (wrapped_->CanSync()) VORN_RETURN_IF_ERROR(wrapped_->Sync());
    lastSync_ = n_;
  }
  // Counted after the block was added: the error tells the caller to move on to another key, not
  // to write this block again.
  if (index_->Entries(key).size() >= maxIndexEntries) return ErrMaxBlocksExceeded;
  return Error();
}

Error tsmWriter::Write(std::string_view key, const Values& values) {
  if (key.size() > maxKeyLength) return ErrMaxKeyLengthExceeded;
  if (values.empty()) return Error();
  if (Error err = index_->CheckAdd(key)) return err;
  if (n_ == 0) VORN_RETURN_IF_ERROR(writeHeader());
  auto block = Encode(values);
  if (!block) return block.error();
  auto type = BlockType(*block);
  if (!type) return type.error();
  if (block->size() > std::numeric_limits<uint32_t>::max() - blockChecksumSize) {
    return Errorf("block of key {} too large: {} bytes", key, block->size());
  }
  // The time range is taken from the first and last value, which is why the values must be in
  // ascending order.
  VORN_RETURN_IF_ERROR(appendBlock(key, *type, values.front().UnixNano(), values.back().UnixNano(), *block));
  // This path has no periodic sync.
  if (index_->Entries(key).size() >= maxIndexEntries) return ErrMaxBlocksExceeded;
  return Error();
}

Error tsmWriter::appendBlock(std::string_view key, uint8_t type, int64_t minTime, int64_t maxTime,
                             std::span<const uint8_t> block) {
  uint8_t crc[blockChecksumSize];
  binaryutil::PutUint32BE(crc, crc32_gzip_refl(0, block.data(), block.size()));
  VORN_RETURN_IF_ERROR(w_->Write(crc));
  VORN_RETURN_IF_ERROR(w_->Write(block));
  const uint32_t size = uint32_t(block.size() + blockChecksumSize);
  // The offset points at the checksum and the size includes it: a 96-byte block at n_ = 1000 is
  // indexed as offset 1000, size 100, and the next one starts at 1100. If Add fails, n_ stays
  // behind the bytes already written, but the index keeps that failure and refuses later blocks.
  VORN_RETURN_IF_ERROR(index_->Add(key, type, minTime, maxTime, n_, size));
  n_ += size;
  return Error();
}

Error tsmWriter::WriteIndex() {
  // Taken before the copy, as the footer must hold the offset where the index begins. n_ does not
  // move while the index is written.
  const int64_t indexStart = n_;
  if (index_->KeyCount() == 0) return ErrNoValues;
  if (wrapped_->Name() != nullptr && wrapped_->CanSync()) index_->SetSyncTarget(wrapped_);
  // Goes through w_ rather than straight to the output, so the index lands behind blocks that are
  // still buffered.
  if (auto n = index_->WriteTo(*w_); !n) return n.error();
  uint8_t footer[footerSize];
  binaryutil::PutUint64BE(footer, uint64_t(indexStart));
  return w_->Write(footer);
}

Error tsmWriter::Flush() {
  // The buffer is emptied first because a sync covers just the bytes that have reached the output.
  VORN_RETURN_IF_ERROR(w_->Flush());
  if (wrapped_->CanSync()) return wrapped_->Sync();
  return Error();
}

Error tsmWriter::Close() {
  // An error here returns before the index and the output are closed, which leaves both for
  // Remove.
  VORN_RETURN_IF_ERROR(Flush());
  VORN_RETURN_IF_ERROR(index_->Close());
  if (wrapped_->CanClose()) return wrapped_->Close();
  return Error();
}

Error tsmWriter::Remove() {
  VORN_RETURN_IF_ERROR(index_->Remove());
  // An output without a name cannot be unlinked, and it is left open as well.
  if (wrapped_->CanClose() && wrapped_->Name() != nullptr) {
    (void)wrapped_->Close();
    if (::unlink(wrapped_->Name()->c_str()) != 0) return PathError("remove", *wrapped_->Name(), errno);
  }
  return Error();
}

// Both terms are added in 64 bits, so the sum is capped rather than wrapped.
uint32_t tsmWriter::Size() const { return Cap32(uint64_t(n_) + index_->Size()); }

}  // namespace vorn::tsm1
