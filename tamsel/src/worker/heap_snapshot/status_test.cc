/*
 * Pins the exact form of located messages, the flags set by both Status makers and the upper limit
 * of CheckedUint32.
 */
#include "tamsel/src/worker/heap_snapshot/status.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(StatusTest, LocatedMessageForm) {
  EXPECT_EQ(LocatedMessage("nodes visist is larger thand nodes count", "bfs_", 647),
            "tamsel: \"nodes visist is larger thand nodes count\" at bfs_ src/worker/heap_snapshot:647");
  Status s = MakeFailure("x");
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.message, "x");
  EXPECT_FALSE(MakeSuccess().failed);
}

TEST(StatusDeathTest, CheckedUint32AbortsAboveRange) {
  EXPECT_EQ(CheckedUint32(4294967295u), 4294967295u);
  // One above the largest 32-bit value; gtest runs the aborting call in a child process.
  EXPECT_DEATH(CheckedUint32(4294967296u), "Exceeded max expected value, aborting");
}

}  // namespace
}  // namespace tamsel
