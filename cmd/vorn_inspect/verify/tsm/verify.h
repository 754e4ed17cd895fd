// The verify command: checks every TSM file below a storage root, either the
// CRC-32 of every block against the checksum stored before it, or (with
// -check-utf8) that every key of each file's index is valid UTF-8.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::tsm {

struct Command {
  std::ostream* Stderr = nullptr;  // must outlive Run
  std::ostream* Stdout = nullptr;  // must outlive Run
  // Files checked at once; 0 means one per processor. The output does not
  // depend on it.
  int Workers = 0;

  // Parses the flags (a flag error or -h ends the process with status 2)
  // and runs the chosen check on <dir>/data. Fails when the data directory
  // cannot be walked, when a file cannot be opened (the files after it are
  // not checked), or with "check-utf8: failed" when a key is not UTF-8.
  // Broken blocks are reported but are no failure.
  Error Run(const std::vector<std::string>& args);
};

// The usage text printed for -h, with home in place of $HOME.
std::string Usage(const std::string& home);

// Every path below dataPath whose extension is exactly ".tsm", in walk
// order. A walk failure is wrapped as "could not load storage files (use
// -dir for custom storage root)".
Result<std::vector<std::string>> TSMFiles(const std::string& dataPath);

}  // namespace vorn::tsm
