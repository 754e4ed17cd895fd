/*
 * Checks the tree through its public calls and through a peer that prints its private node layout,
 * then the integer sort through its results and pass counts. Shapes are compared as exact strings,
 * so a missing split or merge fails even when lookups still answer correctly. One test runs random
 * operations against std::map as a model, and another shares a tree between threads. The slab test
 * works on a buffer directly, where allocation counts are visible.
 */
#include "pkg/radix/tree.h"

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::radix {

// Shows a tree's shape: each node as "prefix[=value]{children}".
struct TreeTestPeer {
  static std::string Shape(const Tree& t) { return Node(t.root_); }
  static std::string Node(const Tree::Node& n) {
    std::string s(n.prefix);
    if (n.leaf.valid) s += "=" + std::to_string(n.leaf.val);
    if (!n.edges.empty()) {
      s += "{";
      for (size_t i = 0; i < n.edges.size(); i++) {
        if (i) s += ",";
        // A label that differs from its child's first prefix byte puts "!label!" into the text, so
        // each shape comparison checks the labels too.
        if (n.edges[i].label != static_cast<uint8_t>(n.edges[i].node->prefix[0])) s += "!label!";
        s += Node(*n.edges[i].node);
      }
      s += "}";
    }
    return s;
  }
};

namespace {

using Shape = TreeTestPeer;

TEST(TreeTest, InsertKeepsFirstValue) {
  Tree t;
  EXPECT_EQ(t.Insert("abc", 1), std::make_pair(int64_t{1}, true));
  EXPECT_EQ(t.Insert("abc", 2), std::make_pair(int64_t{1}, false));
  EXPECT_EQ(t.Get("abc"), std::make_pair(int64_t{1}, true));
  EXPECT_EQ(t.Len(), 1);
}

TEST(TreeTest, SplitAndPrefixEntries) {
  Tree t;
  t.Insert("abc", 1);
  t.Insert("abd", 2);
  EXPECT_EQ(Shape::Shape(t), "{ab{c=1,d=2}}");
  EXPECT_EQ(t.Len(), 2);
  // Three ways to miss: "ab" ends at a split node without an entry, "abcd" runs past a leaf, and
  // "a" ends inside the prefix "ab".
  EXPECT_EQ(t.Get("ab"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(t.Get("abcd"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(t.Get("a"), std::make_pair(int64_t{0}, false));

  // The node made by the split takes the entry of its own key.
  EXPECT_TRUE(t.Insert("ab", 3).second);
  EXPECT_EQ(Shape::Shape(t), "{ab=3{c=1,d=2}}");
  EXPECT_EQ(t.Get("ab"), std::make_pair(int64_t{3}, true));

  // A split where the new key ends at the split point.
  t.Insert("xyz", 4);
  t.Insert("x", 5);
  // "xyz" is split after one byte: x takes the new entry itself and yz keeps 4 below it.
  EXPECT_EQ(Shape::Shape(t), "{ab=3{c=1,d=2},x=5{yz=4}}");
  // The empty key sits at the root.
  EXPECT_TRUE(t.Insert("", 6).second);
  EXPECT_EQ(t.Get(""), std::make_pair(int64_t{6}, true));
  EXPECT_EQ(Shape::Shape(t), "=6{ab=3{c=1,d=2},x=5{yz=4}}");
  EXPECT_EQ(t.Len(), 6);
  auto min = t.Minimum();
  EXPECT_TRUE(min.ok && min.key == "" && min.value == 6);
  auto max = t.Maximum();
  EXPECT_TRUE(max.ok && max.key == "xyz" && max.value == 4);
}

TEST(TreeTest, DeletePrefix) {
  auto make = [](Tree& t) {
    t.Insert("abc", 1);
    t.Insert("abd", 2);
    t.Insert("b", 3);
  };
  {
    Tree t;
    make(t);
    EXPECT_EQ(t.DeletePrefix("ab"), 2);
    EXPECT_EQ(t.Len(), 1);
    // The root keeps its single child unmerged, as its own prefix stays empty.
    EXPECT_EQ(Shape::Shape(t), "{b=3}");
    EXPECT_EQ(t.Get("b"), std::make_pair(int64_t{3}, true));
    EXPECT_EQ(t.Get("abc").second, false);
  }
  {
    Tree t;
    make(t);
    // None of these reaches a node to remove: x has no edge at the root, abx none below ab, and
    // abcd none below the leaf abc.
    EXPECT_EQ(t.DeletePrefix("x"), 0);
    EXPECT_EQ(t.DeletePrefix("abx"), 0);
    EXPECT_EQ(t.DeletePrefix("abcd"), 0);
    EXPECT_EQ(t.Len(), 3);
    EXPECT_EQ(t.DeletePrefix(""), 3);
    EXPECT_EQ(t.Len(), 0);
    EXPECT_EQ(Shape::Shape(t), "");
    EXPECT_FALSE(t.Minimum().ok);
    EXPECT_FALSE(t.Maximum().ok);
    // The tree stays usable.
    EXPECT_TRUE(t.Insert("abc", 9).second);
    EXPECT_EQ(t.Get("abc").first, 9);
  }
  {
    // A prefix that ends inside a node's prefix removes that whole node.
    Tree t;
    make(t);
    EXPECT_EQ(t.DeletePrefix("a"), 2);
    EXPECT_EQ(t.Len(), 1);
  }
  {
    // Removing one child of an entryless node merges it with the other.
    Tree t;
    make(t);
    EXPECT_EQ(t.DeletePrefix("abc"), 1);
    // Without abc, node ab would have only d left and no entry, so the two join as abd. Inserting
    // abe then splits it again.
    EXPECT_EQ(Shape::Shape(t), "{abd=2,b=3}");
    EXPECT_EQ(t.Get("abd"), std::make_pair(int64_t{2}, true));
    EXPECT_TRUE(t.Insert("abe", 4).second);
    EXPECT_EQ(Shape::Shape(t), "{ab{d=2,e=4},b=3}");
  }
}

TEST(TreeTest, MinimumAndMaximumAfterDeletePrefix) {
  Tree t;
  for (auto [k, v] : {std::pair{"a", 1}, {"aa", 2}, {"ab", 3}, {"b", 4}, {"c", 5}, {"ca", 6}}) t.Insert(k, v);
  // The first child of the root empties: the minimum moves on to b.
  EXPECT_EQ(t.DeletePrefix("a"), 3);
  auto min = t.Minimum();
  EXPECT_TRUE(min.ok && min.key == "b" && min.value == 4);
  // The last child empties: the maximum is b again.
  EXPECT_EQ(t.DeletePrefix("c"), 2);
  auto max = t.Maximum();
  EXPECT_TRUE(max.ok && max.key == "b" && max.value == 4);
  // An emptied last grandchild below an entry.
  t.Insert("bz", 7);
  // b has an entry, so it stays as a leaf once its only child is gone.
  EXPECT_EQ(t.DeletePrefix("bz"), 1);
  max = t.Maximum();
  EXPECT_TRUE(max.ok && max.key == "b");
  EXPECT_EQ(Shape::Shape(t), "{b=4}");
}

TEST(TreeTest, ManyChildren) {
  // getEdge scans below 16 edges and uses binary search from 16 on, so 15 and 16 sit on either
  // side of the switch; 256 uses each possible label.
  for (int n : {15, 16, 20, 256}) {
    Tree t;
    std::vector<int> labels(n);
    // 37 is odd and so shares no factor with 256, which makes the labels distinct: 11, 48, 85 and
    // so on to 233, then 14.
    for (int i = 0; i < n; i++) labels[i] = (i * 37 + 11) % 256;  // distinct, not in order
    for (int l : labels) t.Insert(std::string("k") + static_cast<char>(l), l);
    ASSERT_EQ(t.Len(), n);
    for (int l : labels) {
      EXPECT_EQ(t.Get(std::string("k") + static_cast<char>(l)), std::make_pair(int64_t{l}, true)) << n << " " << l;
    }
    for (int l = 0; l < 256; l++) {
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) {
        EXPECT_FALSE(t.Get(std::string("k") + static_cast<char>(l)).second);
      }
    }
    // Labels compare as unsigned bytes.
    EXPECT_EQ(static_cast<uint8_t>(t.Maximum().key[1]), *std::max_element(labels.begin(), labels.end()));
    EXPECT_EQ(static_cast<uint8_t>(t.Minimum().key[1]), *std::min_element(labels.begin(), labels.end()));
  }
}

TEST(TreeTest, AgreesWithOrderedMapUnderRandomOperations) {
  std::mt19937 rng(42);
  Tree t;
  std::map<std::string, int64_t> want;
  auto key = [&] {
    // Zero to five letters out of three allow only 364 keys, so 3000 rounds often meet present
    // keys, shared prefixes and the empty key.
    std::string k(rng() % 6, 'a');
    for (char& c : k) c = static_cast<char>('a' + rng() % 3);
    return k;
  };
  for (int i = 0; i < 3000; i++) {
    const std::string k = key();
    if (rng() % 5 == 0) {
      int64_t n = 0;
      // Keys starting with k lie side by side in the map from lower_bound(k) on; an empty k clears
      // it.
      for (auto it = want.lower_bound(k); it != want.end() && it->first.starts_with(k);) {
        it = want.erase(it);
        n++;
      }
      ASSERT_EQ(t.DeletePrefix(k), n) << k;
    } else {
      // emplace leaves a present value alone, just as Insert does, so it->second is the expected
      // answer either way.
      auto [it, added] = want.emplace(k, i);
      ASSERT_EQ(t.Insert(k, i), std::make_pair(it->second, added));
    }
    ASSERT_EQ(t.Len(), static_cast<int64_t>(want.size()));
    auto min = t.Minimum();
    auto max = t.Maximum();
    ASSERT_EQ(min.ok, !want.empty());
    ASSERT_EQ(max.ok, !want.empty());
    if (!want.empty()) {
      ASSERT_EQ(min.key, want.begin()->first);
      ASSERT_EQ(max.key, want.rbegin()->first);
    }
  }
  for (const auto& [k, v] : want) EXPECT_EQ(t.Get(k), std::make_pair(v, true));
}

TEST(TreeTest, KeysAreCopiedIntoSlabs) {
  buffer b;
  std::string big(5000, 'x');
  std::string_view c = b.Copy(big);
  EXPECT_EQ(c, big);
  EXPECT_NE(c.data(), big.data());
  EXPECT_EQ(b.allocations(), 1u);
  // Small copies share one slab until it is full.
  std::string_view a1 = b.Copy(std::string(1000, 'a'));
  std::string_view a2 = b.Copy(std::string(3096, 'b'));
  EXPECT_EQ(b.allocations(), 2u);
  // 1000 + 3096 fills the 4096-byte slab exactly, so the second copy lies right behind the first
  // and the next byte needs a third block.
  EXPECT_EQ(a2.data(), a1.data() + 1000);
  EXPECT_EQ(b.Copy("c").size(), 1u);
  EXPECT_EQ(b.allocations(), 3u);
  // 4096 is still a slab copy, but only 4095 bytes are free, so a fourth block is made.
  EXPECT_EQ(b.Copy(std::string(4096, 'd')).size(), 4096u);
  EXPECT_EQ(b.allocations(), 4u);

  // The tree keeps its own copy of the caller's key.
  Tree t;
  std::string key = "reused";
  t.Insert(key, 1);
  key = "REUSED";
  EXPECT_EQ(t.Minimum().key, "reused");
  EXPECT_TRUE(t.Get("reused").second);
  EXPECT_FALSE(t.Get("REUSED").second);
  t.Insert(big, 2);
  EXPECT_EQ(t.Get(big).first, 2);
}

TEST(TreeTest, ConcurrentInsertAndGet) {
  Tree t;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; w++) {
    threads.emplace_back([&t, w] {
      for (int i = 0; i < 500; i++) {
        // Each thread has its own range (0 to 499, 1000 to 1499 and so on), so all 2000 inserts
        // add a key. The Get may run before its key is inserted, so its answer is ignored.
        t.Insert("key" + std::to_string(w * 1000 + i), i);
        t.Get("key" + std::to_string(i));
        t.Minimum();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.Len(), 2000);
}

TEST(SortUint64sTest, SwitchesToRadixSortAtThreshold) {
  std::mt19937_64 rng(1);
  for (size_t n : {0, 1, 2, 255, 256, 1000}) {
    std::vector<uint64_t> x(n);
    for (auto& v : x) v = rng();
    std::vector<uint64_t> want = x;
    std::sort(want.begin(), want.end());
    SortStats st;
    SortUint64s(x, &st);
    EXPECT_EQ(x, want) << n;
    EXPECT_EQ(st.radix, n >= minSize) << n;
    if (n >= minSize) {
      // Random 64-bit values stay out of order until the top byte is placed, so all eight digits
      // are scattered.
      EXPECT_EQ(st.scatterPasses, 8);
    }
  }
}

TEST(SortUint64sTest, StopsWhenSorted) {
  std::vector<uint64_t> sorted(1000);
  for (size_t i = 0; i < sorted.size(); i++) sorted[i] = i * 3;
  std::vector<uint64_t> x = sorted;
  const uint64_t* data = x.data();
  SortStats st;
  SortUint64s(x, &st);
  // The first count already finds the order, so nothing is moved.
  EXPECT_EQ(st.countingPasses, 1);
  EXPECT_EQ(st.scatterPasses, 0);
  EXPECT_EQ(x, sorted);
  EXPECT_EQ(x.data(), data);

  // Reversed values below 300: two scatters (low byte, high byte), and the
  // third count finds them in order.
  for (size_t i = 0; i < 300; i++) x[i] = 299 - i;
  x.resize(300);
  SortUint64s(x, &st);
  EXPECT_EQ(st.scatterPasses, 2);
  EXPECT_EQ(st.countingPasses, 3);
  EXPECT_TRUE(std::is_sorted(x.begin(), x.end()));

  // Values below 256: one scatter orders them, and the data comes back from
  // the scratch array.
  std::vector<uint64_t> y(300);
  // Runs from 44 down to 0, then from 255 down to 1, so 1 to 44 occur twice.
  for (size_t i = 0; i < y.size(); i++) y[i] = (y.size() - i) % 256;
  SortUint64s(y, &st);
  EXPECT_EQ(st.scatterPasses, 1);
  EXPECT_EQ(st.countingPasses, 2);
  EXPECT_TRUE(std::is_sorted(y.begin(), y.end()));
}

TEST(SortUint64sTest, TopByteOnlyNeedsEightPasses) {
  std::vector<uint64_t> x(512);
  // The low seven bytes are zero, so seven stable scatters change nothing and the order appears
  // only with the eighth.
  for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<uint64_t>(255 - i % 256) << 56;
  SortStats st;
  SortUint64s(x, &st);
  EXPECT_EQ(st.scatterPasses, 8);
  EXPECT_EQ(st.countingPasses, 8);
  EXPECT_TRUE(std::is_sorted(x.begin(), x.end()));
  EXPECT_EQ(x.front(), 0u);
  EXPECT_EQ(x.back(), uint64_t{255} << 56);
}

}  // namespace
}  // namespace vorn::radix
