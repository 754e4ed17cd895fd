/*
 * Runs a table of argument lists through ParseCommandName and compares both fields of each result.
 */
#include "cmd/command_name.h"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

TEST(ParseCommandName, Cases) {
  using Args = std::vector<std::string>;
  // The second and third fields are the expected result: {"help", "verify", "extra"} gives
  // "verify" with only "-h", since the rewrite drops what follows the command.
  struct Case {
    Args in;
    std::string name;
    Args args;
  } cases[] = {
      {{}, "", {}},
      {{"verify", "-dir", "x"}, "verify", {"-dir", "x"}},
      {{"-h"}, "help", {}},
      {{"-help", "-v"}, "help", {"-v"}},
      {{"--help"}, "help", {}},
      {{"-x", "verify"}, "", {"-x", "verify"}},
      {{"--h"}, "", {"--h"}},
      {{"help"}, "help", {}},
      {{"help", "verify", "extra"}, "verify", {"-h"}},
      {{"-h", "verify"}, "verify", {"-h"}},
      {{"help", "-x"}, "help", {"-x"}},
      {{"help", "foo"}, "foo", {"-h"}},
      {{"VERIFY"}, "VERIFY", {}},
      // An empty argument does not begin with "-".
      {{""}, "", {""}},
      {{"help", ""}, "", {"-h"}},
  };
  for (const Case& c : cases) {
    CommandLine got = ParseCommandName(c.in);
    // EXPECT lets the remaining rows run after a mismatch; the printed input tells which row
    // failed.
    EXPECT_EQ(got.name, c.name) << testing::PrintToString(c.in);
    EXPECT_EQ(got.args, c.args) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vorn::cmd
