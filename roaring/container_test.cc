// The array and bitmap containers: single-value and range edits, kind
// changes at their limits, queries, iterators, texts and fatal stops.
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roaring/container_testing.h"
#include "roaring/util.h"

namespace vorn::roaring {
namespace {

using namespace testing;

// The end is exclusive and the counter is 64-bit, so range(0, 65536) reaches 65535 and stops; a
// uint16_t counter would wrap to 0 and never end.
Values range(int64_t first, int64_t endx) {
  Values v;
  for (int64_t i = first; i < endx; ++i) v.push_back(uint16_t(i));
  return v;
}

Values reversed(const container& c) {
  Values out;
  auto it = c.getReverseIterator();
  while (it->hasNext()) out.push_back(it->next());
  return out;
}

// Reads the container in batches of at most `place` values, each with the high bits hs put on,
// until nextMany returns 0. A batch can be short, so just the first n entries of buf are taken;
// the rest may still hold the batch before.
std::vector<uint32_t> many(const container& c, size_t place, uint32_t hs) {
  std::vector<uint32_t> out;
  auto it = c.getManyIterator();
  std::vector<uint32_t> buf(place);
  while (int64_t n = it->nextMany(hs, buf)) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

TEST(ArrayContainer, TurnsIntoABitmapAtTheFourThousandNinetySeventhValue) {
  ContainerRef c = newArrayContainer();
  for (int i = 0; i < 4096; ++i) {
    // Each add that still fits must hand back the receiver itself. ASSERT stops the test at the
    // first one that does not, since all later steps build on c holding 0 to 4095.
    ContainerRef next = c->iaddReturnMinimized(uint16_t(i));
    ASSERT_EQ(next.get(), c.get());
  }
  EXPECT_EQ(c->containerType(), arrayContype);
  EXPECT_EQ(c->getCardinality(), 4096);
  EXPECT_EQ(c->iaddReturnMinimized(100).get(), c.get());  // present: unchanged
  ContainerRef b = c->iaddReturnMinimized(60000);
  EXPECT_EQ(b->containerType(), bitmapContype);
  EXPECT_EQ(b->getCardinality(), 4097);
  EXPECT_EQ(c->getCardinality(), 4096);  // the receiver is left as it was
  EXPECT_TRUE(b->contains(60000));

  // Back down: the first removal from 4097 values gives an array of 4096.
  ContainerRef back = b->iremoveReturnMinimized(5);
  EXPECT_EQ(back->containerType(), arrayContype);
  EXPECT_EQ(back->getCardinality(), 4096);
  EXPECT_FALSE(back->contains(5));
  // Removing an absent value from a bitmap converts nothing.
  ContainerRef b2 = bitmapOf(range(0, 4097));
  // The bitmap holds 0 to 4096, so 5000 is absent and the count stays one above the array limit.
  EXPECT_EQ(b2->iremoveReturnMinimized(5000).get(), b2.get());
  EXPECT_EQ(b2->getCardinality(), 4097);

  // iadd keeps the kind whatever the count.
  auto ac = arrayOf(range(0, 4096));
  // The array is already at 4096 values, so this plain add takes it to 4097 without the switch to
  // a bitmap that iaddReturnMinimized would make.
  EXPECT_TRUE(ac->iadd(5000));
  EXPECT_FALSE(ac->iadd(5000));
  EXPECT_EQ(ac->getCardinality(), 4097);
  // Removals never change the kind; the last value leaves an empty array.
  auto one = arrayOf({7});
  EXPECT_EQ(one->iremoveReturnMinimized(7).get(), one.get());
  EXPECT_EQ(one->getCardinality(), 0);
  EXPECT_EQ(one->iremoveRange(0, 65536).get(), one.get());
}

TEST(ArrayContainer, InsertsInOrder) {
  ContainerRef c = newArrayContainer();
  // The result is assigned back to c because an add may return a different container. The second
  // 10 is a duplicate and must leave no trace.
  for (uint16_t x : {50, 10, 30, 70, 10, 0}) c = c->iaddReturnMinimized(x);
  EXPECT_EQ(valuesOf(*c), (Values{0, 10, 30, 50, 70}));
  auto& ac = static_cast<arrayContainer&>(*c);
  EXPECT_TRUE(ac.iremove(30));
  EXPECT_FALSE(ac.iremove(31));
  EXPECT_EQ(valuesOf(ac), (Values{0, 10, 50, 70}));
}

TEST(ArrayContainer, AddRange) {
  // Into the gap, growing the storage, and in place with room to spare.
  auto a = arrayOf({1, 2, 50, 60});
  // The end is exclusive: [10, 15) adds 10 to 14, between 2 and 50.
  EXPECT_EQ(a->iaddRange(10, 15).get(), a.get());
  EXPECT_EQ(valuesOf(*a), (Values{1, 2, 10, 11, 12, 13, 14, 50, 60}));
  auto roomy = newArrayContainerCapacity(64);
  for (uint16_t x : {1, 2, 50, 60}) roomy->iadd(x);
  // The range swallows the 50 already there, which must not appear twice. The result is 1 to 54
  // and 60, 55 values in all, so it fits the 64 places and the capacity checked below must not
  // move.
  EXPECT_EQ(roomy->iaddRange(3, 55).get(), roomy.get());
  EXPECT_EQ(valuesOf(*roomy), sorted([] {
              Values v = range(1, 55);
              v.push_back(60);
              return v;
            }()));
  EXPECT_EQ(roomy->content.capacity(), 64);
  // Over values that are all present, and an empty range.
  auto same = arrayOf(range(10, 20));
  same->iaddRange(12, 18);
  same->iaddRange(5, 5);
  EXPECT_EQ(valuesOf(*same), range(10, 20));
  // Beyond 4096 values: a bitmap container; the whole range gives 65536.
  auto any = arrayOf({3, 9000});
  ContainerRef full = any->iaddRange(0, 65536);
  EXPECT_EQ(full->containerType(), bitmapContype);
  EXPECT_EQ(full->getCardinality(), 65536);
  // When the result changes kind it is a new container, and the receiver keeps its old values.
  EXPECT_EQ(valuesOf(*any), (Values{3, 9000}));
  // Removal in place keeps the capacity.
  auto r = arrayOf(range(0, 100));
  EXPECT_EQ(r->iremoveRange(10, 90).get(), r.get());
  EXPECT_EQ(valuesOf(*r), sorted([] {
              Values v = range(0, 10);
              Values w = range(90, 100);
              v.insert(v.end(), w.begin(), w.end());
              return v;
            }()));
  EXPECT_EQ(r->content.capacity(), 100);
}

TEST(ArrayContainer, Negation) {
  auto a = arrayOf({10, 20});
  // notClose includes its last value: flipping 10 to 12 drops the 10 and brings in 11 and 12,
  // while 20 lies outside and stays.
  EXPECT_EQ(valuesOf(*a->notClose(10, 12)), (Values{11, 12, 20}));
  EXPECT_EQ(valuesOf(*a), (Values{10, 20}));
  // not_ excludes its end, so [7, 7) flips nothing. The caller still gets a separate container,
  // never the receiver.
  ContainerRef copy = a->not_(7, 7);
  EXPECT_NE(copy.get(), a.get());
  EXPECT_EQ(valuesOf(*copy), (Values{10, 20}));
  ContainerRef whole = newArrayContainer()->notClose(0, 65535);
  EXPECT_EQ(whole->containerType(), bitmapContype);
  EXPECT_EQ(whole->getCardinality(), 65536);

  // In place: more values (the tail moves up), fewer (the tail moves down),
  // as many, and above 4096 values a bitmap container.
  struct Case {
    Values in;
    // Both ends are included, as inotClose expects.
    int64_t first, last;
  };
  // The first case flips nine values of which 5 and 9 are present, so two leave and seven enter: 5
  // values become 10. The last flips 2001 values of which 1000 are present, giving 3000 + 1001 =
  // 4001, which still fits an array. {3} flipped at 3 ends up empty.
  const Case cases[] = {
      {{1, 5, 9, 30, 40}, 4, 12},  {{1, 4, 5, 6, 7, 8, 30, 40}, 4, 8},
      {{1, 5, 30}, 4, 5},          {{}, 100, 103},
      {{0, 65535}, 0, 65535},      {{3}, 3, 3},
      {range(100, 200), 0, 65535}, {range(0, 4000), 3000, 5000},
  };
  for (const Case& c : cases) {
    // The expected set is built bit by bit, independently of how the container moves its tail.
    Bits want = bitsOf(c.in);
    for (int64_t v = c.first; v <= c.last; ++v) want.flip(size_t(v));
    auto ac = arrayOf(c.in);
    ContainerRef r = ac->inotClose(c.first, c.last);
    EXPECT_EQ(valuesOf(*r), valuesOf(want)) << c.first << " " << c.last;
    EXPECT_EQ(r->getCardinality(), int64_t(want.count()));
    EXPECT_EQ(r->containerType(), want.count() > 4096 ? bitmapContype : arrayContype);
    // Identity is required just for results that fit an array; a larger one has to be a new
    // container of the other kind.
    if (want.count() <= 4096) {
      EXPECT_EQ(r.get(), ac.get());
    }
    // Starts from a fresh array because inotClose above has already changed ac.
    EXPECT_EQ(valuesOf(*arrayOf(c.in)->notClose(c.first, c.last)), valuesOf(want));
  }
}

TEST(ArrayContainer, Unions) {
  std::mt19937 rng(1);
  // 3000 + 3000 sharing 2000: built through a bitmap, counted, and turned
  // back into an exactly sized array of 4000 values.
  auto [a, b] = randomPair(rng, 3000, 3000, 2000);
  ContainerRef u = arrayOf(a)->or_(*arrayOf(b));
  EXPECT_EQ(u->containerType(), arrayContype);
  EXPECT_EQ(u->getCardinality(), 4000);
  EXPECT_EQ(static_cast<arrayContainer&>(*u).content.capacity(), 4000);
  // 2000 + 2000 disjoint: merged into an array with room for both.
  auto [c, d] = randomPair(rng, 2000, 2000, 0);
  ContainerRef m = arrayOf(c)->or_(*arrayOf(d));
  EXPECT_EQ(m->getCardinality(), 4000);
  EXPECT_EQ(static_cast<arrayContainer&>(*m).content.capacity(), 4000);

  // The lazy union: 1025 values in all give a bitmap with count -1, also
  // when they overlap; 1024 give an exact array.
  for (size_t common : {0, 300}) {
    // The choice of kind goes by the sum of the two sizes, not by the size of the union: with 300
    // shared values just 725 are distinct, yet 600 + 425 = 1025 still gives a bitmap.
    auto [x, y] = randomPair(rng, 600, 425, common);
    ContainerRef l = arrayOf(x)->lazyOR(*arrayOf(y));
    EXPECT_EQ(l->containerType(), bitmapContype);
    EXPECT_EQ(l->getCardinality(), invalidCardinality);
    // Counts the bits in the words, so it gives the true number while the stored count is still
    // -1.
    EXPECT_EQ(static_cast<bitmapContainer&>(*l).computeCardinality(), int64_t(1025 - common));
  }
  auto [x, y] = randomPair(rng, 600, 424, 0);
  ContainerRef l = arrayOf(x)->lazyOR(*arrayOf(y));
  EXPECT_EQ(l->containerType(), arrayContype);
  EXPECT_EQ(l->getCardinality(), 1024);
}

// The in-place union merges in the receiver's own storage when it has room
// (its values first move up behind room for the argument's), and into new
// storage when it does not.
TEST(ArrayContainer, InPlaceUnionReusesItsStorage) {
  std::mt19937 rng(4);
  for (int round = 0; round < 20; ++round) {
    // Each set has 1 to 500 values, so one shared value is always possible and the union stays far
    // below the 4096 limit.
    auto [a, b] = randomPair(rng, 1 + rng() % 500, 1 + rng() % 500, rng() % 2 ? 0 : 1);
    Bits want = bitsOf(a) | bitsOf(b);
    // Room for both sizes together is enough even when the sets share nothing, so the union must
    // finish without other storage; the capacity check below confirms it.
    auto roomy = newArrayContainerCapacity(int64_t(a.size() + b.size()));
    for (uint16_t v : a) roomy->iadd(v);
    ContainerRef r = roomy->ior(*arrayOf(b));
    EXPECT_EQ(r.get(), roomy.get());
    EXPECT_EQ(valuesOf(*r), valuesOf(want));
    EXPECT_EQ(roomy->content.capacity(), int64_t(a.size() + b.size()));

    // arrayOf allocates exactly a.size() places, so a new value from b cannot fit. The storage may
    // be replaced, but the container object must remain the same.
    auto tight = arrayOf(a);
    r = tight->ior(*arrayOf(b));
    EXPECT_EQ(r.get(), tight.get());
    EXPECT_EQ(valuesOf(*r), valuesOf(want));
  }
}

TEST(ArrayContainer, InPlaceIntersectionAndDifference) {
  auto a = arrayOf({1, 2, 3, 5, 8, 13, 21});
  EXPECT_EQ(a->iand(*arrayOf({2, 3, 4, 21})).get(), a.get());
  EXPECT_EQ(valuesOf(*a), (Values{2, 3, 21}));
  auto d = arrayOf({1, 2, 3, 5, 8, 13, 21});
  EXPECT_EQ(d->iandNot(*arrayOf({1, 5, 21, 22})).get(), d.get());
  EXPECT_EQ(valuesOf(*d), (Values{2, 3, 8, 13}));
  auto b = arrayOf({1, 2, 3, 5, 8, 13, 21});
  // The receiver stays an array and is filtered in place although the argument is a bitmap; 9 is
  // in the argument alone and must not slip in.
  EXPECT_EQ(b->iand(*bitmapOf({3, 8, 9})).get(), b.get());
  EXPECT_EQ(valuesOf(*b), (Values{3, 8}));
  auto e = arrayOf({1, 2, 3, 5, 8, 13, 21});
  EXPECT_EQ(e->iandNot(*bitmapOf({3, 8, 9})).get(), e.get());
  EXPECT_EQ(valuesOf(*e), (Values{1, 2, 5, 13, 21}));
  // Galloping against a set more than 64 times larger, in place.
  auto small = arrayOf({7, 500, 3001});
  // 3 values against 3000 is a ratio of 1000, well over 64. 3001 lies past the argument's last
  // value, so the search for it runs off the end.
  small->iand(*arrayOf(range(0, 3000)));
  EXPECT_EQ(valuesOf(*small), (Values{7, 500}));
}

TEST(ArrayContainer, Queries) {
  auto a = arrayOf({1, 2, 3, 7, 100});
  EXPECT_EQ(a->rank(0), 0);
  EXPECT_EQ(a->rank(3), 3);
  // rank counts the values up to and including its argument, which need not be present: 1, 2, 3
  // and 7 are at most 50.
  EXPECT_EQ(a->rank(50), 4);
  EXPECT_EQ(a->rank(65535), 5);
  // The index counts from zero, so 3 names the fourth value.
  EXPECT_EQ(a->selectInt(3), 7);
  EXPECT_EQ(a->minimum(), 1);
  EXPECT_EQ(a->maximum(), 100);
  EXPECT_EQ(a->numberOfRuns(), 3);
  EXPECT_EQ(newArrayContainer()->numberOfRuns(), 0);
  EXPECT_EQ(arrayOf({5})->numberOfRuns(), 1);
  EXPECT_EQ(arrayOf({1, 2, 3, 7})->numberOfRuns(), 2);
  EXPECT_EQ(a->getSizeInBytes(), 10);
  EXPECT_EQ(a->serializedSizeInBytes(), 10);
  EXPECT_EQ(arrayOf({1, 2})->String(), "{1, 2, }");
  EXPECT_EQ(newArrayContainer()->String(), "{}");
  EXPECT_TRUE(arrayOf({1, 2})->equals(*bitmapOf({1, 2})));
  EXPECT_EQ(reversed(*a), (Values{100, 7, 3, 2, 1}));
  // Five values in batches of two come as 2, 2 and 1, which covers a short last batch. 100 is
  // 0x64.
  EXPECT_EQ(many(*a, 2, 0x30000), (std::vector<uint32_t>{0x30001, 0x30002, 0x30003, 0x30007, 0x30064}));
  std::vector<uint32_t> out(7, 0);
  // Writing starts at index 1, so the zeros at both ends show that nothing outside the five places
  // is touched.
  a->fillLeastSignificant16bits(out, 1, 0x10000);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 0x10001, 0x10002, 0x10003, 0x10007, 0x10064, 0}));
  EXPECT_EQ(valuesOf(*a->clone()), valuesOf(*a));
  EXPECT_EQ(static_cast<arrayContainer&>(*a->clone()).content.capacity(), 5);
}

TEST(ArrayContainer, AddOffset) {
  // 3 + 10 stays below 65536 and goes to the low container as 13; 65530 + 10 = 65540 passes it by
  // 4 and goes to the high container as 4.
  auto [low, high] = arrayOf({3, 65530})->addOffset(10);
  EXPECT_EQ(valuesOf(*low), (Values{13}));
  EXPECT_EQ(valuesOf(*high), (Values{4}));
  // Both results are real, empty containers, not null references, so callers may use them without
  // a check.
  auto [l0, h0] = newArrayContainer()->addOffset(10);
  EXPECT_EQ(l0->getCardinality(), 0);
  EXPECT_EQ(h0->getCardinality(), 0);
  EXPECT_EQ(l0->containerType(), arrayContype);
}

TEST(ArrayContainer, EfficientKind) {
  // Runs take 2 bytes for their number and 4 for each run, 2 + 3 * 4 = 14, while the array takes 2
  // bytes a value. With nothing smaller to turn into, the receiver itself comes back.
  auto odd = arrayOf({0, 2, 4});  // 3 runs: 14 bytes of runs against 6
  EXPECT_EQ(odd->toEfficientContainer().get(), odd.get());
}

TEST(BitmapContainer, FillsAndEmpties) {
  // Everything but 65535, so a single add decides whether the container is full.
  auto bc = bitmapOf(range(0, 65535));
  EXPECT_FALSE(bc->isFull());
  EXPECT_TRUE(bc->iadd(65535));  // iadd keeps the kind
  EXPECT_TRUE(bc->isFull());
  EXPECT_EQ(bc->getCardinality(), 65536);
  EXPECT_EQ(bc->iaddRange(0, 65536).get(), bc.get());
  // The 65536th value through iaddReturnMinimized gives the full run
  // container instead.
  ContainerRef viaMin = bitmapOf(range(0, 65535))->iaddReturnMinimized(65535);
  EXPECT_EQ(viaMin->containerType(), run16Contype);
  EXPECT_TRUE(viaMin->isFull());

  auto r = bitmapOf(range(0, 5000));
  EXPECT_EQ(r->iremoveRange(0, 903).get(), r.get());  // 4097 left
  EXPECT_EQ(r->getCardinality(), 4097);
  // Removing the one value 903 crosses the limit, so the result is a new array and has to be taken
  // from the return value.
  ContainerRef a = r->iremoveRange(903, 904);  // 4096 left
  EXPECT_EQ(a->containerType(), arrayContype);
  EXPECT_EQ(a->getCardinality(), 4096);
  EXPECT_EQ(valuesOf(*a), range(904, 5000));
}

TEST(BitmapContainer, NegationCountsIncrementallyOrByRecounting) {
  std::mt19937 rng(6);
  const Values v = randomValues(rng, 30000);
  // A flip of 32768 values counts the change; 32769 recount all words.
  for (int64_t span : {32768, 32769, 65536}) {
    auto bc = bitmapOf(v);
    Bits want = bitsOf(v);
    for (int64_t i = 0; i < span; ++i) want.flip(size_t(i));
    ContainerRef r = bc->inot(0, span);
    EXPECT_EQ(r->getCardinality(), int64_t(want.count())) << span;
    // Recounting from the words checks the stored count whichever way it was found. The cast needs
    // a bitmap result; the full flip, for one, leaves 65536 - 30000 = 35536 values.
    EXPECT_EQ(static_cast<bitmapContainer&>(*r).computeCardinality(), int64_t(want.count()));
    EXPECT_EQ(valuesOf(*bitmapOf(v)->not_(0, span)), valuesOf(want));
  }
  auto c = bitmapOf(range(0, 5000));
  ContainerRef r = c->inot(0, 65536);
  EXPECT_EQ(r->getCardinality(), 65536 - 5000);
  // All of [2000, 5000) is present, so the flip only removes and leaves 0 to 1999.
  ContainerRef back = bitmapOf(range(0, 5000))->inot(2000, 5000);  // 2000 left: an array
  EXPECT_EQ(back->containerType(), arrayContype);
  EXPECT_EQ(back->getCardinality(), 2000);
}

TEST(BitmapContainer, Queries) {
  auto e = newBitmapContainer();
  // An empty bitmap answers with a minimum above its maximum, so callers must check for emptiness
  // before trusting either.
  EXPECT_EQ(e->minimum(), 65535);
  EXPECT_EQ(e->maximum(), 0);
  EXPECT_EQ(e->numberOfRuns(), 0);
  EXPECT_FALSE(e->getReverseIterator()->hasNext());
  EXPECT_EQ(e->String(), "");

  auto bc = bitmapOf({100, 130});
  // Both searches include their starting position, and give -1 when nothing is found or the start
  // lies outside 0 to 65535.
  EXPECT_EQ(bc->PrevSetBit(129), 100);
  EXPECT_EQ(bc->PrevSetBit(130), 130);
  EXPECT_EQ(bc->PrevSetBit(99), -1);
  EXPECT_EQ(bc->PrevSetBit(-1), -1);
  EXPECT_EQ(bc->PrevSetBit(65536), -1);
  EXPECT_EQ(bc->NextSetBit(101), 130);
  EXPECT_EQ(bc->NextSetBit(131), -1);
  EXPECT_EQ(bc->NextSetBit(65536), -1);
  EXPECT_EQ(reversed(*bc), (Values{130, 100}));
  EXPECT_EQ(bc->selectInt(1), 130);
  // Only indexes 0 and 1 exist for two values; one past them gives -1.
  EXPECT_EQ(bc->selectInt(2), -1);
  EXPECT_EQ(bc->rank(65535), 2);
  EXPECT_EQ(bc->rank(100), 1);
  EXPECT_EQ(bc->rank(99), 0);
  // The end is exclusive, so 130 is not counted. A range whose end comes before its start counts
  // as 0.
  EXPECT_EQ(bc->getCardinalityInRange(100, 130), 1);
  EXPECT_EQ(bc->getCardinalityInRange(0, 65536), 2);
  EXPECT_EQ(bc->getCardinalityInRange(200, 100), 0);
  // Unlike the array's text, this one has no braces, which is why the empty bitmap gives an empty
  // string.
  EXPECT_EQ(bitmapOf({1, 3})->String(), "1, 3, ");

  std::mt19937 rng(12);
  const Values v = randomValues(rng, 20000);
  auto big = bitmapOf(v);
  EXPECT_EQ(valuesOf(*big), v);
  EXPECT_EQ(reversed(*big), Values(v.rbegin(), v.rend()));
  // 20000 values average about 20 to a 64-bit word, so the small batches end in the middle of a
  // word and the iterator must resume there without losing or repeating a value.
  for (size_t place : {1, 3, 64, 1000}) {
    std::vector<uint32_t> want(v.begin(), v.end());
    for (auto& x : want) x |= 0x50000;
    EXPECT_EQ(many(*big, place, 0x50000), want);
  }
  for (size_t i = 0; i < v.size(); i += 97) {
    EXPECT_EQ(big->selectInt(uint16_t(i)), v[i]);
    // The inverse of selectInt but for one: rank counts the value itself, so the value at index i
    // has rank i + 1.
    EXPECT_EQ(big->rank(v[i]), int64_t(i + 1));
  }
  EXPECT_EQ(big->minimum(), v.front());
  EXPECT_EQ(big->maximum(), v.back());
  // Runs: the same count as the sorted values give.
  EXPECT_EQ(big->numberOfRuns(), arrayOf(v)->numberOfRuns());
  Values edges{0, 63, 64, 127, 128, 65535};
  // The runs are 0, 63 to 64, 127 to 128, and 65535. The two middle ones cross a word boundary and
  // must each count once; the last sits on the final bit of the final word.
  EXPECT_EQ(bitmapOf(edges)->numberOfRuns(), 4);
  EXPECT_EQ(bitmapOf(range(0, 65536))->numberOfRuns(), 1);
}

TEST(BitmapContainer, AddOffset) {
  // 63 is the top bit of its word, so a shift by 1 must carry it into the next one.
  auto [low, high] = bitmapOf({63, 64})->addOffset(1);
  EXPECT_EQ(valuesOf(*low), (Values{64, 65}));
  EXPECT_EQ(high->getCardinality(), 0);
  std::mt19937 rng(2);
  const Values v = randomValues(rng, 9000);
  // These offsets cover no shift, bit shifts alone, whole words alone, and both together.
  // Multiples of 64 matter because carrying bits between words by a shift of 64 - 0 = 64 would be
  // undefined in C++.
  for (uint16_t off : {0, 1, 63, 64, 65, 1000, 65535}) {
    auto [l, h] = bitmapOf(v)->addOffset(off);
    Values wantLow, wantHigh;
    // The sum is compared in 32 bits and then cut to 16, which subtracts 65536 from those that
    // overflow: 5 + 65535 = 65540 goes to the high side as 4.
    for (uint16_t x : v) (uint32_t(x) + off < 65536 ? wantLow : wantHigh).push_back(uint16_t(x + off));
    EXPECT_EQ(valuesOf(*l), sorted(wantLow)) << off;
    EXPECT_EQ(valuesOf(*h), sorted(wantHigh)) << off;
    EXPECT_EQ(l->getCardinality(), int64_t(wantLow.size()));
    EXPECT_EQ(h->getCardinality(), int64_t(wantHigh.size()));
    // The kind holds whatever the count: with offset 0 the high container is empty, with 65535 the
    // low one can hold only the value 0.
    EXPECT_EQ(l->containerType(), bitmapContype);
    EXPECT_EQ(h->containerType(), bitmapContype);
  }
}

TEST(BitmapContainer, EfficientKind) {
  // Few values in many runs: the array is smaller.
  auto sparse = bitmapOf({1, 5, 9});
  ContainerRef e = sparse->toEfficientContainer();
  EXPECT_EQ(e->containerType(), arrayContype);
  std::mt19937 rng(3);
  auto dense = bitmapOf(randomValues(rng, 30000));
  // As an array 30000 values take 60000 bytes against 8192 for the 1024 words, and random values
  // fall into far too many runs to do better.
  EXPECT_EQ(dense->toEfficientContainer().get(), dense.get());
}

TEST(ContainerDeathTest, FatalStops) {
  foreignContainer foreign;
  auto ac = arrayOf({1, 2});
  auto bc = bitmapOf(range(0, 5000));
  // EXPECT_DEATH runs its statement in a child process, so ac and bc are unchanged here and can be
  // used again.
  EXPECT_DEATH(ac->or_(foreign), "^panic: unsupported container type\n");
  EXPECT_DEATH(ac->iand(foreign), "unsupported container type");
  EXPECT_DEATH(bc->and_(foreign), "unsupported container type");
  EXPECT_DEATH(bc->ior(foreign), "unsupported container type 3");

  // Broken array invariants.
  auto unsorted = arrayOf({1, 2});
  // Writes straight into the storage, as no edit method would leave 3 before 2.
  unsorted->content.data()[0] = 3;
  EXPECT_DEATH(unsorted->numberOfRuns(), "then fundamental arrayContainer assumption of sorted ac.content was broken");
  auto dup = arrayOf({1, 2});
  dup->content.data()[1] = 1;
  EXPECT_DEATH(dup->numberOfRuns(), "then fundamental arrayContainer assumption of deduplicated content was broken");
  auto broken = arrayOf({6, 7});
  // The two values in reverse order both lie inside the flipped range 5 to 8.
  broken->content.data()[0] = 7;
  broken->content.data()[1] = 6;
  EXPECT_DEATH(broken->inotClose(5, 8), "negateRange: internal bug");

  auto one = bitmapOf(range(0, 4097));
  auto it = one->getReverseIterator();
  while (it->hasNext()) it->next();
  // One call past the last value must stop the program. The pattern is a regular expression, hence
  // the escaped parentheses.
  EXPECT_DEATH(it->next(), "reverseBitmapContainerShortIterator.next\\(\\) going beyond what is available");
}

// A container that views outside bytes is never written.
TEST(ContainerDeathTest, ViewsAreNeverWritten) {
  const uint16_t bytes[] = {1, 2, 3};
  // The length is given in values, not bytes: 3 for the six bytes viewed.
  auto view = makeRef<arrayContainer>(Store<uint16_t>::Viewing(reinterpret_cast<const uint8_t*>(bytes), 3, {}));
  EXPECT_TRUE(view->contains(2));
  EXPECT_EQ(valuesOf(*view->clone()), (Values{1, 2, 3}));
  // 9 is absent, so the add would really have to write; reading and cloning above are allowed.
  EXPECT_DEATH(view->iadd(9), "a container that views outside bytes was changed in place");
}

}  // namespace
}  // namespace vorn::roaring
