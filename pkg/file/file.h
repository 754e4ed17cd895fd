// Opening data files safely, and replacing files by renaming.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::file {

// The system's text for an errno value, starting in lower case
// ("no such file or directory").
std::string ErrnoText(int errnum);

// A file time as nanoseconds since the epoch, saturated at the 64-bit range.
int64_t UnixNano(const struct timespec& t);

// The error of a failed operation on a path: "<op> <path>: <system text>".
// For ENOENT it wraps ErrNotExist (below).
Error PathError(std::string_view op, std::string_view path, int errnum);

// What OpenRegular wraps when a path names a directory, FIFO, socket or
// device: "<path>: not a regular file".
inline const Error ErrNotRegular = NewError("not a regular file");

// What OpenRegular and PathError (for ENOENT) wrap when nothing exists at
// the path.
inline const Error ErrNotExist = NewError("file does not exist");

// Opens path with the open(2) `flags` (O_CLOEXEC is added) and `mode`, and
// returns the descriptor, which the caller owns and must close. Only a
// regular file is opened: anything else fails with "<path>: not a regular
// file" (wrapping ErrNotRegular) instead of blocking, as opening a FIFO
// without a writer would, or of failing later with a less helpful error.
// The open itself never blocks; the descriptor is in blocking mode when
// returned. Other failures read "open <path>: <system text>"; when nothing
// is at the path, that error wraps ErrNotExist.
Result<int> OpenRegular(const std::string& path, int flags, mode_t mode = 0);

// Checks, without opening it, that path names a regular file (a link is
// followed): "<path>: not a regular file" (wrapping ErrNotRegular)
// otherwise, and "stat <path>: <system text>" when it cannot be told (for
// nothing at the path, wrapping ErrNotExist). For readers that look at a
// file's size or name before they open it, so that a FIFO or a device never
// passes for an empty file.
Error CheckRegular(const std::string& path);

// Removes the entry at path, which is not a directory (a link is removed,
// not followed); nothing at the path is no failure. Other failures read
// "remove <path>: <system text>".
Error RemoveIfExists(const std::string& path);

// Moves oldpath to newpath, atomically replacing whatever is there, then
// syncs newpath's directory so that the rename survives a crash. A failed
// rename leaves newpath as it was.
Error RenameFile(const std::string& oldpath, const std::string& newpath);

// Syncs a directory, making the creation, removal and renaming of its entries
// durable.
Error SyncDir(const std::string& dir);

}  // namespace vorn::file
