// Replacing files by renaming.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace vorn::file {

// Moves oldpath to newpath, atomically replacing whatever is there, then
// syncs newpath's directory so that the rename survives a crash. A failed
// rename leaves newpath as it was.
Error RenameFile(const std::string& oldpath, const std::string& newpath);

// Syncs a directory, making the creation, removal and renaming of its entries
// durable.
Error SyncDir(const std::string& dir);

}  // namespace vorn::file
