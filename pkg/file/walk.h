// A recursive walk over a directory tree in a fixed order: each directory's
// entries in byte order of their names, each directory before its contents.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "pkg/errors/error.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"

namespace vorn::file {

// What the walk knows of one entry, from lstat (links are not followed).
struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  mode_t mode = 0;
  timespec mod_time{};

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
};

// Returned by a WalkFunc for a directory: the walk passes over everything
// below it and goes on with the next entry. Returned for anything else, it
// is no failure and changes nothing. Walk never returns it.
inline const Error SkipDir = NewError("skip this directory");

// Called with each visited path (root joined with the names below it, in
// cleaned form) and its information. An error other than SkipDir stops the
// walk and is returned by Walk.
using WalkFunc = std::function<Error(const std::string& path, const FileInfo& info)>;

// The information of one path, from lstat (a link is not followed). The
// error names the path.
Result<FileInfo> Lstat(const std::string& path);

// The names in directory `path` other than "." and "..", sorted bytewise.
// A missing directory gives an error that Is ErrNotExist.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

// Visits root and everything below it. The first error stops the walk: one
// of fn, or a failure to stat an entry or read a directory, which names the
// path ("lstat <path>: no such file or directory"). Symbolic links are
// visited as entries, never followed.
Error Walk(const std::string& root, const WalkFunc& fn);

}  // namespace vorn::file
