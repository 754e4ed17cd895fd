// Streams a directory tree as one tar archive.
//
// Entries are named by their path below the streamed directory, joined to a
// caller's base path, cleaned, and always with forward slashes, so that the
// archive unpacks the same way on any platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/tar/writer.h"

namespace vorn::tar {

// What the walk knows of one entry (from lstat: links are not followed).
struct FileInfo {
  std::string Name;  // the entry's own name (last path element)
  int64_t Size = 0;
  uint32_t Mode = 0;  // st_mode: type and permission bits
  std::chrono::system_clock::time_point ModTime;
  int64_t Uid = 0;
  int64_t Gid = 0;
  uint64_t Rdev = 0;

  bool IsDir() const;
  // No type bits: not a directory, link, pipe, socket or device.
  bool IsRegular() const;
};

// The information of path, not following a final symbolic link.
Result<FileInfo> Lstat(const std::string& path);

// Receives one walked entry: its information, its directory path relative
// to the archive base, its full path on disk, and the archive writer.
using WriteFunc = std::function<Error(const FileInfo& f, const std::string& shardRelativePath,
                                      const std::string& fullPath, Writer& tw)>;

// Walks dir in lexical order (each directory before its contents, the root
// itself left out) and hands every entry to writeFunc (StreamFile when
// empty), writing one archive to w. Returns the first failure; the archive
// is completed with its trailer whenever its last entry is complete.
Error Stream(Output& w, const std::string& dir, const std::string& relativePath, const WriteFunc& writeFunc = {});

// StreamRenameFile under the entry's own name.
Error StreamFile(const FileInfo& f, const std::string& shardRelativePath, const std::string& fullPath, Writer& tw);

// Writes one entry named relativePath joined with tarHeaderFileName, with
// f's metadata and, for a regular file, f.Size bytes read from fullPath.
Error StreamRenameFile(const FileInfo& f, const std::string& tarHeaderFileName, const std::string& relativePath,
                       const std::string& fullPath, Writer& tw);

// A write function that streams only entries modified strictly after since.
WriteFunc SinceFilterTarFile(std::chrono::system_clock::time_point since);

}  // namespace vorn::tar
