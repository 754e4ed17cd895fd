// The file lists of the verify commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::verify {

// Every path visited by a walk of root (byte order of names, each directory
// before its contents) whose extension is exactly ext. The walk's first
// error is returned unchanged.
Result<std::vector<std::string>> FilesWithExt(const std::string& root, std::string_view ext);

}  // namespace vorn::verify
