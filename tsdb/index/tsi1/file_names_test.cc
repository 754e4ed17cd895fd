/*
 * Pins the file names of a partition, the default compaction levels and the string set helpers.
 * Names are checked as formatted text and, in a table, by parsing them back, where each row holds
 * both the numbers expected and whether the name is one of the partition's own.
 */
#include "tsdb/index/tsi1/file_names.h"

#include <gtest/gtest.h>

namespace vorn::tsi1 {
namespace {

TEST(FileNames, Format) {
  EXPECT_EQ(FormatLogFileName(1), "L0-00000001.tsl");
  EXPECT_EQ(FormatIndexFileName(3, 1), "L1-00000003.tsi");
  EXPECT_EQ(FormatIndexFileName(123456789, 4), "L4-123456789.tsi");
  EXPECT_EQ(FormatIndexFileName(7, 12), "L12-00000007.tsi");
}

TEST(FileNames, Parse) {
  struct Case {
    std::string name;
    ParsedFilename want;
    bool own;  // one of a partition's log or index files
  } cases[] = {
      {"L1-00000003.tsi", {3, 1}, true},
      {"L0-00000012.tsl", {12, 0}, true},
      {"L4-123456789.tsi", {123456789, 4}, true},
      {"/data/db/rp/1/index/3/L2-00000007.tsi", {7, 2}, true},
      {"dir/L2-00000007.tsi/", {7, 2}, true},
      {"MANIFEST", {0, 0}, false},
      {"L1-00000003.tsi.compacting", {3, 1}, false},  // any extension matches the pattern
      {"L1-3.x", {3, 1}, false},
      {"L1-3.", {0, 0}, false},
      {"L1-3", {0, 0}, false},
      {"L-3.tsi", {0, 0}, false},
      {"L1-.tsi", {0, 0}, false},
      {"l1-3.tsi", {0, 0}, false},
      {"XL1-3.tsi", {0, 0}, false},
      {"L1-3.ts\ni", {0, 0}, false},
      {"L9223372036854775807-9223372036854775807.tsi", {INT64_MAX, INT64_MAX}, true},
      {"L1-9223372036854775808.tsi", {0, 0}, false},  // too large for 64 bits
      {"L99999999999999999999-1.tsl", {0, 0}, false},
      {"", {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two answers can differ: "L1-3.x" parses to ID 3 and level 1, yet its extension keeps it
    // from being a partition file.
    EXPECT_EQ(ParseFilename(c.name), c.want);
    EXPECT_EQ(IsPartitionFileName(c.name), c.own);
  }
}

TEST(CompactionLevels, Defaults) {
  const auto& l = DefaultCompactionLevels();
  // Written as plain numbers to check the shifts independently: 2^25 twice, then doubling up to
  // 2^30.
  const std::vector<CompactionLevel> want = {
      {0, 0},         {33554432, 6},  {33554432, 6},  {67108864, 6},
      {134217728, 6}, {268435456, 6}, {536870912, 6}, {1073741824, 6},
  };
  EXPECT_EQ(l, want);
}

TEST(StringSets, UnionAndIntersection) {
  const StringSet ab{"a", "b"}, bc{"b", "c"}, none;
  EXPECT_EQ(unionStringSets(ab, bc), (StringSet{"a", "b", "c"}));
  EXPECT_EQ(intersectStringSets(ab, bc), (StringSet{"b"}));
  // An empty set leaves a union unchanged from either side and empties an intersection.
  EXPECT_EQ(unionStringSets(ab, none), ab);
  EXPECT_EQ(unionStringSets(none, bc), bc);
  EXPECT_EQ(intersectStringSets(ab, none), none);
  // The arguments are not changed.
  EXPECT_EQ(ab, (StringSet{"a", "b"}));
  EXPECT_EQ(bc, (StringSet{"b", "c"}));
}

}  // namespace
}  // namespace vorn::tsi1
