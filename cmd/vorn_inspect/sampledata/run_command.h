// Runs a command object in the test's own process, for tests whose
// arguments never make the flag parser end the process.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::sampledata {

struct CommandOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  Error result;
};

// setup, when given, adjusts the command before it runs.
template <typename C>
CommandOutput RunCommand(const std::vector<std::string>& args, const std::function<void(C&)>& setup = nullptr) {
  std::ostringstream out, err;
  C c;
  c.Stdout = &out;
  c.Stderr = &err;
  if (setup) setup(c);
  Error e = c.Run(args);
  return {out.str(), err.str(), e};
}

}  // namespace vorn::sampledata
