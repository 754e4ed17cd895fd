/*
 * Settles the name first, so the help rewrite treats flag and word spellings alike.
 */
#include "cmd/command_name.h"

namespace vorn::cmd {

CommandLine ParseCommandName(const std::vector<std::string>& args) {
  std::string name;
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first.empty() || first[0] != '-') {
      name = first;
    } else if (first == "-h" || first == "-help" || first == "--help") {
      name = "help";
    }
  }
  if (name == "help" && args.size() >= 2 && (args[1].empty() || args[1][0] != '-')) {
    return {args[1], {"-h"}};
  }
  // A non-empty name came from args[0], so begin() + 1 is valid; {""} falls through and keeps its
  // empty argument.
  if (!name.empty()) return {name, std::vector<std::string>(args.begin() + 1, args.end())};
  return {"", args};
}

}  // namespace vorn::cmd
