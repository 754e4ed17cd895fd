/*
 * Encodes, decodes and replays log entries and appends them to a file through a buffer. The writer
 * keeps size_ as the logical end, so size_ minus the buffered bytes is how far the file itself
 * reaches. A failed append uses that difference to cut the file back to an entry boundary. If the
 * cut fails as well, broken_ is set and later seeks, cuts and appends return it.
 */
#include "tsdb/index/tsi1/log_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include <isa-l/crc.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/file/file.h"
#include "tsdb/index/tsi1/encoding.h"

namespace vorn::tsi1 {

namespace {

// The seed 0 starts a new checksum; the result equals that of zlib's crc32.
uint32_t Crc32(const uint8_t* p, size_t n) { return crc32_gzip_refl(0, p, n); }

void AppendString(std::string* dst, std::string_view s) {
  binaryutil::AppendUvarint(dst, s.size());
  dst->append(s);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void appendLogEntry(std::string* dst, LogEntry* e) {
  // An offset and not a pointer, because the appends below may move the string's storage. It also
  // keeps bytes already in dst out of the checksum.
  const size_t start = dst->size();
  dst->push_back(char(e->Flag));
  binaryutil::AppendUvarint(dst, e->SeriesID);
  AppendString(dst, e->Name);
  AppendString(dst, e->Key);
  AppendString(dst, e->Value);
  e->Checksum = Crc32(reinterpret_cast<const uint8_t*>(dst->data() + start), dst->size() - start);
  binaryutil::AppendUint32BE(dst, e->Checksum);
}

// Fields are filled as they are read, so after an error the entry may hold some of them and must
// not be used.
Error LogEntry::UnmarshalBinary(std::span<const uint8_t> data) {
  const std::span<const uint8_t> orig = data;
  if (data.empty()) return ErrShortBuffer;
  Flag = data[0];
  data = data.subspan(1);

  uint64_t v = 0;
  int n = 0;
  if (Error err = uvarint(data, &v, &n)) return err;
  SeriesID = v;
  data = data.subspan(size_t(n));

  for (std::string_view* s : {&Name, &Key, &Value}) {
    if (Error err = uvarint(data, &v, &n)) return err;
    data = data.subspan(size_t(n));
    // Compared in 64 bits before v is narrowed or used, so a damaged length cannot reach past the
    // data.
    if (data.size() < v) return ErrShortBuffer;
    *s = AsString(data.first(size_t(v)));
    data = data.subspan(size_t(v));
  }

  const size_t body = orig.size() - data.size();
  const uint32_t sum = Crc32(orig.data(), body);
  if (data.size() < LogEntryChecksumSize) return ErrShortBuffer;
  Checksum = binaryutil::Uint32BE(data.data());
  if (Checksum != sum) return ErrLogEntryChecksumMismatch;
  Size = int64_t(body + LogEntryChecksumSize);
  return Error();
}

Result<LogReplay> ReplayLogEntries(std::span<const uint8_t> data, const std::function<void(LogEntry&)>& apply) {
  size_t off = 0;
  while (off < data.size()) {
    LogEntry e;
    Error err = e.UnmarshalBinary(data.subspan(off));
    // off still points to the start of the bad entry, so the result reports everything from there
    // on as ignored.
    if (err == ErrShortBuffer || err == ErrLogEntryChecksumMismatch) break;
    if (err) return Fail(Wrapf(err, "log entry at offset {}", off));
    apply(e);
    // A decoded entry takes at least 9 bytes (flag, four one-byte varints, checksum), so the loop
    // always advances.
    off += size_t(e.Size);
  }
  return LogReplay{int64_t(off), int64_t(data.size() - off)};
}

// ---- LogFileWriter ----------------------------------------------------------

LogFileWriter::LogFileWriter(std::unique_ptr<bufio::FileSink> file, size_t bufferSize)
    : file_(std::move(file)), w_(std::make_unique<bufio::BufferedWriter>(file_.get(), bufferSize)) {}

LogFileWriter::~LogFileWriter() { Close(); }

Result<std::unique_ptr<LogFileWriter>> LogFileWriter::Open(const std::string& path, int bufferSize) {
  auto f = bufio::FileSink::Open(path, O_WRONLY | O_CREAT, 0666);
  if (!f) return Fail(f.error());
  const size_t size = bufferSize > 0 ? size_t(bufferSize) : size_t(defaultLogFileBufferSize);
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(*f), size));
  struct stat st;
  if (::fstat(w->file_->fd(), &st) != 0) return Fail(file::PathError("stat", path, errno));
  // The file is not in append mode, so the position has to be moved to its end explicitly.
  if (Error err = w->file_->Seek(st.st_size)) return Fail(err);
  w->size_ = st.st_size;
  return w;
}

Error LogFileWriter::SeekTo(int64_t offset) {
  if (broken_) return broken_;
  if (!w_) return Errorf("seek {}: log file closed", *file_->Name());
  // Drops whatever is still buffered; it would otherwise land at the new offset.
  w_->Reset(file_.get());
  if (Error err = file_->Seek(offset)) return err;
  size_ = offset;
  return Error();
}

Error LogFileWriter::CutTo(int64_t offset) {
  if (broken_) return broken_;
  if (!w_) return Errorf("truncate {}: log file closed", *file_->Name());
  // Nothing beyond what was written can be kept, and what is kept must be
  // in the file before it is cut.
  offset = std::min(offset, size_);
  Error err;
  // With size_ 27 and 18 bytes buffered the file ends at 9. A cut to 18 needs the flush first, a
  // cut to 9 does not.
  if (offset > size_ - int64_t(w_->buffered())) {
    if ((err = w_->Flush())) offset = size_ - int64_t(w_->buffered());
  }
  if (Error cerr = cut(offset)) {
    broken_ = Wrapf(cerr, "log file {} refuses writes after a failed write", *file_->Name());
    return cerr;
  }
  return err;
}

Error LogFileWriter::cut(int64_t offset) {
  // The buffered bytes go first, or a later flush would write them behind the cut.
  w_->Reset(file_.get());
  if (::ftruncate(file_->fd(), off_t(offset)) != 0) return file::PathError("truncate", *file_->Name(), errno);
  // ftruncate does not move the file position. Writing on from the old one would leave a gap of
  // zero bytes.
  if (Error err = file_->Seek(offset)) return err;
  size_ = offset;
  return Error();
}

Error LogFileWriter::writeEntry(std::span<const uint8_t> p) {
  // A full buffer goes out before the entry, so that the entry is never
  // split between two writes to the file.
  if (p.size() > w_->capacity() - w_->buffered()) {
    if (Error err = w_->Flush()) return err;
  }
  return w_->Write(p);
}

Error LogFileWriter::Append(LogEntry* e) {
  if (broken_) return broken_;
  if (!w_) return Errorf("write {}: log file closed", *file_->Name());
  buf_.clear();
  appendLogEntry(&buf_, e);
  e->Size = int64_t(buf_.size());
  // What the file holds whole: every entry but those still buffered.
  const int64_t inFile = size_ - int64_t(w_->buffered());
  if (Error err = writeEntry(AsBytes(buf_))) {
    if (Error cerr = cut(inFile)) {
      broken_ = Wrapf(cerr, "log file {} refuses writes after a failed write", *file_->Name());
    }
    return err;
  }
  size_ += e->Size;
  modTime_ = NowNanos();
  return Error();
}

Error LogFileWriter::FlushAndSync() {
  if (nosync_) return Error();
  if (broken_) return broken_;
  if (w_) {
    if (Error err = w_->Flush()) return err;
  }
  if (file_->fd() >= 0) return file_->Sync();
  return Error();
}

void LogFileWriter::Close() {
  // Both steps check their state, so the destructor may call this again after an explicit Close.
  if (w_) {
    (void)w_->Flush();
    w_.reset();
  }
  if (file_ && file_->fd() >= 0) (void)file_->Close();
}

}  // namespace vorn::tsi1
