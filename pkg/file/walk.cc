/*
 * Walks a tree depth first. Walk stats the root and hands it to WalkEntry, which calls the
 * callback, lists a directory through ReadDirNames, stats each child and recurses; an error passes
 * straight up through the recursion.
 */
#include "pkg/file/walk.h"
#include "pkg/file/file.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vorn::file {

namespace {

Error WalkEntry(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  // The callback runs before the directory is read, so SkipDir also avoids opening it. Turning it
  // into success here lets the parent's loop go on with the next sibling.
  if (Error err = fn(path, info)) return err == SkipDir ? Error() : err;
  if (!info.IsDir()) return Error();
  // The whole list is read and the handle closed before descending, so open handles do not pile up
  // with depth.
  auto names = ReadDirNames(path);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    std::string child = Join(path, name);
    auto child_info = Lstat(child);
    if (!child_info) return child_info.error();
    VORN_RETURN_IF_ERROR(WalkEntry(child, *child_info, fn));
  }
  return Error();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  FileInfo info;
  info.name = std::string(Base(path));
  info.size = int64_t(st.st_size);
  info.mode = st.st_mode;
  info.mod_time = st.st_mtim;
  return info;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so an old
    // value must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error Walk(const std::string& root, const WalkFunc& fn) {
  auto info = Lstat(root);
  if (!info) return info.error();
  return WalkEntry(root, *info, fn);
}

}  // namespace vorn::file
