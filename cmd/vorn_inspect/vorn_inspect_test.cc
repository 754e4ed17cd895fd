// Runs the vorn_inspect program itself.
#include <gtest/gtest.h>

#include "pkg/cmdtest/cmdtest.h"

namespace vorn {
namespace {

// The help text, built from its layout: each command line is four blanks,
// the name padded to 21 characters, and the description.
std::string HelpText() {
  const std::pair<const char*, const char*> commands[] = {
      {"deletetsm", "bulk measurement deletion of raw tsm file"},
      {"dumptsi", "dumps low-level details about tsi1 files"},
      {"dumptsm", "dumps low-level details about tsm1 files"},
      {"export", "exports raw data from a shard to line protocol"},
      {"buildtsi", "generates tsi1 indexes from tsm1 data"},
      {"help", "display this help message"},
      {"report", "displays a shard level cardinality report"},
      {"report-disk", "displays a shard level disk usage report"},
      {"verify", "verifies integrity of TSM files"},
      {"verify-seriesfile", "verifies integrity of the Series file"},
  };
  std::string s = "Usage: vorn_inspect [[command] [arguments]]\n\nThe commands are:\n\n";
  for (const auto& [name, desc] : commands) s += fmt::format("    {:<21}{}\n", name, desc);
  s += "\n\"help\" is the default command.\n\n";
  s += "Use \"vorn_inspect [command] -help\" for more information about a command.\n";
  return s;
}

TEST(VornInspect, HelpText) {
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{}, Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-x"}, Args{"help"},
                           Args{"help", "-x"}, Args{"-x", "verify"}}) {
    auto got = cmdtest::RunVornInspect(args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->out, HelpText()) << testing::PrintToString(args);
    EXPECT_EQ(got->err, "");
    EXPECT_EQ(got->status, 0);
  }
}

TEST(VornInspect, UnknownCommand) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    const char* name;
  } cases[] = {
      {{"VERIFY"}, "VERIFY"},
      {{"Verify", "-dir", "x"}, "Verify"},
      {{"help", "foo"}, "foo"},
      {{"-h", "foo", "bar"}, "foo"},
  };
  for (const Case& c : cases) {
    auto got = cmdtest::RunVornInspect(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->out, "");
    EXPECT_EQ(got->err, fmt::format("unknown command \"{}\"\nRun 'vorn_inspect help' for usage\n", c.name));
    EXPECT_EQ(got->status, 1);
  }
}

TEST(VornInspect, HelpOfACommandPrintsItsUsageAndExitsTwo) {
  auto help = cmdtest::RunVornInspect({"help", "verify"}, {{{"HOME", "/home/op"}}, ""});
  ASSERT_TRUE(help.has_value()) << help.error().message();
  auto direct = cmdtest::RunVornInspect({"verify", "-h"}, {{{"HOME", "/home/op"}}, ""});
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(help->status, 2);
  EXPECT_EQ(help->out, direct->out);
  EXPECT_EQ(help->err, direct->err);
  EXPECT_NE(help->out.find("Usage: vorn_inspect verify [flags]"), std::string::npos) << help->out;
  EXPECT_NE(help->out.find("/home/op/.dovive"), std::string::npos) << help->out;
}

}  // namespace
}  // namespace vorn
