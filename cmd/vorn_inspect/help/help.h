// The help command: the program's usage and its list of commands.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::help {

// The help text as stored, with a leading and a trailing line end.
extern const std::string_view kUsage;

struct Command {
  std::ostream* Stdout = nullptr;  // must outlive Run

  // Writes the help text; ignores its arguments and never fails.
  Error Run(const std::vector<std::string>& args);
};

}  // namespace vorn::help
