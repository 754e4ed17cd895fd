/*
 * Checks the class totals by building small snapshots, loading them into a model and comparing the
 * exact JSON text or the aggregates themselves. Because whole strings are compared, the tests also
 * fix the row order, which follows the first counted node of each class. Sizes are chosen so that
 * each expected sum can be worked out from the nodes added in the test.
 */
#include "tamsel/src/worker/heap_snapshot/class_aggregation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"

namespace tamsel {
namespace {

using testing::LoadModel;
using testing::RootedBuilder;
using testing::SnapshotBuilder;

// The early return keeps a failed load from reaching the model. An EXPECT does not leave the
// function, and the ASSERT forms cannot be used in a function that returns a value.
std::string Answer(const SnapshotBuilder& b) {
  auto loaded = LoadModel(b.Json());
  EXPECT_FALSE(loaded->status.failed) << loaded->status.message;
  if (loaded->status.failed) return "";
  return loaded->model->AggregateToJson();
}

// The node has a self size of 10, so only its missing document reachability keeps it out of the
// answer.
TEST(AggregateToJsonTest, NoDocumentReachableNodeGivesAnEmptyList) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t o = b.AddNode("object", "Foo", 10);
  b.AddEdge(0, "element", "5", o);
  EXPECT_EQ(Answer(b), R"j({"aggregate":[]})j");
}

// The two code nodes share one row although their names differ, while object and native nodes go
// by name. Of the two nodes with size 0, the native one gets a row and the object one does not.
TEST(AggregateToJsonTest, ClassesByNameOrTypeWithExactText) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t global = b.AddNode("object", "Window", 10);
  b.AddEdge(0, "shortcut", "global", global);
  uint32_t code1 = b.AddNode("code", "f", 3);
  uint32_t code2 = b.AddNode("code", "g", 4);
  uint32_t hidden = b.AddNode("hidden", "system / Map", 5);
  uint32_t closure = b.AddNode("closure", "h", 6);
  uint32_t emptyNative = b.AddNode("native", "Blink", 0);
  uint32_t emptyObject = b.AddNode("object", "Nothing", 0);
  uint32_t quoted = b.AddNode("object", "say \"hi\"\nnow", 7);
  // Window is the only way to these nodes and so dominates them: 10 + 3 + 4 + 5 + 6 + 0 + 0 + 7
  // gives its retained size of 35.
  for (uint32_t n : {code1, code2, hidden, closure, emptyNative, emptyObject, quoted}) {
    b.AddEdge(global, "property", "p", n);
  }
  EXPECT_EQ(Answer(b),
            R"j({"aggregate":[{"constructor":"Window","count":1,"shallowSize":10,"retainedSize":35},)j"
            R"j({"constructor":"(compiled code)","count":2,"shallowSize":7,"retainedSize":7},)j"
            R"j({"constructor":"(system)","count":1,"shallowSize":5,"retainedSize":5},)j"
            R"j({"constructor":"(closure)","count":1,"shallowSize":6,"retainedSize":6},)j"
            R"j({"constructor":"Blink","count":1,"shallowSize":0,"retainedSize":0},)j"
            R"j({"constructor":"say \"hi\"\nnow","count":1,"shallowSize":7,"retainedSize":7}]})j");
}

// Each NewString call adds another string, even for equal text. The third call's index minus 1 is
// therefore the index the second node uses, which puts sizes 2 and 4 in one class and size 1 in
// another.
TEST(AggregateToJsonTest, EqualNamesWithDifferentStringIndexesAreTwoClasses) {
  SnapshotBuilder b = RootedBuilder();
  uint32_t first = b.AddNodeNamed("object", b.NewString("Foo"), 1);
  uint32_t second = b.AddNodeNamed("object", b.NewString("Foo"), 2);
  uint32_t third = b.AddNodeNamed("object", b.NewString("Foo") - 1, 4);  // the second's string
  b.AddEdge(0, "shortcut", "a", first);
  b.AddEdge(0, "shortcut", "b", second);
  b.AddEdge(0, "shortcut", "c", third);
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed);
  AllNodesFilter all;
  Aggregates a = AggregatesFor(*loaded->model, true, all);
  EXPECT_EQ(a.byClassIndex.size(), 2u);
  // The row table keeps the class stored last under the name.
  EXPECT_EQ(loaded->model->AggregateToJson(),
            R"j({"aggregate":[{"constructor":"Foo","count":2,"shallowSize":6,"retainedSize":6}]})j");
}

// A dominated instance of a class adds to count and shallow size only.
TEST(AggregateToJsonTest, NestedInstancesCountOnceInTheRetainedSize) {
  // A retains 10 + 20 + 30 + 40 = 100; adding the inner instance's 70 as well would give 170. B
  // retains 20 + 30 + 40 = 90.
  SnapshotBuilder b = RootedBuilder();
  uint32_t outer = b.AddNode("object", "A", 10);
  uint32_t between = b.AddNode("object", "B", 20);
  uint32_t inner = b.AddNode("object", "A", 30);
  uint32_t leaf = b.AddNode("object", "C", 40);
  b.AddEdge(0, "shortcut", "a", outer);
  b.AddEdge(outer, "property", "b", between);
  b.AddEdge(between, "property", "a", inner);
  b.AddEdge(inner, "property", "c", leaf);
  EXPECT_EQ(Answer(b),
            R"j({"aggregate":[{"constructor":"A","count":2,"shallowSize":40,"retainedSize":100},)j"
            R"j({"constructor":"B","count":1,"shallowSize":20,"retainedSize":90},)j"
            R"j({"constructor":"C","count":1,"shallowSize":40,"retainedSize":40}]})j");
}

// The ids 9, 3, 7 are out of order on purpose, so that ordinal order and id order differ. Sorted,
// they are the second, third and first node added. A node index is the ordinal times the 7 fields
// of a node.
TEST(AggregatesForTest, NodeListsAreOrderedById) {
  SnapshotBuilder b = RootedBuilder();
  std::vector<uint32_t> nodes;
  for (int64_t id : {9, 3, 7}) {
    nodes.push_back(b.AddNode("object", "X", 1, id));
    b.AddEdge(0, "shortcut", "x", nodes.back());
  }
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed);
  AllNodesFilter all;
  Aggregates a = AggregatesFor(*loaded->model, true, all);
  EXPECT_EQ(a.byClassName.at("X")->nodeIndexes, (std::vector<uint32_t>{nodes[1] * 7, nodes[2] * 7, nodes[0] * 7}));
}

TEST(AggregatesForTest, IdRangeTakesIdsAboveTheMinimumUpToTheMaximum) {
  SnapshotBuilder b = RootedBuilder();
  // Each node has a class name of its own, so the list of names shows which ids passed. Ids 5 and
  // 9 sit on the two bounds: the minimum is left out and the maximum is taken.
  for (int64_t id : {4, 5, 6, 9, 10}) b.AddEdge(0, "shortcut", "x", b.AddNode("object", "X" + std::to_string(id), 1, id));
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed);
  EXPECT_EQ(MakeNodeIdRangeFilter({5, 9})->key, "NodeIdRange: 5..9");
  Aggregates a = AggregatesForIdRange(*loaded->model, {5, 9});
  std::vector<std::string> names = a.names;
  // Sorted so that the test does not depend on row order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"X6", "X9"}));
}

}  // namespace
}  // namespace tamsel
