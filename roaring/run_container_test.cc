// The run container: runs, search, edits, queries, iterators, algebra,
// conversions between kinds, texts and fatal stops.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "roaring/container_testing.h"
#include "roaring/run_container.h"

namespace vorn::roaring {
namespace {

using namespace testing;
using Runs = std::vector<std::pair<int, int>>;  // [start, last]

// Runs are given as inclusive [start, last] pairs and go in as listed: nothing here sorts or
// merges them, so a case must list them ascending and apart unless it wants a malformed container,
// as the inversion death test does with touching runs.
Ref<runContainer16> rc(const Runs& runs) {
  std::vector<interval16> iv;
  for (auto [s, l] : runs) iv.push_back(newInterval16Range(s, l));
  return newRunContainer16TakeOwnership(iv);
}

// Reads the runs back as inclusive pairs, the same form rc takes, so results compare directly with
// a case's list. The argument must be a run container. lastWide is widened to int beside the
// start, so a run ending at 65535 compares as that number.
Runs runsOf(const container& c) {
  EXPECT_EQ(c.containerType(), run16Contype);
  Runs out;
  const View<interval16> r = static_cast<const runContainer16&>(c).runs();
  for (int64_t i = 0; i < r.size(); ++i) out.push_back({r[i].start, int(r[i].lastWide())});
  return out;
}

// The full set is a single run. An interval holds its start and last - start, so the length here
// is 65535, which still fits in 16 bits.
const Runs kFull{{0, 65535}};

// Add has to look at both neighbours of the new value. With [1, 4] and [6, 9], 5 is one past the
// first run and one before the second, so all three become [1, 9]; with [8, 9] second, 5 only
// extends the first run, 7 only the second, and 6 touches neither and becomes a run of its own.
TEST(RunContainer, AddMergesRuns) {
  struct Case {
    Runs in;
    uint16_t x;
    Runs want;
  };
  const Case cases[] = {
      {{{1, 4}, {6, 9}}, 5, {{1, 9}}},       {{{1, 4}}, 0, {{0, 4}}},
      {{{0, 65534}}, 65535, kFull},          {{}, 7, {{7, 7}}},
      {{{1, 4}, {8, 9}}, 5, {{1, 5}, {8, 9}}}, {{{1, 4}, {8, 9}}, 7, {{1, 4}, {7, 9}}},
      {{{1, 4}, {8, 9}}, 6, {{1, 4}, {6, 6}, {8, 9}}}, {{{5, 6}}, 0, {{0, 0}, {5, 6}}},
      {{{5, 6}}, 9, {{5, 6}, {9, 9}}},
  };
  for (const Case& c : cases) {
    auto r = rc(c.in);
    EXPECT_TRUE(r->Add(c.x));
    EXPECT_EQ(runsOf(*r), c.want) << c.x;
  }
  // A value already inside a run makes Add return false and leaves the runs alone.
  auto r = rc({{1, 9}});
  EXPECT_FALSE(r->Add(5));
  EXPECT_EQ(runsOf(*r), (Runs{{1, 9}}));
  // 20 does not touch [1, 9], so a second run is needed, yet the result is still the receiver
  // itself.
  EXPECT_EQ(r->iaddReturnMinimized(20).get(), r.get());
}

// Removing an inner value splits its run in two, removing an end shortens it, and removing the
// only value of a run drops the run. The full container is cut at 0 and at 65535, the ends where
// 16-bit arithmetic on the neighbours would wrap.
TEST(RunContainer, RemoveSplitsRuns) {
  struct Case {
    Runs in;
    uint16_t x;
    Runs want;
  };
  const Case cases[] = {
      {{{1, 9}}, 5, {{1, 4}, {6, 9}}}, {{{1, 9}}, 1, {{2, 9}}},         {{{1, 9}}, 9, {{1, 8}}},
      {{{3, 3}, {5, 6}}, 3, {{5, 6}}}, {kFull, 0, {{1, 65535}}},       {kFull, 65535, {{0, 65534}}},
  };
  for (const Case& c : cases) {
    auto r = rc(c.in);
    EXPECT_TRUE(r->removeKey(c.x));
    EXPECT_EQ(runsOf(*r), c.want) << c.x;
  }
  // 10 lies just past the run, so removeKey reports that nothing was removed.
  auto r = rc({{1, 9}});
  EXPECT_FALSE(r->removeKey(10));
  EXPECT_EQ(r->iremoveReturnMinimized(3).get(), r.get());
  // An unknown count stays unknown through removals and is then counted
  // exactly.
  auto u = rc({{0, 99}, {200, 299}});
  // Building from runs leaves the cached count at 0, which stands for unknown, since no one has
  // counted the values yet.
  EXPECT_EQ(u->cachedCardinality(), 0);
  u->removeKey(50);
  // Zero or below still means unknown. A removal must not turn the cache into a positive number
  // that readers would take for the real count.
  EXPECT_LE(u->cachedCardinality(), 0);
  // 100 + 100 values less the removed 50 make 199. This call also stores the count, so the next
  // removal starts from a known number and leaves exactly 198 in the cache.
  EXPECT_EQ(u->cardinality(), 199);
  u->removeKey(51);
  EXPECT_EQ(u->cachedCardinality(), 198);
}

// search gives the index of the last run that starts at or before the key, and whether that run
// holds the key. A key below the first run gives -1; 25 falls in the gap after run 0 and gives (0,
// false).
TEST(RunContainer, Search) {
  EXPECT_EQ(newRunContainer16()->search(5), std::make_pair(int64_t(-1), false));
  auto r = rc({{10, 20}, {30, 40}, {50, 60}});
  EXPECT_EQ(r->search(5), std::make_pair(int64_t(-1), false));
  EXPECT_EQ(r->search(10), std::make_pair(int64_t(0), true));
  EXPECT_EQ(r->search(25), std::make_pair(int64_t(0), false));
  EXPECT_EQ(r->search(40), std::make_pair(int64_t(1), true));
  EXPECT_EQ(r->search(61), std::make_pair(int64_t(2), false));
  // The key is wider than 16 bits, so the exclusive end 65536 can be searched for; it lands after
  // the last run.
  EXPECT_EQ(r->search(65536), std::make_pair(int64_t(2), false));
  // A key in a gap gives the run after it, a key inside a run gives that run, and a key past the
  // last run gives the number of runs, here 3.
  EXPECT_EQ(r->indexOfIntervalAtOrAfter(25, 0), 1);
  EXPECT_EQ(r->indexOfIntervalAtOrAfter(35, 0), 1);
  EXPECT_EQ(r->indexOfIntervalAtOrAfter(61, 0), 3);
  // The scan moves on from the given run until one ends at or after the key: [30, 40] ends before
  // 55, so run 2 is the answer. It never goes back, so starting at 2 with key 5 stays at 2.
  // Starting at 3, the number of runs, reports true for exhausted.
  EXPECT_EQ(r->findNextIntervalThatIntersectsStartingFrom(1, 55), std::make_pair(int64_t(2), false));
  EXPECT_EQ(r->findNextIntervalThatIntersectsStartingFrom(2, 5), std::make_pair(int64_t(2), false));
  EXPECT_EQ(r->findNextIntervalThatIntersectsStartingFrom(3, 70), std::make_pair(int64_t(3), true));
}

TEST(RunContainer, Queries) {
  auto r = rc({{10, 20}, {30, 40}});
  // rank counts the values up to and including its argument: 15 gives 10..15, which is 6, while 25
  // lies in the gap and gives the whole first run, 11.
  EXPECT_EQ(r->rank(5), 0);
  EXPECT_EQ(r->rank(15), 6);
  EXPECT_EQ(r->rank(25), 11);
  EXPECT_EQ(r->rank(30), 12);
  EXPECT_EQ(r->rank(65535), 22);
  // selectInt counts from 0 and skips gaps, so index 1 is the value 2 and not 1.
  auto two = rc({{0, 0}, {2, 2}});
  EXPECT_EQ(two->selectInt(0), 0);
  EXPECT_EQ(two->selectInt(1), 2);
  EXPECT_EQ(r->minimum(), 10);
  EXPECT_EQ(r->maximum(), 40);
  EXPECT_TRUE(rc(kFull)->isFull());
  EXPECT_FALSE(rc({{0, 65534}})->isFull());
  // The slice holds 65536 values, one more than a 16-bit size could express.
  EXPECT_EQ(rc(kFull)->AsSlice().size(), 65536u);
  EXPECT_EQ(rc(kFull)->AsSlice().back(), 65535);
  auto three = rc({{1, 3}, {7, 7}, {9, 12}});
  // In memory the three runs cost 48 + 4 * 3 = 60 bytes; serialized they cost 2 + 4 * 3 = 14. The
  // choice of container kind depends on which of these two sizes is used.
  EXPECT_EQ(three->getSizeInBytes(), 60);
  EXPECT_EQ(three->serializedSizeInBytes(), 14);
  // Equality compares the values across kinds, not the representation.
  EXPECT_TRUE(rc({{1, 3}})->equals(*arrayOf({1, 2, 3})));
  EXPECT_FALSE(rc({{1, 3}})->equals(*arrayOf({1, 2, 4})));
  EXPECT_TRUE(rc({{1, 3}})->equals(*rc({{1, 3}})));
  EXPECT_FALSE(rc({{1, 3}})->equals(*rc({{1, 2}})));
  // Writing begins at index 2 and each value is combined with the high bits 0x70000. The slots
  // before the start and after the third value must keep their zeros.
  std::vector<uint32_t> out(6);
  rc({{1, 2}, {5, 5}})->fillLeastSignificant16bits(out, 2, 0x70000);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 0, 0x70001, 0x70002, 0x70005, 0}));
}

TEST(RunContainer, Texts) {
  EXPECT_EQ(newRunContainer16()->String(), "runContainer16{}");
  EXPECT_EQ(rc({{1, 3}, {7, 7}})->String(), "runContainer16{0:[1, 3], 1:[7, 7], }");
  // An interval prints its start and length, so 5..7 reads "[5, 2]", whereas the container's text
  // prints start and last.
  EXPECT_EQ(newInterval16Range(5, 7).String(), "[5, 2]");
  EXPECT_EQ(ivalString16(rc({{0, 65535}})->runs()), "0:[0, 65535], ");
  EXPECT_EQ(ivalString16(View<interval16>()), "");
}

// Drains the iterator it is given, so each walk needs a fresh one.
Values walk(std::unique_ptr<shortIterable> it) {
  Values out;
  while (it->hasNext()) out.push_back(it->next());
  return out;
}

TEST(RunContainer, Iterators) {
  // On the full set a 16-bit position has no spare value to mark the end: going forward it must
  // stop after 65535 instead of wrapping to 0, and going back it must stop after 0.
  auto full = rc(kFull);
  const Values fwd = walk(full->getShortIterator());
  ASSERT_EQ(fwd.size(), 65536u);
  for (size_t i = 0; i < fwd.size(); ++i) ASSERT_EQ(fwd[i], i);
  const Values back = walk(full->getReverseIterator());
  ASSERT_EQ(back.size(), 65536u);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], 65535 - i);
  EXPECT_TRUE(walk(newRunContainer16()->getShortIterator()).empty());
  EXPECT_TRUE(walk(newRunContainer16()->getReverseIterator()).empty());
  EXPECT_EQ(walk(rc({{1, 2}, {5, 5}, {9, 10}})->getReverseIterator()), (Values{10, 9, 5, 2, 1}));

  // nextMany returns how many values it wrote and keeps its place inside a run: five values
  // through a buffer of three come out as 3, then 2, then 0 at the end.
  auto r = rc({{10, 14}});
  auto many = r->getManyIterator();
  uint32_t buf[3];
  ASSERT_EQ(many->nextMany(0, buf), 3);
  EXPECT_EQ(std::vector<uint32_t>(buf, buf + 3), (std::vector<uint32_t>{10, 11, 12}));
  ASSERT_EQ(many->nextMany(0, buf), 2);
  EXPECT_EQ(std::vector<uint32_t>(buf, buf + 2), (std::vector<uint32_t>{13, 14}));
  EXPECT_EQ(many->nextMany(0, buf), 0);

  // Across runs and buffers of every small size.
  const Values v = runnyValues(*std::make_unique<std::mt19937>(5), 200, 20, 20);
  auto big = runOf(v);
  EXPECT_EQ(walk(big->getShortIterator()), v);
  // place is the buffer size. Size 1 interrupts the iterator after every value, while larger sizes
  // end sometimes inside a run and sometimes between runs. The loop stops at the first return of
  // 0.
  for (size_t place : {1, 2, 7, 64}) {
    std::vector<uint32_t> got, b(place);
    auto it = big->getManyIterator();
    while (int64_t n = it->nextMany(0x20000, b)) got.insert(got.end(), b.begin(), b.begin() + n);
    ASSERT_EQ(got.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], 0x20000u | v[i]);
  }
}

// The shifted set is returned as two containers, the second holding what passes 65535, rebased by
// 65536. [65520, 65530] + 10 is [65530, 65540], so 65530..65535 stay low and 65536..65540 become
// 0..4.
TEST(RunContainer, AddOffset) {
  auto [low, high] = rc({{65520, 65530}})->addOffset(10);
  EXPECT_EQ(runsOf(*low), (Runs{{65530, 65535}}));
  EXPECT_EQ(runsOf(*high), (Runs{{0, 4}}));
  // The whole run moves past the border, and the low part is still a run container, only empty.
  auto [l2, h2] = rc({{65530, 65535}})->addOffset(10);
  EXPECT_EQ(runsOf(*l2), Runs{});
  EXPECT_EQ(runsOf(*h2), (Runs{{4, 9}}));
  auto [l3, h3] = rc({{0, 5}, {100, 200}})->addOffset(0);
  EXPECT_EQ(runsOf(*l3), (Runs{{0, 5}, {100, 200}}));
  EXPECT_EQ(h3->getCardinality(), 0);
}

TEST(RunContainer, AlgebraBetweenRuns) {
  // Runs that merely touch are joined: 3 and 4 are neighbours, so one run results.
  EXPECT_EQ(runsOf(*rc({{1, 3}})->union_(*rc({{4, 6}}))), (Runs{{1, 6}}));
  EXPECT_EQ(runsOf(*rc({{0, 10}})->union_(*rc({{2, 3}, {5, 20}, {30, 31}}))), (Runs{{0, 20}, {30, 31}}));
  // The union is 0..20 and 30..31, 21 + 2 = 23 values; overlapping parts count once.
  EXPECT_EQ(rc({{0, 10}})->unionCardinality(*rc({{2, 3}, {5, 20}, {30, 31}})), 23);
  EXPECT_EQ(runsOf(*rc({{0, 10}})->intersect(*rc({{5, 20}, {30, 40}}))), (Runs{{5, 10}}));
  // The intersection keeps the gap at 5 even though the operand covers it with a single run.
  EXPECT_EQ(runsOf(*rc({{0, 4}, {6, 10}})->intersect(*rc({{0, 10}}))), (Runs{{0, 4}, {6, 10}}));
  EXPECT_EQ(runsOf(*rc({{0, 4}})->intersect(*rc({{6, 10}}))), Runs{});
  EXPECT_EQ(rc({{0, 4}, {6, 10}})->intersectCardinality(*rc({{3, 7}})), 4);
  EXPECT_EQ(runsOf(*rc({{0, 10}})->AndNotRunContainer16(*rc({{3, 4}}))), (Runs{{0, 2}, {5, 10}}));
  auto self = rc({{0, 10}});
  // With nothing to subtract, this form hands back the receiver itself, so its result may share
  // the object. andNot below must not do that.
  EXPECT_EQ(self->AndNotRunContainer16(*newRunContainer16()).get(), self.get());
  // Through the contract the difference is always a new container.
  ContainerRef copy = self->andNot(*newRunContainer16());
  EXPECT_NE(copy.get(), self.get());
  EXPECT_EQ(runsOf(*copy), (Runs{{0, 10}}));

  // invert is the complement within 0..65535: it yields the gaps between runs, plus a piece before
  // the first run and one after the last unless they reach 0 or 65535.
  EXPECT_EQ(runsOf(*newRunContainer16()->invert()), kFull);
  EXPECT_EQ(runsOf(*rc(kFull)->invert()), Runs{});
  EXPECT_EQ(runsOf(*rc({{0, 5}})->invert()), (Runs{{6, 65535}}));
  EXPECT_EQ(runsOf(*rc({{65530, 65535}})->invert()), (Runs{{0, 65529}}));
  EXPECT_EQ(runsOf(*rc({{3, 4}, {10, 12}})->invert()), (Runs{{0, 2}, {5, 9}, {13, 65535}}));
  EXPECT_EQ(runsOf(*rc({{0, 4}, {10, 65535}})->invert()), (Runs{{5, 9}}));

  auto n = rc({{0, 7}});
  // The range is half-open, so 5..9 is flipped: 5, 6 and 7 leave the set, 8 and 9 enter it.
  EXPECT_EQ(runsOf(*n->Not(5, 10)), (Runs{{0, 4}, {8, 9}}));
  // For a run container inot builds a new container and leaves the receiver as it was, so callers
  // must take the returned one.
  ContainerRef flipped = n->inot(5, 10);
  EXPECT_NE(flipped.get(), n.get());
  EXPECT_EQ(runsOf(*n), (Runs{{0, 7}}));
  EXPECT_EQ(runsOf(*flipped), (Runs{{0, 4}, {8, 9}}));
}

// The ends of a range are first inclusive and endx exclusive, so 65536 is needed to reach the
// value 65535, and (5, 6) takes out just 5. Adding [11, 20) to [0, 10] joins at 10 and 11 into one
// run.
TEST(RunContainer, RangeEdits) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  auto a = rc({{0, 10}, {20, 30}});
  EXPECT_EQ(a->iremoveRange(0, 65536).get(), a.get());
  EXPECT_EQ(a->getCardinality(), 0);
  auto b = rc({{0, 10}});
  b->iremoveRange(5, 6);
  EXPECT_EQ(runsOf(*b), (Runs{{0, 4}, {6, 10}}));
  auto c = rc({{0, 10}});
  EXPECT_EQ(c->iaddRange(11, 20).get(), c.get());
  EXPECT_EQ(runsOf(*c), (Runs{{0, 19}}));
  // Removal of a range against every position of its ends.
  std::mt19937 rng(9);
  const Values v = runnyValues(rng, 60, 30, 30);
  for (int round = 0; round < 120; ++round) {
    // The length is between 1 and 400, never 0, because an empty range is a fatal stop for
    // iaddRange and iremoveRange. Rounds 0, 40 and 80 use the whole 16-bit range instead.
    int64_t first = rng() % 3000, endx = first + 1 + rng() % 400;
    if (round % 40 == 0) first = 0, endx = 65536;
    Bits want = bitsOf(v);
    for (int64_t x = first; x < endx; ++x) {
      // Flipping only the bits that are set clears the range in the expected set.
      if (want[size_t(x)]) want.flip(size_t(x));
    }
    auto r = runOf(v);
    r->iremoveRange(first, endx);
    ASSERT_EQ(r->AsSlice(), valuesOf(want)) << first << " " << endx;
    ASSERT_EQ(r->getCardinality(), int64_t(want.count()));
    auto s = runOf(v);
    s->iaddRange(first, endx);
    Bits added = bitsOf(v);
    for (int64_t x = first; x < endx; ++x) added.set(size_t(x));
    ASSERT_EQ(s->AsSlice(), valuesOf(added));
    Bits span;
    for (int64_t x = first; x < endx; ++x) span.set(size_t(x));
    // not_ is a symmetric difference with the range, so the expected set is the xor with a span of
    // ones.
    ASSERT_EQ(valuesOf(*runOf(v)->not_(first, endx)), valuesOf(bitsOf(v) ^ span)) << first << " " << endx;
  }
}

TEST(RunContainer, FullReceiver) {
  auto full = rc(kFull);
  auto other = arrayOf({1, 5, 9});
  // Everything in the operand survives the intersection, but the result is a separate object, so a
  // later edit of one cannot change the other.
  ContainerRef a = full->and_(*other);
  EXPECT_EQ(a->containerType(), arrayContype);
  EXPECT_EQ(valuesOf(*a), (Values{1, 5, 9}));
  EXPECT_NE(a.get(), other.get());
  ContainerRef o = full->or_(*other);
  EXPECT_TRUE(static_cast<runContainer16&>(*o).isFull());
  EXPECT_NE(o.get(), full.get());
  // ior works in place and returns the receiver, where or_ above gives a new container.
  EXPECT_EQ(full->ior(*other).get(), full.get());
  EXPECT_TRUE(full->isFull());
  // iand with an array: a new array, the receiver unchanged.
  auto r = rc({{0, 100}});
  ContainerRef i = r->iand(*other);
  EXPECT_EQ(i->containerType(), arrayContype);
  EXPECT_EQ(runsOf(*r), (Runs{{0, 100}}));
  // iandNot always leaves a run container, even an empty one.
  ContainerRef d = r->iandNot(*runOf(valuesOf(*rc({{0, 4999}}))));
  // The operand covers all of 0..100, so the receiver itself is emptied.
  EXPECT_EQ(d.get(), r.get());
  EXPECT_EQ(d->getCardinality(), 0);
}

// Half-open, with a counter wider than 16 bits so that endx = 65536 ends the loop after the value
// 65535.
Values consecutive(int64_t first, int64_t endx) {
  Values v;
  for (int64_t x = first; x < endx; ++x) v.push_back(uint16_t(x));
  return v;
}

// Values in `runs` runs of `len` values each, one value apart.
Values spacedRuns(int64_t runs, int64_t len) {
  // Run r starts at r * (len + 1); with len 2 the runs are 0..1, 3..4, 6..7. The product runs *
  // (len + 1) must stay within 65536, or values wrap and the result is no longer ascending.
  Values v;
  for (int64_t r = 0; r < runs; ++r) {
    for (int64_t i = 0; i < len; ++i) v.push_back(uint16_t(r * (len + 1) + i));
  }
  return v;
}

// A run container compares its in-memory size, 48 + 4 * runs, with 2 bytes per value for an array
// of up to 4096 values, or with 8224 bytes for a bitmap. It stays as it is when it is no larger,
// so a tie such as 52 against 52 keeps the runs.
TEST(RunContainer, EfficientKind) {
  struct Case {
    Values v;
    contype want;
  };
  const Case cases[] = {
      {consecutive(0, 100), run16Contype},   // 52 <= 200
      {spacedRuns(10, 1), arrayContype},     // 88 > 20
      {spacedRuns(2000, 2), arrayContype},   // 8048 > 8000, 4000 values
      {spacedRuns(3000, 3), bitmapContype},  // 12048 > 8224, 9000 values
      {consecutive(0, 26), run16Contype},    // 52 = 52 keeps the runs
  };
  for (const Case& c : cases) {
    auto r = runOf(c.v);
    ContainerRef e = r->toEfficientContainer();
    EXPECT_EQ(e->containerType(), c.want) << c.v.size();
    EXPECT_EQ(valuesOf(*e), c.v);
    if (c.want == run16Contype) {
      // When the kind does not change, the same object comes back and no copy is made.
      EXPECT_EQ(e.get(), r.get());
    }
  }
  // The array and bitmap kinds weigh runs by their serialized size, the run
  // kind itself by its in-memory size: {0..9} goes array, run, array.
  ContainerRef a = arrayOf(consecutive(0, 10));
  // One run weighs 2 + 4 = 6 bytes serialized against 20 for the array, so runs win; back in the
  // run kind the weight is 48 + 4 = 52 and the array wins.
  ContainerRef asRun = a->toEfficientContainer();
  EXPECT_EQ(asRun->containerType(), run16Contype);
  EXPECT_EQ(asRun->toEfficientContainer()->containerType(), arrayContype);
  // An array of 4096 values in 2047 runs (8190 <= 8192) becomes runs, in
  // 2048 runs (8194) stays an array.
  Values a2047 = spacedRuns(2047, 2);
  a2047.push_back(uint16_t(2047 * 3));
  a2047.push_back(uint16_t(2047 * 3 + 1));
  ASSERT_EQ(a2047.size(), 4096u);
  // This keeps the 4094 values of the spaced runs. The pair 6500, 6501 then forms one more run, so
  // the set has 4096 values in 2048 runs.
  a2047.erase(a2047.begin() + 2047 * 2, a2047.end());
  a2047.push_back(6500);
  a2047.push_back(6501);
  ASSERT_EQ(arrayOf(a2047)->numberOfRuns(), 2048);
  // 2046 runs of two give 4092 values, and 7000..7003 adds four in a single run: 4096 values in
  // 2047 runs, one run below the point where the array stays.
  const Values in2047 = [] {
    Values v = spacedRuns(2046, 2);
    for (int64_t i = 0; i < 4; ++i) v.push_back(uint16_t(7000 + i));
    return v;
  }();
  ASSERT_EQ(in2047.size(), 4096u);
  ASSERT_EQ(arrayOf(in2047)->numberOfRuns(), 2047);
  EXPECT_EQ(arrayOf(in2047)->toEfficientContainer()->containerType(), run16Contype);
  const Values in2048 = spacedRuns(2048, 2);
  ASSERT_EQ(arrayOf(in2048)->numberOfRuns(), 2048);
  auto stays = arrayOf(in2048);
  EXPECT_EQ(stays->toEfficientContainer().get(), stays.get());
  // A bitmap of 10000 values in 2055 runs (8222 <= 8224) becomes runs, in
  // 2056 runs (8226) stays a bitmap.
  for (int64_t runs : {2055, 2056}) {
    // The runs of four give 8216 or 8220 values. The rest, up to 10000, is one block from 30000,
    // well clear of the last spaced run, so the total is exactly the wanted number of runs.
    Values v = spacedRuns(runs - 1, 4);
    for (int64_t x = 30000; int64_t(v.size()) < 10000; ++x) v.push_back(uint16_t(x));
    auto bc = bitmapOf(v);
    ASSERT_EQ(bc->numberOfRuns(), runs);
    ContainerRef e = bc->toEfficientContainer();
    if (runs == 2055) {
      EXPECT_EQ(e->containerType(), run16Contype);
      EXPECT_EQ(valuesOf(*e), v);
    } else {
      EXPECT_EQ(e.get(), bc.get());
    }
  }
}

TEST(RunContainer, Conversions) {
  // The content is written directly so that it can hold 7 twice. Equal neighbours are accepted and
  // counted once: six slots give five values.
  auto raw = newArrayContainerSize(6);
  const uint16_t vals[] = {1, 2, 3, 7, 7, 9};
  std::copy(std::begin(vals), std::end(vals), raw->content.data());
  auto r = newRunContainer16FromArray(*raw);
  EXPECT_EQ(runsOf(*r), (Runs{{1, 3}, {7, 7}, {9, 9}}));
  EXPECT_EQ(r->cachedCardinality(), 5);
  EXPECT_EQ(runsOf(*newRunContainer16FromArray(*arrayOf({4}))), (Runs{{4, 4}}));
  EXPECT_EQ(newRunContainer16FromArray(*arrayOf({4}))->cachedCardinality(), 1);
  // All 65536 values: the 16-bit count wraps to 0, which reads as unknown.
  auto all = newRunContainer16FromArray(*arrayOf(consecutive(0, 65536)));
  EXPECT_EQ(runsOf(*all), kFull);
  EXPECT_EQ(all->cachedCardinality(), 0);
  EXPECT_EQ(all->getCardinality(), 65536);

  // 63 and 64 lie on either side of a 64-bit word border, so the run has to carry over from one
  // word to the next. In the full set no clear bit ever ends the run, and it must be closed at
  // 65535.
  EXPECT_EQ(runsOf(*newRunContainer16FromBitmapContainer(*bitmapOf({63, 64}))), (Runs{{63, 64}}));
  EXPECT_EQ(runsOf(*newRunContainer16FromBitmapContainer(*bitmapOf(consecutive(0, 65536)))), kFull);
  EXPECT_EQ(runsOf(*newRunContainer16FromBitmapContainer(*bitmapOf({0, 65535}))), (Runs{{0, 0}, {65535, 65535}}));
  std::mt19937 rng(4);
  const Values v = runnyValues(rng, 500, 70, 70);
  EXPECT_EQ(newRunContainer16FromBitmapContainer(*bitmapOf(v))->AsSlice(), v);
  EXPECT_EQ(valuesOf(*runOf(v)->toBitmapContainer()), v);
  EXPECT_EQ(runOf(v)->toBitmapContainer()->getCardinality(), int64_t(v.size()));
  EXPECT_EQ(valuesOf(*newBitmapContainerFromRun(*runOf(v))), v);
  EXPECT_EQ(newBitmapContainerFromRun(*runOf(v))->getCardinality(), int64_t(v.size()));
  EXPECT_EQ(valuesOf(*runOf(v)->toArrayContainer()), v);

  // xor with itself: an empty array container.
  auto x = rc({{0, 9}});
  ContainerRef e = x->xor_(*x);
  EXPECT_EQ(e->containerType(), arrayContype);
  EXPECT_EQ(e->getCardinality(), 0);
}

// Readers of one run container whose count is not yet known, at the same
// time: each may fill the cached count.
TEST(RunContainer, ConcurrentReadersFillTheCount) {
  std::mt19937 rng(3);
  const Values v = runnyValues(rng, 3000, 10, 10);
  auto r = runOf(v);
  // Clears the cache so that the readers start with an unknown count.
  r->card.store(0);
  auto same = arrayOf(v);
  std::vector<std::thread> readers;
  // Each thread writes its own int. A vector<bool> packs its elements into shared words, so the
  // same writes would race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    readers.emplace_back([&, t] {
      bool good = r->cardinality() == int64_t(v.size());
      good = good && r->rank(v.back()) == int64_t(v.size());
      good = good && walk(r->getShortIterator()).size() == v.size();
      good = good && walk(r->getReverseIterator()).size() == v.size();
      good = good && r->equals(*same) && same->equals(*r);
      good = good && r->selectInt(uint16_t(v.size() - 1)) == v.back();
      ok[size_t(t)] = good;
    });
  }
  // The joins must come before ok is read: they make the threads' writes visible and keep the
  // captured locals alive until the last reader is done.
  for (auto& t : readers) t.join();
  for (int good : ok) EXPECT_TRUE(good);
}

// EXPECT_DEATH runs its statement in a child process, so r and the other objects are unchanged
// here and can be used again by later checks. The messages are regular expressions, hence the
// escaped brackets.
TEST(RunContainerDeathTest, FatalStops) {
  EXPECT_DEATH(newInterval16Range(7, 5), "last \\(5\\) cannot be smaller than start \\(7\\)");
  EXPECT_DEATH(newRunContainer16Range(7, 5), "last \\(5\\) cannot be smaller than start \\(7\\)");
  // Merging needs intervals that overlap or touch; 5..7 and 10 leave 8 and 9 between them.
  EXPECT_DEATH(mergeInterval16s(newInterval16Range(5, 7), newInterval16Range(10, 10)),
               "cannot merge roaring.interval16\\{start:0x5, length:0x2\\} and "
               "roaring.interval16\\{start:0xa, length:0x0\\}");
  // Two values have the indices 0 and 1, so 2 is the first index out of range.
  EXPECT_DEATH(rc({{0, 0}, {2, 2}})->selectInt(2), "Cannot select 2 since Cardinality is 2");
  auto r = rc({{5, 9}});
  EXPECT_DEATH(r->iaddRange(5, 5), "invalid 5 = endx >= firstOfRange");
  EXPECT_DEATH(r->iremoveRange(6, 6), "request to iremove empty set \\[6, 6\\), nothing to do.");
  EXPECT_DEATH(r->not_(7, 6), "invalid 6 = endx >= firstOfRange = 7");
  EXPECT_DEATH(r->inot(7, 6), "invalid 6 = endx >= firstOfRange = 7");
  EXPECT_DEATH(r->Not(7, 7), "invalid 7 = endx >= firstOfRange == 7");
  // Touching runs break the separation that inversion relies on.
  EXPECT_DEATH(rc({{1, 2}, {3, 4}, {9, 9}})->invert(), "last \\(2\\) cannot be smaller than start \\(3\\)");

  auto unsorted = newArrayContainerSize(3);
  unsorted->content.data()[0] = 1;
  unsorted->content.data()[1] = 5;
  unsorted->content.data()[2] = 4;
  EXPECT_DEATH(newRunContainer16FromArray(*unsorted),
               "newRunContainer16FromVals sees unsorted vals; vals\\[2\\]=cur=4 < prev=5. Sort your vals before "
               "calling us with alreadySorted == true.");

  // A run that wraps past 65535 splits into a piece beyond the field.
  Store<interval16> wrap = Store<interval16>::withCapacity(1);
  // Start 65534 with length 3 would end at 65537. The braces set the fields directly, which a
  // start and last of 16 bits could not express.
  wrap.push_back(interval16{65534, 3});
  auto bad = makeRef<runContainer16>(std::move(wrap));
  int64_t index = 0, seq = 0;
  uint16_t pos = 1;
  // Position 1 of run 0 is the value 65535, so the piece to its right would have to start at
  // 65536, which no 16-bit start can hold.
  EXPECT_DEATH(bad->deleteAt(index, pos, seq), "overflow\\?!\\?!");

  // Iterators asked past their end; a wrong cached count lets hasNext pass.
  auto done = rc({{1, 1}});
  auto fwd = done->getShortIterator();
  fwd->next();
  EXPECT_DEATH(fwd->next(), "no Next available");
  auto rev = done->getReverseIterator();
  rev->next();
  EXPECT_DEATH(rev->next(), "no next available");
  auto lying = rc({{1, 1}});
  // The container has one value but claims five, so the iterator's first check still sees values
  // left. The second check, on the runs themselves, has to stop it, with a different message from
  // the ordinary end.
  lying->card.store(5);
  auto fwd2 = lying->getShortIterator();
  fwd2->next();
  EXPECT_DEATH(fwd2->next(), "runIterator.Next\\(\\) going beyond what is available");
  auto rev2 = lying->getReverseIterator();
  rev2->next();
  EXPECT_DEATH(rev2->next(), "runReverseIterator.next\\(\\) going beyond what is available");

  // A container of none of the three kinds must stop the program, whether it is an operand of a
  // run or an array container or the source of a conversion.
  foreignContainer foreign;
  EXPECT_DEATH(r->and_(foreign), "unsupported container type");
  EXPECT_DEATH(newRunContainer16FromContainer(foreign), "unsupported container type");
  EXPECT_DEATH(arrayOf({1})->or_(foreign), "unsupported container type");
}

}  // namespace
}  // namespace vorn::roaring
