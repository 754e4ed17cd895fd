/*
 * Checks records, iterators and windowed sorting against small snapshots that are built as JSON
 * and loaded through LoadModel. The helpers return the loaded model together with the places of
 * its nodes, so expected records can be written out by hand. IdSortingProvider supplies the Sort
 * that NodeListProvider leaves open and logs its arguments, which lets the tests check which
 * bounds were passed as well as the resulting order.
 */
#include "tamsel/src/worker/heap_snapshot/node_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tamsel/src/worker/heap_snapshot/records.h"
#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"

namespace tamsel {
namespace {

using testing::LoadModel;
using testing::RootedBuilder;
using testing::SnapshotBuilder;

// AddNode answers a node's ordinal; multiplying it by this gives the node index that CreateNode
// and the records use.
constexpr uint32_t kFields = testing::kBuilderNodeFields;

// The root holds Foo by a shortcut; Foo holds Bar by the property "bar" and
// a string by element 3.
struct SmallGraph {
  // Owns the snapshot, so accessors made from model() are valid only while this struct lives.
  std::unique_ptr<testing::LoadedModel> loaded;
  uint32_t foo, bar, text;
  const JsHeapSnapshot& model() const { return *loaded->model; }
};

SmallGraph MakeSmallGraph() {
  SmallGraph g;
  SnapshotBuilder b = RootedBuilder();
  g.foo = b.AddNode("object", "Foo", 16, 41);
  g.bar = b.AddNode("object", "Bar", 8, 43);
  g.text = b.AddNode("string", "hello", 20, 45);
  b.AddEdge(0, "shortcut", "global", g.foo);
  b.AddEdge(g.foo, "property", "bar", g.bar);
  b.AddEdge(g.foo, "element", "3", g.text);
  g.loaded = LoadModel(b.Json());
  // An EXPECT, because gtest's ASSERT macros need a function returning void. Each caller therefore
  // asserts that the model exists before using it.
  EXPECT_FALSE(g.loaded->status.failed) << g.loaded->status.message;
  return g;
}

TEST(SerializeTest, NodeEdgeAndRetainerRecords) {
  SmallGraph g = MakeSmallGraph();
  ASSERT_TRUE(g.loaded->model);
  const JsHeapSnapshot& m = g.model();
  // The third value is the distance from the root: 1 for Foo, which the root holds directly, and 2
  // for Bar and the string behind it.
  const NodeRecord foo{41, "Foo", 1, g.foo * kFields, 16, "object", false, false};
  const NodeRecord bar{43, "Bar", 2, g.bar * kFields, 8, "object", false, false};
  const NodeRecord text{45, "hello", 2, g.text * kFields, 20, "string", false, false};
  EXPECT_EQ(Serialize(m.CreateNode(g.foo * kFields)), foo);

  // Foo's edges come after the root's two (one to "(GC roots)", one to Foo).
  uint32_t fooEdges = m.CreateNode(g.foo * kFields).EdgesStart();
  EXPECT_EQ(Serialize(m.CreateEdge(fooEdges)), (EdgeRecord{"bar", bar, "property", fooEdges}));
  // An edge takes three fields, so the second edge of Foo starts at fooEdges + 3.
  EXPECT_EQ(Serialize(m.CreateEdge(fooEdges + 3)), (EdgeRecord{"3", text, "element", fooEdges + 3}));

  // Bar's one retainer is Foo's "bar" edge: the record names the edge and
  // carries the retaining node.
  uint32_t position = m.firstRetainer[g.bar];
  JsHeapSnapshotRetainerEdge retainer(m, position);
  EXPECT_EQ(retainer.ItemIndex(), g.foo * kFields);
  EXPECT_EQ(Serialize(retainer), (EdgeRecord{"bar", foo, "property", fooEdges}));
}

// Filters by id through a callable, so that each test can state its condition in place.
class IdFilter : public NodeFilter {
 public:
  explicit IdFilter(std::function<bool(uint32_t)> test) : test_(std::move(test)) {}
  bool accept(const JsHeapSnapshotNode& node) const override { return test_(node.Id()); }

 private:
  std::function<bool(uint32_t)> test_;
};

// Copies each id out before moving on, since Item answers the same accessor every time.
std::vector<uint32_t> IdsOf(ItemIterator<JsHeapSnapshotNode>& it) {
  std::vector<uint32_t> ids;
  for (; it.HasNext(); it.Next()) ids.push_back(it.Item().Id());
  return ids;
}

// Ten objects with ids 10, 30, 50, ... in node order 7, 3, 9, 1, ...: a list
// of their node indexes that is neither in id nor in node order.
struct TenNodes {
  std::unique_ptr<testing::LoadedModel> loaded;
  std::vector<uint32_t> indexes;
};

TenNodes MakeTenNodes() {
  TenNodes t;
  SnapshotBuilder b = RootedBuilder();
  for (uint32_t id : {70, 30, 90, 10, 50, 110, 130, 150, 170, 190}) {
    // The size is a tenth of the id, so node 70 has size 7 and a record's size can be checked from
    // its id.
    uint32_t o = b.AddNode("object", "N" + std::to_string(id), id / 10, id);
    b.AddEdge(0, "shortcut", "n", o);
    t.indexes.push_back(o * kFields);
  }
  // Only the list is rearranged; the nodes keep their places in the snapshot.
  std::swap(t.indexes[0], t.indexes[9]);  // ids 190, 30, 90, 10, 50, ..., 170, 70
  t.loaded = LoadModel(b.Json());
  EXPECT_FALSE(t.loaded->status.failed) << t.loaded->status.message;
  return t;
}

// The ids in the order of TenNodes::indexes, that is, after the swap.
const std::vector<uint32_t> kListIds = {190, 30, 90, 10, 50, 110, 130, 150, 170, 70};

TEST(ItemIteratorTest, IndexListAndFilteredOrders) {
  TenNodes t = MakeTenNodes();
  ASSERT_TRUE(t.loaded->model);
  const JsHeapSnapshot& m = *t.loaded->model;
  NodeLookup lookup(m);

  IndexListIterator<JsHeapSnapshotNode> plain(lookup, t.indexes);
  // Item answers one accessor, moved along by the iterator.
  const JsHeapSnapshotNode* first = &plain.Item();
  EXPECT_EQ(first->Id(), 190u);
  plain.Next();
  // Next only advances the position. This call to Item is what moves the shared accessor, so the
  // id read through the old pointer below becomes 30.
  EXPECT_EQ(&plain.Item(), first);
  EXPECT_EQ(first->Id(), 30u);

  struct Case {
    const char* what;
    std::function<bool(uint32_t)> accept;
    std::vector<uint32_t> ids;
  };
  // Rejecting 190 exercises the skip in the constructor, and rejecting 70 makes the last Next run
  // on to the end of the list.
  const Case cases[] = {
      {"all", [](uint32_t) { return true; }, kListIds},
      {"none", [](uint32_t) { return false; }, {}},
      {"first and last rejected", [](uint32_t id) { return id != 190 && id != 70; },
       {30, 90, 10, 50, 110, 130, 150, 170}},
      {"below 100", [](uint32_t id) { return id < 100; }, {30, 90, 10, 50, 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A named local, because FilteredIterator keeps a reference to the filter.
    IdFilter filter(c.accept);
    // A fresh inner iterator with its own copy of the list starts each case at the front; sharing
    // the lookup is fine as only one iterator is read at a time.
    FilteredIterator filtered(std::make_unique<IndexListIterator<JsHeapSnapshotNode>>(lookup, t.indexes), filter);
    EXPECT_EQ(IdsOf(filtered), c.ids);
  }

  EdgeLookup edges(m);
  const JsHeapSnapshotEdge& edge = edges.ItemForIndex(3);
  EXPECT_EQ(edge.NodeIndex(), 2 * kFields);  // the root's second edge goes to the first object
  // Moving the lookup answers the same object, so the reference above now shows another edge.
  EXPECT_EQ(&edges.ItemForIndex(6), &edge);
}

// Sorts the window by id, ascending for comparator 0 and descending
// otherwise, and records every call.
class IdSortingProvider : public NodeListProvider {
 public:
  // One logged Sort call; the defaulted comparison lets whole logs be compared with EXPECT_EQ.
  struct Call {
    uint64_t comparator, leftBound, rightBound, windowLeft, windowRight;
    bool operator==(const Call&) const = default;
  };
  IdSortingProvider(const JsHeapSnapshot& snapshot, const NodeFilter* filter, std::vector<uint32_t> indexes)
      : NodeListProvider(snapshot, filter, std::move(indexes)), snapshot_(snapshot) {}

  void Sort(uint64_t comparator, uint64_t leftBound, uint64_t rightBound, uint64_t windowLeft,
            uint64_t windowRight) override {
    calls.push_back({comparator, leftBound, rightBound, windowLeft, windowRight});
    // Orders everything between the bounds, which is more than the window asks for but still
    // within what Sort may move. The + 1 turns the inclusive right bound into the past-the-end
    // iterator std::sort expects.
    std::sort(iterationOrder.begin() + leftBound, iterationOrder.begin() + rightBound + 1,
              [&](uint32_t a, uint32_t b) {
                uint32_t x = snapshot_.CreateNode(a).Id();
                uint32_t y = snapshot_.CreateNode(b).Id();
                return comparator == 0 ? x < y : y < x;
              });
  }

  std::vector<Call> calls;

 private:
  // A reference of its own, since the one in the base class is private.
  const JsHeapSnapshot& snapshot_;
};

std::vector<uint32_t> IdsOf(const ItemRange& range) {
  std::vector<uint32_t> ids;
  for (const NodeRecord& r : range.items) ids.push_back(r.id);
  return ids;
}

TEST(NodeListProviderTest, EmptyListsAndRanges) {
  TenNodes t = MakeTenNodes();
  ASSERT_TRUE(t.loaded->model);
  const JsHeapSnapshot& m = *t.loaded->model;
  IdFilter none([](uint32_t) { return false; });
  IdFilter all([](uint32_t) { return true; });
  // isEmpty is settled in the constructor, so no range has to be requested first.
  EXPECT_TRUE(IdSortingProvider(m, nullptr, {}).isEmpty());
  EXPECT_TRUE(IdSortingProvider(m, &none, t.indexes).isEmpty());
  EXPECT_FALSE(IdSortingProvider(m, &all, t.indexes).isEmpty());

  IdSortingProvider empty(m, &none, t.indexes);
  // The end is clipped from 5 to 0, leaving an empty window. Sort must not run here, as its right
  // bound would be computed as 0 - 1 in unsigned arithmetic.
  ItemRange range = empty.SerializeRange(0, 5);
  EXPECT_EQ(range.begin, 0u);
  EXPECT_EQ(range.end, 0u);
  EXPECT_EQ(range.totalLength, 0u);
  EXPECT_TRUE(range.items.empty());
  EXPECT_TRUE(empty.calls.empty());
  EXPECT_EQ(empty.PositionOfId(30), -1);
}

TEST(NodeListProviderTest, SerializeRangeSortsEachWindowOnce) {
  TenNodes t = MakeTenNodes();
  ASSERT_TRUE(t.loaded->model);
  const JsHeapSnapshot& m = *t.loaded->model;
  using Call = IdSortingProvider::Call;

  IdSortingProvider whole(m, nullptr, t.indexes);
  ItemRange range = whole.SerializeRange(0, 1000);
  EXPECT_EQ(range.begin, 0u);
  EXPECT_EQ(range.end, 10u);
  EXPECT_EQ(range.totalLength, 10u);
  EXPECT_EQ(IdsOf(range), (std::vector<uint32_t>{10, 30, 50, 70, 90, 110, 130, 150, 170, 190}));
  // Id 10 stands at position 3 of the unsorted list, so its record carries the node index
  // t.indexes[3].
  EXPECT_EQ(range.items[0], (NodeRecord{10, "N10", 1, t.indexes[3], 1, "object", false, false}));
  EXPECT_EQ(whole.calls, (std::vector<Call>{{0, 0, 9, 0, 9}}));

  // Windows from the front and the back grow the sorted prefix and suffix;
  // a window inside them sorts nothing; a new comparator starts over.
  IdSortingProvider p(m, nullptr, t.indexes);
  EXPECT_EQ(IdsOf(p.SerializeRange(0, 3)), (std::vector<uint32_t>{10, 30, 50}));
  EXPECT_EQ(IdsOf(p.SerializeRange(7, 10)), (std::vector<uint32_t>{150, 170, 190}));
  EXPECT_EQ(IdsOf(p.SerializeRange(2, 5)), (std::vector<uint32_t>{50, 70, 90}));
  EXPECT_EQ(IdsOf(p.SerializeRange(1, 4)), (std::vector<uint32_t>{30, 50, 70}));
  // The first window leaves a sorted prefix of 3, so the second sorts from 3 and leaves a suffix
  // of 3. The third may then move only entries 3 to 6, although its window starts at 2, and grows
  // the prefix to 5. The fourth ends at 4, inside that prefix, and adds no call.
  EXPECT_EQ(p.calls, (std::vector<Call>{{0, 0, 9, 0, 2}, {0, 3, 9, 7, 9}, {0, 3, 6, 2, 4}}));
  p.SetComparator(1);
  EXPECT_EQ(IdsOf(p.SerializeRange(0, 2)), (std::vector<uint32_t>{190, 170}));
  // The bounds are back to 0 and 9, because the new comparator dropped both prefix and suffix.
  EXPECT_EQ(p.calls.back(), (Call{1, 0, 9, 0, 1}));

  // A window that starts past its end is empty and sorts nothing.
  size_t calls = p.calls.size();
  // The begin is pulled down to the end, so both come out as 4.
  ItemRange backwards = p.SerializeRange(6, 4);
  EXPECT_TRUE(backwards.items.empty());
  EXPECT_EQ(backwards.begin, backwards.end);
  EXPECT_EQ(p.calls.size(), calls);
}

TEST(NodeListProviderTest, PositionOfIdInTheIterationOrder) {
  TenNodes t = MakeTenNodes();
  ASSERT_TRUE(t.loaded->model);
  IdFilter above20([](uint32_t id) { return id > 20; });
  // Nothing is sorted here, so positions follow the list without id 10: 190, 30, 90, 50, 110, 130,
  // 150, 170, 70.
  IdSortingProvider p(*t.loaded->model, &above20, t.indexes);
  EXPECT_EQ(p.PositionOfId(190), 0);
  EXPECT_EQ(p.PositionOfId(90), 2);
  EXPECT_EQ(p.PositionOfId(70), 8);
  EXPECT_EQ(p.PositionOfId(10), -1);  // filtered out
  EXPECT_EQ(p.PositionOfId(11), -1);
}

}  // namespace
}  // namespace tamsel
