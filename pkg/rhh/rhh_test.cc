#include "pkg/rhh/rhh.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::rhh {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Raw XXH64 values were computed with `xxhsum -H64` over files holding the
// key bytes. The 8-byte keys were built to hash to 0 and to 2^63.
TEST(HashKey, MatchesXXH64Transformation) {
  struct Case {
    std::string key;
    uint64_t xxh;
    int64_t want;
  };
  const Case cases[] = {
      {"", 0xef46db3751d8e999, 1205034819632174695},   // top bit set: negated
      {"a", 0xd24ec4f1a98c6e5b, 3292477735350538661},  // top bit set: negated
      {"abc", 0x44bc2cf5ad770999, 4952883123889572249},
      {"hello world", 0x45ab6734b21e6968, 0x45ab6734b21e6968},
      {Hex("7385807d8f0b5339"), 0, 1},  // hash 0 becomes 1
      {Hex("d3d0a567792b9e2e"), 0x8000000000000000, INT64_MIN},  // no positive counterpart
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashKey(c.key), c.want) << c.key;
    EXPECT_EQ(HashFromXXH64(c.xxh), c.want) << c.key;
  }
  EXPECT_EQ(HashUint64(1), HashKey(Hex("0000000000000001")));
  EXPECT_EQ(HashUint64(1), 6980583299780818982);  // xxhsum: 9f1ffc793b8a47da
}

// Keys of many lengths (across the 4-, 8- and 32-byte steps of XXH64) and
// arbitrary bytes, hashed by the xxhsum program at test time.
TEST(HashKey, AgreesWithXxhsum) {
  if (std::system("xxhsum -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "xxhsum not installed";
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  std::string cmd = "xxhsum -H64";
  for (int i = 0; i < 40; ++i) {
    std::string k(size_t(i * 3 % 70), '\0');
    for (char& c : k) c = char(rng());
    const std::string path = testing::TempDir() + "rhh_key_" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << k;
    keys.push_back(k);
    cmd += " " + path;
  }
  cmd += " 2>/dev/null";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  ASSERT_EQ(pclose(out), 0);
  std::istringstream lines(text);
  for (const std::string& k : keys) {
    std::string hex, name;
    ASSERT_TRUE(lines >> hex >> name);
    EXPECT_EQ(HashKey(k), HashFromXXH64(std::stoull(hex, nullptr, 16))) << name;
  }
}

TEST(Dist, WrapsAroundTheEnd) {
  EXPECT_EQ(Dist(5, 5, 8), 0);
  EXPECT_EQ(Dist(5, 7, 8), 2);
  EXPECT_EQ(Dist(6, 1, 8), 3);  // home 6, slot 1: 6 7 0 1
  EXPECT_EQ(Dist(INT64_MIN, 3, 8), 3);
}

TEST(HashMap, CapacityAndThreshold) {
  struct Case {
    int64_t capacity;
    int64_t wantCap;
  };
  for (Case c : {Case{-1, 2}, Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{256, 256}, Case{257, 512}}) {
    auto m = NewHashMap<int>(Options{c.capacity, 90});
    EXPECT_EQ(m.Cap(), c.wantCap) << c.capacity;
  }

  // DefaultOptions: threshold 230; the 231st key doubles the map.
  HashMap<int> d;
  for (int i = 0; i < 230; ++i) d.Put("k" + std::to_string(i), i);
  EXPECT_EQ(d.Cap(), 256);
  d.Put("k229", 1);  // replacing at exactly the threshold still grows
  EXPECT_EQ(d.Cap(), 512);
  EXPECT_EQ(d.Len(), 230);

  // LoadFactor 80 with 128 slots: threshold 102 (truncated from 102.4).
  HashMap<int> l(Options{128, 80});
  for (int i = 0; i < 102; ++i) l.Put("k" + std::to_string(i), i);
  EXPECT_EQ(l.Cap(), 128);
  l.Put("k102", 102);
  EXPECT_EQ(l.Cap(), 256);
  for (int i = 0; i <= 102; ++i) {
    const int* v = l.Get("k" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i);
  }
}

std::vector<std::string> Layout(const HashMap<int>& m) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < m.Cap(); ++i) out.emplace_back(m.Elem(i).first);
  return out;
}

// The map that keeps no keys lays out the same distinct keys in the same
// slots, with the same values, through every growth.
TEST(HashMap, WithoutKeysLaysOutAsWithKeys) {
  for (int load : {50, 80, 90, 100}) {
    HashMap<int> keyed(Options{2, load});
    HashMap<int, false> bare(Options{2, load});
    for (int i = 0; i < 5000; ++i) {
      const std::string k = "v" + std::to_string(i * 7919 % 10007);
      keyed.Put(k, i);
      bare.Put(k, i);
      if (i % 613 != 0) continue;
      ASSERT_EQ(bare.Cap(), keyed.Cap()) << load << " " << i;
      for (int64_t s = 0; s < keyed.Cap(); ++s) {
        const int* want = keyed.Elem(s).second;
        const int* got = bare.Elem(s).second;
        ASSERT_EQ(got == nullptr, want == nullptr) << load << " " << i << " slot " << s;
        if (want != nullptr) {
          ASSERT_EQ(*got, *want) << load << " " << i << " slot " << s;
        }
      }
    }
    EXPECT_EQ(bare.Len(), keyed.Len());
    EXPECT_EQ(bare.Elem(0).first, "");
  }
}

// Expected layouts come from an independent model of the probing rules over
// the same hashes. Homes in 8 slots: w5, w7, w11 -> 0; w1, w8 -> 1; w6, w13 -> 2;
// w2 -> 5.
TEST(HashMap, SlotLayoutIsPinned) {
  HashMap<int> m(Options{8, 90});
  m.Put("w5", 1);
  m.Put("w7", 2);  // same home: next slot, distance 1
  m.Put("w1", 3);  // home 1 against a resident of distance 1: goes one further
  EXPECT_EQ(Layout(m), (std::vector<std::string>{"w5", "w7", "w1", "", "", "", "", ""}));

  m.Put("w8", 4);
  m.Put("w11", 5);  // displaces w1 (distance 1) at slot 2
  m.Put("w6", 6);
  EXPECT_EQ(Layout(m), (std::vector<std::string>{"w5", "w7", "w11", "w8", "w1", "w6", "", ""}));
  const int wantDist[] = {0, 1, 2, 2, 3, 3};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Dist(HashKey(m.Elem(i).first), i, m.Cap()), wantDist[i]) << i;
  EXPECT_DOUBLE_EQ(m.AverageProbeCount(), 1 + 11.0 / 6);

  // Threshold 7: the 8th key grows the map to 16 slots and re-places all.
  m.Put("w13", 7);
  m.Put("w2", 8);
  EXPECT_EQ(m.Cap(), 16);
  EXPECT_EQ(Layout(m), (std::vector<std::string>{"w5", "w11", "", "", "", "w2", "", "", "w7", "w8", "w1", "w6",
                                                 "w13", "", "", ""}));
  const char* keys[] = {"w5", "w7", "w1", "w8", "w11", "w6", "w13", "w2"};
  for (int i = 0; i < 8; ++i) {
    const int* v = m.Get(keys[i]);
    ASSERT_NE(v, nullptr) << keys[i];
    EXPECT_EQ(*v, i + 1);
  }
}

TEST(HashMap, PutGetReplaceAndAbsentValues) {
  HashMap<std::string> m(Options{4, 90});
  m.Put("a", std::string("1"));
  m.Put("a", std::string("2"));
  m.Put("b", std::nullopt);  // counted, but not listed and no value
  m.Put("c", std::string("3"));
  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(*m.Get("a"), "2");
  EXPECT_EQ(m.Get("b"), nullptr);
  EXPECT_EQ(m.Get("zz"), nullptr);
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(m.Elem(m.Cap()).first, "");
  EXPECT_EQ(m.Elem(m.Cap()).second, nullptr);
  EXPECT_EQ(m.Elem(-1).second, nullptr);
}

TEST(HashMap, KeysSortUnsignedBytewise) {
  HashMap<int> m;
  for (std::string k : {std::string("\xff"), std::string("ab"), std::string("a"), std::string("\x01"),
                        std::string("b")})
    m.Put(k, 0);
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"\x01", "a", "ab", "b", "\xff"}));
}

// An empty slot has an empty key too; an empty key must still be stored and
// counted as a new entry.
TEST(HashMap, EmptyKeyIsAnOrdinaryKey) {
  HashMap<int> m(Options{2, 90});
  EXPECT_EQ(m.Get(""), nullptr);
  m.Put("", 7);
  EXPECT_EQ(m.Len(), 1);
  ASSERT_NE(m.Get(""), nullptr);
  EXPECT_EQ(*m.Get(""), 7);
  m.Put("", 8);
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(*m.Get(""), 8);
  m.Put("x", 9);  // grows to 4 slots with the empty key re-placed
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(*m.Get(""), 8);
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"", "x"}));
}

TEST(HashMap, ResetKeepsCapacity) {
  HashMap<int> m(Options{16, 90});
  for (int i = 0; i < 10; ++i) m.Put("k" + std::to_string(i), i);
  m.Reset();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.Cap(), 16);
  for (int64_t i = 0; i < m.Cap(); ++i) {
    EXPECT_EQ(m.Elem(i).first, "");
    EXPECT_EQ(m.Elem(i).second, nullptr);
  }
  EXPECT_EQ(m.Get("k1"), nullptr);
  EXPECT_TRUE(std::isnan(m.AverageProbeCount()));
  m.Put("k1", 5);
  EXPECT_EQ(*m.Get("k1"), 5);
}

// Many keys across several growths: every key is found and absent keys are
// not, whatever the displacement chains look like.
TEST(HashMap, ManyKeysAndAbsentLookups) {
  HashMap<int> m(Options{2, 90});
  for (int i = 0; i < 5000; ++i) m.Put("key-" + std::to_string(i), i);
  EXPECT_EQ(m.Len(), 5000);
  EXPECT_EQ(m.Cap(), 8192);
  for (int i = 0; i < 5000; ++i) {
    const int* v = m.Get("key-" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    ASSERT_EQ(*v, i);
    ASSERT_EQ(m.Get("absent-" + std::to_string(i)), nullptr);
  }
}

// A load factor above 100 would let the table fill up; the map grows first.
TEST(HashMap, LoadFactorAbove100DoesNotFillTheTable) {
  HashMap<int> m(Options{4, 200});
  for (int i = 0; i < 20; ++i) m.Put("k" + std::to_string(i), i);
  EXPECT_EQ(m.Len(), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*m.Get("k" + std::to_string(i)), i);
}

TEST(HashMapDeathTest, CapacityBeyondLimitStops) {
  EXPECT_DEATH(HashMap<int>(Options{kMaxCapacity + 1, 90}), "unreachable");
}

}  // namespace
}  // namespace vorn::rhh
