/*
 * Checks the storage from the bottom up: single entries, then a ring of partitions, then the store
 * that keeps nothing. Small helpers build values of one kind, and `contents` copies an entry out
 * so that a test can compare the whole list, order included. Ring tests put data in through
 * `write` or `add` and look back through `entry`, `keys`, `count` and `keysHint`, which do not see
 * the same things: an entry without values is found by key but is neither listed nor counted.
 */
#include "tsdb/engine/tsm1/cache_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tsdb/errors.h"

namespace vorn::tsm1 {
namespace {

Value F(int64_t t, double v) { return NewFloatValue(t, v); }
Value I(int64_t t, int64_t v) { return NewIntegerValue(t, v); }
Value U(int64_t t, uint64_t v) { return NewUnsignedValue(t, v); }
Value B(int64_t t, bool v) { return NewBooleanValue(t, v); }
Value S(int64_t t, std::string v) { return NewStringValue(t, std::move(v)); }

// The copy keeps the entry's current order, which is write order until `deduplicate` or `filter`
// has sorted it, so expected lists depend on which of these ran before.
Values contents(const entry& e) {
  Values out;
  e.appendTo(out);
  return out;
}

// n must lie in 1 to 16, because the result is dereferenced; the refused sizes are tested on
// `newring` directly.
std::shared_ptr<ring> newRing(int n = ringShards) {
  auto r = newring(n);
  EXPECT_TRUE(r.has_value());
  return *r;
}

// Each case builds an entry from `first` and adds `second`; `kind` is the code expected after the
// add, whether it was accepted or refused.
TEST(CacheEntry, KindsOfValues) {
  struct Case {
    const char* name;
    Values first, second;
    bool conflict;
    uint8_t kind;
  } cases[] = {
      {"float then integer", {F(1, 1)}, {I(2, 2)}, true, kCacheKindFloat},
      {"unsigned then float", {U(1, 1)}, {F(2, 2)}, true, kCacheKindUnsigned},
      {"unsigned then unsigned", {U(1, 1)}, {U(2, 2), U(3, 3)}, false, kCacheKindUnsigned},
      {"string then boolean", {S(1, "a")}, {B(2, true)}, true, kCacheKindString},
      {"boolean then mixed batch", {B(1, true)}, {B(2, false), I(3, 3)}, true, kCacheKindBoolean},
      {"integer then integer", {I(1, 1)}, {I(2, 2)}, false, kCacheKindInteger},
      {"no kind yet, mixed batch", {}, {S(1, "a"), F(2, 2)}, true, kCacheKindNone},
      {"no kind yet, one kind", {}, {S(1, "a"), S(2, "b")}, false, kCacheKindString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = entry::newEntryValues(c.first);
    ASSERT_TRUE(e.has_value());
    Error err = (*e)->add(c.second);
    // Grows only when the add is accepted. A mixed batch such as B(2, false), I(3, 3) therefore
    // fails the comparison if its leading boolean was stored before the integer was noticed.
    Values want = c.first;
    if (c.conflict) {
      EXPECT_EQ(err, tsdb::ErrFieldTypeConflict);
    } else {
      EXPECT_FALSE(err) << err.message();
      want.insert(want.end(), c.second.begin(), c.second.end());
    }
    EXPECT_EQ(contents(**e), want);
    EXPECT_EQ((*e)->vtype(), c.kind);
  }

  auto mixed = entry::newEntryValues({F(1, 1), I(2, 2)});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error(), tsdb::ErrFieldTypeConflict);
  // A value of no kind cannot be stored in a typed list.
  EXPECT_EQ(entry::newEntryValues({Value()}).error(), tsdb::ErrFieldTypeConflict);

  // An empty list is valid input: it gives an entry that has no kind yet, and only asking for its
  // data type is an error.
  auto empty = entry::newEntryValues(Values{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->count(), 0u);
  EXPECT_EQ((*empty)->vtype(), kCacheKindNone);
  EXPECT_EQ((*empty)->VornQLType().error().message(), "no values to infer type");
}

// Sizes follow from the fixed cost per value: two booleans take 2 * 9 = 18 bytes, and the strings
// "" and "abc" take 8 + 0 and 8 + 3.
TEST(CacheEntry, SizeTypeDeduplicateAndFilter) {
  struct Case {
    Values values;
    int64_t size;
    vornql::DataType type;
  } cases[] = {
      {{F(1, 1), F(2, 2)}, 32, vornql::DataType::Float},
      {{I(1, 1)}, 16, vornql::DataType::Integer},
      {{U(1, 1)}, 16, vornql::DataType::Unsigned},
      {{B(1, true), B(2, false)}, 18, vornql::DataType::Boolean},
      {{S(1, ""), S(2, "abc")}, 8 + 11, vornql::DataType::String},
  };
  for (const auto& c : cases) {
    auto e = entry::newEntryValues(c.values);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->size(), c.size);
    EXPECT_EQ((*e)->VornQLType().value(), c.type);
  }

  auto e = *entry::newEntryValues({S(5, "a"), S(3, "b"), S(5, "c"), S(1, "d")});
  ASSERT_FALSE(e->add({S(3, "e"), S(7, "f")}));
  // Write order decides between equal times, across separate adds too: 5c replaces 5a and 3e
  // replaces 3b, which leaves times 1, 3, 5 and 7.
  e->deduplicate();
  EXPECT_EQ(contents(*e), (Values{S(1, "d"), S(3, "e"), S(5, "c"), S(7, "f")}));
  // Both bounds are inclusive; the list is deduplicated first.
  ASSERT_FALSE(e->add({S(2, "g"), S(1, "h")}));
  // After the two adds the deduplicated list is 1h, 2g, 3e, 5c, 7f, with 1h replacing 1d; the
  // range 2 to 5 then takes out the middle three.
  e->filter(2, 5);
  EXPECT_EQ(contents(*e), (Values{S(1, "h"), S(7, "f")}));
  // A range between two values removes nothing and keeps them whole.
  e->filter(3, 6);
  EXPECT_EQ(contents(*e), (Values{S(1, "h"), S(7, "f")}));
  e->filter(0, 10);
  EXPECT_EQ(e->count(), 0u);
  // An emptied entry keeps its kind.
  EXPECT_EQ(e->add({F(1, 1)}), tsdb::ErrFieldTypeConflict);
  EXPECT_FALSE(e->add({S(9, "z")}));
  EXPECT_EQ(contents(*e), (Values{S(9, "z")}));
}

TEST(CacheRing, WriteCreatesAndAppends) {
  auto r = newRing();
  EXPECT_EQ(r->write("k", {F(1, 1)}).value(), true);
  EXPECT_EQ(r->write("k", {F(2, 2)}).value(), false);
  EXPECT_EQ(contents(*r->entry("k")), (Values{F(1, 1), F(2, 2)}));

  auto conflict = r->write("k", {I(3, 3)});
  EXPECT_EQ(conflict.error(), tsdb::ErrFieldTypeConflict);
  EXPECT_EQ(contents(*r->entry("k")), (Values{F(1, 1), F(2, 2)}));

  // A first write that is refused must leave no entry behind, or the key would exist with no
  // values and could not be told from a deliberate empty write.
  EXPECT_EQ(r->write("mixed", {F(1, 1), I(2, 2)}).error(), tsdb::ErrFieldTypeConflict);
  EXPECT_EQ(r->entry("mixed"), nullptr);

  // An entry without values exists but is neither listed nor counted.
  EXPECT_EQ(r->write("empty", {}).value(), true);
  ASSERT_NE(r->entry("empty"), nullptr);
  EXPECT_EQ(r->keys(true), std::vector<std::string>{"k"});
  EXPECT_EQ(r->count(), 1u);

  // Removing an absent key does nothing. The key "empty" is still in the ring here, yet the count
  // is 0 because it holds no values.
  r->remove("k");
  r->remove("absent");
  EXPECT_EQ(r->entry("k"), nullptr);
  EXPECT_EQ(r->count(), 0u);
}

// Eight threads race to create one key. Exactly one may be told that it created the entry, and all
// 8 * 2 = 16 values must land in that entry, so a second entry replacing the first would show as
// missing values.
TEST(CacheRing, ConcurrentFirstWritesMakeOneEntry) {
  auto r = newRing();
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      auto got = r->write("same", {I(i, i), I(i + 100, i)});
      if (got.value()) created.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(r->entry("same")->count(), size_t(2 * kThreads));
}

// 0 and 17 lie just outside the accepted range, 1 and 16 are its ends.
TEST(CacheRing, NewringBounds) {
  for (int n : {0, -1, 17}) {
    auto r = newring(n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid number of paritions: " + std::to_string(n));
  }
  EXPECT_EQ(newRing(16)->partitionCount(), 16u);
  EXPECT_EQ(newRing(1)->partitionCount(), 1u);
}

TEST(CacheRing, PartitionByXXHash64) {
  // Hashes from an independent xxHash64 tool (seed 0), modulo 16.
  auto r = newRing();
  // With 16 partitions the index is the last hex digit of the hash, here 9, then a and 1 below.
  EXPECT_EQ(r->getPartition(""), 0x9u);                     // ef46db3751d8e999
  EXPECT_EQ(r->getPartition("cpu,host=a#!~#value"), 0xau);  // d004caab5ce16f9a
  EXPECT_EQ(r->getPartition("mem#!~#free"), 0x1u);          // b387bcdde9145c11
}

// The byte 0xff must come last; a comparison of signed chars would put it before 0x01.
TEST(CacheRing, KeysSortedByUnsignedBytes) {
  auto r = newRing();
  for (std::string k : {"b", "a", "ab", "\xff", "\x01"}) ASSERT_TRUE(r->write(k, {F(1, 1)}).has_value());
  EXPECT_EQ(r->keys(true), (std::vector<std::string>{"\x01", "a", "ab", "b", "\xff"}));
  auto unsorted = r->keys(false);
  EXPECT_EQ(std::set<std::string>(unsorted.begin(), unsorted.end()).size(), 5u);
}

TEST(CacheRing, SplitSharesPartitions) {
  auto r = newRing();
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) {
    keys.push_back("key" + std::to_string(i));
    ASSERT_TRUE(r->write(keys.back(), {F(i, i)}).has_value());
  }
  auto parts = r->split(4);
  ASSERT_EQ(parts.size(), 4u);
  size_t total = 0;
  for (const auto& p : parts) total += p->count();
  EXPECT_EQ(total, keys.size());
  for (const auto& k : keys) {
    // Partition i goes to part i mod 4, so a key in partition 9 must be found in part 1 and in no
    // other.
    size_t home = r->getPartition(k) % 4;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i]->entry(k) != nullptr, i == home) << k << " in part " << i;
    }
  }
  // Values written through the split ring are seen through the part.
  ASSERT_TRUE(r->write("key7", {F(1000, 1)}).has_value());
  EXPECT_EQ(parts[r->getPartition("key7") % 4]->entry("key7")->count(), 2u);
  EXPECT_EQ(r->split(1).size(), 1u);
}

TEST(CacheRing, ApplyAndApplySerial) {
  auto r = newRing();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(r->write("k" + std::to_string(i), {I(i, i)}).has_value());
  ASSERT_TRUE(r->write("empty", {}).has_value());

  // Atomic because `apply` runs one task per partition at once; the counters for `applySerial`
  // below can be plain integers.
  std::atomic<int> visited{0};
  EXPECT_FALSE(r->apply([&](std::string_view, entry&) {
    visited.fetch_add(1);
    return Error();
  }));
  EXPECT_EQ(visited.load(), 41);  // the entry without values too

  Error boom = NewError("boom");
  EXPECT_EQ(r->apply([&](std::string_view k, entry&) { return k == "k17" ? boom : Error(); }), boom);

  int serial = 0;
  EXPECT_FALSE(r->applySerial([&](std::string_view, entry&) {
    ++serial;
    return Error();
  }));
  EXPECT_EQ(serial, 40);  // without the empty entry

  int calls = 0;
  // The third call fails, and `calls` staying at 3 shows that the walk stopped there.
  EXPECT_EQ(r->applySerial([&](std::string_view, entry&) { return ++calls == 3 ? boom : Error(); }), boom);
  EXPECT_EQ(calls, 3);
}

TEST(CacheRing, AddRemoveResetAndHint) {
  auto r = newRing();
  r->add("a", *entry::newEntryValues({F(1, 1)}));
  r->add("b", *entry::newEntryValues({F(1, 1)}));
  r->add("a", *entry::newEntryValues({F(2, 2)}));  // replaces
  EXPECT_EQ(contents(*r->entry("a")), (Values{F(2, 2)}));
  // The hint counts calls of `add`, not distinct keys: three adds of two keys give 3.
  EXPECT_EQ(r->keysHint(), 3);
  r->remove("a");
  r->remove("a");
  r->remove("a");
  r->remove("a");
  // Each remove lowers the hint even when the key is already gone, so the fourth call would pass
  // zero. "b" is still stored at this point, which shows that the hint is no exact count.
  EXPECT_EQ(r->keysHint(), 0);  // never below zero

  ASSERT_TRUE(r->write("c", {F(1, 1)}).has_value());
  auto held = r->entry("c");
  r->reset();
  EXPECT_EQ(r->count(), 0u);
  EXPECT_EQ(r->entry("b"), nullptr);
  EXPECT_EQ(r->keysHint(), 0);
  // A reader that holds an entry keeps it past the reset.
  EXPECT_EQ(held->count(), 1u);
}

// Writes succeed but report that nothing was created, and neither walk may call its function.
TEST(CacheEmptyStore, KeepsNothing) {
  emptyStore s;
  EXPECT_EQ(s.write("k", {F(1, 1)}).value(), false);
  EXPECT_EQ(s.entry("k"), nullptr);
  EXPECT_TRUE(s.keys(true).empty());
  EXPECT_EQ(s.count(), 0u);
  EXPECT_TRUE(s.split(4).empty());
  bool called = false;
  auto f = [&](std::string_view, entry&) {
    called = true;
    return Error();
  };
  EXPECT_FALSE(s.apply(f));
  EXPECT_FALSE(s.applySerial(f));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vorn::tsm1
