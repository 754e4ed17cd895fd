/*
 * Moves bytes between memory, files and other outputs over POSIX descriptors. Written bytes go
 * from BufferedWriter through the WriteSink interface to an output such as FileSink, which repeats
 * write(2) until all are taken; read bytes arrive in pieces that ReadFull joins to an exact
 * length. In both file classes a descriptor of -1 means closed. BufferedWriter holds bytes back
 * and does not flush on destruction, so Flush has to come before its output is synced or closed.
 */
#include "pkg/bufio/bufio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/file/file.h"

namespace vorn::bufio {

using file::PathError;

// ---- FileSink ---------------------------------------------------------------

Result<std::unique_ptr<FileSink>> FileSink::Open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return std::unique_ptr<FileSink>(new FileSink(path, fd));
}

Result<std::unique_ptr<FileSink>> FileSink::Create(const std::string& path) {
  return Open(path, O_WRONLY | O_CREAT | O_TRUNC);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileSink::Write(std::span<const uint8_t> p) {
  size_t accepted = 0;
  return WriteCounted(p, &accepted);
}

Error FileSink::WriteCounted(std::span<const uint8_t> p, size_t* accepted) {
  *accepted = 0;
  if (fd_ < 0) return Errorf("write {}: file already closed", path_);
  while (!p.empty()) {
    // write(2) may take only part: if it takes 4 of 10 bytes, the loop goes on with the other 6,
    // and *accepted stays at 4 should the next call fail.
    ssize_t n = ::write(fd_, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    *accepted += size_t(n);
    p = p.subspan(size_t(n));
  }
  return Error();
}

Error FileSink::Sync() {
  if (fd_ < 0) return Errorf("sync {}: file already closed", path_);
  if (::fsync(fd_) != 0) return PathError("sync", path_, errno);
  return Error();
}

Error FileSink::Close() {
  if (fd_ < 0) return Errorf("close {}: file already closed", path_);
  // fd_ turns -1 before close(2) runs, so after a failed close the destructor does not close the
  // same number again, which may by then belong to another file.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return Error();
}

Error FileSink::Seek(int64_t offset) {
  if (fd_ < 0) return Errorf("seek {}: file already closed", path_);
  if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) return PathError("seek", path_, errno);
  return Error();
}

// ---- BufferedWriter ---------------------------------------------------------

BufferedWriter::BufferedWriter(WriteSink* out, size_t capacity) : out_(out), capacity_(capacity) {
  buf_.reserve(capacity);
}

Error BufferedWriter::Write(std::span<const uint8_t> p) {
  size_t accepted = 0;
  return Write(p, &accepted);
}

Error BufferedWriter::Write(std::span<const uint8_t> p, size_t* accepted) {
  *accepted = 0;
  if (err_) return err_;
  // Strictly greater, so a write that just fills the buffer stays in it. With capacity 4 and "a"
  // buffered, "bcdefghij" first sends "abcd" from the buffer, then "efghij" directly.
  while (p.size() > capacity_ - buf_.size()) {
    if (buf_.empty()) {
      // Nothing to join it with: the output takes it in one write.
      size_t n = 0;
      err_ = out_->WriteCounted(p, &n);
      *accepted += n;
      return err_;
    }
    const size_t n = capacity_ - buf_.size();
    buf_.insert(buf_.end(), p.begin(), p.begin() + std::ptrdiff_t(n));
    *accepted += n;
    p = p.subspan(n);
    if (Error err = Flush()) return err;
  }
  buf_.insert(buf_.end(), p.begin(), p.end());
  *accepted += p.size();
  return Error();
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return Error();
  // On failure buf_ stays whole even if the output took part of it; the kept err_ stops a later
  // Flush from sending that part twice.
  if ((err_ = out_->Write(buf_))) return err_;
  buf_.clear();
  return Error();
}

void BufferedWriter::Reset(WriteSink* out) {
  out_ = out;
  buf_.clear();
  err_ = Error();
}

// ---- Sources ----------------------------------------------------------------

Result<size_t> StringSource::Read(std::span<uint8_t> p) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0.
  size_t n = std::min(p.size(), data_.size() - pos_);
  std::memcpy(p.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  auto opened = file::OpenRegular(path, O_RDONLY);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  struct stat st {};
  // A failed fstat does not fail the open; the size of -1 makes Remaining report unknown.
  int64_t size = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
  return std::unique_ptr<FileSource>(new FileSource(fd, path, size));
}

FileSource::~FileSource() { Close(); }

Result<size_t> FileSource::Read(std::span<uint8_t> p) {
  if (fd_ < 0) return Failf("read {}: file already closed", path_);
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n >= 0) {
      pos_ += n;
      return size_t(n);
    }
    if (errno != EINTR) return Failf("read {}: {}", path_, std::strerror(errno));
  }
}

Error FileSource::Close() {
  // A second Close succeeds, unlike FileSink's, so the destructor can call it after an explicit
  // one.
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Errorf("close {}: {}", path_, std::strerror(errno));
  return Error();
}

Error ReadFull(ReadSource& r, std::span<uint8_t> p) {
  size_t have = 0;
  while (have < p.size()) {
    auto n = r.Read(p.subspan(have));
    if (!n) return n.error();
    // With 2 bytes left and 5 wanted, the first read gives 2 and the next 0, so have is 2 and the
    // end is unexpected.
    if (*n == 0) return have == 0 ? ErrEOF : ErrUnexpectedEOF;
    have += *n;
  }
  return Error();
}

}  // namespace vorn::bufio
