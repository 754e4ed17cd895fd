/*
 * Checks that a map becomes a single row whose columns are in byte order and whose values follow
 * their columns.
 */
#include "monitor/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

namespace vorn::diagnostics {
namespace {

TEST(DiagnosticsTest, RowFromMapSortsColumnsBytewise) {
  Diagnostics d = RowFromMap({{"b", 2}, {"a", std::string("one")}, {"c", 3.5}, {"\xc3\xa9", true}, {"B", 0}});
  // Upper case "B" (0x42) precedes "a" (0x61), and the lead byte 0xc3 sorts last only when
  // compared as unsigned.
  EXPECT_EQ(d.Columns, (std::vector<std::string>{"B", "a", "b", "c", "\xc3\xa9"}));
  ASSERT_EQ(d.Rows.size(), 1u);
  const auto& row = d.Rows[0];
  ASSERT_EQ(row.size(), 5u);
  // any_cast needs the exact stored type, so these lines check type as well as value.
  EXPECT_EQ(std::any_cast<int>(row[0]), 0);
  EXPECT_EQ(std::any_cast<std::string>(row[1]), "one");
  EXPECT_EQ(std::any_cast<int>(row[2]), 2);
  EXPECT_EQ(std::any_cast<double>(row[3]), 3.5);
  EXPECT_EQ(std::any_cast<bool>(row[4]), true);

  d.AddRow({1, 2, 3, 4, 5});
  EXPECT_EQ(d.Rows.size(), 2u);
  EXPECT_TRUE(RowFromMap({}).Columns.empty());
}

}  // namespace
}  // namespace vorn::diagnostics
