// The command name of a vorn_inspect run and the arguments it receives.
#pragma once

#include <string>
#include <vector>

namespace vorn::cmd {

struct CommandLine {
  std::string name;               // empty when no command was named
  std::vector<std::string> args;  // what the command receives
};

// Takes the arguments after the program name. The first argument names the
// command unless it begins with "-"; "-h", "-help" and "--help" name "help".
// "help <command>" turns into that command with the single argument "-h".
CommandLine ParseCommandName(const std::vector<std::string>& args);

}  // namespace vorn::cmd
