// The deletetsm command: rewrites TSM files without the blocks of one
// measurement, or with -sanitize without the blocks of keys whose name or
// tags hold invalid or non-printable characters. Each file is rewritten into
// "<path>.rewriting.tmp", which is synced and then renamed over the original,
// so the original is never missing or half-written.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::deletetsm {

struct Command {
  std::ostream* Stderr = nullptr;  // must outlive Run
  std::ostream* Stdout = nullptr;  // must outlive Run

  // Rewrites each path in turn; the first failure ends the command. A flag
  // error or -h ends the process with status 2. Without -v the process-wide
  // log is switched off for the rest of the run.
  Error Run(const std::vector<std::string>& args);

 private:
  void printUsage();
  Error process(const std::string& path);

  std::string measurement;
  bool sanitize = false;
  bool verbose = false;
};

}  // namespace vorn::deletetsm
