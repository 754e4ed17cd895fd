// Flags, distances, post order, dominators and retained sizes on hand-built
// graphs, random graphs checked by brute force, and snapshots node writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <random>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"
#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"

namespace tamsel {
namespace {

using testing::LoadModel;
using testing::RootedBuilder;
using testing::SnapshotBuilder;

constexpr uint32_t kFields = testing::kBuilderNodeFields;

int32_t DistanceOf(const JsHeapSnapshot& m, uint32_t ordinal) { return m.distances[ordinal]; }

TEST(DistanceTest, RootsPassesAndFilters) {
  uint32_t gc = 0;
  SnapshotBuilder b = RootedBuilder(&gc);
  uint32_t global = b.AddNode("object", "Window", 10);
  b.AddEdge(0, "shortcut", "global", global);
  uint32_t strong = b.AddNode("synthetic", "(Strong roots)", 0);
  b.AddEdge(gc, "element", "0", strong);
  uint32_t held = b.AddNode("object", "Held", 1);  // child of a sub-root
  b.AddEdge(strong, "element", "0", held);
  uint32_t below = b.AddNode("object", "Below", 1);
  b.AddEdge(held, "property", "x", below);
  uint32_t both = b.AddNode("object", "Both", 1);  // a user root that is also under "(GC roots)"
  b.AddEdge(0, "element", "2", both);
  b.AddEdge(strong, "element", "1", both);
  uint32_t weakOnly = b.AddNode("object", "WeakOnly", 1);
  b.AddEdge(global, "weak", "w", weakOnly);
  uint32_t alone = b.AddNode("object", "Alone", 1);
  // "(map descriptors)": element edges n >= 2 with n % 3 == 1 are not followed.
  uint32_t descriptors = b.AddNode("array", "(map descriptors)", 1);
  b.AddEdge(global, "property", "d", descriptors);
  std::vector<uint32_t> slots;
  for (int i = 0; i <= 10; ++i) {
    slots.push_back(b.AddNode("object", "Slot" + std::to_string(i), 1));
    b.AddEdge(descriptors, "element", std::to_string(i), slots.back());
  }
  // "sloppy_function_map" is not followed from "system / NativeContext" only.
  uint32_t context = b.AddNode("hidden", "system / NativeContext", 1);
  uint32_t other = b.AddNode("hidden", "system / Other", 1);
  uint32_t map1 = b.AddNode("object", "Map1", 1);
  uint32_t map2 = b.AddNode("object", "Map2", 1);
  b.AddEdge(global, "internal", "c", context);
  b.AddEdge(global, "internal", "o", other);
  b.AddEdge(context, "property", "sloppy_function_map", map1);
  b.AddEdge(other, "property", "sloppy_function_map", map2);

  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const JsHeapSnapshot& m = *loaded->model;
  EXPECT_EQ(DistanceOf(m, global), 1);
  EXPECT_EQ(DistanceOf(m, both), 1);
  EXPECT_EQ(DistanceOf(m, gc), kBaseSystemDistance);
  EXPECT_EQ(DistanceOf(m, strong), kBaseSystemDistance);
  EXPECT_EQ(DistanceOf(m, held), kBaseSystemDistance);
  EXPECT_EQ(DistanceOf(m, below), kBaseSystemDistance + 1);
  EXPECT_EQ(DistanceOf(m, weakOnly), kNoDistance);
  EXPECT_EQ(DistanceOf(m, alone), kNoDistance);
  EXPECT_EQ(DistanceOf(m, 0), kNoDistance);  // the root is no root of its own
  for (int i = 0; i <= 10; ++i) {
    bool skipped = i == 4 || i == 7 || i == 10;
    EXPECT_EQ(DistanceOf(m, slots[i]), skipped ? kNoDistance : 3) << i;
  }
  EXPECT_EQ(DistanceOf(m, map1), kNoDistance);
  EXPECT_EQ(DistanceOf(m, map2), 3);
}

// Chains deeper than one byte of distance in both passes (the stored form
// of the distances widens as the walks go deeper).
TEST(DistanceTest, DeepChainsInBothPasses) {
  uint32_t gc = 0;
  SnapshotBuilder b = RootedBuilder(&gc);
  uint32_t global = b.AddNode("object", "Window", 1);
  b.AddEdge(0, "shortcut", "global", global);
  uint32_t sub = b.AddNode("synthetic", "(Strong roots)", 0);
  b.AddEdge(gc, "element", "0", sub);
  std::vector<uint32_t> user{global}, system{sub};
  for (int i = 0; i < 400; ++i) {
    user.push_back(b.AddNode("object", "U", 1));
    b.AddEdge(user[user.size() - 2], "property", "next", user.back());
    system.push_back(b.AddNode("object", "S", 1));
    b.AddEdge(system[system.size() - 2], "property", "next", system.back());
  }
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const JsHeapSnapshot& m = *loaded->model;
  for (size_t i = 0; i < user.size(); ++i) ASSERT_EQ(DistanceOf(m, user[i]), static_cast<int32_t>(1 + i)) << i;
  // The sub-root and its children are roots of the second pass.
  for (size_t i = 1; i < system.size(); ++i) {
    ASSERT_EQ(DistanceOf(m, system[i]), kBaseSystemDistance + static_cast<int32_t>(i - 1)) << i;
  }
  EXPECT_EQ(DistanceOf(m, sub), kBaseSystemDistance);
  EXPECT_EQ(DistanceOf(m, gc), kBaseSystemDistance);
  EXPECT_EQ(DistanceOf(m, 0), kNoDistance);
}

TEST(DistanceTest, WithoutGcRootsEveryDistanceStaysUnset) {
  SnapshotBuilder b;
  b.AddNode("synthetic", "", 0);
  uint32_t global = b.AddNode("object", "Window", 1);
  b.AddEdge(0, "shortcut", "global", global);
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  EXPECT_EQ(loaded->model->distances, (std::vector<int32_t>{kNoDistance, kNoDistance}));
}

TEST(FlagsTest, UserReachableDocumentReachableAndDetached) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t global = b.AddNode("object", "Window", 1);
  b.AddEdge(0, "shortcut", "global", global);
  b.AddEdge(0, "shortcut", "again", global);
  uint32_t viaInternal = b.AddNode("object", "I", 1);
  uint32_t viaWeak = b.AddNode("object", "W", 1);
  uint32_t viaProperty = b.AddNode("object", "P", 1);
  b.AddEdge(global, "internal", "i", viaInternal);
  b.AddEdge(global, "weak", "w", viaWeak);
  b.AddEdge(global, "property", "p", viaProperty);
  uint32_t docTrees = b.AddNode("synthetic", "(Document DOM trees)", 0);
  b.AddEdge(0, "element", "3", docTrees);
  uint32_t document = b.AddNode("native", "HTMLDocument", 1);
  b.AddEdge(docTrees, "element", "0", document);
  uint32_t detachedRoot = b.AddNode("synthetic", "(Detached DOM trees)", 0);
  b.AddEdge(0, "element", "4", detachedRoot);
  uint32_t tree = b.AddNode("native", "Detached DOM tree / 3 entries", 0);
  uint32_t notTree = b.AddNode("native", "Attached", 0);
  b.AddEdge(detachedRoot, "element", "0", tree);
  b.AddEdge(detachedRoot, "element", "1", notTree);
  uint32_t div = b.AddNode("native", "HTMLDivElement", 1);
  uint32_t span = b.AddNode("native", "HTMLSpanElement", 1);
  b.AddEdge(tree, "element", "0", div);
  b.AddEdge(notTree, "element", "0", span);
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const NarrowList& f = loaded->model->nodeFlags;
  EXPECT_EQ(f[global], kUserReachableFlag | kDocumentReachableFlag);
  EXPECT_EQ(f[viaInternal], kDocumentReachableFlag);
  EXPECT_EQ(f[viaWeak], 0u);
  EXPECT_EQ(f[viaProperty], kUserReachableFlag | kDocumentReachableFlag);
  EXPECT_EQ(f[document], kDocumentReachableFlag);
  EXPECT_EQ(f[docTrees], kDocumentReachableFlag);
  EXPECT_EQ(f[div], kDetachedDomTreeNodeFlag);
  EXPECT_EQ(f[span], 0u);
  EXPECT_EQ(f[1], 0u);  // "(GC roots)" is synthetic: no user root
  EXPECT_EQ(loaded->model->distances[docTrees], 1);  // the document DOM trees root is a user root
}

// Independent references for the graph properties below, from the builder's
// own node and edge lists.
struct Reference {
  const SnapshotBuilder& b;
  uint32_t weak = 6, shortcut = 5;

  std::vector<bool> DocumentReachable() const {
    size_t n = b.nodes().size();
    std::vector<bool> doc(n, false);
    std::deque<uint32_t> work;
    for (const auto& e : b.edges()) {
      if (e.from == 0 && e.type == shortcut && !doc[e.to]) {
        doc[e.to] = true;
        work.push_back(e.to);
      }
    }
    while (!work.empty()) {
      uint32_t u = work.front();
      work.pop_front();
      for (const auto& e : b.edges()) {
        if (e.from == u && e.type != weak && !doc[e.to]) {
          doc[e.to] = true;
          work.push_back(e.to);
        }
      }
    }
    return doc;
  }

  // Nodes other than the root whose every retainer is a weak edge or a
  // shortcut from another node than the root: the root takes them over.
  std::vector<bool> Orphans() const {
    std::vector<bool> orphan(b.nodes().size(), true);
    orphan[0] = false;
    for (const auto& e : b.edges()) {
      if (!(e.type == weak || (e.type == shortcut && e.from != 0))) orphan[e.to] = false;
    }
    return orphan;
  }

  // Reachable from the root over the edges the dominators use, and from the
  // root to every orphan, without `removed`.
  std::vector<bool> Reachable(const std::vector<bool>& doc, uint32_t removed) const {
    std::vector<bool> orphan = Orphans();
    std::vector<bool> seen(b.nodes().size(), false);
    seen[0] = true;
    std::deque<uint32_t> work{0};
    while (!work.empty()) {
      uint32_t u = work.front();
      work.pop_front();
      auto reach = [&](uint32_t t) {
        if (t == removed || seen[t]) return;
        seen[t] = true;
        work.push_back(t);
      };
      if (u == 0) {
        for (uint32_t v = 0; v < orphan.size(); ++v) {
          if (orphan[v]) reach(v);
        }
      }
      for (const auto& e : b.edges()) {
        if (e.from != u) continue;
        if (e.type == weak || (e.type == shortcut && u != 0)) continue;
        if (u != 0 && !doc[u] && doc[e.to]) continue;
        reach(e.to);
      }
    }
    return seen;
  }
};

// Checks immediate dominators and retained sizes of every node against
// removal: d dominates v exactly when v is unreachable without d. Nodes that
// nothing reaches hang from the root.
void ExpectTrueDominators(const SnapshotBuilder& b, const JsHeapSnapshot& m) {
  Reference ref{b};
  std::vector<bool> doc = ref.DocumentReachable();
  size_t n = b.nodes().size();
  std::vector<bool> all = ref.Reachable(doc, UINT32_MAX);
  // strict[v]: the strict dominators of v, the root included.
  std::vector<std::vector<bool>> strict(n, std::vector<bool>(n, false));
  for (uint32_t d = 1; d < n; ++d) {
    std::vector<bool> without = ref.Reachable(doc, d);
    for (uint32_t v = 0; v < n; ++v) strict[v][d] = all[v] && v != d && !without[v];
  }
  for (uint32_t v = 1; v < n; ++v) strict[v][0] = true;
  auto count = [&](uint32_t v) { return std::count(strict[v].begin(), strict[v].end(), true); };
  for (uint32_t v = 1; v < n; ++v) {
    uint32_t idom = all[v] ? UINT32_MAX : 0;
    for (uint32_t d = 0; d < n; ++d) {
      if (strict[v][d] && count(d) == count(v) - 1) idom = d;
    }
    EXPECT_EQ(m.dominatorTable[v], idom) << "node " << v;
    uint32_t retained = 0;
    for (uint32_t u = 0; u < n; ++u) {
      if (u == v || strict[u][v]) retained += b.nodes()[u].selfSize;
    }
    EXPECT_EQ(m.retainedSizes[v], retained) << "node " << v;
  }
  uint32_t total = 0;
  for (const auto& node : b.nodes()) total += node.selfSize;
  EXPECT_EQ(m.TotalSize(), total);
}

// A random graph: a random tree of strong edges from the root, then random
// extra edges of every kind (shortcuts from the root only, which is where
// node writes them). With `detached`, about one node in eight has no edge of
// the tree, so that some nodes are retained only weakly or not at all.
SnapshotBuilder RandomGraph(std::mt19937& rng, uint32_t nodes, bool detached = false) {
  SnapshotBuilder b = RootedBuilder();
  const char* kinds[] = {"property", "element", "internal", "context", "hidden", "weak"};
  for (uint32_t i = 2; i < nodes; ++i) {
    b.AddNode(rng() % 4 ? "object" : "closure", "C" + std::to_string(rng() % 5), 1 + rng() % 100);
    if (detached && rng() % 8 == 0) continue;
    uint32_t parent = rng() % i;
    b.AddEdge(parent, parent == 0 ? "shortcut" : "property", "t", i);
  }
  uint32_t extra = rng() % (2 * nodes);
  for (uint32_t k = 0; k < extra; ++k) {
    uint32_t from = rng() % nodes;
    uint32_t to = 1 + rng() % (nodes - 1);
    const char* kind = from == 0 && rng() % 2 ? "shortcut" : kinds[rng() % 6];
    bool numbered = std::string(kind) == "element" || std::string(kind) == "hidden";
    b.AddEdge(from, kind, numbered ? std::to_string(k) : "e", to);
  }
  return b;
}

TEST(DominatorTest, RandomGraphsMatchBruteForce) {
  std::mt19937 rng(20261221);
  for (int round = 0; round < 400; ++round) {
    SnapshotBuilder b = RandomGraph(rng, 3 + rng() % 58, round % 2 == 1);
    ::testing::internal::CaptureStderr();  // the report of unreachable nodes
    auto loaded = LoadModel(b.Json());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectTrueDominators(b, *loaded->model);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << b.Json();
      return;
    }
  }
}

// Every retainer position names the retaining node and edge of the forward
// edge lists: in a node's block, the highest source ordinal first and, for
// one source, its highest edge index first.
TEST(RetainerTest, PositionsMatchTheForwardEdges) {
  std::mt19937 rng(5150);
  for (int round = 0; round < 60; ++round) {
    SnapshotBuilder b = RandomGraph(rng, 3 + rng() % 40, round % 2 == 1);
    for (int k = 0; k < 6; ++k) {  // repeated edges of one source to one target
      uint32_t from = rng() % b.nodes().size();
      uint32_t to = 1 + rng() % (b.nodes().size() - 1);
      for (int r = 0; r < 3; ++r) b.AddEdge(from, r % 2 ? "weak" : "property", "r", to);
    }
    ::testing::internal::CaptureStderr();
    auto loaded = LoadModel(b.Json());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
    const JsHeapSnapshot& m = *loaded->model;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> want(m.nodeCount);
    for (uint32_t o = 0; o < m.nodeCount; ++o) {
      JsHeapSnapshotNode node = m.CreateNode(o * kFields);
      for (uint32_t e = node.EdgesStart(); e < node.EdgesEnd(); e += m.edgeFieldsCount) {
        want[m.CreateEdge(e).NodeIndex() / kFields].push_back({o * kFields, e});
      }
    }
    for (uint32_t t = 0; t < m.nodeCount; ++t) {
      std::sort(want[t].rbegin(), want[t].rend());
      std::vector<std::pair<uint32_t, uint32_t>> got;
      for (uint32_t p = m.firstRetainer[t]; p < m.firstRetainer[t + 1]; ++p) {
        got.push_back({m.RetainerNode(p), m.RetainerEdge(p)});
      }
      ASSERT_EQ(got, want[t]) << "round " << round << " node " << t;
    }
  }
}

// A dominator change high in a retainer's chain: revisiting only the direct
// children of a node whose dominator changed leaves some nodes here with a
// dominator that is too deep.
TEST(DominatorTest, ChangeHighInARetainersChain) {
  SnapshotBuilder b = RootedBuilder();  // 0 root, 1 "(GC roots)"
  for (int i = 2; i <= 6; ++i) b.AddNode("object", "N" + std::to_string(i), 1);
  b.AddEdge(0, "shortcut", "a", 2);
  b.AddEdge(0, "shortcut", "b", 3);
  b.AddEdge(1, "property", "p", 4);
  b.AddEdge(4, "property", "p", 5);
  b.AddEdge(2, "property", "p", 6);
  b.AddEdge(5, "context", "c", 3);
  b.AddEdge(5, "internal", "i", 6);
  b.AddEdge(5, "element", "0", 2);
  b.AddEdge(6, "context", "c", 4);
  b.AddEdge(3, "element", "1", 4);
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  ExpectTrueDominators(b, *loaded->model);
}

TEST(PostOrderTest, UnreachableNodesAreReportedAndHangFromTheRoot) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t global = b.AddNode("object", "Window", 1);
  b.AddEdge(0, "shortcut", "global", global);
  uint32_t weakly = b.AddNode("object", "Weakly", 5);
  b.AddEdge(global, "weak", "w", weakly);
  uint32_t child = b.AddNode("object", "Child", 7);
  b.AddEdge(weakly, "property", "c", child);
  uint32_t p = b.AddNode("object", "P", 1);
  uint32_t q = b.AddNode("object", "Q", 1);
  b.AddEdge(p, "property", "q", q);
  b.AddEdge(q, "property", "p", p);
  const std::string weakLine = "Weakly @" + std::to_string(2 * weakly + 1) + " weak retainers: Window @" +
                               std::to_string(2 * global + 1) + ".w, ";
  const std::string stillFound = "Still found 2 unreachable nodes in heap snapshot:\n P @" +
                                 std::to_string(2 * p + 1) + "\n Q @" + std::to_string(2 * q + 1) + "\n ";
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    ::testing::internal::CaptureStderr();
    auto loaded = LoadModel(b.Json(), verbose);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
    const std::string walk1 =
        "Heap snashot: 4 nodes are unreachable from the root. The following nodes have only weak retainers:\n " +
        weakLine + "\n \n";
    EXPECT_EQ(err.find(walk1) != std::string::npos, verbose) << err;
    EXPECT_NE(err.find(stillFound), std::string::npos) << err;
    const JsHeapSnapshot& m = *loaded->model;
    EXPECT_EQ(m.dominatorTable[weakly], 0u);
    EXPECT_EQ(m.dominatorTable[child], weakly);
    EXPECT_EQ(m.dominatorTable[p], 0u);
    EXPECT_EQ(m.dominatorTable[q], 0u);
    EXPECT_EQ(m.retainedSizes[weakly], 12u);
    EXPECT_EQ(m.TotalSize(), 1u + 5 + 7 + 1 + 1);
    // Dominated ranges hold node indexes in decreasing ordinal order.
    std::vector<uint32_t> underRoot(m.dominatedList.begin() + m.firstDominated[0],
                                    m.dominatedList.begin() + m.firstDominated[1]);
    EXPECT_EQ(underRoot, (std::vector<uint32_t>{q * kFields, p * kFields, weakly * kFields, global * kFields,
                                                1 * kFields}));
  }
}

// The edge rule: weak edges are never used and shortcuts only from the
// root, both in the walk (a node held only by another node's shortcut is
// walked from the root) and in the dominators (a shortcut from A does not
// make A the dominator of what B holds).
TEST(PostOrderTest, EdgeRuleUsesShortcutsFromTheRootOnly) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t a = b.AddNode("object", "A", 1);
  b.AddEdge(0, "shortcut", "a", a);
  uint32_t held = b.AddNode("object", "B", 1);
  b.AddEdge(a, "property", "b", held);
  uint32_t s = b.AddNode("object", "S", 1);
  b.AddEdge(a, "shortcut", "s", s);
  b.AddEdge(held, "property", "s", s);
  uint32_t w = b.AddNode("object", "W", 1);  // held by a shortcut and a weak edge of A
  b.AddEdge(a, "shortcut", "w", w);
  b.AddEdge(a, "weak", "w", w);
  ::testing::internal::CaptureStderr();  // W is unreachable from the root
  auto loaded = LoadModel(b.Json());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const JsHeapSnapshot& m = *loaded->model;
  const uint32_t shortcut = m.edgeShortcutType, weak = m.edgeWeakType;
  const uint32_t property = IndexOfName(m.edgeTypeNames, "property");
  struct Case {
    uint32_t node, type;
    bool essential;
  } cases[] = {{0, shortcut, true},  {a, shortcut, false}, {0, weak, false},
               {a, weak, false},     {a, property, true},  {0, property, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(m.IsEssentialEdge(c.node * kFields, c.type), c.essential) << c.node << " " << c.type;
  }
  EXPECT_EQ(m.dominatorTable[s], held);
  EXPECT_EQ(m.dominatorTable[w], 0u);
  EXPECT_TRUE(m.HasOnlyWeakRetainers(w));
  EXPECT_FALSE(m.HasOnlyWeakRetainers(s));
}

TEST(PostOrderTest, DocumentRuleIgnoresEdgesIntoTheDocumentFromOutside) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t a = b.AddNode("object", "A", 1);
  b.AddEdge(0, "shortcut", "a", a);
  uint32_t outside = b.AddNode("object", "B", 1);
  b.AddEdge(0, "element", "5", outside);
  uint32_t t = b.AddNode("object", "T", 1);
  b.AddEdge(outside, "property", "t", t);
  b.AddEdge(a, "property", "t", t);
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  EXPECT_EQ(loaded->model->dominatorTable[t], a);
}

TEST(RetainedSizeTest, SingleNodeAndWrappingSums) {
  SnapshotBuilder one;
  one.AddNode("synthetic", "", 9);
  one.AddEdge(0, "property", "self", 0);
  auto single = LoadModel(one.Json());
  ASSERT_FALSE(single->status.failed) << single->status.message;
  EXPECT_EQ(single->model->retainedSizes, (std::vector<uint32_t>{9}));
  EXPECT_TRUE(single->model->dominatedList.empty());

  SnapshotBuilder big = RootedBuilder();
  for (int i = 0; i < 3; ++i) {
    uint32_t n = big.AddNode("object", "Big", 0x7fffffff);
    big.AddEdge(0, "shortcut", "b", n);
  }
  auto wrapped = LoadModel(big.Json());
  ASSERT_FALSE(wrapped->status.failed);
  EXPECT_EQ(wrapped->model->TotalSize(), static_cast<uint32_t>(3ull * 0x7fffffff));
}

// Distance filter of the model, restated for the property test.
bool Followed(const JsHeapSnapshot& m, uint32_t nodeIndex, uint32_t edgeIndex) {
  JsHeapSnapshotNode node = m.CreateNode(nodeIndex);
  JsHeapSnapshotEdge edge = m.CreateEdge(edgeIndex);
  if (edge.IsWeak()) return false;
  if (node.IsHidden()) return !(edge.Name() == "sloppy_function_map" && node.Name() == "system / NativeContext");
  if (node.IsArray() && node.Name() == "(map descriptors)") {
    uint32_t i = static_cast<uint32_t>(std::stoll(edge.Name()));
    return !(i >= 2 && i % 3 == 1);
  }
  return true;
}

// Every reached node that is not a root is one further than its nearest
// retainer over a followed edge; roots have 1 or 100000000.
void ExpectDistanceProperty(const JsHeapSnapshot& m) {
  std::vector<int32_t> best(m.nodeCount, INT32_MAX);
  for (uint32_t o = 0; o < m.nodeCount; ++o) {
    if (m.distances[o] == kNoDistance) continue;
    for (uint32_t e = m.firstEdge[o]; e < m.firstEdge[o + 1]; e += m.edgeFieldsCount) {
      if (!Followed(m, o * m.nodeFieldCount, e)) continue;
      uint32_t t = m.edges[e + m.edgeToNodeOffset] / m.nodeFieldCount;
      best[t] = std::min(best[t], m.distances[o]);
    }
  }
  size_t reached = 0;
  for (uint32_t o = 0; o < m.nodeCount; ++o) {
    int32_t d = m.distances[o];
    if (d == kNoDistance) {
      EXPECT_EQ(best[o], INT32_MAX) << "an unreached node has a reached retainer: " << o;
      continue;
    }
    ++reached;
    if (d == kUserRootDistance || d == kBaseSystemDistance) continue;
    EXPECT_EQ(d, best[o] + 1) << "node " << o;
  }
  EXPECT_GT(reached, 0u);
}

TEST(DistanceTest, PropertyOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    uint32_t gc = 0;
    SnapshotBuilder b = RootedBuilder(&gc);
    uint32_t n = 4 + rng() % 50;
    const char* kinds[] = {"property", "element", "internal", "weak", "hidden"};
    for (uint32_t i = 2; i < n; ++i) b.AddNode(rng() % 3 ? "object" : "synthetic", "N", 1);
    for (uint32_t k = 0; k < 3 * n; ++k) {
      uint32_t from = rng() % n;
      const char* kind = kinds[rng() % 5];
      bool numbered = std::string(kind) == "element" || std::string(kind) == "hidden";
      b.AddEdge(from, kind, numbered ? std::to_string(k) : "e", 1 + rng() % (n - 1));
    }
    auto loaded = LoadModel(b.Json());
    ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
    ExpectDistanceProperty(*loaded->model);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(NodeSnapshotGraphTest, DistancesAndDominatorsOfARealSnapshot) {
  std::string dir = ::testing::TempDir() + "/tamsel_graph_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/g.heapsnapshot";
  if (!testing::WriteNodeSnapshot(path)) GTEST_SKIP() << "node is not available";
  std::string json = testing::ReadFile(path);
  std::filesystem::remove_all(dir);
  ::testing::internal::CaptureStderr();
  auto loaded = LoadModel(json);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const JsHeapSnapshot& m = *loaded->model;
  ExpectDistanceProperty(m);
  // Shortcut targets of the root (the global objects) are document-reachable;
  // its non-synthetic children are user roots.
  size_t userRoots = 0;
  JsHeapSnapshotNode root = m.RootNode();
  for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += m.edgeFieldsCount) {
    JsHeapSnapshotEdge edge = m.CreateEdge(e);
    uint32_t t = edge.NodeIndex() / m.nodeFieldCount;
    if (edge.IsShortcut()) {
      EXPECT_TRUE(m.nodeFlags[t] & kDocumentReachableFlag);
    }
    if (edge.Node().IsNonSynthetic()) {
      ++userRoots;
      EXPECT_TRUE(m.nodeFlags[t] & kUserReachableFlag);
      EXPECT_EQ(m.distances[t], kUserRootDistance);
    }
  }
  EXPECT_GT(userRoots, 0u);
  // Dominators stand later in the post order, so each chain ends at the root;
  // the retained size of every node covers its own and its dominated nodes'.
  for (uint32_t o = 1; o < m.nodeCount; ++o) {
    ASSERT_LT(m.dominatorTable[o], m.nodeCount);
    ASSERT_NE(m.dominatorTable[o], o);
  }
  std::vector<uint64_t> sums(m.nodeCount, 0);
  for (uint32_t o = 0; o < m.nodeCount; ++o) sums[o] = m.CreateNode(o * m.nodeFieldCount).SelfSize();
  for (uint32_t o = 0; o < m.nodeCount; ++o) {
    uint64_t covered = sums[o];
    for (uint32_t i = m.firstDominated[o]; i < m.firstDominated[o + 1]; ++i) {
      covered += m.retainedSizes[m.dominatedList[i] / m.nodeFieldCount];
    }
    EXPECT_EQ(m.retainedSizes[o], static_cast<uint32_t>(covered)) << o;
  }
}

}  // namespace
}  // namespace tamsel
