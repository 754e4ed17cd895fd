// The verify-tombstone command: reads every tombstone file below a directory
// to its end and reports per file how many entries it holds.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::tombstone {

struct Command {
  std::ostream* Stderr = nullptr;  // must outlive Run
  std::ostream* Stdout = nullptr;  // must outlive Run

  // Parses the flags (a flag error or -h ends the process with status 2),
  // then verifies. Fails with the walk's error, or with "failed tombstone
  // verification" after all files were read when any could not be read.
  Error Run(const std::vector<std::string>& args);
};

// The files to check: every path below root whose extension is exactly
// ".tombstone", in walk order (byte order of names).
Result<std::vector<std::string>> TombstoneFiles(const std::string& root);

}  // namespace vorn::tombstone
