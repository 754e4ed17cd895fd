/*
 * Reads and writes WAL segment files, in which each frame is a type byte, a 4-byte big-endian
 * length and a Snappy block. The writer takes blocks already compressed and gathers them in a
 * buffer, so they reach the file on a flush and the disk on a sync. The reader is driven by Next,
 * which decodes one frame into an entry that it owns, followed by Read, which hands out that entry
 * or the error. Buffers for compressed and decoded bytes come from a process-wide pool guarded by
 * a mutex. The rest lists the segments of a directory in the order of their ids.
 */
#include "tsdb/engine/tsm1/wal_segment.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <snappy.h>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::tsm1 {

// Ids are padded to five digits, so 7 gives 00007, and longer ids widen the name. Text order then
// breaks, as 100000 sorts before 99999, which is why segmentFileNames compares numbers.
std::string SegmentFileName(uint64_t id) { return fmt::format("{}{:05d}.{}", WALFilePrefix, id, WALFileExtension); }

// ---- SegmentFile -------------------------------------------------------

SegmentFile& SegmentFile::operator=(SegmentFile&& o) noexcept {
  // Without this test, assigning an object to itself would close its own descriptor. The exchange
  // leaves -1 in the source, so one object at a time owns the descriptor. An error from closing
  // the old file is dropped.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Error SegmentFile::PathError(std::string_view op, int errnum) const {
  return file::PathError(op, path_, errnum);
}

Result<SegmentFile> SegmentFile::Open(const std::string& path, int flags, mode_t mode) {
  auto fd = file::OpenRegular(path, flags, mode);
  if (!fd) return Fail(fd.error());
  return SegmentFile(*fd, path);
}

// Returns what a single read delivers, which may be less than n; 0 means the end of the file.
// Callers that need an exact count loop, as ReadFull does.
Result<size_t> SegmentFile::Read(void* p, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, p, n);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return Fail(PathError("read", errno));
  }
}

Error SegmentFile::WriteAll(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  // write may accept only part of the bytes, so the loop goes on behind them. On an error, some of
  // the bytes may already be in the file.
  while (n > 0) {
    ssize_t got = ::write(fd_, c, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return PathError("write", errno);
    }
    c += got;
    n -= size_t(got);
  }
  return Error();
}

Error SegmentFile::Sync() {
  if (::fsync(fd_) != 0) return PathError("sync", errno);
  return Error();
}

Result<int64_t> SegmentFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", errno));
  return int64_t(st.st_size);
}

Result<int64_t> SegmentFile::SeekEnd() {
  off_t off = ::lseek(fd_, 0, SEEK_END);
  if (off < 0) return Fail(PathError("seek", errno));
  return int64_t(off);
}

Error SegmentFile::Close() {
  if (fd_ < 0) return Error();
  // The descriptor is given up before close runs, so a second Close does nothing even after a
  // failure. Closing the same number again could hit a file opened in the meantime.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return PathError("close", errno);
  return Error();
}

// ---- Writer ------------------------------------------------------------

WALSegmentWriter::WALSegmentWriter(SegmentFile file) : w_(std::move(file)) { bw_.reserve(kWALWriteBufferSize); }

Error WALSegmentWriter::Write(WalEntryType kind, std::string_view compressed) {
  // The first write error is kept and returned by each later Write and Flush. The failed write may
  // have left part of a frame in the file, and a frame added behind it would be read from the
  // wrong position.
  if (werr_) return werr_;
  uint8_t hdr[kWALFrameHeaderSize];
  hdr[0] = kind;
  binaryutil::PutUint32BE(hdr + 1, uint32_t(compressed.size()));
  const size_t frame = kWALFrameHeaderSize + compressed.size();
  // Earlier frames must reach the file before this one, also when it bypasses the buffer, or the
  // log order would change. It also keeps bw_ within its reserved size.
  if (bw_.size() + frame > kWALWriteBufferSize && !bw_.empty()) {
    if (Error err = Flush()) return err;
  }
  if (frame > kWALWriteBufferSize) {
    // A frame larger than the buffer goes to the file directly.
    if (Error err = w_.WriteAll(hdr, sizeof hdr)) return werr_ = err;
    if (Error err = w_.WriteAll(compressed.data(), compressed.size())) return werr_ = err;
  } else {
    bw_.append(reinterpret_cast<const char*>(hdr), sizeof hdr);
    bw_.append(compressed);
  }
  // Counts frames as they are accepted, including those still in bw_, so it can run ahead of the
  // file until the next flush.
  size += int64_t(frame);
  return Error();
}

Error WALSegmentWriter::Flush() {
  if (werr_) return werr_;
  if (bw_.empty()) return Error();
  if (Error err = w_.WriteAll(bw_.data(), bw_.size())) return werr_ = err;
  bw_.clear();
  return Error();
}

Error WALSegmentWriter::sync() {
  // fsync covers only what was written to the file, so the buffered frames have to go first.
  VORN_RETURN_IF_ERROR(Flush());
  return w_.Sync();
}

Error WALSegmentWriter::close() {
  // Hands the buffered frames to the system without an fsync; a caller that needs them on disk
  // calls sync before.
  VORN_RETURN_IF_ERROR(Flush());
  return w_.Close();
}

// ---- Reader ------------------------------------------------------------

namespace {

// The most bytes a Snappy block of n compressed bytes can expand to: its
// densest element is a 3-byte copy of 64 bytes.
uint64_t MaxSnappyExpansion(size_t n) { return uint64_t(n) * 22; }

}  // namespace

// The buffer has its full length from the start, as its size is the amount asked for per read. The
// unread bytes are those from rpos_ up to rend_.
WALSegmentReader::WALSegmentReader(SegmentFile file) : rc_(std::move(file)), r_(kWALReadBufferSize, '\0') {}

// Turns the reader to another file and keeps the read buffer and the KeysOnly setting. The entry
// goes before viewed_ returns to the pool, because its keys may view those bytes. Pointers
// obtained from Read are invalid afterwards.
void WALSegmentReader::Reset(SegmentFile file) {
  rc_ = std::move(file);
  rpos_ = rend_ = 0;
  file_pos_ = 0;
  file_size_ = -1;
  entry_.reset();
  if (!viewed_.empty()) putBuf(std::move(viewed_));
  viewed_.clear();
  n_ = 0;
  err_ = vorn::Error();
}

// file_pos_ counts the bytes taken from the file, buffered ones included. With a size of 1000, 600
// taken and 200 of them unread, 400 + 200 = 600 bytes are left.
Result<int64_t> WALSegmentReader::BytesLeft(bool refresh) {
  if (refresh || file_size_ < 0) {
    auto size = rc_.Size();
    if (!size) return Fail(size.error());
    file_size_ = *size;
  }
  // The position may pass the size known when the file grew meanwhile.
  return std::max<int64_t>(0, file_size_ - file_pos_) + int64_t(rend_ - rpos_);
}

// Yields ErrEOF only when not one byte was read, and ErrUnexpectedEOF when the data stops midway.
// Next relies on this to tell the end of the log from a cut header.
vorn::Error WALSegmentReader::ReadFull(char* p, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (rpos_ < rend_) {
      size_t k = std::min(len - done, rend_ - rpos_);
      std::memcpy(p + done, r_.data() + rpos_, k);
      rpos_ += k;
      done += k;
      continue;
    }
    Result<size_t> got;
    if (len - done >= r_.size()) {
      // Large reads bypass the buffer.
      got = rc_.Read(p + done, len - done);
      if (got && *got > 0) {
        done += *got;
        file_pos_ += int64_t(*got);
        continue;
      }
    } else {
      got = rc_.Read(r_.data(), r_.size());
      if (got && *got > 0) {
        rpos_ = 0;
        rend_ = *got;
        file_pos_ += int64_t(*got);
        continue;
      }
    }
    if (!got) return got.error();
    return done == 0 ? ErrEOF : ErrUnexpectedEOF;
  }
  return vorn::Error();
}

Result<std::vector<WalEntryType>> SegmentFrameKinds(const std::string& path) {
  auto f = SegmentFile::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  std::vector<WalEntryType> kinds;
  // Only headers are read, by position, and each length leads to the next one. A frame whose
  // length passes the size ends the list without an error: with 15 bytes behind the header, a
  // length of 20 stops the loop.
  for (int64_t pos = 0; pos + int64_t(kWALFrameHeaderSize) <= *size;) {
    uint8_t hdr[kWALFrameHeaderSize];
    const ssize_t got = ::pread(f->fd(), hdr, sizeof hdr, off_t(pos));
    if (got < 0) return Failf("read {}: {}", path, file::ErrnoText(errno));
    if (size_t(got) < sizeof hdr) break;
    const int64_t len = int64_t(binaryutil::Uint32BE(hdr + 1));
    if (len > *size - pos - int64_t(kWALFrameHeaderSize)) break;
    kinds.push_back(hdr[0]);
    pos += int64_t(kWALFrameHeaderSize) + len;
  }
  return kinds;
}

// False means that the file ended exactly between two frames. True means an entry or an error, and
// Read tells which; a loop over Next has to stop at an error from Read, since a closed reader
// keeps returning true.
bool WALSegmentReader::Next() {
  if (!rc_.is_open()) {
    err_ = NewError("read from a closed WAL segment reader");
    return true;
  }
  if (!viewed_.empty()) {
    // The previous entry's keys go with it.
    if (auto* w = dynamic_cast<WriteWALEntry*>(entry_.get())) w->Counts.clear();
    putBuf(std::move(viewed_));
    viewed_.clear();
  }
  char hdr[kWALFrameHeaderSize];
  vorn::Error err = ReadFull(hdr, sizeof hdr);
  if (err == ErrEOF) return false;
  if (err) {
    err_ = err;
    return true;
  }
  const WalEntryType kind = uint8_t(hdr[0]);
  const size_t len = binaryutil::Uint32BE(reinterpret_cast<const uint8_t*>(hdr + 1));

  // A length beyond the end of the file is a cut frame; it is found without
  // taking a buffer of that length.
  for (bool refresh : {false, true}) {
    // The first pass uses the size already known, which saves a system call for most frames. Only
    // when that seems too small is the size fetched again, because the file may still be growing;
    // if it is too small even then, the frame is cut.
    auto left = BytesLeft(refresh);
    if (!left) {
      err_ = left.error();
      return true;
    }
    if (uint64_t(*left) >= len) break;
    if (refresh) {
      err_ = ErrUnexpectedEOF;
      return true;
    }
  }

  // A frame that lies wholly in the read buffer is decompressed from there;
  // a larger one is read into a buffer of its own first.
  std::string payload;
  std::string decoded;
  // These flags tell which buffers this call still holds. Each return inside the lambda leads to
  // the lines below it, where those buffers go back to the pool.
  bool have_payload = false, have_decoded = false;
  err_ = [&]() -> vorn::Error {
    const char* compressed;
    if (rend_ - rpos_ >= len) {
      // Points into the read buffer, which stays valid because nothing refills it before the block
      // is decompressed. Moving rpos_ right away puts the next frame in place even if this one
      // turns out damaged.
      compressed = r_.data() + rpos_;
      rpos_ += len;
    } else {
      payload = getBuf(len);
      have_payload = true;
      // The header has been read by now, so an end of file here is a cut frame, even with no byte
      // of the body present.
      if (vorn::Error e = ReadFull(payload.data(), len)) return e == ErrEOF ? ErrUnexpectedEOF : e;
      compressed = payload.data();
    }
    size_t ulen = 0;
    // The block states its own expanded length, and this is checked before a buffer of that size
    // is taken. Ten compressed bytes can expand to 220 at most, so a larger claim is damage.
    if (!snappy::GetUncompressedLength(compressed, len, &ulen) || ulen > MaxSnappyExpansion(len)) {
      return ErrSnappyCorrupt;
    }
    decoded = getBuf(ulen);
    have_decoded = true;
    if (!snappy::RawUncompress(compressed, len, decoded.data())) return ErrSnappyCorrupt;
    // A large frame's compressed bytes go before its entry is decoded.
    if (have_payload) {
      putBuf(std::move(payload));
      have_payload = false;
    }

    switch (kind) {
      case WriteWALEntryType: {
        // The write entry of the previous frame lends its storage.
        auto* reused = dynamic_cast<WriteWALEntry*>(entry_.get());
        if (reused == nullptr) {
          entry_ = std::make_unique<WriteWALEntry>();
          reused = static_cast<WriteWALEntry*>(entry_.get());
        }
        if (!KeysOnly) return reused->DecodeReusing(decoded);
        // The keys view the payload: it stays with the reader, moved before
        // the views are taken (a short string moves its bytes).
        viewed_ = std::move(decoded);
        // Keeps the buffer out of the pool while Counts view it; the next call of Next, or Reset,
        // returns it.
        have_decoded = false;
        return reused->DecodeCounts(viewed_);
      }
      // Delete entries are built anew for each frame. Decoding a range appends to Keys, and an
      // empty delete payload leaves them alone, so a reused entry would carry over old keys.
      case DeleteWALEntryType: entry_ = std::make_unique<DeleteWALEntry>(); break;
      case DeleteRangeWALEntryType: entry_ = std::make_unique<DeleteRangeWALEntry>(); break;
      default: return Errorf("unknown wal entry type: {}", kind);
    }
    return entry_->UnmarshalBinary(decoded);
  }();
  // Grows only for frames that decoded, so after a failure it still marks the end of the last good
  // one, counted from where reading began.
  if (!err_) n_ += int64_t(kWALFrameHeaderSize + len);
  if (have_payload) putBuf(std::move(payload));
  if (have_decoded) putBuf(std::move(decoded));
  return true;
}

// The reader keeps ownership of the entry. Before the first call of Next the pointer is null.
Result<WALEntry*> WALSegmentReader::Read() {
  if (err_) return Fail(err_);
  return entry_.get();
}

vorn::Error WALSegmentReader::Close() { return rc_.Close(); }

std::unique_ptr<WALSegmentWriter> NewWALSegmentWriter(SegmentFile file) {
  return std::make_unique<WALSegmentWriter>(std::move(file));
}

std::unique_ptr<WALSegmentReader> NewWALSegmentReader(SegmentFile file) {
  return std::make_unique<WALSegmentReader>(std::move(file));
}

Result<std::unique_ptr<WALSegmentReader>> OpenWALSegmentReader(const std::string& path) {
  auto f = SegmentFile::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  return NewWALSegmentReader(std::move(*f));
}

// ---- Names -------------------------------------------------------------

Result<std::vector<std::string>> segmentFileNames(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be listed has no segments, as with a pattern
  // that matches nothing.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d != nullptr) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() >= 5 && name.starts_with(WALFilePrefix) && name.ends_with(".wal")) names.emplace_back(name);
    }
    ::closedir(d);
  }
  struct Named {
    std::optional<uint64_t> id;
    std::string path;
  };
  std::vector<Named> all;
  all.reserve(names.size());
  for (std::string& name : names) {
    // A name without a valid id is kept with an empty id rather than dropped or reported.
    auto id = idFromFileName(name);
    std::string path = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    all.push_back({id ? std::optional<uint64_t>(*id) : std::nullopt, std::move(path)});
  }
  // Files with an id come first in numeric order, and those without one follow, sorted by path.
  // The path also settles equal ids, which names with different padding can have.
  std::sort(all.begin(), all.end(), [](const Named& a, const Named& b) {
    if (a.id.has_value() != b.id.has_value()) return a.id.has_value();
    if (a.id && *a.id != *b.id) return *a.id < *b.id;
    return a.path < b.path;
  });
  std::vector<std::string> out;
  out.reserve(all.size());
  for (Named& n : all) out.push_back(std::move(n.path));
  return out;
}

Result<uint64_t> idFromFileName(std::string_view name) {
  const std::string_view base = file::Base(name);
  size_t dot = base.find('.');
  // The name must have exactly one dot, with the id in front of it.
  if (dot == std::string_view::npos || base.find('.', dot + 1) != std::string_view::npos) {
    return Failf("file {} has wrong name format to have an id", name);
  }
  std::string_view digits = base.substr(0, dot);
  // The first character takes the place of the prefix and is dropped whatever it is: "x00012"
  // leaves "00012", which gives 12.
  if (!digits.empty()) digits.remove_prefix(1);
  if (digits.empty()) return Failf("parsing \"{}\": invalid syntax", digits);
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("parsing \"{}\": invalid syntax", digits);
    v = v * 10 + uint64_t(c - '0');
    // Testing after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot overflow however long the name is. 4294967295 is accepted, 4294967296 is not.
    if (v > std::numeric_limits<uint32_t>::max()) return Failf("parsing \"{}\": value out of range", digits);
  }
  return v;
}

// ---- Buffers -----------------------------------------------------------

std::string BytePool::Get(size_t size) {
  std::string b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  // A buffer that is too small is replaced, not grown, as growing would copy old bytes that nobody
  // needs. Allocation happens outside the lock.
  if (b.capacity() < size) {
    b = std::string();
    b.reserve(size);
  }
  // The bytes are overwritten by the caller, so none are cleared here.
  b.resize_and_overwrite(size, [size](char*, size_t) { return size; });
  return b;
}

void BytePool::Put(std::string b) {
  // A buffer at or above the limit, or one that finds the list full, is freed when b goes out of
  // scope.
  if (b.capacity() >= max_size_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.size() < capacity_) free_.push_back(std::move(b));
}

namespace {
// Buffers of frames beyond this size are not kept: such frames are rare,
// and a kept buffer would hold its memory for as long as the process runs.
constexpr size_t kMaxPooledBuffer = size_t(8) << 20;

BytePool& bufPool() {
  // The pool is never destroyed, so buffers can still be returned while static objects are torn
  // down at exit. With 64 buffers of less than 8 MiB each, it holds under 512 MiB idle.
  static BytePool* pool = new BytePool(64, kMaxPooledBuffer);
  return *pool;
}
}  // namespace

std::string getBuf(size_t size) { return bufPool().Get(size); }
void putBuf(std::string b) { bufPool().Put(std::move(b)); }

}  // namespace vorn::tsm1
