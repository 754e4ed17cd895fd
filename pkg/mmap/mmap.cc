/*
 * Maps files read-only and shared, or anonymous memory writable and private, and returns owners
 * that unmap when destroyed. Both calls that take a path go through MapGrown, which opens the
 * file, extends it if asked, maps it and closes the descriptor. An empty mapping is a null address
 * with size zero, for which Unmap does nothing.
 */
#include "pkg/mmap/mmap.h"

#include "pkg/file/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vorn::mmap {

namespace {

Error SysError(std::string_view call, int err) { return Errorf("{}: {}", call, file::ErrnoText(err)); }

}  // namespace

Mapping::~Mapping() { (void)Unmap(); }

Mapping::Mapping(Mapping&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  // Assigning to itself must be skipped, as the Unmap would drop the very mapping being taken
  // over.
  if (this != &o) {
    (void)Unmap();
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Result<Mapping> Mapping::FromFd(int fd, size_t length) {
  // The system call rejects a length of zero, so an empty file yields an empty mapping instead of
  // an error.
  if (length == 0) return Mapping();
  // The leading :: is needed, since plain mmap would name the enclosing namespace.
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Fail(SysError("mmap", errno));
  return Mapping(p, length);
}

namespace {

// Opens path, grows it to at least sz bytes when sz > 0, and maps it whole.
Result<Mapping> MapGrown(const std::string& path, int64_t sz) {
  // ftruncate needs a descriptor open for writing; the mapping itself only needs reading.
  auto opened = file::OpenRegular(path, sz > 0 ? O_RDWR : O_RDONLY);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  struct stat st;
  Result<Mapping> m;
  if (::fstat(fd, &st) != 0) {
    m = Fail(Errorf("stat {}: {}", path, file::ErrnoText(errno)));
  } else if (st.st_size < sz && ::ftruncate(fd, sz) != 0) {
    m = Fail(Errorf("truncate {}: {}", path, file::ErrnoText(errno)));
  } else {
    // The mapping remains valid after the descriptor is closed below.
    m = Mapping::FromFd(fd, size_t(std::max<int64_t>(st.st_size, sz)));
  }
  ::close(fd);
  return m;
}

}  // namespace

Result<Mapping> Mapping::FromPath(const std::string& path) { return MapGrown(path, 0); }

Result<Mapping> Map(const std::string& path, int64_t sz) { return MapGrown(path, sz); }

Result<Mapping> Mapping::Anonymous(size_t length) {
  if (length == 0) return Mapping();
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Fail(SysError("mmap", errno));
  return Mapping(p, length);
}

Error Mapping::Unmap() {
  if (addr_ == nullptr) return Error();
  // The fields are cleared before the call, so that after a failed munmap the destructor does not
  // try the same range again.
  void* p = std::exchange(addr_, nullptr);
  size_t n = std::exchange(size_, 0);
  if (::munmap(p, n) != 0) return SysError("munmap", errno);
  return Error();
}

}  // namespace vorn::mmap
