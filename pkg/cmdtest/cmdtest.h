// Runs a program as a child process and collects what it printed, for tests
// of whole commands: exact standard output, standard error and exit status.
//
// A test of the vorn_inspect binary links vorn_pkg_cmdtest and makes its test
// target depend on the program, so that it is built first:
//   add_dependencies(${VORN_LAST_TARGET}_test vorn_inspect)
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::cmdtest {

struct Options {
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; empty keeps the current one.
  std::string dir;
  // A file the child's standard output is opened on (such as /dev/full)
  // instead of a pipe; Output::out stays empty then.
  std::string stdout_path = {};
  // The child is killed after this many milliseconds (0: never), so that a
  // test of a program that might hang fails instead of hanging.
  int timeout_ms = 0;
  // A file the child's standard input is read from instead of /dev/null.
  std::string stdin_path = {};
};

struct Output {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 plus the signal that ended it
  bool timed_out = false;  // killed after Options::timeout_ms
};

// Runs `program` with `args` (without the program name) and standard input
// from /dev/null (or Options::stdin_path), and waits for it to end.
Result<Output> Run(const std::string& program, const std::vector<std::string>& args, const Options& opts = {});

// Starts `program` with `args`, standard input read from stdinPath (or
// /dev/null when empty) and its output discarded, without waiting for it;
// returns the child's ID, or -1. For tests that kill a run part-way.
int Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& stdinPath = "");

#ifdef VORN_BINARY_DIR
// The vorn_inspect program of this build.
inline std::string VornInspectPath() { return std::string(VORN_BINARY_DIR) + "/cmd/vorn_inspect/vorn_inspect"; }

inline Result<Output> RunVornInspect(const std::vector<std::string>& args, const Options& opts = {}) {
  return Run(VornInspectPath(), args, opts);
}
#endif

}  // namespace vorn::cmdtest
