#include "pkg/flatmap/flat_map.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::flatmap {
namespace {

// The map against std::map over random insertions, updates and lookups of
// keys that are often absent, prefixes of each other or empty, through
// growth, copies and clears; iteration yields every entry once.
TEST(ViewMap, AgreesWithAnOrderedMap) {
  std::mt19937_64 rng(3);
  std::vector<std::string> keys{""};
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string(i % 100) + std::string(size_t(i) % 7, 'x'));
  for (int round = 0; round < 3; ++round) {
    ViewMap<uint64_t> m;
    std::map<std::string, uint64_t> want;
    for (int op = 0; op < 40000; ++op) {
      const std::string& key = keys[rng() % keys.size()];
      if (rng() % 3 == 0) {
        const uint64_t v = rng();
        m[key] = v;
        want[key] = v;
        continue;
      }
      auto got = m.find(key);
      auto w = want.find(key);
      ASSERT_EQ(got == m.end(), w == want.end()) << key;
      if (w != want.end()) {
        ASSERT_EQ(got->first, key);
        ASSERT_EQ(got->second, w->second);
      }
    }
    ASSERT_EQ(m.size(), want.size());
    std::map<std::string, uint64_t> seen;
    for (const auto& [k, v] : m) EXPECT_TRUE(seen.emplace(std::string(k), v).second) << k;
    EXPECT_EQ(seen, want);

    const ViewMap<uint64_t> copy = m;
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.begin() == m.end());
    for (const auto& [k, v] : want) {
      ASSERT_TRUE(copy.find(k) != copy.end());
      ASSERT_EQ(copy.find(k)->second, v);
      ASSERT_TRUE(m.find(k) == m.end());
    }
  }
}

TEST(ViewMap, KeepsTheKeyViewItWasGivenAndMovesValues) {
  ViewMap<std::vector<int>> m;
  const std::string a = "name", b = "name";
  m[a].push_back(1);
  m[b].push_back(2);  // the same key: the first view stays
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.find("name")->first.data(), a.data());
  std::vector<std::string> more;
  for (int i = 0; i < 1000; ++i) more.push_back(std::to_string(i));
  for (const std::string& k : more) m[k];
  EXPECT_EQ(m.find("name")->second, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vorn::flatmap
