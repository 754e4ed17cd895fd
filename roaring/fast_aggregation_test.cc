// The lazy many-way union, against the pairwise union and CRoaring.
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include "roaring/bitmap.h"
#include "roaring/bitmap_testing.h"

namespace vorn::roaring {
namespace {

using namespace testing;
using U32s = std::vector<uint32_t>;

contype kindAt(const Bitmap& b, int64_t i) { return b.highlowcontainer.getContainerAtIndex(i)->containerType(); }

TEST(FastOr, Cases) {
  EXPECT_TRUE(FastOr({}).IsEmpty());

  Bitmap one = bitmapOf({1, 70000});
  Bitmap copy = FastOr({&one});
  EXPECT_TRUE(copy.Equals(one));
  copy.Add(5);
  EXPECT_EQ(one.ToArray(), (U32s{1, 70000}));

  // Two single values under one key: a bitmap container built lazily, then
  // turned back into an array by the repair.
  Bitmap a = bitmapOf({7}), b = bitmapOf({9});
  Bitmap ab = FastOr({&a, &b});
  EXPECT_EQ(ab.ToArray(), (U32s{7, 9}));
  EXPECT_EQ(kindAt(ab, 0), arrayContype);
  EXPECT_EQ(invariantProblem(ab), "");

  // A union that covers a whole key: the full run container.
  Bitmap lo, hi;
  lo.AddRange(0, 40000);
  for (uint32_t x = 40000; x < 65536; ++x) hi.Add(x);
  Bitmap full = FastOr({&lo, &hi});
  EXPECT_EQ(kindAt(full, 0), run16Contype);
  EXPECT_TRUE(full.highlowcontainer.getContainerAtIndex(0)->isFull());

  // Keys that only a later input holds are inserted in key order; the
  // inputs are left as they were.
  Bitmap x1 = bitmapOf({1, 5u << 16}), x2 = bitmapOf({2, 9u << 16}), x3 = bitmapOf({3u << 16, 7u << 16, 20u << 16});
  Bitmap all = FastOr({&x1, &x2, &x3});
  EXPECT_EQ(all.ToArray(), (U32s{1, 2, 3u << 16, 5u << 16, 7u << 16, 9u << 16, 20u << 16}));
  EXPECT_EQ(x3.ToArray(), (U32s{3u << 16, 7u << 16, 20u << 16}));
  EXPECT_EQ(invariantProblem(all), "");
  Bitmap twice = x1.Clone();
  twice.Or(x2);
  twice.Or(x3);
  EXPECT_TRUE(all.Equals(twice));
}

// An input decoded in place shares its containers with the union; changing
// the union leaves the input and its bytes as they were.
TEST(FastOr, InputDecodedInPlaceStaysUnchanged) {
  Bitmap src = bitmapOf({1, 2, 3, 70000});
  for (uint32_t x = 0; x < 6000; ++x) src.Add((4u << 16) | x * 2);
  auto bytes = std::make_shared<std::string>(*src.ToBytes());
  const std::string before = *bytes;
  Bitmap viewed;
  ASSERT_TRUE(viewed.FromBuffer({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, bytes));
  Bitmap other = bitmapOf({1u << 20});
  Bitmap u = FastOr({&viewed, &other});
  EXPECT_EQ(u.highlowcontainer.getContainerAtIndex(0).get(), viewed.highlowcontainer.getContainerAtIndex(0).get());
  u.Add(4);
  u.Add((4u << 16) | 1);
  u.Remove(70000);
  EXPECT_TRUE(viewed.Equals(src));
  EXPECT_EQ(*bytes, before);
  // Also when the viewed input comes later and meets existing keys.
  Bitmap first = bitmapOf({9, (4u << 16) | 3});
  Bitmap v = FastOr({&first, &other, &viewed});
  v.RemoveRange(0, uint64_t(1) << 32);
  EXPECT_TRUE(viewed.Equals(src));
  EXPECT_EQ(*bytes, before);
}

// 0 to 20 seeded inputs of sparse, dense and runny values over many keys
// equal CRoaring's union of the same values; every container has its proper
// kind and an exact count.
TEST(FastOr, AgreesWithCRoaring) {
  std::mt19937 rng(5);
  for (int n = 0; n <= 20; ++n) {
    std::vector<Bitmap> ours(static_cast<size_t>(n));
    std::vector<roaring_bitmap_t*> theirs;
    for (int i = 0; i < n; ++i) {
      roaring_bitmap_t* t = roaring_bitmap_create();
      Bitmap& b = ours[size_t(i)];
      switch ((i + n) % 3) {
        case 0:
          for (int k = 0; k < 300; ++k) {
            const uint32_t v = uint32_t(rng()) % (40u << 16);
            b.Add(v);
            roaring_bitmap_add(t, v);
          }
          break;
        case 1:
          for (int k = 0; k < 5000; ++k) {
            const uint32_t v = uint32_t(rng()) % (3u << 16);
            b.Add(v);
            roaring_bitmap_add(t, v);
          }
          break;
        case 2:
          for (int k = 0; k < 8; ++k) {
            const uint64_t s = rng() % (30u << 16), e = s + 1 + rng() % 70000;
            b.AddRange(s, e);
            roaring_bitmap_add_range(t, s, e);
          }
          b.RunOptimize();
          break;
      }
      theirs.push_back(t);
    }
    std::vector<const Bitmap*> ptrs;
    for (const Bitmap& b : ours) ptrs.push_back(&b);
    Bitmap u = FastOr(ptrs);
    roaring_bitmap_t* want = roaring_bitmap_or_many(theirs.size(), const_cast<const roaring_bitmap_t**>(theirs.data()));
    U32s values(roaring_bitmap_get_cardinality(want));
    roaring_bitmap_to_uint32_array(want, values.data());
    EXPECT_EQ(u.ToArray(), values) << n;
    EXPECT_EQ(invariantProblem(u), "") << n;
    for (int i = 0; i < n; ++i) {
      U32s in(roaring_bitmap_get_cardinality(theirs[size_t(i)]));
      roaring_bitmap_to_uint32_array(theirs[size_t(i)], in.data());
      EXPECT_EQ(ours[size_t(i)].ToArray(), in) << "input " << i << " changed";
      roaring_bitmap_free(theirs[size_t(i)]);
    }
    roaring_bitmap_free(want);
  }
}

}  // namespace
}  // namespace vorn::roaring
