#include "tamsel/src/worker/heap_snapshot/narrow_list.h"

#include <gtest/gtest.h>

#include <random>

namespace tamsel {
namespace {

// Values that need each width, in an order that widens the list step by
// step and then stores narrow values into the widened list.
TEST(NarrowListTest, WidensAndKeepsEveryValue) {
  const uint32_t values[] = {0, 0, 1, 255, 256, 65535, 65536, 0xffffff, 0x1000000, UINT32_MAX, 7, 0};
  NarrowList list;
  std::vector<uint32_t> want;
  for (uint32_t v : values) {
    list.push_back(v);
    want.push_back(v);
    ASSERT_TRUE(list == want) << v;
  }
  EXPECT_EQ(list.width(), 4u);
  NarrowList sized(5, 300);
  EXPECT_EQ(sized.width(), 2u);
  EXPECT_TRUE(sized == std::vector<uint32_t>(5, 0));
  sized.Set(4, 70000);
  sized.Set(0, 1);
  EXPECT_EQ(sized.width(), 3u);
  EXPECT_TRUE(sized == (std::vector<uint32_t>{1, 0, 0, 0, 70000}));
}

// Large lists live in pages of their own, which grow by remapping: widening
// and growing there must keep the values too.
TEST(NarrowListTest, LargeListsGrowAndWiden) {
  std::mt19937 rng(7);
  NarrowList list;
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 600000; ++i) {
    uint32_t v = i < 300000 ? i % 200 : (i < 500000 ? i : static_cast<uint32_t>(rng()));
    list.push_back(v);
    want.push_back(v);
  }
  EXPECT_EQ(list.width(), 4u);
  EXPECT_TRUE(list == want);
  std::vector<uint32_t> read(list.begin(), list.end());
  EXPECT_EQ(read, want);
  list.Free();
  EXPECT_TRUE(list.empty());
}

TEST(FastDividerTest, MatchesDivisionAndRemainder) {
  std::mt19937 rng(11);
  for (uint32_t d : {1u, 2u, 3u, 6u, 7u, 8u, 13u, 1000u, 0x7fffffffu, 0x80000000u, UINT32_MAX}) {
    FastDivider div(d);
    for (int i = 0; i < 20000; ++i) {
      uint32_t n = i < 4 ? std::vector<uint32_t>{0, 1, UINT32_MAX - 1, UINT32_MAX}[i] : static_cast<uint32_t>(rng());
      ASSERT_EQ(div.Divide(n), n / d) << n << " / " << d;
      ASSERT_EQ(div.Remainder(n), n % d) << n << " % " << d;
    }
  }
}

TEST(WordColumnsTest, WordsKeepTheirOrderAcrossColumns) {
  WordColumns words(3);
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 3000; ++i) {
    uint32_t v = i % 3 == 2 ? i * 7 : i % 5;  // one wide column
    words.push_back(v);
    want.push_back(v);
  }
  words.push_back(9);  // a partial last record
  want.push_back(9);
  EXPECT_TRUE(words == want);
  EXPECT_EQ(words.Column(0).width(), 1u);
  EXPECT_EQ(words.Column(2).width(), 2u);
  EXPECT_EQ(words.Column(2)[10], 32u * 7);
  words.Regroup(7);
  EXPECT_TRUE(words == want);
  EXPECT_EQ(words.Column(1)[0], want[1]);
  EXPECT_EQ(words.Column(0)[1], want[7]);
}

TEST(StringTableTest, TextsBackToBack) {
  StringTable table;
  table.push_back("abc");
  table.push_back("");
  table.push_back(std::string_view("x\0y", 3));
  EXPECT_TRUE(table == (std::vector<std::string>{"abc", "", std::string("x\0y", 3)}));
  EXPECT_EQ(table[2].size(), 3u);
}

}  // namespace
}  // namespace tamsel
