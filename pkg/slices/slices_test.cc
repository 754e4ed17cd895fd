/*
 * Checks where copied strings land in their buffers and which duplicates a merge keeps. Several
 * checks compare data pointers, because equal text alone would not show whose bytes a view refers
 * to.
 */
#include "pkg/slices/slices.h"

#include <gtest/gtest.h>

namespace vorn::slices {
namespace {

using Views = std::vector<std::string_view>;

TEST(SlicesTest, CopyChunkedByteSlices) {
  std::string a = "ab", b, c = "c";
  ChunkedByteSlices out = CopyChunkedByteSlices({a, b, c}, 2);
  ASSERT_EQ(out.slices, (Views{"ab", "", "c"}));
  ASSERT_EQ(out.buffers.size(), 2u);
  EXPECT_EQ(out.slices[0].data(), out.buffers[0].get());
  // The empty string takes no bytes, so its view sits at offset 2, just past "ab".
  EXPECT_EQ(out.slices[1].data(), out.buffers[0].get() + 2);
  EXPECT_EQ(out.slices[2].data(), out.buffers[1].get());
  a[0] = 'X';
  EXPECT_EQ(out.slices[0], "ab");
  EXPECT_TRUE(CopyChunkedByteSlices({}, 1000).slices.empty());
}

TEST(SlicesTest, MergeSortedBytes) {
  EXPECT_EQ(MergeSortedBytes({{"a", "c"}, {"b", "c"}, {"a"}}), (Views{"a", "b", "c"}));
  EXPECT_EQ(MergeSortedBytes({{"a", "a", "b"}}), (Views{"a", "b"}));
  EXPECT_EQ(MergeSortedBytes({}), Views{});
  EXPECT_EQ(MergeSortedBytes({{}, {"x"}}), Views{"x"});

  // The copy from the lowest-numbered list is the one kept.
  std::string x0 = "k", x1 = "k";
  // x1 is passed as list 0, so its pointer must come back.
  Views got = MergeSortedBytes({{x1}, {x0}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data(), x1.data());

  EXPECT_DEATH(MergeSortedBytes({{"b", "a"}}), "value being merged out of order.");
}

}  // namespace
}  // namespace vorn::slices
