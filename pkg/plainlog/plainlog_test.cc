/*
 * Logs into a string stream and matches the text against a pattern, because the date and time
 * differ from run to run.
 */
#include "pkg/plainlog/plainlog.h"

#include <iostream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace vorn::plainlog {
namespace {

TEST(Logger, PrefixDateTimeAndOneLineEnd) {
  std::ostringstream out;
  Logger log(&out, "[vorn_inspect] ");
  log.Print("first");
  log.Printf("second {}\n", 2);
  log.Print("");
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  std::regex want("\\[vorn_inspect\\] " + stamp + "first\n" + "\\[vorn_inspect\\] " + stamp + "second 2\n" +
                  "\\[vorn_inspect\\] " + stamp + "\n");
  // The match must cover the whole output, so a doubled line end after "second 2" would fail.
  EXPECT_TRUE(std::regex_match(out.str(), want)) << out.str();
}

TEST(Logger, SwitchedOffWritesNothing) {
  std::ostringstream out;
  Std().SetOutput(&out);
  Printf("invalid wal filename, skipping {}", "x");
  SetOutput(nullptr);
  Print("dropped");
  EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} invalid wal filename, skipping x\n)")))
      << out.str();
  // The process-wide logger outlives this test, so standard error is put back for later ones.
  Std().SetOutput(&std::cerr);
}

}  // namespace
}  // namespace vorn::plainlog
