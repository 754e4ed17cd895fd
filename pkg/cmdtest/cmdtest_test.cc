#include "pkg/cmdtest/cmdtest.h"

#include <gtest/gtest.h>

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
  auto got = cmdtest::Run("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; kill -9 $$"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->out.size(), 300000u);
  EXPECT_EQ(got->err.size(), 200000u);
  EXPECT_EQ(got->status, 128 + 9);
}

}  // namespace
}  // namespace vorn::cmdtest
