/*
 * Drives FlagSet through Parse and checks the bound variables, the arguments left over, the
 * returned error and the exact text written. Most tests start from Flags, a ready set with a
 * string stream as output, and make a new one for each case because parsed values stay in the
 * variables. ExitOnError ends the process, so it is tested in a child process by death tests.
 */
#include "pkg/flagset/flagset.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::flagset {
namespace {

// One flag of every kind, with defaults that show and hide "(default ...)".
struct Flags {
  std::string path, empty;
  bool verbose = false, on = false;
  int n = 0;
  int64_t big = 0;
  uint64_t u = 0;
  std::ostringstream out;
  // Declared last, so it is destroyed first: the variables and the stream it points to must
  // outlive it.
  FlagSet fs{"cmd", ErrorHandling::ContinueOnError};

  Flags() {
    fs.SetOutput(&out);
    fs.StringVar(&path, "path", "/home/x/.data", "where the data is");
    fs.StringVar(&empty, "e", "", "an empty default");
    fs.BoolVar(&verbose, "v", false, "verbose");
    fs.BoolVar(&on, "on", true, "on by default");
    // The line break checks that the listing indents the second line as well.
    fs.IntVar(&n, "n", 0, "a count\nover two lines");
    fs.Int64Var(&big, "big", 7, "a large number");
    fs.Uint64Var(&u, "u", 0, "unsigned");
  }
};

// In name order, not the order of definition. Only "big", "on" and "path" show a default, the
// others being zero, false or empty.
const char kListing[] =
    "  -big int\n"
    "    \ta large number (default 7)\n"
    "  -e string\n"
    "    \tan empty default\n"
    "  -n int\n"
    "    \ta count\n"
    "    \tover two lines\n"
    "  -on\n"
    "    \ton by default (default true)\n"
    "  -path string\n"
    "    \twhere the data is (default \"/home/x/.data\")\n"
    "  -u uint\n"
    "    \tunsigned\n"
    "  -v\tverbose\n";

TEST(FlagSet, ParsesEveryKindAndStopsAtFirstNonFlag) {
  Flags f;
  // Mixes both dash forms and both ways of giving a value. After "pos" parsing stops, so "-e x"
  // stays in Args() and the variable for "e" keeps its empty default.
  ASSERT_FALSE(f.fs.Parse({"-path", "/p", "--n=-12", "-v", "-on=false", "-big", "0x7fffffffffffffff",
                           "-u=18446744073709551615", "pos", "-e", "x"}));
  EXPECT_EQ(f.path, "/p");
  EXPECT_EQ(f.n, -12);
  EXPECT_TRUE(f.verbose);
  EXPECT_FALSE(f.on);
  EXPECT_EQ(f.big, INT64_MAX);
  EXPECT_EQ(f.u, UINT64_MAX);
  EXPECT_EQ(f.empty, "");
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"pos", "-e", "x"}));
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSet, EndOfFlags) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool verbose;
  } cases[] = {
      {{"--", "-v"}, {"-v"}, false},
      {{"-v", "--", "--"}, {"--"}, true},
      {{"-", "-v"}, {"-", "-v"}, false},
      {{"-v", "false"}, {"false"}, true},  // a switch takes no separate value
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    Flags f;
    ASSERT_FALSE(f.fs.Parse(c.args));
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.verbose, c.verbose);
  }
}

TEST(FlagSet, NumberForms) {
  // Both octal forms give 1 * 8 + 7 = 15, and "-0x1F" gives -(16 + 15). The last row has the one
  // magnitude that is allowed only with a minus sign.
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"10", 10}, {"+10", 10}, {"-0x1F", -31}, {"0o17", 15}, {"017", 15}, {"0b101", 5},
      {"1_000", 1000}, {"0x_ff", 255}, {"0", 0}, {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    Flags f;
    // The value is a separate argument, so the rows starting with "-" also show that it is not
    // mistaken for a flag.
    ASSERT_FALSE(f.fs.Parse({"-big", c.value})) << c.value;
    EXPECT_EQ(f.big, c.want) << c.value;
  }
}

// Each problem is one line followed by the usage, and Parse returns it.
TEST(FlagSet, ProblemsPrintTheLineAndTheListing) {
  // The range rows lie one past the largest int, int64_t and uint64_t. "08" fails because the
  // leading 0 makes it octal, and "-1" because an unsigned value takes no sign. In the row "-v",
  // "-n" the switch is accepted first and the error concerns only "-n".
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=2147483648"}, "invalid value \"2147483648\" for flag -n: value out of range"},
      {{"-big", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -big: value out of range"},
      {{"-big", "1__0"}, "invalid value \"1__0\" for flag -big: parse error"},
      {{"-big", "08"}, "invalid value \"08\" for flag -big: parse error"},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-u", "18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -u: value out of range"},
      {{"-u="}, "invalid value \"\" for flag -u: parse error"},
      {{"-n", "\t"}, "invalid value \"\\t\" for flag -n: parse error"},
      {{"-path"}, "flag needs an argument: -path"},
      {{"-v", "-n"}, "flag needs an argument: -n"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-v=yes"}, "invalid boolean flag v: parse error"},
      {{"-v=1"}, "invalid boolean flag v: parse error"},
      {{"-v="}, "invalid boolean flag v: parse error"},
  };
  for (const Case& c : cases) {
    Flags f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.line;
    EXPECT_EQ(err.message(), c.line);
    // Compares the whole output, so a repeated line or usage would fail too. The listing stays the
    // same even where "-v" was set first, as it prints defaults, not current values.
    EXPECT_EQ(f.out.str(), std::string(c.line) + "\nUsage of cmd:\n" + kListing);
  }
}

TEST(FlagSet, HelpPrintsOnlyTheUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Flags f;
    // "-nope" is undefined, but parsing stops at the help flag and does not reach it.
    EXPECT_EQ(f.fs.Parse({"-v", arg, "-nope"}), ErrHelp) << arg;
    EXPECT_EQ(f.out.str(), std::string("Usage of cmd:\n") + kListing);
  }
  // A command's own usage text replaces the default one.
  Flags f;
  // The problem line still comes first; only the usage after it is replaced.
  f.fs.Usage = [&] { f.out << "custom\n"; };
  EXPECT_EQ(f.fs.Parse({"-x"}).message(), "flag provided but not defined: -x");
  EXPECT_EQ(f.out.str(), "flag provided but not defined: -x\ncustom\n");
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  // The empty name gives the heading "Usage:" alone.
  FlagSet fs("", ErrorHandling::ContinueOnError);
  fs.SetOutput(&out);
  bool h = false;
  fs.BoolVar(&h, "h", false, "");
  ASSERT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_TRUE(fs.Parse({"-x"}));
  // The stream holds only the second call's output, so the defined "-h" printed no usage. An empty
  // description still leaves the tab.
  EXPECT_EQ(out.str(), "flag provided but not defined: -x\nUsage:\n  -h\t\n");
}

TEST(FlagSetDeathTest, ExitOnErrorEndsWithStatusTwo) {
  auto run = [](std::vector<std::string> args) {
    // No output is set, so the text goes to standard error, which EXPECT_EXIT matches against its
    // pattern.
    FlagSet fs("cmd", ErrorHandling::ExitOnError);
    int n = 0;
    fs.IntVar(&n, "n", 0, "count");
    fs.Parse(args);
    // Reached only if Parse returns, so status 0 in the last case shows that valid flags do not
    // end the process.
    std::exit(0);
  };
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(2), "Usage of cmd:");
  EXPECT_EXIT(run({"-n", "x"}), testing::ExitedWithCode(2), "invalid value \"x\" for flag -n: parse error");
  EXPECT_EXIT(run({"-n", "1"}), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::flagset
