#include "pkg/bufio/bufio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  if (fd_ < 0) return Errorf("write {}: file already closed", path_);
  while (!p.empty()) {
    ssize_t n = ::write(fd_, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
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
  while (p.size() > capacity_ - buf_.size()) {
    if (buf_.empty()) {
      // Nothing to join it with: the output takes it in one write.
      if ((err_ = out_->Write(p))) return err_;
      *accepted += p.size();
      return Error();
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
  if ((err_ = out_->Write(buf_))) return err_;
  buf_.clear();
  return Error();
}

void BufferedWriter::Reset(WriteSink* out) {
  out_ = out;
  buf_.clear();
  err_ = Error();
}

}  // namespace vorn::bufio
