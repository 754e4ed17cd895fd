/*
 * Runs small /bin/sh scripts through cmdtest::Run and compares the collected streams, the exit
 * status and the timeout flag exactly, since the scripts print fixed text.
 */
#include "pkg/cmdtest/cmdtest.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vorn::cmdtest {
namespace {

TEST(Run, CollectsBothStreamsStatusAndEnvironment) {
  auto got = cmdtest::Run("/bin/sh", {"-c", "printf 'o %s' \"$CMDTEST_X\"; echo e >&2; pwd >&2; exit 3"},
                 {.env = {{"CMDTEST_X", "set"}}, .dir = "/"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->out, "o set");
  EXPECT_EQ(got->err, "e\n/\n");
  EXPECT_EQ(got->status, 3);
}

TEST(Run, LargeOutputOnBothStreamsDoesNotBlock) {
  // Both sizes exceed the usual 64 KiB pipe buffer of Linux, so a parent that drained one stream
  // to its end before the other would leave the child stuck in a write. The shell then kills
  // itself with signal 9, reported as 128 + 9 = 137.
  auto got = cmdtest::Run("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; kill -9 $$"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->out.size(), 300000u);
  EXPECT_EQ(got->err.size(), 200000u);
  EXPECT_EQ(got->status, 128 + 9);
}

TEST(Run, StandardOutputToAFileAndATimeoutThatKills) {
  const std::string path = testing::TempDir() + "/cmdtest_out";
  auto got = cmdtest::Run("/bin/sh", {"-c", "echo to-file; echo e >&2"}, {.env = {}, .dir = "", .stdout_path = path});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->out, "");
  EXPECT_EQ(got->err, "e\n");
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  // The last byte of the zeroed buffer is never read into, so it ends the string compared below;
  // "to-file" and its newline make 8 bytes.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 8u);
  std::fclose(f);
  EXPECT_STREQ(buf, "to-file\n");
  std::remove(path.c_str());

  // The child prints nothing: whether it would have printed before the
  // deadline depends on how soon it is scheduled. (What a killed child
  // printed is kept: see LargeOutputOnBothStreamsDoesNotBlock.)
  got = cmdtest::Run("/bin/sh", {"-c", "exec sleep 60"}, {.env = {}, .dir = "", .timeout_ms = 200});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->status, 128 + 9);
  EXPECT_EQ(got->out, "");
  EXPECT_EQ(got->err, "");
}

}  // namespace
}  // namespace vorn::cmdtest
