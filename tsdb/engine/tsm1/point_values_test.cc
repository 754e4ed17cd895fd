#include "tsdb/engine/tsm1/point_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorn::tsm1 {
namespace {

// The map's view as an ordered map of copies.
std::map<std::string, Values> Contents(std::span<const KeyValues> sorted) {
  std::map<std::string, Values> out;
  for (const KeyValues& kv : sorted) {
    EXPECT_EQ(kv.hash, KeyHash(kv.key)) << kv.key;
    AppendValues(kv.values, &out[std::string(kv.key)]);
  }
  return out;
}

std::vector<std::string> Keys(std::span<const KeyValues> sorted) {
  std::vector<std::string> out;
  for (const KeyValues& kv : sorted) out.emplace_back(kv.key);
  return out;
}

// Adds the typed value that v holds.
void AddValue(PointValues& pv, std::string_view key, const Value& v) {
  std::visit(
      [&](const auto& x) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) pv.Add(key, x);
      },
      v.variant());
}

// Random writes of keys drawn from a pool that shifts from write to write,
// against a std::map of Values: the same lists, in byte order, each write.
// Most keys keep to one kind; every seventh gets values of a random kind, so
// that lists of one kind turn into lists of several. Every other write
// repeats the keys of the one before in the same order, mostly.
TEST(PointValues, DifferentialAgainstAnOrderedMap) {
  std::mt19937 rng(7);
  PointValues pv;
  std::vector<int> lastIds;
  for (int write = 0; write < 80; write++) {
    std::map<std::string, Values> want;
    const bool repeat = write % 2 == 1;
    const int n = repeat ? int(lastIds.size()) : int(rng() % 300);
    std::vector<int> ids;
    for (int i = 0; i < n; i++) {
      // Keys share long prefixes; some bytes are above 0x7f, which sort
      // after the ASCII ones.
      const int id = repeat && rng() % 10 != 0 ? lastIds[size_t(i)] : int(rng() % 200) + write * 5;
      ids.push_back(id);
      std::string key = "cpu,host=" + std::to_string(id) + (id % 3 == 0 ? "\xc3\xa9" : "") + "#!~#v";
      const int kind = id % 7 == 0 ? int(rng() % 5) : id % 5;
      const int64_t t = int64_t(i);
      const Value v = kind == 0   ? Value(NewFloatValue(t, double(id)))
                      : kind == 1 ? Value(NewIntegerValue(t, id))
                      : kind == 2 ? Value(NewUnsignedValue(t, uint64_t(id)))
                      : kind == 3 ? Value(NewBooleanValue(t, id % 2 == 0))
                                  : Value(NewStringValue(t, std::string(size_t(id % 20), 's')));
      AddValue(pv, key, v);
      want[key].push_back(v);
    }
    lastIds = ids;
    const auto sorted = pv.Sorted();
    EXPECT_EQ(Contents(sorted), want) << "write " << write;
    std::vector<std::string> keys = Keys(sorted);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "write " << write;
    pv.Clear();
    EXPECT_TRUE(pv.Sorted().empty());
  }
}

TEST(PointValues, KeysStayForTheNextWriteUntilMostGoUnused) {
  PointValues pv;
  const auto key = [](int i) { return "m,k=" + std::to_string(i) + "#!~#f"; };
  const size_t many = 2 * PointValues::kKeptSpareKeys;
  for (size_t i = 0; i < many; i++) pv.Add(key(int(i)), NewIntegerValue(1, 1));
  EXPECT_EQ(pv.Sorted().size(), many);
  pv.Clear();
  EXPECT_EQ(pv.keysHeld(), many);

  // A write of the same keys and some new ones adds only the new ones.
  for (size_t i = 0; i < many + 10; i++) pv.Add(key(int(i)), NewIntegerValue(2, 2));
  EXPECT_EQ(pv.Sorted().size(), many + 10);
  EXPECT_EQ(Contents(pv.Sorted()).begin()->second, (Values{NewIntegerValue(2, 2)}));
  pv.Clear();
  EXPECT_EQ(pv.keysHeld(), many + 10);

  // A small write keeps the keys while the unused ones are few enough...
  for (size_t i = 0; i < PointValues::kKeptSpareKeys; i++) pv.Add(key(int(i)), NewIntegerValue(3, 3));
  pv.Clear();
  EXPECT_EQ(pv.keysHeld(), many + 10);
  // ...and drops them all after a write that used few of them.
  pv.Add(key(0), NewIntegerValue(4, 4));
  EXPECT_EQ(Keys(pv.Sorted()), std::vector<std::string>{key(0)});
  pv.Clear();
  EXPECT_EQ(pv.keysHeld(), 0u);
  pv.Add(key(5), NewIntegerValue(5, 5));
  EXPECT_EQ(Contents(pv.Sorted()), (std::map<std::string, Values>{{key(5), {NewIntegerValue(5, 5)}}}));
}

TEST(PointValues, WhatIsKeptIsBounded) {
  PointValues pv;
  // Many keys are all dropped, however many of them the write used.
  for (size_t i = 0; i <= PointValues::kKeptKeys; i++) pv.Add("k" + std::to_string(i), NewFloatValue(1, 1));
  pv.Clear();
  EXPECT_EQ(pv.keysHeld(), 0u);
  // Many values give their storage back; few keep it for the next write.
  for (size_t i = 0; i <= PointValues::kKeptValues; i++) pv.Add("k", NewFloatValue(int64_t(i), 1));
  pv.Clear();
  EXPECT_EQ(pv.keysHeld(), 1u);
  EXPECT_EQ(pv.valuesKept(), 0u);
  for (int i = 0; i < 100; i++) pv.Add("k", NewFloatValue(i, 1));
  pv.Clear();
  EXPECT_GE(pv.valuesKept(), 100u);
}

TEST(PointValues, ThePoolHandsOutClearedMaps) {
  PointValuesPool pool(1);
  PointValues* first = nullptr;
  {
    PointValuesPool::Handle a = pool.Get();
    first = a.get();
    a->Add("k", NewBooleanValue(1, true));
    PointValuesPool::Handle b = pool.Get();
    EXPECT_NE(b.get(), first);
    a.reset();
  }
  // One map is kept: the one handed back first.
  PointValuesPool::Handle c = pool.Get();
  EXPECT_EQ(c.get(), first);
  EXPECT_TRUE(c->Sorted().empty());
  EXPECT_EQ(c->keysHeld(), 1u);
}

}  // namespace
}  // namespace vorn::tsm1
