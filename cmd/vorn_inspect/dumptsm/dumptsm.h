// The dumptsm command: prints the make-up of one TSM file (summary, index,
// blocks with checksums and encodings) and statistics on its blocks.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::dumptsm {

struct Command {
  std::ostream* Stderr = nullptr;  // must outlive Run
  std::ostream* Stdout = nullptr;  // must outlive Run
  bool dumpIndex = false;
  bool dumpBlocks = false;
  bool dumpAll = false;
  std::string filterKey;
  std::string path;

  // Parses the flags (a flag error or -h ends the process with status 2).
  // Without a path prints the usage and succeeds; otherwise dumps the file
  // and returns the first failure: the file cannot be opened, is no TSM
  // file, or holds a block that cannot be read or decoded.
  Error Run(const std::vector<std::string>& args);

 private:
  Error dump();
  void printUsage();
};

}  // namespace vorn::dumptsm
