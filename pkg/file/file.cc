/*
 * Thin wrappers over POSIX file calls that turn a failure into an Error naming the operation and
 * the path. OpenRegular opens first and then judges the descriptor, so the file checked is the
 * file returned; CheckRegular judges by path alone. RenameFile ends in SyncDir. Each errno is
 * turned into text or saved before a later call can overwrite it.
 */
#include "pkg/file/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::file {

std::string ErrnoText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

int64_t UnixNano(const struct timespec& t) {
  int64_t ns;
  // On overflow the sign of the seconds picks the limit: 9223372037 s gives 9223372037000000000,
  // above INT64_MAX, so INT64_MAX is returned.
  if (__builtin_mul_overflow(int64_t(t.tv_sec), int64_t(1000000000), &ns) ||
      __builtin_add_overflow(ns, int64_t(t.tv_nsec), &ns)) {
    return t.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg = fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
  if (errnum == ENOENT) return Wrap(ErrNotExist, std::move(msg));
  return NewError(std::move(msg));
}

namespace {

Error NotRegular(std::string_view path) { return Wrap(ErrNotRegular, fmt::format("{}: not a regular file", path)); }

}  // namespace

Result<int> OpenRegular(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK keeps open(2) from waiting for the other end of a FIFO;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd;
  // A signal can interrupt open, which is then simply repeated.
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved because the stat below may change errno.
    const int err = errno;
    // Sockets and FIFOs opened for writing without a reader fail with ENXIO
    // instead of opening: name them as what they are.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(NotRegular(path));
    return Fail(PathError("open", path, err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(NotRegular(path));
  }
  // The flag was added for the open alone; a caller that passed O_NONBLOCK keeps it.
  if (!(flags & O_NONBLOCK)) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(PathError("fcntl", path, err));
    }
  }
  return fd;
}

Error CheckRegular(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  return Error();
}

Error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return Error();
}

Error RenameFile(const std::string& oldpath, const std::string& newpath) {
  if (std::rename(oldpath.c_str(), newpath.c_str()) != 0) {
    return Errorf("rename {} {}: {}", oldpath, newpath, ErrnoText(errno));
  }
  std::string dir = std::filesystem::path(newpath).parent_path().string();
  // A bare name such as "data" has an empty parent, hence ".". An error from here comes after the
  // rename took effect, so newpath already holds the new file.
  return SyncDir(dir.empty() ? "." : dir);
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", dir, ErrnoText(errno));
  Error err;
  // EINVAL means that this kind of file cannot be synced, and counts as success.
  if (::fsync(fd) != 0 && errno != EINVAL) err = Errorf("sync {}: {}", dir, ErrnoText(errno));
  ::close(fd);
  return err;
}

}  // namespace vorn::file
