// Replacing files by renaming.
#pragma once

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

// Wrapped by the errors of operations on paths that do not exist (ENOENT).
inline const Error ErrNotExist = NewError("file does not exist");

// The error of a failed operation on a path: "<op> <path>: <system text>".
// For ENOENT it wraps ErrNotExist.
Error PathError(std::string_view op, std::string_view path, int errnum);

// Moves oldpath to newpath, atomically replacing whatever is there, then
// syncs newpath's directory so that the rename survives a crash. A failed
// rename leaves newpath as it was.
Error RenameFile(const std::string& oldpath, const std::string& newpath);

// Syncs a directory, making the creation, removal and renaming of its entries
// durable.
Error SyncDir(const std::string& dir);

}  // namespace vorn::file
