// The front end of vorn_inspect: one run names one command, which is built
// with the standard streams, run on this thread, and whose error is returned
// prefixed with the command's name.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/plainlog/plainlog.h"

namespace vorn::inspect {

class Main;

// Builds one command, runs it with the arguments after its name, and returns
// its error.
using RunFunc = std::function<Error(Main&, const std::vector<std::string>&)>;

struct CommandEntry {
  std::string name;  // as typed on the command line, case-sensitive
  RunFunc run;
  // The name in the error prefix, when it is not `name`.
  std::string error_name = {};
  // Written with a line end to Stderr of Main before the command runs.
  std::string warning = {};
};

// Runs a command object of type C whose Stdout and Stderr are the streams of
// Main.
template <typename C>
Error RunWithStreams(Main& m, const std::vector<std::string>& args);

// The commands that the program dispatches.
std::vector<CommandEntry> DefaultCommands();

// Holds the process's standard streams, which must outlive it.
class Main {
 public:
  Main();
  Main(const Main&) = delete;
  Main& operator=(const Main&) = delete;

  // Writes to standard error with the prefix "[vorn_inspect] "; no command
  // writes to it.
  plainlog::Logger Logger;
  std::istream* Stdin;
  std::ostream* Stdout;
  std::ostream* Stderr;

  // The dispatch table, DefaultCommands() unless replaced.
  std::vector<CommandEntry> Commands;

  // Parses the command name and runs that command. Fails with the command's
  // error behind "<name>: ", or when no command has that name.
  Error Run(const std::vector<std::string>& args);
};

// The program's run: Run of `m`, then a failure's text and a line end on
// Stderr of `m`. Returns the exit status: 0, or 1 after a failure.
int Execute(Main& m, const std::vector<std::string>& args);

template <typename C>
Error RunWithStreams(Main& m, const std::vector<std::string>& args) {
  C c;
  c.Stdout = m.Stdout;
  c.Stderr = m.Stderr;
  return c.Run(args);
}

}  // namespace vorn::inspect
