/*
 * Checks that adding one cursor's stats to another sums values and bytes separately.
 */
#include "tsdb/cursors/cursor.h"

#include <gtest/gtest.h>

namespace vorn::cursors {
namespace {

TEST(CursorStats, AddSumsBothCounts) {
  CursorStats a{1, 10};
  a.Add(CursorStats{2, 20});
  EXPECT_EQ(a.ScannedValues, 3);
  EXPECT_EQ(a.ScannedBytes, 30);
}

}  // namespace
}  // namespace vorn::cursors
