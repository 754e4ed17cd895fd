/*
 * Checks that New pairs, sorts and drops duplicate keys, that an odd count ends the process, and
 * that Merge prefers the second list and leaves earlier copies alone.
 */
#include "pkg/tracing/labels/labels.h"

#include <gtest/gtest.h>

namespace vorn::tracing::labels {
namespace {

TEST(LabelsTest, NewPairsSortsAndKeepsOnePerKey) {
  EXPECT_TRUE(New({}).empty());
  EXPECT_EQ(New({"b", "2", "a", "1"}), (Labels{{"a", "1"}, {"b", "2"}}));
  const Labels dup = New({"k", "1", "k", "2"});
  ASSERT_EQ(dup.size(), 1u);
  // Which of 1 and 2 survives is left open, so only the key is compared.
  EXPECT_EQ(dup[0].Key, "k");
}

TEST(LabelsDeathTest, NewWithOddCountStops) {
  EXPECT_DEATH(New({"a", "1", "b"}), "uneven number of arguments to label.Labels");
}

TEST(LabelsTest, MergeBuildsNewListAndOtherWins) {
  Labels list = New({"a", "1", "c", "3"});
  const Labels copy = list;
  Merge(list, New({"a", "9", "b", "2"}));
  EXPECT_EQ(list, (Labels{{"a", "9"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(copy, (Labels{{"a", "1"}, {"c", "3"}}));

  Labels empty;
  Merge(empty, Labels{{"x", "1"}});
  EXPECT_EQ(empty, (Labels{{"x", "1"}}));
  Labels one{{"x", "1"}};
  Merge(one, {});
  EXPECT_EQ(one, (Labels{{"x", "1"}}));
}

}  // namespace
}  // namespace vorn::tracing::labels
