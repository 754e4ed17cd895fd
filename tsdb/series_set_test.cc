/*
 * Tests SeriesIDSet: first its contents and text form, then set algebra, its encodings, the locks
 * it offers to callers, and finally threads working on shared sets. The single-threaded tests
 * build small sets and compare Slice, Cardinality or Equals with values worked out by hand. The
 * concurrent tests give the threads disjoint ID ranges, so that the final count is a plain sum and
 * a lost write shows as a smaller number. They check that sum after joining the writers.
 */
#include "tsdb/series_set.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/bufio/bufio.h"

namespace vorn::tsdb {
namespace {

using U64s = std::vector<uint64_t>;

// The IDs from first up to, but not including, endx: range(0, 10, 3) gives 0, 3, 6, 9. The step
// must be above zero, or the loop never ends.
U64s range(uint64_t first, uint64_t endx, uint64_t step = 1) {
  U64s v;
  for (uint64_t x = first; x < endx; x += step) v.push_back(x);
  return v;
}

TEST(SeriesIDSet, EmptySet) {
  auto s = NewSeriesIDSet();
  EXPECT_EQ(s->Cardinality(), 0u);
  EXPECT_EQ(s->String(), "{}");
  EXPECT_TRUE(s->Slice().empty());
  EXPECT_EQ(s->Bytes(), 40);
  EXPECT_FALSE(s->Iterator()->HasNext());
  // A default-constructed set must behave like one from the factory, so it is compared with s.
  SeriesIDSet plain;
  EXPECT_EQ(plain.Cardinality(), 0u);
  EXPECT_TRUE(plain.Equals(*s));
}

TEST(SeriesIDSet, IDsKeepTheirLow32Bits) {
  // 4294967301 loses its bit 32 and is stored as 5, which is why Contains(5) finds it.
  auto s = NewSeriesIDSet({4294967301ull});  // 2^32 + 5
  EXPECT_TRUE(s->Contains(5));
  EXPECT_EQ(s->Cardinality(), 1u);
  EXPECT_EQ(s->Slice(), U64s{5});
  s->Remove(5);
  EXPECT_EQ(s->Cardinality(), 0u);
  s->Add(7);
  s->Add((1ull << 32) | 7);
  // Adds 9, 3 and 1: the second 9 is a duplicate, and (5 << 32) | 1 keeps only its low part. With
  // the 7 that the two lines above add once between them, four IDs remain.
  s->AddMany(U64s{9, 3, 9, (5ull << 32) | 1});
  EXPECT_EQ(s->Slice(), (U64s{1, 3, 7, 9}));
  EXPECT_EQ(s->String(), "{1,3,7,9}");
  EXPECT_TRUE(s->ContainsNoLock((9ull << 32) | 3));
  s->RemoveNoLock(4);  // absent: nothing happens
  s->AddNoLock(4);
  EXPECT_EQ(s->Cardinality(), 5u);
}

TEST(SeriesIDSet, WalksAscending) {
  auto s = NewSeriesIDSet();
  // Given out of order on purpose. The IDs from 1 << 31 upwards would sort first if they were
  // compared as signed 32-bit numbers.
  s->AddMany(U64s{900000, 5, 70000, 1u << 31, 4294967295u, 3});
  const U64s want{3, 5, 70000, 900000, 1u << 31, 4294967295u};
  U64s seen;
  s->ForEach([&](uint64_t id) { seen.push_back(id); });
  EXPECT_EQ(seen, want);
  EXPECT_EQ(s->Slice(), want);
  U64s walked;
  auto it = s->Iterator();
  while (it->HasNext()) walked.push_back(it->Next());
  EXPECT_EQ(walked, want);
  // A callback may use the no-lock forms on the same set.
  uint64_t found = 0;
  // Each hit adds 1, so found reaches 6 only if every visited ID is also seen as present from
  // inside the walk.
  s->ForEach([&](uint64_t id) { found += s->ContainsNoLock(id); });
  EXPECT_EQ(found, want.size());
}

TEST(SeriesIDSet, TextOfMoreThan262144IDs) {
  // One ID more than the text lists: the numbers stop at 262143, and the last ID, 262144, is
  // replaced by the dots.
  auto s = NewSeriesIDSet(range(0, 262145));
  const std::string text = s->String();
  EXPECT_EQ(text.substr(0, 6), "{0,1,2");
  EXPECT_EQ(text.substr(text.size() - 12), ",262143,...}");
}

TEST(SeriesIDSet, Combinations) {
  auto a = NewSeriesIDSet({1, 2, 3, 70000});
  auto b = NewSeriesIDSet({2, 70000, 80000});
  auto c = NewSeriesIDSet({1u << 20});

  auto m = NewSeriesIDSet({9});
  m->Merge({});
  EXPECT_EQ(m->Slice(), U64s{9});
  auto e = NewSeriesIDSet();
  e->Merge({a.get(), b.get()});
  EXPECT_EQ(e->Slice(), (U64s{1, 2, 3, 70000, 80000}));
  // A set listed twice counts once.
  auto twice = NewSeriesIDSet({5});
  twice->Merge({a.get(), b.get(), a.get(), a.get()});
  EXPECT_EQ(twice->Slice(), (U64s{1, 2, 3, 5, 70000, 80000}));
  // Merge adds to what a already holds, and the check of b afterwards shows that a source is only
  // read.
  a->Merge({b.get(), c.get()});
  EXPECT_EQ(a->Slice(), (U64s{1, 2, 3, 70000, 80000, 1u << 20}));
  EXPECT_EQ(b->Slice(), (U64s{2, 70000, 80000}));

  auto x = NewSeriesIDSet({1, 2, 3});
  x->MergeInPlace(*b);
  EXPECT_EQ(x->Slice(), (U64s{1, 2, 3, 70000, 80000}));
  // MergeInPlace accepts the set itself and changes nothing, unlike Merge, And, AndNot and Diff,
  // which end the process in that case.
  x->MergeInPlace(*x);
  EXPECT_EQ(x->Cardinality(), 5u);

  // And and AndNot return new sets; the checks of x and b below show that both operands stay as
  // they were.
  auto i = x->And(*b);
  EXPECT_EQ(i->Slice(), (U64s{2, 70000, 80000}));
  auto n = x->AndNot(*b);
  EXPECT_EQ(n->Slice(), (U64s{1, 3}));
  EXPECT_TRUE(x->And(*NewSeriesIDSet())->Slice().empty());
  EXPECT_EQ(x->Slice(), (U64s{1, 2, 3, 70000, 80000}));
  EXPECT_EQ(b->Slice(), (U64s{2, 70000, 80000}));

  auto d = NewSeriesIDSet({1, 2, 3});
  d->Diff(*NewSeriesIDSet());
  EXPECT_EQ(d->Slice(), (U64s{1, 2, 3}));
  // Diff changes d itself. The 5 is not in d and has no effect, so only 2 goes.
  d->Diff(*NewSeriesIDSet({2, 5}));
  EXPECT_EQ(d->Slice(), (U64s{1, 3}));

  EXPECT_TRUE(x->Equals(*x));
  EXPECT_FALSE(x->Equals(*b));
  auto y = NewSeriesIDSet({80000, 70000, 3, 2, 1});
  // RunOptimize may store the same IDs in another container form. Equality has to depend on the
  // IDs, not on their form or on the order in which they were added.
  y->bitmap.RunOptimize();
  EXPECT_TRUE(x->Equals(*y));
}

// EXPECT_DEATH runs its statement in a child process, so s is still intact for the next check. The
// text is matched as a regular expression against the child's error output.
TEST(SeriesIDSetDeathTest, CombinedWithItself) {
  auto s = NewSeriesIDSet({1});
  EXPECT_DEATH(s->Merge({s.get()}), "SeriesIDSet.Merge: a set cannot be combined with itself");
  EXPECT_DEATH(s->And(*s), "SeriesIDSet.And: a set cannot be combined with itself");
  EXPECT_DEATH(s->AndNot(*s), "SeriesIDSet.AndNot: a set cannot be combined with itself");
  EXPECT_DEATH(s->Diff(*s), "SeriesIDSet.Diff: a set cannot be combined with itself");
}

TEST(SeriesIDSet, ClearThenAdd) {
  auto s = NewSeriesIDSet(range(0, 10000, 3));
  s->Clear();
  EXPECT_EQ(s->Cardinality(), 0u);
  s->Add(42);
  EXPECT_EQ(s->Slice(), U64s{42});
  s->ClearNoLock();
  EXPECT_EQ(s->Cardinality(), 0u);
}

TEST(SeriesIDSet, PortableBytes) {
  auto s = NewSeriesIDSet({1, 2, 3});
  bufio::StringSink sink;
  auto n = s->WriteTo(sink);
  ASSERT_TRUE(n);
  // In the portable Roaring format this is 4 bytes of cookie, 4 of container count, 4 of key and
  // cardinality, 4 of offset and 3 values of 2 bytes: 22.
  EXPECT_EQ(*n, 22);
  const std::string bytes = sink.data;
  // The explicit length is needed because the expected bytes contain zeros, at which a plain C
  // string would end.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x3A\x30\x00\x00", 4));
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

  // Decoding replaces the content.
  auto copy = NewSeriesIDSet({99});
  ASSERT_TRUE(copy->UnmarshalBinary(view).ok());
  EXPECT_EQ(copy->Slice(), (U64s{1, 2, 3}));
  auto bad = NewSeriesIDSet({99});
  // Seven bytes hold the whole cookie but only three of the four bytes of the count, so decoding
  // fails there. The old content, 99, is gone all the same.
  Error err = bad->UnmarshalBinary(view.first(7));
  EXPECT_EQ(err.message(), "error in roaringArray.readFrom: when reading size, got: unexpected EOF");
  EXPECT_EQ(bad->Cardinality(), 0u);
  Error err2 = bad->UnmarshalBinaryUnsafe(view.first(7), nullptr);
  EXPECT_EQ(err2.message(), "buffer too small, expecting at least 8 bytes, was 7");
}

// A clone of a set decoded in place owns its storage: it survives the bytes
// being overwritten and their owner dropped.
TEST(SeriesIDSet, CloneOfAViewSurvivesItsBytes) {
  // Every seventh ID gives 9363 and 4923 values in the first two blocks of 65536, both above the
  // 4096 that an array container holds. The 5000 consecutive IDs added next become a run, so the
  // clone has to copy both bitmap and run containers.
  auto src = NewSeriesIDSet(range(0, 100000, 7));
  src->AddMany(range(1u << 20, (1u << 20) + 5000));
  src->bitmap.RunOptimize();
  bufio::StringSink sink;
  ASSERT_TRUE(src->WriteTo(sink));
  auto bytes = std::make_shared<std::string>(sink.data);
  auto view = NewSeriesIDSet();
  ASSERT_TRUE(view->UnmarshalBinaryUnsafe({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, bytes).ok());
  EXPECT_TRUE(view->Contains(7 * 100));
  auto clone = view->Clone();
  view.reset();
  std::fill(bytes->begin(), bytes->end(), '\xFF');
  bytes.reset();
  EXPECT_TRUE(clone->Equals(*src));
  clone->Add(3);
  EXPECT_TRUE(clone->Contains(3));
}

TEST(SeriesIDSet, LocksForCallers) {
  auto s = NewSeriesIDSet({1});
  s->Lock();
  s->AddNoLock(2);
  s->Unlock();
  {
    // The locker adapts the read lock to lock_guard. It is declared before the guard, which refers
    // to it until the end of the block.
    auto locker = s->RLocker();
    std::lock_guard guard(locker);
    EXPECT_TRUE(s->ContainsNoLock(2));
  }
  s->RLock();
  EXPECT_EQ(s->bitmap.GetCardinality(), 2u);
  s->RUnlock();
  s->Add(3);  // the lock is free again
  EXPECT_EQ(s->Cardinality(), 3u);
}

// Readers against writers on several sets. The locks are taken in one
// order per pair of sets (c before a and b, a before b, a and b before d),
// so that the lock graph has no cycle.
TEST(SeriesIDSetConcurrency, ReadersAgainstWriters) {
  // a and b hold 1000 IDs each and share none: multiples of 3, and numbers that leave 1 when
  // divided by 3.
  auto a = NewSeriesIDSet(range(0, 3000, 3));
  auto b = NewSeriesIDSet(range(1, 3000, 3));
  auto c = NewSeriesIDSet();
  auto d = NewSeriesIDSet(range(0, 20000));
  const std::shared_ptr<SeriesIDSet> all[] = {a, b, c, d};
  std::atomic<bool> stop{false};
  // The writers start once every reader has read once, so that readers run
  // beside them however the threads are scheduled.
  std::latch reading(4);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const auto& s = all[t];
      // The first round runs whatever stop says, so each reader counts the latch down exactly once
      // and the wait below ends.
      for (bool first = true; first || !stop.load(); first = false) {
        (void)s->Contains(uint64_t(t) * 7);
        uint64_t last = 0, n = 0;
        bool ascending = true;
        s->ForEach([&](uint64_t id) {
          // The test for n == 0 lets the first ID through: last starts at 0, and an ID of 0 is not
          // greater than it.
          ascending = ascending && (n == 0 || id > last);
          last = id;
          ++n;
        });
        EXPECT_TRUE(ascending);
        const U64s slice = s->Slice();
        // Finds a neighbour that is equal or smaller, so duplicates fail as well as wrong order.
        EXPECT_TRUE(std::adjacent_find(slice.begin(), slice.end(), std::greater_equal<>()) == slice.end());
        (void)s->Cardinality();
        if (first) reading.count_down();
      }
    });
  }
  reading.wait();
  std::thread adder([&] {
    for (uint64_t i = 0; i < 300; ++i) a->Add(100000 + i);
  });
  std::thread merger([&] {
    for (int i = 0; i < 100; ++i) {
      c->Merge({a.get(), b.get()});
      d->Diff(*a);
      d->MergeInPlace(*b);
    }
  });
  std::thread combiner([&] {
    for (int i = 0; i < 100; ++i) {
      (void)a->And(*b)->Cardinality();
      (void)a->AndNot(*b)->Cardinality();
      (void)a->Equals(*b);
    }
  });
  adder.join();
  merger.join();
  combiner.join();
  // Set only after the writers are joined, so the readers keep running beside them to the end.
  stop.store(true);
  for (auto& t : readers) t.join();
  for (uint64_t i = 0; i < 300; ++i) EXPECT_TRUE(a->Contains(100000 + i));
  // The last merge in the thread may have run before the last Add to a. This one, with no writer
  // left, brings in all 300.
  c->Merge({a.get(), b.get()});
  EXPECT_EQ(c->Cardinality(), 2000u + 300u);
  // Diff with a took 0 out, the merge with b keeps 1, and 2 is in neither, so it stays from the
  // start.
  EXPECT_FALSE(d->Contains(0));
  EXPECT_TRUE(d->Contains(1));
  EXPECT_TRUE(d->Contains(2));
}

// A set listed twice in a Merge, while another thread writes to it, is
// read-locked once: the merge neither deadlocks nor loses the writes.
TEST(SeriesIDSetConcurrency, MergeOfASetListedTwice) {
  auto a = NewSeriesIDSet();
  auto b = NewSeriesIDSet(range(1000000, 1000100));
  auto into = NewSeriesIDSet();
  std::thread merger([&] {
    for (int i = 0; i < 300; ++i) into->Merge({a.get(), b.get(), a.get()});
  });
  std::thread adder([&] {
    for (uint64_t i = 0; i < 3000; ++i) a->Add(i);
  });
  merger.join();
  adder.join();
  // Picks up IDs added after the merger's last round. The 100 IDs of b are in the set from the
  // earlier rounds.
  into->Merge({a.get(), a.get()});
  EXPECT_EQ(into->Cardinality(), 3000u + 100u);
}

// An Add racing a Merge into the same set is never lost.
TEST(SeriesIDSetConcurrency, AddDuringMergeIsKept) {
  auto s = NewSeriesIDSet();
  // These 1000 IDs lie far above the adder's 0 to 3999, so the total is 5000 exactly when no Add
  // was lost.
  auto other = NewSeriesIDSet(range(1000000, 1001000));
  std::thread merger([&] {
    for (int i = 0; i < 400; ++i) s->Merge({other.get()});
  });
  std::thread adder([&] {
    for (uint64_t i = 0; i < 4000; ++i) s->Add(i);
  });
  merger.join();
  adder.join();
  EXPECT_EQ(s->Cardinality(), 4000u + 1000u);
  for (uint64_t i = 0; i < 4000; ++i) ASSERT_TRUE(s->Contains(i)) << i;
}

}  // namespace
}  // namespace vorn::tsdb
