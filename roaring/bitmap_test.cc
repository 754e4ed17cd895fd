// The bitmap: values, queries, iterators, texts, sizes, copy-on-write, the
// set operations and the range operations.
#include "roaring/bitmap.h"

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roaring/bitmap_testing.h"
#include "roaring/container_testing.h"

namespace vorn::roaring {
namespace {

using namespace testing;
using U32s = std::vector<uint32_t>;

// Collects what is left in the iterator. HasNext must be asked before every Next, because Next
// past the end aborts the process.
U32s walk(std::unique_ptr<IntIterable> it) {
  U32s out;
  while (it->HasNext()) out.push_back(it->Next());
  return out;
}

// Collects all values through a buffer of `place` entries, until NextMany returns 0. A small
// buffer forces the iterator to stop and resume in the middle of a container.
U32s walkMany(const Bitmap& b, size_t place) {
  U32s out, buf(place);
  auto it = b.ManyIterator();
  while (int64_t n = it->NextMany(buf)) {
    EXPECT_LE(size_t(n), place);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

// The index i is a position among the containers present, not a key: with keys 0 and 3, position 1
// is key 3.
contype kindAt(const Bitmap& b, int64_t i) { return b.highlowcontainer.getContainerAtIndex(i)->containerType(); }

// The values of [first, endx). The counter is 64-bit, so an endx of 2^32 would still end the loop.
U32s range(uint64_t first, uint64_t endx) {
  U32s v;
  for (uint64_t x = first; x < endx; ++x) v.push_back(uint32_t(x));
  return v;
}

TEST(Bitmap, Empty) {
  Bitmap b = NewBitmap();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.GetCardinality(), 0u);
  EXPECT_EQ(b.String(), "{}");
  EXPECT_TRUE(b.ToArray().empty());
  EXPECT_FALSE(b.Iterator()->HasNext());
  EXPECT_FALSE(b.ReverseIterator()->HasNext());
  uint32_t buf[4];
  EXPECT_EQ(b.ManyIterator()->NextMany(buf), 0);
  EXPECT_EQ(b.Rank(12345), 0u);
  auto s = b.Select(0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "can't find 0th integer in a bitmap with only 0 items");
  EXPECT_EQ(b.GetSizeInBytes(), 8u);
  EXPECT_EQ(b.Stats(), Statistics{});
  // With no values, Minimum gives the largest value and Maximum gives 0. Both are also valid
  // members, so only IsEmpty tells the cases apart.
  EXPECT_EQ(b.Minimum(), 4294967295u);
  EXPECT_EQ(b.Maximum(), 0u);
  EXPECT_FALSE(b.HasRunCompression());
}

TEST(Bitmap, ValuesAcrossKeys) {
  // The key is the upper 16 bits: 65535 is the last value of key 0, 65536 the first of key 1, and
  // 4294967295 the last of key 65535.
  Bitmap b = bitmapOf({0, 65535, 65536, 4294967295});
  EXPECT_EQ(b.highlowcontainer.keys, (std::vector<uint16_t>{0, 1, 65535}));
  EXPECT_EQ(b.Minimum(), 0u);
  EXPECT_EQ(b.Maximum(), 4294967295u);
  EXPECT_EQ(b.ToArray(), (U32s{0, 65535, 65536, 4294967295}));
  EXPECT_EQ(b.String(), "{0,65535,65536,4294967295}");
  EXPECT_TRUE(b.Contains(65536));
  EXPECT_FALSE(b.Contains(65537));
  EXPECT_TRUE(b.ContainsInt(-1));  // the low 32 bits: 4294967295
  // Bit 32 is cut off, which leaves the value 7.
  b.AddInt(int64_t(1) << 32 | 7);
  EXPECT_TRUE(b.Contains(7));
  EXPECT_EQ(invariantProblem(b), "");
  EXPECT_EQ(bitmapOf({1, 2, 3}).String(), "{1,2,3}");
}

TEST(Bitmap, KindChangesAndRemoval) {
  Bitmap b;
  // The values 0 to 12288 all lie in key 0. There are 4097 of them, one more than an array
  // container holds, so the container is a bitmap; removing one value brings it back to 4096 and
  // to an array.
  for (uint32_t x = 0; x < 4097; ++x) b.Add(x * 3);
  EXPECT_EQ(kindAt(b, 0), bitmapContype);
  b.Remove(0);
  EXPECT_EQ(kindAt(b, 0), arrayContype);
  EXPECT_EQ(b.GetCardinality(), 4096u);
  EXPECT_EQ(invariantProblem(b), "");

  Bitmap one = bitmapOf({70000});
  one.Remove(70000);
  EXPECT_TRUE(one.IsEmpty());
  // Removing the last value of a key must remove its container and key as well, as no empty
  // container may stay behind.
  EXPECT_EQ(one.highlowcontainer.size(), 0);

  Bitmap c = bitmapOf({5, 70000});
  EXPECT_FALSE(c.CheckedAdd(5));
  EXPECT_TRUE(c.CheckedAdd(6));
  // This value has key 16, which is not there yet, so the add has to insert a new container.
  EXPECT_TRUE(c.CheckedAdd(1 << 20));
  EXPECT_EQ(c.ToArray(), (U32s{5, 6, 70000, 1 << 20}));
  EXPECT_FALSE(c.CheckedRemove(7));
  // Key 32 has no container at all, unlike the 7 above, whose container exists but lacks the
  // value.
  EXPECT_FALSE(c.CheckedRemove(1 << 21));
  EXPECT_TRUE(c.CheckedRemove(70000));
  EXPECT_TRUE(c.CheckedRemove(5));
  EXPECT_EQ(c.ToArray(), (U32s{6, 1 << 20}));
  EXPECT_EQ(invariantProblem(c), "");

  Bitmap m;
  m.AddMany(U32s{5, 3, 5, 70000, 4});
  EXPECT_EQ(m.String(), "{3,4,5,70000}");
  m.AddMany(U32s{});
  EXPECT_EQ(m.GetCardinality(), 4u);
  // A run of one key turning into a bitmap container on the way.
  m.AddMany(range(100000, 110000));
  // All 10000 new values belong to key 1, next to the 70000 already there, so the total is 4 +
  // 10000.
  EXPECT_EQ(m.GetCardinality(), 10004u);
  EXPECT_EQ(invariantProblem(m), "");
}

// Rank counts the values up to and including its argument, while Select takes an index from 0. For
// the value at index i, Rank gives i + 1, and Select(Rank - 1) leads back to the value.
TEST(Bitmap, RankAndSelect) {
  std::mt19937 rng(3);
  U32s v;
  for (int i = 0; i < 3000; ++i) v.push_back(rng() % 400000);
  Bitmap b = bitmapOf(v);
  b.AddRange(500000, 600000);
  b.RunOptimize();
  // The random draws can repeat, so the expected counts come from the bitmap's own list and not
  // from v.
  const U32s all = b.ToArray();
  for (size_t i = 0; i < all.size(); i += 7) {
    EXPECT_EQ(b.Rank(all[i]), i + 1);
    auto s = b.Select(uint32_t(b.Rank(all[i]) - 1));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, all[i]);
  }
  // This needs a smallest value above 0, since 0 - 1 would wrap to 4294967295, whose rank is the
  // full count. The fixed seed decides which values are drawn.
  EXPECT_EQ(b.Rank(all.front() - 1), 0u);
  EXPECT_EQ(b.Rank(4294967295u), all.size());
  // The count itself is the first index out of range, as indexes start at 0.
  auto past = b.Select(uint32_t(all.size()));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "can't find " + std::to_string(all.size()) + "th integer in a bitmap with only " +
                std::to_string(all.size()) + " items");
}

TEST(Bitmap, Iterators) {
  Bitmap b = bitmapOf({1, 70000});
  EXPECT_EQ(walk(b.ReverseIterator()), (U32s{70000, 1}));
  EXPECT_EQ(walkMany(b, 1), (U32s{1, 70000}));
  // Built to mix containers: the range covers key 0 and part of key 1, key 3 gets 5000 consecutive
  // values, and the step of 7 leaves about 3955 values in key 4 (an array) and about 9362 in key 5
  // (a bitmap).
  Bitmap big;
  big.AddRange(10, 70000);
  big.AddMany(range(200000, 205000));
  for (uint32_t x = 300000; x < 400000; x += 7) big.Add(x);
  const U32s all = big.ToArray();
  EXPECT_EQ(walk(big.Iterator()), all);
  EXPECT_EQ(walk(big.ReverseIterator()), U32s(all.rbegin(), all.rend()));
  // The sizes 1 and 3 stop inside containers again and again, while 100000 exceeds the total of
  // 89276 values, so one buffer has room for everything.
  for (size_t place : {1, 3, 1000, 100000}) EXPECT_EQ(walkMany(big, place), all) << place;
  // The same walks are repeated because runs have iterators of their own, and the values must not
  // depend on the container kind.
  big.RunOptimize();
  EXPECT_TRUE(big.HasRunCompression());
  EXPECT_EQ(walk(big.Iterator()), all);
  EXPECT_EQ(walk(big.ReverseIterator()), U32s(all.rbegin(), all.rend()));
  EXPECT_EQ(walkMany(big, 333), all);
  EXPECT_EQ(big.ToArray(), all);
}

TEST(Bitmap, StringIsCutAfter262144Values) {
  Bitmap b;
  // Exactly 262144 values are still printed in full; only the next one brings the dots, which take
  // the place of the values left out.
  b.AddRange(0, 262144);
  const std::string full = b.String();
  EXPECT_EQ(full.find("..."), std::string::npos);
  EXPECT_EQ(full.substr(full.size() - 8), ",262143}");
  b.Add(262144);
  const std::string cut = b.String();
  EXPECT_EQ(cut.substr(cut.size() - 12), ",262143,...}");
  EXPECT_EQ(cut.substr(0, 6), "{0,1,2");
}

TEST(Bitmap, SizesAndStatistics) {
  // The size is 8 bytes, plus 2 for each key, plus the containers. Here that is 8 + 2 + 3 * 2 =
  // 16; the 5000 values below need a bitmap container, which gives 8 + 2 + 8192 = 8202.
  EXPECT_EQ(bitmapOf({1, 2, 3}).GetSizeInBytes(), 16u);
  Bitmap dense;
  for (uint32_t x = 0; x < 10000; x += 2) dense.Add(x);
  EXPECT_EQ(dense.GetSizeInBytes(), 8202u);

  // One container of each kind, each with a different count: an array in key 0, a bitmap of 5000
  // values in key 1 and a run container in key 3. Figures booked under the wrong kind would not
  // match.
  Bitmap b = bitmapOf({1, 2, 3});
  for (uint32_t x = 65536; x < 65536 + 10000; x += 2) b.Add(x);
  b.AddRange(3 << 16, (3 << 16) + 100);
  // Cardinality, Containers, then per kind: containers, bytes, values.
  EXPECT_EQ(b.Stats(), (Statistics{3 + 5000 + 100, 3, 1, 6, 3, 1, 8192, 5000, 1, 52, 100}));
}

TEST(Bitmap, EqualsWhateverTheKinds) {
  Bitmap a;
  for (uint32_t x = 0; x < 100; ++x) a.Add(x);
  Bitmap r = a.Clone();
  r.RunOptimize();
  EXPECT_EQ(kindAt(a, 0), arrayContype);
  EXPECT_EQ(kindAt(r, 0), run16Contype);
  EXPECT_TRUE(a.Equals(r));
  r.Add(1000);
  EXPECT_FALSE(a.Equals(r));
  EXPECT_FALSE(a.Equals(bitmapOf({})));
  // Both containers hold the low part 1, under keys 0 and 1, so comparing containers without their
  // keys would call these equal.
  EXPECT_FALSE(bitmapOf({1}).Equals(bitmapOf({65537})));
}

TEST(BitmapDeathTest, IteratorPastItsEnd) {
  Bitmap b = bitmapOf({1});
  auto it = b.Iterator();
  it->Next();
  // The death check runs in a child process, so the iterator in this process stays where it was.
  EXPECT_DEATH(it->Next(), "roaring: Next called on an iterator past its end");
  auto rev = b.ReverseIterator();
  rev->Next();
  EXPECT_DEATH(rev->Next(), "roaring: Next called on an iterator past its end");
}

// ---- Copy-on-write --------------------------------------------------------------

TEST(Bitmap, CloneWithCopyOnWriteSharesMarkedContainers) {
  Bitmap src = bitmapOf({1, 2, 70000});
  // The mode must be on before Clone, which then shares the containers and marks them on both
  // sides, because either bitmap may be the first to write.
  src.SetCopyOnWrite(true);
  Bitmap copy = src.Clone();
  EXPECT_TRUE(copy.GetCopyOnWrite());
  for (int64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(copy.highlowcontainer.getContainerAtIndex(i).get(), src.highlowcontainer.getContainerAtIndex(i).get());
    EXPECT_TRUE(copy.highlowcontainer.needsCopyOnWrite(i));
    EXPECT_TRUE(src.highlowcontainer.needsCopyOnWrite(i));
  }
  // Both writes hit shared containers: Add changes key 0 in the copy, Remove changes key 1 in the
  // source. Each must leave the other bitmap's values as they were.
  copy.Add(3);
  src.Remove(70000);
  EXPECT_EQ(copy.ToArray(), (U32s{1, 2, 3, 70000}));
  EXPECT_EQ(src.ToArray(), (U32s{1, 2}));
  EXPECT_NE(copy.highlowcontainer.getContainerAtIndex(0).get(), src.highlowcontainer.getContainerAtIndex(0).get());

  // With the mode off: private copies, nothing marked, the source untouched.
  Bitmap plain = bitmapOf({1, 2, 70000});
  Bitmap deep = plain.Clone();
  for (int64_t i = 0; i < 2; ++i) {
    EXPECT_NE(deep.highlowcontainer.getContainerAtIndex(i).get(), plain.highlowcontainer.getContainerAtIndex(i).get());
    EXPECT_FALSE(deep.highlowcontainer.needsCopyOnWrite(i));
    EXPECT_FALSE(plain.highlowcontainer.needsCopyOnWrite(i));
  }
  // Clearing the source must not touch the deep copy, which owns its containers.
  plain.Clear();
  EXPECT_FALSE(plain.GetCopyOnWrite());
  EXPECT_EQ(deep.GetCardinality(), 3u);
}

// A marked container (as a zero-copy decode leaves them) is shared into
// results by appendCopy; changing a result never reaches the source.
TEST(Bitmap, MarkedContainersAreSharedAndCopiedBeforeAChange) {
  Bitmap src = bitmapOf({1, 2, 70000, 140000});
  src.highlowcontainer.markAllAsNeedingCopyOnWrite();
  Bitmap dst;
  dst.Or(src);  // into an empty receiver: appendCopyMany
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dst.highlowcontainer.getContainerAtIndex(i).get(), src.highlowcontainer.getContainerAtIndex(i).get());
    EXPECT_TRUE(dst.highlowcontainer.needsCopyOnWrite(i));
  }
  // Four different ways to change a marked container: a single add, a removal that empties it, a
  // range add and a flip. Each has to copy or drop the container and leave the shared one
  // unchanged.
  dst.Add(3);
  dst.Remove(70000);
  dst.AddRange(140000, 140100);
  dst.Flip(0, 10);
  EXPECT_EQ(src.ToArray(), (U32s{1, 2, 70000, 140000}));
  EXPECT_EQ(invariantProblem(dst), "");

  // Only key 1 has a counterpart in the second operand. Key 0 passes through untouched, so the
  // result shares its container, and the Add below must copy it first.
  Bitmap diff = AndNot(src, bitmapOf({70000}));
  EXPECT_EQ(diff.highlowcontainer.getContainerAtIndex(0).get(), src.highlowcontainer.getContainerAtIndex(0).get());
  diff.Add(9);
  EXPECT_EQ(src.ToArray(), (U32s{1, 2, 70000, 140000}));
  EXPECT_EQ(diff.ToArray(), (U32s{1, 2, 9, 140000}));

  // Unmarked, appendCopy copies.
  Bitmap fresh = bitmapOf({1});
  Bitmap other;
  other.Or(fresh);
  EXPECT_NE(other.highlowcontainer.getContainerAtIndex(0).get(), fresh.highlowcontainer.getContainerAtIndex(0).get());
  EXPECT_FALSE(other.highlowcontainer.needsCopyOnWrite(0));

  // A clone with the mode off makes private copies of marked containers.
  Bitmap cl = src.Clone();
  EXPECT_NE(cl.highlowcontainer.getContainerAtIndex(0).get(), src.highlowcontainer.getContainerAtIndex(0).get());
  EXPECT_FALSE(cl.highlowcontainer.needsCopyOnWrite(0));
}

// ---- Set operations ---------------------------------------------------------------

TEST(BitmapSetOperations, Cases) {
  // Key 0 is on both sides with different values, and keys 1 and 2 are on one side each. The
  // result is empty only if the emptied container and the unmatched key are both dropped.
  Bitmap a = bitmapOf({1, 70000});
  a.And(bitmapOf({2, 140000}));
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(And(bitmapOf({1, 70000}), bitmapOf({2, 140000})).IsEmpty());

  Bitmap x2 = bitmapOf({1, 2, 70000});
  Bitmap into;
  into.Or(x2);
  EXPECT_EQ(into.ToArray(), x2.ToArray());
  // Changing the result must not reach the operand whose containers were taken over.
  into.Add(3);
  into.Remove(70000);
  EXPECT_EQ(x2.ToArray(), (U32s{1, 2, 70000}));

  Bitmap same = bitmapOf({5, 70000});
  same.Xor(bitmapOf({5, 70000}));
  EXPECT_TRUE(same.IsEmpty());
  Bitmap x = bitmapOf({1, 70000});
  Bitmap y = bitmapOf({70000, 140000});
  // Key 1 cancels out and disappears, while key 2 is taken over from y. The 140001 added next goes
  // into that same container, so x must not write into y's.
  x.Xor(y);
  EXPECT_EQ(x.ToArray(), (U32s{1, 140000}));
  x.Add(140001);
  EXPECT_EQ(y.ToArray(), (U32s{70000, 140000}));

  Bitmap d = bitmapOf({1, 2, 65536});
  d.AndNot(bitmapOf({}));
  EXPECT_EQ(d.ToArray(), (U32s{1, 2, 65536}));
  EXPECT_EQ(AndNot(d, bitmapOf({})).ToArray(), (U32s{1, 2, 65536}));
  d.AndNot(bitmapOf({2}));
  EXPECT_EQ(d.ToArray(), (U32s{1, 65536}));
  // Key 0 keeps its container, as the value 1 survives the removal of 2.
  EXPECT_EQ(d.highlowcontainer.size(), 2);

  EXPECT_FALSE(bitmapOf({1, 2}).Intersects(bitmapOf({})));
  EXPECT_FALSE(bitmapOf({}).Intersects(bitmapOf({1})));
  EXPECT_TRUE(bitmapOf({1, 70000}).Intersects(bitmapOf({70000})));
  // Keys 0 and 1 match on both sides but no value does, so matching keys alone must not count as
  // an intersection.
  EXPECT_FALSE(bitmapOf({1, 70000}).Intersects(bitmapOf({70001, 2})));
}

// The argument is the receiver itself, so each operation reads containers that it may be changing
// or removing. And and Or must keep all values; AndNot and Xor must leave none.
TEST(BitmapSetOperations, WithItself) {
  Bitmap b = bitmapOf({1, 2, 70000});
  b.AddRange(200000, 300000);
  const U32s all = b.ToArray();
  b.And(b);
  EXPECT_EQ(b.ToArray(), all);
  b.Or(b);
  EXPECT_EQ(b.ToArray(), all);
  Bitmap c = b.Clone();
  c.AndNot(c);
  EXPECT_TRUE(c.IsEmpty());
  b.Xor(b);
  EXPECT_TRUE(b.IsEmpty());
}

// Every in-place and two-bitmap form against the counted forms and the
// containers' own results, on bitmaps of all three kinds over several keys.
TEST(BitmapSetOperations, CountsAgreeWithResults) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  std::mt19937 rng(21);
  // Each key is built as one of three kinds, chosen by (kind + key) % 3. The operands use round
  // and round + 1, so where both have a key they were built as different kinds, and three rounds
  // go through the pairings.
  auto make = [&](int kind) {
    Bitmap b;
    for (uint32_t key = 0; key < 6; ++key) {
      // About a quarter of the keys are left out, so some containers have no counterpart in the
      // other bitmap.
      if (rng() % 4 == 0) continue;
      const uint32_t base = key << 16;
      switch ((kind + key) % 3) {
        case 0:
          for (int i = 0; i < 300; ++i) b.Add(base | (rng() & 0xFFFF));
          break;
        case 1:
          // Even with repeated draws this leaves far more than 4096 distinct values, hence a
          // bitmap container.
          for (int i = 0; i < 20000; ++i) b.Add(base | (rng() & 0xFFFF));
          break;
        case 2:
          for (int i = 0; i < 20; ++i) {
            const uint32_t s = rng() & 0xFFFF;
            // The range may run past the end of its key: a start at 65535 with 2000 values spills
            // 1999 of them into the next key, where later adds join them.
            b.AddRange(base | s, (base | s) + 1 + rng() % 2000);
          }
          b.RunOptimize();
          break;
      }
    }
    return b;
  };
  for (int round = 0; round < 15; ++round) {
    Bitmap a = make(round), b = make(round + 1);
    // Each operation works on its own clone, because a has to stay unchanged for the counting and
    // two-bitmap forms below.
    Bitmap o = a.Clone(), n = a.Clone(), x = a.Clone(), d = a.Clone();
    o.Or(b);
    n.And(b);
    x.Xor(b);
    d.AndNot(b);
    EXPECT_EQ(a.OrCardinality(b), o.GetCardinality());
    EXPECT_EQ(a.AndCardinality(b), n.GetCardinality());
    EXPECT_EQ(a.Intersects(b), !n.IsEmpty());
    EXPECT_TRUE(And(a, b).Equals(n));
    EXPECT_TRUE(AndNot(a, b).Equals(d));
    // Xor keeps what is in exactly one operand, so its count is the union's minus the
    // intersection's; AndNot loses exactly the intersection.
    EXPECT_EQ(x.GetCardinality(), o.GetCardinality() - n.GetCardinality());
    EXPECT_EQ(d.GetCardinality(), a.GetCardinality() - n.GetCardinality());
    for (const Bitmap* r : {&o, &n, &x, &d}) EXPECT_EQ(invariantProblem(*r), "");
  }
}

// ---- Ranges -------------------------------------------------------------------------

TEST(BitmapRanges, AddRange) {
  Bitmap b;
  // The range crosses a key boundary: 65530 to 65535 are six values in key 0, and 65536 to 65539
  // are four in key 1.
  b.AddRange(65530, 65540);
  EXPECT_EQ(b.ToArray(), range(65530, 65540));
  EXPECT_EQ(b.highlowcontainer.size(), 2);
  EXPECT_EQ(kindAt(b, 0), run16Contype);
  EXPECT_EQ(kindAt(b, 1), run16Contype);
  b.AddRange(7, 7);
  EXPECT_EQ(b.GetCardinality(), 10u);

  Bitmap all;
  // MaxRange is the exclusive end of the value space, 2^32. The result has all 65536 keys, and its
  // count needs 64 bits.
  all.AddRange(0, MaxRange);
  EXPECT_EQ(all.highlowcontainer.size(), 65536);
  EXPECT_EQ(all.GetCardinality(), uint64_t(1) << 32);
  for (int64_t i = 0; i < all.highlowcontainer.size(); i += 4099) {
    EXPECT_TRUE(all.highlowcontainer.getContainerAtIndex(i)->isFull());
    EXPECT_EQ(kindAt(all, i), run16Contype);
  }
  // Into existing containers of each kind.
  Bitmap mixed = bitmapOf({3, 70000});
  // Together with the line above, this puts arrays in keys 0 and 1 and a bitmap in key 2. The
  // range then reaches into key 3, which has no container yet.
  for (uint32_t v = 0; v < 5000; ++v) mixed.Add((2 << 16) | (v * 2));
  mixed.AddRange(1, 200000);
  EXPECT_EQ(mixed.ToArray(), range(1, 200000));
  EXPECT_EQ(invariantProblem(mixed), "");
}

TEST(BitmapRanges, RemoveRange) {
  Bitmap b;
  b.AddRange(0, 300001);
  b.RemoveRange(100, 200000);
  U32s want = range(0, 100);
  const U32s tail = range(200000, 300001);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(b.ToArray(), want);
  // Key 0 loses its tail and key 3 its head (196608 to 199999), while keys 1 and 2 lie wholly
  // inside the range and vanish.
  EXPECT_EQ(b.highlowcontainer.keys, (std::vector<uint16_t>{0, 3, 4}));
  b.RemoveRange(10, 5);
  EXPECT_EQ(b.ToArray(), want);
  // A range wholly beyond the 32-bit values removes nothing.
  b.RemoveRange(uint64_t(1) << 33, uint64_t(1) << 40);
  EXPECT_EQ(b.ToArray(), want);
  // An end beyond 2^32 is accepted here, whereas AddRange and Flip abort on one.
  b.RemoveRange(0, uint64_t(1) << 40);
  EXPECT_TRUE(b.IsEmpty());

  // Cuts at both ends, of keys present and absent, within one key.
  Bitmap c = bitmapOf({5, 65536 + 5, 3 * 65536 + 5, 3 * 65536 + 60000});
  // The cut begins just after the 5 in key 0, takes all of key 1, passes the absent key 2 and ends
  // just after the 5 in key 3, so 60000 stays.
  c.RemoveRange(6, 3 * 65536 + 6);
  EXPECT_EQ(c.ToArray(), (U32s{5, 3 * 65536 + 60000}));
  c.RemoveRange(3 * 65536, 4 * 65536);
  EXPECT_EQ(c.ToArray(), (U32s{5}));
  c.RemoveRange(5, 6);
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_EQ(c.highlowcontainer.size(), 0);
}

TEST(BitmapRanges, Flip) {
  Bitmap b;
  // Flipping a missing key gives a full container, and flipping a full one removes it with its
  // key.
  b.Flip(0, 65536);
  EXPECT_EQ(b.highlowcontainer.size(), 1);
  EXPECT_TRUE(b.highlowcontainer.getContainerAtIndex(0)->isFull());
  b.Flip(0, 65536);
  EXPECT_TRUE(b.IsEmpty());
  Bitmap c = bitmapOf({1, 5, 70000});
  // The range inverts 3 to 70001 across keys 0 and 1: the present 5 and 70000 drop out, and 1 lies
  // before the range and stays.
  c.Flip(3, 70002);
  Bitmap want;
  want.AddRange(3, 70002);
  want.Remove(5);
  want.Remove(70000);
  want.Add(1);
  EXPECT_TRUE(c.Equals(want));
  c.FlipInt(0, 10);
  EXPECT_TRUE(c.Contains(0));
  EXPECT_FALSE(c.Contains(1));
  EXPECT_EQ(invariantProblem(c), "");
}

// Ranges over many keys (rebuilt in one pass): existing containers of every
// kind are changed or dropped, missing keys get full run containers, keys
// beyond the range stay.
TEST(BitmapRanges, OverManyKeys) {
  // Keys 0 to 39 repeat in threes: full, only the value 5, missing. That makes 14, 13 and 13 keys.
  // Keys 41 and 50 lie beyond the flipped range.
  auto make = [] {
    Bitmap b;
    for (uint32_t k = 0; k < 40; ++k) {
      if (k % 3 == 0) b.AddRange(k << 16, (k + 1) << 16);  // full
      if (k % 3 == 1) b.Add((k << 16) | 5);
    }
    for (uint32_t x = 0; x < 5000; ++x) b.Add((41u << 16) | (x * 2));
    b.Add(50u << 16);
    return b;
  };
  Bitmap f = make();
  f.Flip(0, 40u << 16);
  EXPECT_EQ(invariantProblem(f), "");
  for (uint32_t k = 0; k < 40; ++k) {
    const int64_t i = f.highlowcontainer.getIndex(uint16_t(k));
    if (k % 3 == 0) {
      EXPECT_LT(i, 0) << k;  // flipped away
    } else {
      ASSERT_GE(i, 0) << k;
      EXPECT_EQ(f.highlowcontainer.getContainerAtIndex(i)->getCardinality(), k % 3 == 1 ? 65535 : 65536) << k;
    }
  }
  EXPECT_TRUE(f.Contains(50u << 16));
  // The 14 full keys are gone, 13 keys lack only the value 5, and the 13 missing keys are now
  // full. Key 41 keeps its 5000 values and key 50 its single one.
  EXPECT_EQ(f.GetCardinality(), 13u * 65535 + 13u * 65536 + 5000 + 1);

  Bitmap a = make();
  a.AddRange(5, (45u << 16) + 7);
  EXPECT_EQ(invariantProblem(a), "");
  // Key 0 was already full, so 0 to 4 join the added range and everything below (45 << 16) + 7 is
  // present, including the 5000 values of key 41. The extra 1 is the value in key 50.
  EXPECT_EQ(a.GetCardinality(), (45u << 16) + 7 + 1);
  EXPECT_TRUE(a.Contains(50u << 16));
}

TEST(BitmapRangesDeathTest, Limits) {
  Bitmap b;
  EXPECT_DEATH(b.AddRange(0, MaxRange + 1), "rangeEnd-1 > MaxUint32");
  // The expected text is a regular expression, so the plus sign has to be escaped.
  EXPECT_DEATH(b.Flip(0, MaxRange + 1), "rangeEnd > MaxUint32\\+1");
  EXPECT_DEATH(b.FlipInt(-1, 5), "rangeStart > MaxUint32\\+1");
  EXPECT_DEATH(rangeOfOnes(65536, 65536), "rangeOfOnes called with start > MaxUint16");
  // The last argument of rangeOfOnes is inclusive, so 65535 is the highest allowed, unlike the
  // exclusive ends of the bitmap's ranges.
  EXPECT_DEATH(rangeOfOnes(0, 65536), "rangeOfOnes called with last > MaxUint16");
  EXPECT_DEATH(rangeOfOnes(-1, 5), "rangeOfOnes called with start < 0");
  EXPECT_DEATH(rangeOfOnes(0, -1), "rangeOfOnes called with last < 0");
  // Empty ranges are never errors.
  b.AddRange(MaxRange + 5, MaxRange + 5);
  b.RemoveRange(MaxRange + 5, MaxRange + 1);
  b.Flip(7, 3);
  EXPECT_TRUE(b.IsEmpty());
}

// ---- A run container with a whole bitmap --------------------------------------------

TEST(Bitmap, RunContainerWithAWholeBitmap) {
  // Both ends of an interval belong to it, so this container holds 0 to 3 and 65530 to 65535.
  auto rc = newRunContainer16TakeOwnership({newInterval16Range(0, 3), newInterval16Range(65530, 65535)});
  Bitmap bm = bitmapOf({2, 3, 4, 65535, 70000});
  // The container takes part as key 0 of a bitmap. The 70000 in key 1 therefore has no
  // counterpart: And drops it, while Or and Xor keep it.
  EXPECT_EQ(rc->And(bm).ToArray(), (U32s{2, 3, 65535}));
  EXPECT_EQ(rc->Or(bm).ToArray(), (U32s{0, 1, 2, 3, 4, 65530, 65531, 65532, 65533, 65534, 65535, 70000}));
  EXPECT_EQ(rc->Xor(bm).ToArray(), (U32s{0, 1, 4, 65530, 65531, 65532, 65533, 65534, 70000}));
  EXPECT_EQ(bm.ToArray(), (U32s{2, 3, 4, 65535, 70000}));
}

}  // namespace
}  // namespace vorn::roaring
