#include "pkg/file/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::file {

Error RenameFile(const std::string& oldpath, const std::string& newpath) {
  if (std::rename(oldpath.c_str(), newpath.c_str()) != 0) {
    return Errorf("rename {} {}: {}", oldpath, newpath, std::strerror(errno));
  }
  std::string dir = std::filesystem::path(newpath).parent_path().string();
  return SyncDir(dir.empty() ? "." : dir);
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", dir, std::strerror(errno));
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = Errorf("sync {}: {}", dir, std::strerror(errno));
  ::close(fd);
  return err;
}

}  // namespace vorn::file
