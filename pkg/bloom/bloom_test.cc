/*
 * Pins the filter's exact hashes and bit layout, then checks membership, merging, cloning and size
 * rounding. The pinned values matter wherever bit arrays are kept and reloaded, since a changed
 * hash or bit order would make old arrays miss their values.
 */
#include "pkg/bloom/bloom.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::bloom {
namespace {

std::vector<uint64_t> Positions(const Filter& f, std::string_view v) {
  std::vector<uint64_t> out;
  // A fresh filter of the same shape shows the bits of v alone, whatever f already holds. Its size
  // is already a power of two, so it isn't rounded.
  Filter probe(f.Len() * 8, f.K());
  probe.Insert(v);
  auto b = probe.Bytes();
  for (uint64_t j = 0; j < b.size() * 8; ++j) {
    if (b[j >> 3] & (1u << (j & 7))) out.push_back(j);
  }
  return out;
}

// Hashes and positions were computed by an independent model over hashes
// checked with `xxhsum -H64` (XXH64 of "a\0" is e513e02c99167f96, the second
// hash of both "ab" and "ac").
TEST(Filter, BitPositionsArePinned) {
  struct Case {
    // For "a" the low six bits of h1 and h2 are 27 and 40, so the probes are 27, 67, 107 and 147,
    // which modulo 64 give 27, 3, 43 and 19.
    std::string v;
    uint64_t h1, h2;
    std::vector<uint64_t> bits;  // sorted positions in a 64-bit, k = 4 filter
  };
  const Case cases[] = {
      {"", 0xef46db3751d8e999, 0, {25}},  // all four positions coincide
      {"a", 0xd24ec4f1a98c6e5b, 0xe934a84adb052768, {3, 19, 27, 43}},
      {"ab", 0x65f708ca92d04a61, 0xe513e02c99167f96, {13, 33, 35, 55}},
      {"ac", 0x055f88948509dec9, 0xe513e02c99167f96, {9, 11, 31, 53}},
      {"hello world", 0x45ab6734b21e6968, 0xcdd6ad3e1087a2cd, {2, 15, 40, 53}},
  };
  Filter f(64, 4);
  for (const Case& c : cases) {
    EXPECT_EQ(Hash(c.v), std::make_pair(c.h1, c.h2)) << c.v;
    EXPECT_EQ(Positions(f, c.v), c.bits) << c.v;
    f.Insert(c.v);
  }
  // This is the union of all five values. Byte 0 is 0x0c from bit 3 of "a" and bit 2 of "hello
  // world".
  const std::vector<uint8_t> want = {0x0c, 0xaa, 0x08, 0x8a, 0x0a, 0x09, 0xa0, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(f.Bytes().begin(), f.Bytes().end()), want);
  for (const Case& c : cases) EXPECT_TRUE(f.Contains(c.v)) << c.v;
}

TEST(Filter, ContainsAndCallerBytesUnchanged) {
  Filter f(1024, 7);
  std::string v = "value";
  EXPECT_FALSE(f.Contains(v));
  f.Insert(v);
  EXPECT_EQ(v, "value");
  EXPECT_TRUE(f.Contains(v));
  // A filter may report a value it never received, but the hashes are fixed, so this result is
  // repeatable.
  EXPECT_FALSE(f.Contains("other"));
  for (int i = 0; i < 100; ++i) f.Insert("k" + std::to_string(i));
  // Later inserts only set bits, so no earlier value can be lost.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(f.Contains("k" + std::to_string(i)));
}

TEST(Filter, MergeAndClone) {
  Filter a(1024, 4), b(1024, 4);
  a.Insert("x");
  b.Insert("y");
  Filter c = a.Clone();
  // An Error tests true on failure, so false means the merge succeeded.
  ASSERT_FALSE(a.Merge(&b));
  ASSERT_FALSE(a.Merge(nullptr));
  EXPECT_TRUE(a.Contains("x"));
  EXPECT_TRUE(a.Contains("y"));
  EXPECT_FALSE(c.Contains("y"));  // the clone has its own bits

  // Sizes are given in bits but the messages report bytes. otherK matches small in size, so the
  // merge gets past the size check and fails on k.
  Filter small(128 * 8, 4), big(256 * 8, 4), otherK(128 * 8, 5);
  EXPECT_EQ(small.Merge(&big).message(), "bloom.Filter.Merge(): m mismatch: 128 <> 256");
  EXPECT_EQ(small.Merge(&otherK).message(), "bloom.Filter.Merge(): k mismatch: 4 <> 5");
}

TEST(Filter, Construction) {
  // Zero bits are raised to the minimum of 8, which is one byte.
  EXPECT_EQ(Filter(0, 1).Len(), 1u);
  EXPECT_EQ(Filter(100, 1).Len(), 16u);  // rounded up to 128 bits
  auto f = Filter::FromBuffer(std::vector<uint8_t>{0, 0x02, 0, 0}, 3);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Len(), 4u);
  EXPECT_EQ(f->K(), 3u);
  // Three bytes isn't a power of two, and an empty array has no bits to address.
  EXPECT_FALSE(Filter::FromBuffer(std::vector<uint8_t>(3), 3).has_value());
  EXPECT_FALSE(Filter::FromBuffer({}, 3).has_value());
}

}  // namespace
}  // namespace vorn::bloom
