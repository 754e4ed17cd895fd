// The flat tables of a series index's in-memory part, against std maps
// given the same operations.
#include "tsdb/series_index_tables.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <deque>
#include <random>
#include <string>
#include <unordered_map>

namespace vorn::tsdb {
namespace {

uint64_t Hash(std::string_view k) { return XXH64(k.data(), k.size(), 0); }

TEST(SeriesIndexTables, KeyTableAgreesWithAMapOverGrowthAndReplacement) {
  std::mt19937_64 rng(7);
  // The keys' bytes stay put while the table views them; a repeated key
  // comes from another copy of the same bytes.
  std::deque<std::string> store;
  std::unordered_map<std::string, uint64_t> want;
  SeriesKeyIDTable table;
  table.Reserve(100);  // grows past what it was told to expect
  for (int i = 0; i < 20000; ++i) {
    std::string k = "key" + std::to_string(rng() % 5000);
    if (i % 7 == 0) k.clear();  // the empty key is a key like any other
    const uint64_t id = rng();
    store.push_back(k);
    table.Put(store.back(), Hash(store.back()), id);
    want[k] = id;
  }
  EXPECT_EQ(table.size(), want.size());
  for (const auto& [k, id] : want) {
    const uint64_t* got = table.Get(k, Hash(k));
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, id) << k;
  }
  for (int i = 5000; i < 5100; ++i) {
    const std::string k = "key" + std::to_string(i);
    EXPECT_EQ(table.Get(k, Hash(k)), nullptr);
  }
  // Equal hashes, different keys: both found apart.
  SeriesKeyIDTable same;
  same.Put("a", 42, 1);
  same.Put("b", 42, 2);
  same.Put("ab", 42, 3);
  EXPECT_EQ(*same.Get("a", 42), 1u);
  EXPECT_EQ(*same.Get("b", 42), 2u);
  EXPECT_EQ(*same.Get("ab", 42), 3u);
  EXPECT_EQ(same.Get("c", 42), nullptr);
  same.clear();
  EXPECT_EQ(same.size(), 0u);
  EXPECT_EQ(same.Get("a", 42), nullptr);
}

TEST(SeriesIndexTables, OffsetTableAgreesWithAMap) {
  // The IDs of one partition from its first on (the list), with gaps short
  // and long, IDs of other residues, below the first and far away (the
  // table), ID 0, and offsets of 0 that the list cannot hold.
  for (uint64_t first : {uint64_t(3), uint64_t(1) << 40}) {
    std::mt19937_64 rng(first);
    std::unordered_map<uint64_t, int64_t> want;
    SeriesIDOffsetTable table;
    table.Reserve(1000);
    auto put = [&](uint64_t id, int64_t offset) {
      table.Put(id, offset);
      want[id] = offset;
    };
    put(first, 100);
    for (int i = 0; i < 60000; ++i) {
      uint64_t id = first + 8 * (rng() % 30000);
      switch (i % 17) {
        case 0: id = rng(); break;
        case 1: id = first + 8 * (30000 + rng() % 20000); break;  // past a long gap
        case 2: id = first + 1 + 8 * (rng() % 1000); break;       // another residue
        case 3: id = first > 8 ? first - 8 : 0; break;
        case 4: id = 0; break;
        default: break;
      }
      put(id, i % 23 == 0 ? 0 : int64_t(rng() >> 1));
    }
    EXPECT_EQ(table.size(), want.size());
    for (const auto& [id, offset] : want) {
      const int64_t* got = table.Get(id);
      ASSERT_NE(got, nullptr) << id;
      EXPECT_EQ(*got, offset) << id;
    }
    for (uint64_t id : {first + 2, first + 8 * 1000000, ~uint64_t(0)}) {
      if (want.count(id) == 0) {
        EXPECT_EQ(table.Get(id), nullptr) << id;
      }
    }
    SeriesIDOffsetTable copy = table;
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.Get(0), nullptr);
    EXPECT_EQ(table.Get(first), nullptr);
    EXPECT_EQ(copy.size(), want.size());
  }
}

}  // namespace
}  // namespace vorn::tsdb
