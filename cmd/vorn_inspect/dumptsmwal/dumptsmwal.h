// The dumptsmwal command: prints the entries of WAL segment files, or with
// -show-duplicates only the keys whose timestamps do not strictly increase
// within a file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::dumptsmwal {

struct Command {
  std::ostream* Stderr = nullptr;  // must outlive Run
  std::ostream* Stdout = nullptr;  // must outlive Run

  // Dumps each path in turn; the first failure ends the command. A flag
  // error or -h ends the process with status 2.
  Error Run(const std::vector<std::string>& args);

 private:
  void printUsage();
  Error process(const std::string& path);

  bool showDuplicates = false;
};

}  // namespace vorn::dumptsmwal
