#include "cmd/vorn_inspect/main.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cmd/output.h"
#include "pkg/flagset/flagset.h"

namespace vorn::inspect {
namespace {

// A Main whose streams are strings, with one extra command "fake" that
// records its arguments and fails with "x" when told to.
struct Fixture {
  std::ostringstream out, err;
  std::vector<std::string> got_args;
  bool fail = false;
  Main m;

  Fixture() {
    m.Stdout = &out;
    m.Stderr = &err;
    auto run = [this](Main& main, const std::vector<std::string>& args) -> Error {
      *main.Stdout << "fake ran\n";
      got_args = args;
      return fail ? NewError("x") : Error();
    };
    m.Commands.push_back({"fake", run});
    m.Commands.push_back({"fakedev", run, "fake", "warning: fakedev is deprecated, use fake instead."});
  }
};

TEST(Main, CommandErrorIsPrefixedWithItsName) {
  Fixture f;
  f.fail = true;
  Error err = f.m.Run({"fake", "-a", "b"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fake: x");
  EXPECT_EQ(f.got_args, (std::vector<std::string>{"-a", "b"}));
  EXPECT_EQ(f.err.str(), "");

  f.fail = false;
  EXPECT_FALSE(f.m.Run({"fake"}));
}

TEST(Main, LostStandardOutputFailsACommandThatSucceeded) {
  Fixture f;
  f.out.setstate(std::ios::badbit);
  Error err = f.m.Run({"fake"});
  EXPECT_EQ(err.message(), "fake: write to standard output failed");
  EXPECT_TRUE(err.Is(cmd::ErrWriteStdout));
  // The command's own error is the one reported.
  f.fail = true;
  EXPECT_EQ(f.m.Run({"fake"}).message(), "fake: x");
}

TEST(Execute, PrintsTheErrorAsALineAndReturnsTheStatus) {
  Fixture f;
  f.fail = true;
  EXPECT_EQ(Execute(f.m, {"fake"}), 1);
  EXPECT_EQ(f.out.str(), "fake ran\n");
  EXPECT_EQ(f.err.str(), "fake: x\n");

  Fixture ok;
  EXPECT_EQ(Execute(ok.m, {"fake"}), 0);
  EXPECT_EQ(ok.err.str(), "");
}

TEST(Main, DeprecatedNameWarnsFirstAndUsesTheNewPrefix) {
  Fixture f;
  f.fail = true;
  f.m.Stdout = &f.err;  // one stream shows the order of warning and output
  Error err = f.m.Run({"fakedev", "file"});
  EXPECT_EQ(err.message(), "fake: x");
  EXPECT_EQ(f.err.str(), "warning: fakedev is deprecated, use fake instead.\nfake ran\n");
}

TEST(Main, HelpWithACommandRunsItWithDashH) {
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "fake", "extra"}, {"-h", "fake"}}) {
    Fixture f;
    EXPECT_FALSE(f.m.Run(args));
    EXPECT_EQ(f.got_args, std::vector<std::string>{"-h"});
  }
}

TEST(Main, UnknownNames) {
  for (const char* name : {"FAKE", "Fake", "nothing"}) {
    Fixture f;
    Error err = f.m.Run({name, "x"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), fmt::format("unknown command \"{}\"\nRun 'vorn_inspect help' for usage", name));
    EXPECT_EQ(f.out.str(), "");
  }
}

// A command's flag parser ends the process with status 2 for -h, so
// "help <command>" does too.
TEST(MainDeathTest, HelpOfACommandEndsWithStatusTwo) {
  // The child runs the test binary afresh: a child forked from a process
  // whose earlier tests (of a repeated run) started the worker pool would
  // hang in exit, joining pool threads that it does not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    Main m;
    m.Stdout = &std::cerr;
    m.Commands.push_back({"flagged", [](Main& main, const std::vector<std::string>& args) {
                            flagset::FlagSet fs("flagged", flagset::ErrorHandling::ExitOnError);
                            fs.SetOutput(main.Stdout);
                            std::string dir;
                            fs.StringVar(&dir, "dir", "", "a directory");
                            return fs.Parse(args);
                          }});
    m.Run({"help", "flagged"});
    std::exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(2), "Usage of flagged:\n  -dir string\n    \ta directory\n");
}

}  // namespace
}  // namespace vorn::inspect
