/*
 * Drains iterators over small and large caches and compares keys, time ranges and decoded blocks
 * with what was written. The tests cover the cuts at the block limit, the order of the keys, the
 * block type of each kind, reads after an abort and equal results for different worker counts. The
 * helpers build caches from lists of values and copy out what Read returns.
 */
#include "tsdb/engine/tsm1/cache_key_iterator.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/encoding.h"

namespace vorn::tsm1 {
namespace {

// Owns copies of what Read returned, so that it stays valid while the iterator moves on and whole
// runs compare with ==.
struct GotBlock {
  std::string key;
  int64_t minTime, maxTime;
  std::vector<uint8_t> bytes;
  std::string err;
  friend bool operator==(const GotBlock&, const GotBlock&) = default;
};

std::vector<GotBlock> Drain(KeyIterator& it) {
  std::vector<GotBlock> out;
  while (it.Next()) {
    KeyBlock b = it.Read();
    out.push_back({std::string(b.key), b.minTime, b.maxTime, {b.block.begin(), b.block.end()}, b.err.message()});
  }
  return out;
}

// Times are 10 apart starting at t0: Floats(3, 7) gives times 7, 17 and 27 with values 0, 1.5 and
// 3.
Values Floats(int64_t n, int64_t t0 = 0) {
  Values v;
  for (int64_t i = 0; i < n; ++i) v.push_back(NewFloatValue(t0 + i * 10, double(i) * 1.5));
  return v;
}

// Writes the keys in the order given, which need not be sorted. A refused write fails the test,
// but the cache is still returned.
std::shared_ptr<Cache> CacheOf(const std::vector<std::pair<std::string, Values>>& keys) {
  auto c = NewCache(0);
  for (const auto& [k, v] : keys) EXPECT_TRUE(c->Write(k, v).ok());
  return c;
}

Values Decode(std::span<const uint8_t> b) {
  Values v;
  EXPECT_TRUE(DecodeBlock(b, &v).ok());
  return v;
}

TEST(CacheKeyIterator, CutsKeysIntoBlocksInKeyOrder) {
  const Values a = Floats(2500), b = Floats(10, 7);
  // b is written first and must still come out last. The 2500 values of a make blocks of 1000,
  // 1000 and 500.
  auto it = NewCacheKeyIterator(CacheOf({{"b", b}, {"a", a}}), 1000, nullptr);
  auto got = Drain(*it);
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    std::string key;
    const Values* src;
    size_t from, n;
  } want[] = {{"a", &a, 0, 1000}, {"a", &a, 1000, 1000}, {"a", &a, 2000, 500}, {"b", &b, 0, 10}};
  for (size_t i = 0; i < 4; ++i) {
    const Want& w = want[i];
    Values chunk(w.src->begin() + ptrdiff_t(w.from), w.src->begin() + ptrdiff_t(w.from + w.n));
    EXPECT_EQ(got[i].key, w.key);
    EXPECT_EQ(got[i].minTime, chunk.front().UnixNano());
    EXPECT_EQ(got[i].maxTime, chunk.back().UnixNano());
    EXPECT_EQ(Decode(got[i].bytes), chunk) << i;
    EXPECT_EQ(got[i].err, "");
  }
  // The end is final: asking again must not start over.
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Err().ok());
}

// A key that fills the limit exactly must not get an extra empty block, and one value more must
// open a second block of 1.
TEST(CacheKeyIterator, BlockLimitBoundaries) {
  struct Case {
    int64_t values;
    int size;
    std::vector<size_t> blocks;
  } cases[] = {{1000, 1000, {1000}}, {1001, 1000, {1000, 1}}, {1, 1000, {1}}, {3, 1, {1, 1, 1}}};
  for (const Case& c : cases) {
    auto it = NewCacheKeyIterator(CacheOf({{"k", Floats(c.values)}}), c.size, nullptr);
    std::vector<size_t> counts;
    for (const auto& b : Drain(*it)) counts.push_back(Decode(b.bytes).size());
    EXPECT_EQ(counts, c.blocks) << c.values << " values, size " << c.size;
  }
}

TEST(CacheKeyIterator, EstimatedIndexSizeAndEmptyCache) {
  auto empty = NewCacheKeyIterator(NewCache(0), 1000, nullptr);
  EXPECT_FALSE(empty->Next());
  EXPECT_EQ(empty->EstimatedIndexSize(), 0);
  EXPECT_TRUE(empty->Err().ok());

  auto it = NewCacheKeyIterator(CacheOf({{std::string(10, 'a'), Floats(1)}, {std::string(20, 'b'), Floats(1)}}),
                                1000, nullptr);
  EXPECT_EQ(it->EstimatedIndexSize(), 30);
  EXPECT_TRUE(it->Close().ok());
}

TEST(CacheKeyIterator, EachKindUsesItsBlockType) {
  // The unsigned value is the largest a uint64 can hold and lies outside the range of int64.
  auto c = CacheOf({{"b", {NewBooleanValue(1, true), NewBooleanValue(2, false)}},
                    {"f", {NewFloatValue(1, 2.5)}},
                    {"i", {NewIntegerValue(1, -3)}},
                    {"s", {NewStringValue(1, "x"), NewStringValue(5, "yz")}},
                    {"u", {NewUnsignedValue(1, 18446744073709551615ull)}}});
  auto it = NewCacheKeyIterator(c, 1000, nullptr);
  std::vector<std::pair<std::string, uint8_t>> types;
  for (const auto& b : Drain(*it)) {
    // The first byte of a block names its kind; at() throws on an empty block.
    types.emplace_back(b.key, b.bytes.at(0));
    EXPECT_EQ(Decode(b.bytes), c->Values(b.key)) << b.key;
  }
  EXPECT_EQ(types, (std::vector<std::pair<std::string, uint8_t>>{{"b", BlockBoolean},
                                                                  {"f", BlockFloat64},
                                                                  {"i", BlockInteger},
                                                                  {"s", BlockString},
                                                                  {"u", BlockUnsigned}}));
}

TEST(CacheKeyIterator, AbortFailsEveryLaterRead) {
  auto sig = std::make_shared<pool::Signal>();
  auto it = NewCacheKeyIterator(CacheOf({{"a", Floats(3000)}, {"b", Floats(5)}}), 1000, sig);
  ASSERT_TRUE(it->Next());
  EXPECT_TRUE(it->Read().err.ok());
  sig->Fire();
  int reads = 0;
  // The loop reads before it steps, so the first block of a is read a second time, now aborted: 3
  // blocks of a and 1 of b make 4 reads.
  do {
    KeyBlock b = it->Read();
    EXPECT_EQ(b.err, errCompactionAborted);
    EXPECT_EQ(b.err.message(), "compaction aborted");
    EXPECT_TRUE(b.key.empty());
    EXPECT_TRUE(b.block.empty());
    ++reads;
  } while (it->Next());
  EXPECT_EQ(reads, 4);  // the rest of a, then b: the workers still finish
  EXPECT_EQ(it->Err(), errCompactionAborted);
}

// Many keys of every kind and length, encoded by several workers while the
// consumer reads, give the blocks of a plain sequential encoding.
TEST(CacheKeyIterator, ParallelWorkersMatchSequentialEncoding) {
  std::vector<std::pair<std::string, Values>> keys;
  for (int k = 0; k < 300; ++k) {
    Values v;
    // Lengths lie between 1 and 2600, so a key gets one, two or three blocks: k = 0 has 1 value, k
    // = 70 has 2591.
    int n = (k * 37) % 2600 + 1;
    for (int i = 0; i < n; ++i) {
      // Times rise within a key, and the kind below depends on k alone, since a cache entry holds
      // values of one kind.
      int64_t t = int64_t(i) * 1000 + k;
      switch (k % 5) {
        case 0: v.push_back(NewFloatValue(t, i * 0.25)); break;
        case 1: v.push_back(NewIntegerValue(t, i - k)); break;
        case 2: v.push_back(NewBooleanValue(t, (i + k) % 3 == 0)); break;
        case 3: v.push_back(NewStringValue(t, std::string(size_t(i % 7), char('a' + k % 26)))); break;
        default: v.push_back(NewUnsignedValue(t, uint64_t(i) * 977)); break;
      }
    }
    keys.emplace_back("key" + std::to_string(k), std::move(v));
  }
  auto cache = CacheOf(keys);
  std::vector<GotBlock> want;
  // The expected blocks are made on this thread with Encode, cut at the same 1000 values and in
  // the order of Keys().
  for (const std::string& key : cache->Keys()) {
    Values all = cache->Values(key);
    for (size_t i = 0; i < all.size(); i += 1000) {
      Values chunk(all.begin() + ptrdiff_t(i), all.begin() + ptrdiff_t(std::min(all.size(), i + 1000)));
      auto b = Encode(chunk);
      ASSERT_TRUE(b.has_value());
      want.push_back({key, chunk.front().UnixNano(), chunk.back().UnixNano(), *b, ""});
    }
  }
  // One worker, and more workers than the machine has processors.
  for (unsigned workers : {1u, 4u, 16u}) {
    auto it = newCacheKeyIteratorWorkers(cache, 1000, nullptr, workers);
    EXPECT_EQ(Drain(*it), want) << workers << " workers";
  }
  EXPECT_EQ(Drain(*NewCacheKeyIterator(cache, 1000, nullptr)), want);
  // Destroying an iterator whose workers are still encoding waits for them.
  auto sig = std::make_shared<pool::Signal>();
  auto it = NewCacheKeyIterator(cache, 1000, sig);
  ASSERT_TRUE(it->Next());
  // Joined before the Read, so the signal has surely fired by then, although workers may still be
  // encoding.
  std::thread firer([&] { sig->Fire(); });
  firer.join();
  EXPECT_EQ(it->Read().err, errCompactionAborted);
}

}  // namespace
}  // namespace vorn::tsm1
