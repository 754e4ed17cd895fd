/*
 * Groups the counted, document-reachable nodes of a heap graph into classes and turns the totals
 * into table rows and JSON. A first pass goes through the nodes in ordinal order, makes a class
 * record at the first node of each class and sums counts and self sizes. A walk down the dominator
 * tree then adds retained sizes to the same records, so it has to come second. Both passes share
 * one class index and one counting rule, which is how the walk finds the record for a node.
 * Sorting the node lists is an optional last step.
 */
#include "tamsel/src/worker/heap_snapshot/class_aggregation.h"

#include <algorithm>
#include <typeinfo>

namespace tamsel {
namespace {

// Class indexes in a dense range of slots: the string indexes (the classes
// of object and native nodes) first, then the complements of the node type
// numbers that have names. Any other class index, which only a type number
// beyond the names gives, takes a slot of its own after those.
class ClassSlots {
 public:
  explicit ClassSlots(const JsHeapSnapshot& s)
      : strings_(static_cast<uint32_t>(s.strings.size())),
        types_(static_cast<uint32_t>(s.nodeTypeNames.size())),
        count_(strings_ + types_) {}

  // With 10 strings and 3 type names, class index 4 gets slot 4 and the complement of type 1 gets
  // slot 11. The complement of type 5 has no reserved slot, so it takes 13 and the count grows to
  // 14; asking again gives 13. Callers must therefore be ready to grow their tables after a call.
  uint32_t Slot(uint32_t classIndex) {
    if (classIndex < strings_) return classIndex;
    uint32_t type = ~classIndex;
    if (type < types_) return strings_ + type;
    auto [it, added] = others_.try_emplace(classIndex, count_);
    if (added) ++count_;
    return it->second;
  }
  uint32_t Count() const { return count_; }

 private:
  uint32_t strings_;
  uint32_t types_;
  uint32_t count_;
  std::unordered_map<uint32_t, uint32_t> others_;
};

// The class index of each node, and whether the node counts (a self size
// that is not 0, or a native node), read straight from the columns.
struct NodeClasses {
  explicit NodeClasses(const JsHeapSnapshot& s)
      : nativeType(static_cast<uint32_t>(s.nodeNativeType)),
        objectType(static_cast<uint32_t>(s.nodeObjectType)),
        types(s.nodes.Column(s.nodeTypeOffset).Read()),
        names(s.nodes.Column(s.nodeNameOffset).Read()),
        sizes(s.nodes.Column(s.nodeSelfSizeOffset).Read()) {}

  // Object and native nodes are grouped by the string index of their name, other nodes by type
  // alone. The complement moves type numbers to the top of the 32-bit range, away from the string
  // indexes: type 3 becomes 4294967292.
  uint32_t ClassIndex(uint32_t o) const {
    uint32_t type = types[o];
    return type == objectType || type == nativeType ? names[o] : ~type;
  }
  bool Counted(uint32_t o) const { return sizes[o] != 0 || types[o] == nativeType; }

  const uint32_t nativeType;
  const uint32_t objectType;
  const NarrowList::Reader types;
  const NarrowList::Reader names;
  const NarrowList::Reader sizes;
};

// Every node passes the filter without being asked.
bool TakesEveryNode(const NodeFilter& filter) { return typeid(filter) == typeid(AllNodesFilter); }

// Builds the classes; `nodeLists` keeps each class's node indexes.
Aggregates Build(const JsHeapSnapshot& snapshot, const NodeFilter& filter, bool nodeLists) {
  Aggregates a;
  JsHeapSnapshotNode node = snapshot.RootNode();
  const NodeClasses classes(snapshot);
  const bool everyNode = TakesEveryNode(filter);
  ClassSlots slots(snapshot);
  // Raw pointers into the records owned by byClassIndex. They survive a rehash of that map because
  // each record is a separate heap object.
  std::vector<ClassAggregate*> bySlot(slots.Count(), nullptr);
  for (uint32_t o = 0; o < snapshot.nodeCount; ++o) {
    if (!snapshot.DocumentReachable(o)) continue;
    // The node cursor is moved only when a filter has to look at it; for the plain all-nodes
    // filter the columns alone decide.
    if (!everyNode) {
      node.SetIndex(o * snapshot.nodeFieldCount);
      if (!filter.accept(node)) continue;
    }
    if (!classes.Counted(o)) continue;
    uint32_t selfSize = classes.sizes[o];
    uint32_t classIndex = classes.ClassIndex(o);
    uint32_t slot = slots.Slot(classIndex);
    if (slot >= bySlot.size()) bySlot.resize(slot + 1, nullptr);
    uint32_t n = o * snapshot.nodeFieldCount;
    ClassAggregate* c = bySlot[slot];
    // The first node of a class supplies its names and starting distance; later nodes only lower
    // the distance and add to the sums, which wrap modulo 2^32.
    if (c == nullptr) {
      node.SetIndex(n);
      auto owned = std::make_unique<ClassAggregate>();
      c = owned.get();
      a.byClassIndex.emplace(classIndex, std::move(owned));
      bySlot[slot] = c;
      c->count = 1;
      c->distance = snapshot.distances[o];
      c->selfSize = selfSize;
      std::string_view typeName = node.TypeName();
      if (typeName == "object" || typeName == "native") c->name = node.Name();
      if (nodeLists) c->nodeIndexes.push_back(n);
      std::string className = node.ClassName();
      // Two string indexes can hold the same text, giving two classes with one name. The later
      // class replaces the earlier one here, while the name keeps its first place in the row
      // order. The key is copied into the map, so the string can be moved afterwards.
      auto [named, fresh] = a.byClassName.insert_or_assign(className, c);
      if (fresh) a.names.push_back(std::move(className));
    } else {
      c->distance = std::min(c->distance, snapshot.distances[o]);
      c->count += 1;
      c->selfSize += selfSize;
      if (nodeLists) c->nodeIndexes.push_back(n);
    }
  }
  return a;
}

}  // namespace

Aggregates BuildAggregates(const JsHeapSnapshot& snapshot, const NodeFilter& filter) {
  return Build(snapshot, filter, true);
}

// Walks the dominator tree from the root and adds a node's retained size only if no counted node
// of its class dominates it, since that node's size already includes it. For A(10) over B(20) over
// A(30) over C(40), class A gets 100 and not 100 + 70. Sizes are added to what the records hold,
// so run this once per result, with the filter that built it.
void SumClassRetainedSizes(const JsHeapSnapshot& snapshot, Aggregates& aggregates, const NodeFilter& filter) {
  const NodeClasses nodeClasses(snapshot);
  const bool everyNode = TakesEveryNode(filter);
  // Slots beyond the reserved range may be numbered differently than in the building pass, so the
  // table is filled again through this object.
  ClassSlots slots(snapshot);
  // By slot: the class's aggregate, and whether a counted node of the class
  // lies above on the walk's path.
  std::vector<ClassAggregate*> bySlot(slots.Count(), nullptr);
  std::vector<bool> seen(slots.Count(), false);
  for (const auto& [classIndex, aggregate] : aggregates.byClassIndex) {
    uint32_t slot = slots.Slot(classIndex);
    if (slot >= bySlot.size()) bySlot.resize(slot + 1, nullptr);
    bySlot[slot] = aggregate.get();
  }
  // Both tables are indexed by the same slot and must have equal length.
  if (seen.size() < bySlot.size()) seen.resize(bySlot.size(), false);
  std::vector<uint32_t> work{snapshot.rootNodeIndex};
  // The sentinel keeps back() valid when no class is open; marks holds one entry more than
  // classes.
  std::vector<uint32_t> marks{UINT32_MAX};
  std::vector<uint32_t> classes;
  JsHeapSnapshotNode node = snapshot.RootNode();
  while (!work.empty()) {
    uint32_t n = work.back();
    work.pop_back();
    uint32_t o = snapshot.OrdinalOf(n);
    uint32_t slot = slots.Slot(nodeClasses.ClassIndex(o));
    // A class that the filter left out has no record, and its nodes can still bring a new slot
    // here.
    if (slot >= bySlot.size()) {
      bySlot.resize(slot + 1, nullptr);
      seen.resize(slot + 1, false);
    }
    uint32_t begin = snapshot.firstDominated[o];
    uint32_t end = snapshot.firstDominated[o + 1];
    // Testing seen first spares the filter call below a node of the same class. A node that is
    // rejected does not set seen, so accepted nodes of its class further down still add their
    // sizes.
    if (!seen[slot] && snapshot.DocumentReachable(o) && nodeClasses.Counted(o)) {
      bool accepted = everyNode;
      if (!everyNode) {
        node.SetIndex(n);
        accepted = filter.accept(node);
      }
      if (accepted) {
        // Every counted node belongs to a class that BuildAggregates made.
        if (bySlot[slot] != nullptr) bySlot[slot]->retainedSize += snapshot.retainedSizes[o];
        // The mark is the stack height after this node was popped and before its children are
        // pushed. When the stack is back at that height, the whole subtree is done. A leaf has
        // nothing below it and needs no mark.
        if (begin < end) {
          seen[slot] = true;
          marks.push_back(CheckedUint32(work.size()));
          classes.push_back(slot);
        }
      }
    }
    for (uint32_t i = begin; i < end; ++i) work.push_back(snapshot.dominatedList[i]);
    // One pop can finish several nested subtrees, hence a loop. A class is never open twice, so
    // clearing its flag here cannot cut short an outer node of the same class.
    while (work.size() == marks.back()) {
      marks.pop_back();
      seen[classes.back()] = false;
      classes.pop_back();
    }
  }
}

// Node indexes are turned into ordinals to look up the ids. The lists sorted are those reached by
// class name, so a class whose name was taken over by a later one keeps ordinal order.
void SortClassNodeLists(const JsHeapSnapshot& snapshot, Aggregates& aggregates) {
  const NarrowList::Reader ids = snapshot.nodes.Column(snapshot.nodeIdOffset).Read();
  for (auto& [name, aggregate] : aggregates.byClassName) {
    std::sort(aggregate->nodeIndexes.begin(), aggregate->nodeIndexes.end(), [&](uint32_t a, uint32_t b) {
      return ids[snapshot.OrdinalOf(a)] < ids[snapshot.OrdinalOf(b)];
    });
  }
}

Aggregates AggregatesFor(const JsHeapSnapshot& snapshot, bool sortIndexes, const NodeFilter& filter) {
  Aggregates a = BuildAggregates(snapshot, filter);
  SumClassRetainedSizes(snapshot, a, filter);
  if (sortIndexes) SortClassNodeLists(snapshot, a);
  return a;
}

std::unique_ptr<NodeIdRangeFilter> MakeNodeIdRangeFilter(std::pair<uint32_t, uint32_t> range) {
  auto filter = std::make_unique<NodeIdRangeFilter>(range.first, range.second);
  filter->key = "NodeIdRange: " + std::to_string(range.first) + ".." + std::to_string(range.second);
  return filter;
}

// The filter may die on return, as the aggregates keep no reference to it.
Aggregates AggregatesForIdRange(const JsHeapSnapshot& snapshot, std::pair<uint32_t, uint32_t> range) {
  std::unique_ptr<NodeIdRangeFilter> filter = MakeNodeIdRangeFilter(range);
  return AggregatesFor(snapshot, false, *filter);
}

AggregateTable BuildAggregateTable(const JsHeapSnapshot& snapshot) {
  AllNodesFilter all;
  all.key = "allObjects";
  // The rows carry totals only: the classes' node lists are not made.
  Aggregates a = Build(snapshot, all, false);
  SumClassRetainedSizes(snapshot, a, all);
  AggregateTable table;
  table.reserve(a.names.size());
  // Following names rather than the hash map keeps the row order repeatable.
  for (const std::string& name : a.names) {
    const ClassAggregate& c = *a.byClassName.at(name);
    table.push_back(AggregateRow{name, c.count, c.selfSize, c.retainedSize});
  }
  return table;
}

void WriteAggregateRow(JsonWriter& writer, const AggregateRow& row) {
  WriteConstructorRow(writer, row.className, row.count, row.shallowSize, row.retainedSize);
}

std::string JsHeapSnapshot::AggregateToJson() const {
  AggregateTable table = BuildAggregateTable(*this);
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("aggregate");
  writer.StartArray();
  for (const AggregateRow& row : table) WriteAggregateRow(writer, row);
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace tamsel
