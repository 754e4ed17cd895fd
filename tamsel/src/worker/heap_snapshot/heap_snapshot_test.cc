/*
 * Builds small snapshots in memory, turns them into JSON, loads them and compares either the
 * failure message of `initialize` or the tables and accessors of the resulting model. The
 * builder's node numbers are ordinals, while the model's accessors take node indexes, so the tests
 * multiply by the seven words of a node. Tests that need bad index words load a valid snapshot
 * first, copy its flat word lists, change single words and hand the copies back to the builder,
 * which writes them in place of its own.
 */
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"

namespace tamsel {
namespace {

using testing::LoadModel;
using testing::RootedBuilder;
using testing::SnapshotBuilder;

// The cases compare the whole message, so a check that gets another wording, function or `line`
// value needs its entry in the tables below changed too.
std::string Located(const char* condition, const char* function, unsigned line) {
  return LocatedMessage(condition, function, line);
}

// A small valid graph: root, "(GC roots)" and one object under a shortcut.
SnapshotBuilder SmallGraph() {
  SnapshotBuilder b = RootedBuilder();
  // Foo becomes ordinal 2, after the root and "(GC roots)", so its words start at node index 14.
  uint32_t o = b.AddNode("object", "Foo", 16);
  // A shortcut is an essential edge only when it leaves the root, as it does here; from another
  // node it would leave Foo out of the depth-first walk.
  b.AddEdge(0, "shortcut", "global", o);
  return b;
}

TEST(InitializeTest, MetaChecksAnswerLocatedMessages) {
  struct Case {
    const char* what;
    std::function<void(SnapshotBuilder&)> change;
    std::string message;
  };
  // Removes the first exact match. The name has to be in the list, because erasing at the end
  // iterator is undefined.
  auto without = [](std::vector<std::string>& names, const std::string& name) {
    names.erase(std::find(names.begin(), names.end(), name));
  };
  // One change can break several rules, and the expected message then fixes the order of the
  // checks. Cutting the list to 5 node fields also loses trace_node_id at offset 5, yet the count
  // message must come. Removing "weak" leaves six edge types, enough for the minimum of five, so
  // there the check for the name answers.
  const Case cases[] = {
      {"5 node fields", [](SnapshotBuilder& b) { b.nodeFields.resize(5); },
       Located("should have at least 6 node_fields", "initialize", 108)},
      {"id and name swapped", [](SnapshotBuilder& b) { std::swap(b.nodeFields[1], b.nodeFields[2]); },
       Located("name should be at offset 1 of node_fields", "initialize", 118)},
      {"no trace_node_id", [](SnapshotBuilder& b) { b.nodeFields[5] = "trace"; },
       Located("trace_node_id should be at offset 5 of noed_fields", "initialize", 122)},
      {"7 node types", [](SnapshotBuilder& b) { b.nodeTypes.resize(7); },
       Located("need at least 8 nested node_types", "initialize", 131)},
      {"hidden not first", [](SnapshotBuilder& b) { std::swap(b.nodeTypes[0], b.nodeTypes[1]); },
       Located("nodeHiddenType should be at offset 0 of node_types", "initialize", 141)},
      {"no synthetic", [&](SnapshotBuilder& b) { without(b.nodeTypes, "synthetic"); },
       Located("nodeSyntheticType should be at offset > 0 of node_types", "initialize", 148)},
      {"2 edge fields", [](SnapshotBuilder& b) { b.edgeFields.resize(2); },
       Located("need at least 3 edge_fields", "initialize", 157)},
      {"edge type not first", [](SnapshotBuilder& b) { std::swap(b.edgeFields[0], b.edgeFields[2]); },
       Located("edgeType should be at offset 0 of edge_fields", "initialize", 163)},
      {"4 edge types", [](SnapshotBuilder& b) { b.edgeTypes.resize(4); },
       Located("need at least 5 nested edge_types", "initialize", 175)},
      {"no weak", [&](SnapshotBuilder& b) { without(b.edgeTypes, "weak"); },
       Located("edgeWeakType should be at offset > 0 of nested edge_types", "initialize", 189)},
      {"nodes shorter than a node", [](SnapshotBuilder& b) { b.nodeWords.reset(new std::vector<uint32_t>{0, 0}); },
       Located("need at least as many nodes as node fields", "initialize", 192)},
      {"no edges",
       [](SnapshotBuilder& b) {
         // Seven words make one whole node, so the check on the node list passes, and its edge
         // count of 0 agrees with the empty edge list. Only the demand for at least one edge is
         // left to fail.
         b.nodeWords.reset(new std::vector<uint32_t>{9, 0, 1, 0, 0, 0, 0});
         b.edgeWords.reset(new std::vector<uint32_t>{});
       },
       Located("need at least as many containment edges as edge fields", "initialize", 195)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new builder, since the change is made in place and would otherwise
    // carry over into the next case.
    SnapshotBuilder b = SmallGraph();
    c.change(b);
    auto loaded = LoadModel(b.Json());
    EXPECT_TRUE(loaded->status.failed);
    EXPECT_EQ(loaded->status.message, c.message);
  }
}

// The remaining field and type checks: each name renamed away in turn.
TEST(InitializeTest, EveryMissingNameHasItsCheck) {
  struct Rename {
    int list;  // 0 node fields, 1 node types, 2 edge fields, 3 edge types
    const char* name;
    const char* condition;
    unsigned line;
  };
  const Rename renames[] = {
      {0, "type", "type should be at offset 0 of node_fields", 117},
      {0, "id", "id should be at offset 2 of node_fields", 119},
      {0, "self_size", "self_size should be at offset 3 of noed_fields", 120},
      {0, "edge_count", "edge_count should be at offset 4 of noed_fields", 121},
      {1, "array", "nodeArrayType should be at offset > 0 of node_types", 142},
      {1, "object", "nodeObjectType should be at offset > 0 of node_types", 143},
      {1, "native", "nodeNativeType should be at offset > 0 of node_types", 144},
      {1, "concatenated string", "nodeConsStringType should be at offset > 0 of node_types", 145},
      {1, "sliced string", "nodeSlicedStringType should be at offset > 0 of node_types", 146},
      {1, "code", "nodeCodeType should be at offset > 0 of node_types", 147},
      {2, "name_or_index", "edgeName should be at offset > 0 of edge_fields", 164},
      {2, "to_node", "edgeToNode should be at offset > 0 of edge_fields", 165},
      {3, "element", "edgeElementType should be at offset > 0 of nested edge_types", 185},
      {3, "hidden", "edgeHiddenType should be at offset > 0 of nested edge_types", 186},
      {3, "internal", "edgeInternalType should be at offset > 0 of nested edge_types", 187},
      {3, "shortcut", "edgeShortcutType should be at offset > 0 of nested edge_types", 188},
      {3, "context", "edgeInvisibleType should be at offset > 0 of nested edge_types", 190},
  };
  for (const Rename& r : renames) {
    SCOPED_TRACE(r.name);
    SnapshotBuilder b = SmallGraph();
    // The order must match the numbers in `list`. The pointers refer to the builder's own vectors,
    // so renaming through them changes the JSON written afterwards.
    std::vector<std::string>* lists[] = {&b.nodeFields, &b.nodeTypes, &b.edgeFields, &b.edgeTypes};
    std::vector<std::string>& names = *lists[r.list];
    // Names are matched by prefix, so every name that begins with it goes.
    // "invisible" is appended after the file's names, so a first edge type
    // named "invisible" is found at 0.
    for (std::string& name : names) {
      // Renaming keeps the length of the list, so the count checks still pass and the check for
      // this one name is reached.
      if (name.starts_with(r.name)) name = r.line == 190 ? "invisible" : "renamed";
    }
    EXPECT_EQ(LoadModel(b.Json())->status.message, Located(r.condition, "initialize", r.line));
  }
}

TEST(InitializeTest, NamesAreMatchedByPrefixAndInvisibleIsAppended) {
  SnapshotBuilder b = SmallGraph();
  // "typeX" still begins with "type", so the field is found at offset 0 and loading goes on.
  b.nodeFields[0] = "typeX";
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  // The file's seven edge types take the numbers 0 to 6, so the appended name gets 7.
  EXPECT_EQ(loaded->model->edgeInvisibleType, 7);
  EXPECT_EQ(loaded->model->edgeTypeNames.back(), "invisible");
}

// Every index read from the file is checked before use.
TEST(InitializeTest, BadIndexesFromTheFileAreRejected) {
  // Nodes are 7 words: root, "(GC roots)", Foo; edges are type, name, to_node.
  struct Case {
    const char* what;
    std::vector<uint32_t> edges;  // replaces the root's two edges
    // Holds no value or one: when empty, the root keeps its true edge count of 2.
    std::vector<uint32_t> rootEdgeCount;
    std::string message;
  };
  // The three nodes start at 0, 7 and 14. Thus 13 leaves a remainder of 6, and 21 is a whole
  // multiple but names a fourth node. The bad edge type is 8 rather than 7, because 7 is valid
  // once "invisible" has been appended. Root counts of 3 and 1 miss the two edges present from
  // either side.
  const Case cases[] = {
      {"to_node not a multiple", {1, 1, 7, 5, 0, 13}, {},
       Located("toNodeIndex and nodeFieldCount mismatch", "buildRetainers_", 352)},
      {"to_node past the last node", {1, 1, 7, 5, 0, 21}, {},
       Located("toNodeIndex beyond the last node", "buildRetainers_", 353)},
      {"edge type past the types", {1, 1, 7, 8, 0, 14}, {},
       Located("edge type should be an index of edge_types", "buildRetainers_", 354)},
      {"edge name past the strings", {1, 1, 7, 5, 99, 14}, {},
       Located("edge name should be an index of strings", "buildRetainers_", 355)},
      {"edge counts above the edges", {1, 1, 7, 5, 0, 14}, {3},
       Located("sum of edge_count and containment edges mismatch", "buildRetainers_", 340)},
      {"edge counts below the edges", {1, 1, 7, 5, 0, 14}, {1},
       Located("sum of edge_count and containment edges mismatch", "buildRetainers_", 340)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotBuilder b = SmallGraph();
    std::string json = b.Json();
    auto loaded0 = LoadModel(json);
    // The words are copied out of this model next, and no operation on a model is valid unless its
    // loading succeeded.
    ASSERT_FALSE(loaded0->status.failed);
    std::vector<uint32_t> nodes = testing::WordsOf(loaded0->model->nodes);
    // The root starts at word 0 and edge_count is at offset 4, so this is the root's edge count.
    if (!c.rootEdgeCount.empty()) nodes[4] = c.rootEdgeCount[0];
    b.nodeWords.reset(new std::vector<uint32_t>(nodes));
    b.edgeWords.reset(new std::vector<uint32_t>(c.edges));
    auto loaded = LoadModel(b.Json());
    EXPECT_TRUE(loaded->status.failed);
    EXPECT_EQ(loaded->status.message, c.message);
  }
  SnapshotBuilder names = SmallGraph();
  auto ok = LoadModel(names.Json());
  std::vector<uint32_t> nodes = testing::WordsOf(ok->model->nodes);
  // Foo starts at word 14 and its name is at offset 1; 50 lies past the end of this graph's short
  // string table.
  nodes[14 + 1] = 50;  // Foo's name
  names.nodeWords.reset(new std::vector<uint32_t>(nodes));
  EXPECT_EQ(LoadModel(names.Json())->status.message,
            Located("node name should be an index of strings", "initialize", 197));
  SnapshotBuilder samples = SmallGraph();
  samples.samples = {1, 2};
  std::string json = samples.Json();
  // The 14 characters are the twelve of the field name and its two quotes. If the text were not
  // found, `replace` would throw for a position out of range.
  json.replace(json.find("\"timestamp_us\""), 14, "\"time\"");
  EXPECT_EQ(LoadModel(json)->status.message,
            Located("timestamp_us and last_assigned_id should be at offsets 0 and 1 of sample_fields", "initialize",
                    196));
}

// T is met three times in edge order: from the root, then through "first", then through "second".
// Its retainer entries are expected the other way round, so the root's edge stands last. Code that
// shows or picks retainers by position depends on this order.
TEST(InitializeTest, RetainersStandInReverseMeetingOrder) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t a = b.AddNode("object", "A", 1);
  uint32_t t = b.AddNode("object", "T", 1);
  b.AddEdge(0, "shortcut", "a", a);
  b.AddEdge(0, "shortcut", "t", t);
  b.AddEdge(a, "property", "first", t);
  b.AddEdge(a, "property", "second", t);
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const JsHeapSnapshot& m = *loaded->model;
  uint32_t first = m.firstRetainer[t];
  // The retainers of an ordinal end where those of the next begin. T is the last node, so this
  // reads the closing entry that the table holds beyond the last ordinal.
  ASSERT_EQ(m.firstRetainer[t + 1] - first, 3u);
  EXPECT_EQ(m.CreateEdge(m.RetainerEdge(first)).Name(), "second");
  EXPECT_EQ(m.CreateEdge(m.RetainerEdge(first + 1)).Name(), "first");
  EXPECT_EQ(m.RetainerNode(first), a * 7);
  EXPECT_EQ(m.RetainerNode(first + 2), 0u);
}

TEST(InitializeTest, VerboseNamesTheStepsInOrder) {
  ::testing::internal::CaptureStderr();
  auto quiet = LoadModel(SmallGraph().Json(), false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  auto loud = LoadModel(SmallGraph().Json(), true);
  // The full text is compared, so order and line ends count as well as the words. Building the
  // dominator tree prints no line of its own: retained sizes follow directly after the postorder
  // line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Building edge indexes\nBuilding retainers\nCalculating node flags\nCalculating distances\n"
            "Building postorder index\nCalculating retained sizes\nBuilding dominated nodes\n"
            "Calculating statistics\nCalculating samples\nFinished processing\n");
}

TEST(AccessorTest, NamesTypesAndClasses) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t o = b.AddNode("object", "Foo", 1);
  uint32_t c = b.AddNode("code", "f", 1);
  b.AddEdge(0, "shortcut", "12", o);
  b.AddEdge(0, "shortcut", "12a", o);
  b.AddEdge(0, "shortcut", "+", o);
  b.AddEdge(0, "shortcut", "", o);
  b.AddEdge(o, "element", "7", c);
  b.AddEdge(o, "property", "has space", c);
  b.AddEdge(o, "context", "this", c);
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const JsHeapSnapshot& m = *loaded->model;
  JsHeapSnapshotNode root = m.RootNode();
  std::vector<bool> stringNames;
  // The first edge of the root comes from the rooted builder and leads to "(GC roots)"; starting
  // three words later skips it.
  for (uint32_t e = root.EdgesStart() + 3; e < root.EdgesEnd(); e += 3) stringNames.push_back(m.CreateEdge(e).HasStringName());
  // A shortcut named "12" reads as a number and so has no string name, while "12a", "+" and the
  // empty name do not count as numbers.
  EXPECT_EQ(stringNames, (std::vector<bool>{false, true, true, true}));
  JsHeapSnapshotNode foo = m.CreateNode(o * 7);
  EXPECT_EQ(foo.ClassName(), "Foo");
  EXPECT_EQ(m.CreateNode(c * 7).ClassName(), "(compiled code)");
  EXPECT_EQ(m.CreateNode(7).ClassName(), "(synthetic)");
  EXPECT_EQ(m.CreateNode(c * 7).ClassIndex(), ~4u);
  std::vector<std::string> shown;
  for (uint32_t e = foo.EdgesStart(); e < foo.EdgesEnd(); e += 3) shown.push_back(m.CreateEdge(e).DisplayName());
  // The form depends on both type and name: an element goes in brackets, a property does too when
  // its name holds a space, and a context variable gets an arrow.
  EXPECT_EQ(shown, (std::vector<std::string>{"[7]", "[has space]", "->this"}));
}

TEST(AccessorTest, LookupsById) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t a = b.AddNode("object", "Foo", 3, 8);
  uint32_t c = b.AddNode("object", "Foobar", 4, 9);
  uint32_t d = b.AddNode("code", "Foo", 5, 10);
  // The total is the retained size of the root, so each node needs an edge from it to be counted.
  for (uint32_t n : {a, c, d}) b.AddEdge(0, "shortcut", "x", n);
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed);
  const JsHeapSnapshot& m = *loaded->model;
  // The lookup compares names, not classes, and needs the whole name: the code node with id 10 is
  // found although its class is "(compiled code)", and "Foobar" with id 9 is not.
  EXPECT_EQ(m.IdsOfNodesNamed("Foo"), (std::vector<uint32_t>{8, 10}));
  EXPECT_TRUE(m.IdsOfNodesNamed("Fo").empty());
  EXPECT_EQ(m.ClassNameOfNodeId(10), "(compiled code)");
  EXPECT_EQ(m.ClassNameOfNodeId(11), "");
  ASSERT_TRUE(m.NodeWithId(9).has_value());
  EXPECT_EQ(m.NodeWithId(9)->ItemIndex(), c * 7);
  SnapshotSummary s = m.Summary();
  EXPECT_EQ(s.nodeCount, 5u);
  // The sizes 3, 4 and 5 make 12; the root and "(GC roots)" add nothing.
  EXPECT_EQ(s.totalSize, 12u);
  EXPECT_EQ(s.maxOddNodeId, 9u);  // ids 1 and 3 are the root's and "(GC roots)"
}

// Damaged node and edge words either fail `initialize` with a message or give
// a model whose answer can be written; nothing reads outside the lists (the
// sanitizer build checks that).
TEST(DamagedSnapshotTest, RandomWordsNeverReadOutOfBounds) {
  // The fixed seed gives the same damage on every run, so a failing round can be repeated.
  std::mt19937 rng(99);
  SnapshotBuilder base = RootedBuilder();
  for (int i = 0; i < 12; ++i) {
    uint32_t n = base.AddNode(i % 3 ? "object" : "array", "N" + std::to_string(i % 4), 1 + i);
    // The parent is drawn from the ordinals below `n`, so every new node can be reached from the
    // root before any damage is done.
    base.AddEdge(rng() % n, i % 4 ? "property" : "element", i % 4 ? "p" : "1", n);
    // Weak edges point back to earlier nodes. They make cycles in the graph but are not essential
    // edges, so the dominators do not follow them.
    base.AddEdge(n, "weak", "w", rng() % n);
  }
  base.AddEdge(0, "shortcut", "g", 2);
  auto good = LoadModel(base.Json());
  ASSERT_FALSE(good->status.failed);
  const std::vector<uint32_t> nodes = testing::WordsOf(good->model->nodes);
  const std::vector<uint32_t> edges = testing::WordsOf(good->model->edges);
  // Small values near the multiples of 7 give valid node indexes and their misaligned neighbours,
  // and the last two are the largest signed and unsigned 32-bit numbers.
  const uint32_t values[] = {0, 1, 2, 3, 6, 7, 13, 14, 1000, 0x7fffffff, 0xffffffff};
  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    // Copies of the good words, so damage does not pile up from round to round and at most three
    // words differ.
    std::vector<uint32_t> n = nodes, e = edges;
    for (int k = 0; k < 3; ++k) {
      std::vector<uint32_t>& words = rng() % 2 ? n : e;
      // Three times in four the new word comes from the table; otherwise it is any 32-bit number,
      // which is mostly far out of range.
      words[rng() % words.size()] = rng() % 4 ? values[rng() % std::size(values)] : static_cast<uint32_t>(rng());
    }
    base.nodeWords.reset(new std::vector<uint32_t>(n));
    base.edgeWords.reset(new std::vector<uint32_t>(e));
    ::testing::internal::CaptureStderr();
    auto loaded = LoadModel(base.Json());
    if (!loaded->status.failed) {
      // The 14 characters are the fixed opening of the answer. Writing it makes the damaged but
      // accepted model read its tables.
      EXPECT_EQ(loaded->model->AggregateToJson().substr(0, 14), "{\"aggregate\":[");
    }
    ::testing::internal::GetCapturedStderr();
    failures += loaded->status.failed;
  }
  // Both outcomes must occur, or the rounds would test only the rejection or only the accepted
  // models.
  EXPECT_GT(failures, 0);
  EXPECT_LT(failures, 400);
}

}  // namespace
}  // namespace tamsel
