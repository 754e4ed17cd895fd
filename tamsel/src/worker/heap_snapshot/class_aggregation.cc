#include "tamsel/src/worker/heap_snapshot/class_aggregation.h"

#include <algorithm>
#include <unordered_set>

namespace tamsel {
namespace {

bool Counted(const JsHeapSnapshotNode& node, uint32_t nativeType) {
  return node.SelfSize() != 0 || node.RawType() == nativeType;
}

}  // namespace

Aggregates BuildAggregates(const JsHeapSnapshot& snapshot, const NodeFilter& filter) {
  std::vector<uint32_t> flags = snapshot.DocumentReachableFlags();
  Aggregates a;
  JsHeapSnapshotNode node = snapshot.RootNode();
  const uint32_t nativeType = static_cast<uint32_t>(snapshot.nodeNativeType);
  const uint32_t nodesLength = snapshot.nodeCount * snapshot.nodeFieldCount;
  for (uint32_t n = 0; n < nodesLength; n += snapshot.nodeFieldCount) {
    uint32_t o = n / snapshot.nodeFieldCount;
    if (!flags.empty() && (flags[o] & kDocumentReachableFlag) == 0) continue;
    node.SetIndex(n);
    if (!filter.accept(node) || !Counted(node, nativeType)) continue;
    uint32_t classIndex = node.ClassIndex();
    auto [it, added] = a.byClassIndex.try_emplace(classIndex);
    if (added) {
      it->second = std::make_unique<ClassAggregate>();
      ClassAggregate& c = *it->second;
      c.count = 1;
      c.distance = node.Distance();
      c.selfSize = node.SelfSize();
      std::string_view type = node.TypeName();
      if (type == "object" || type == "native") c.name = node.Name();
      c.nodeIndexes.push_back(n);
      std::string className = node.ClassName();
      auto [named, fresh] = a.byClassName.insert_or_assign(className, &c);
      if (fresh) a.names.push_back(std::move(className));
    } else {
      ClassAggregate& c = *it->second;
      c.distance = std::min(c.distance, node.Distance());
      c.count += 1;
      c.selfSize += node.SelfSize();
      c.nodeIndexes.push_back(n);
    }
  }
  return a;
}

void SumClassRetainedSizes(const JsHeapSnapshot& snapshot, Aggregates& aggregates, const NodeFilter& filter) {
  std::vector<uint32_t> flags = snapshot.DocumentReachableFlags();
  const uint32_t nativeType = static_cast<uint32_t>(snapshot.nodeNativeType);
  std::vector<uint32_t> work{snapshot.rootNodeIndex};
  std::vector<uint32_t> marks{UINT32_MAX};
  std::vector<uint32_t> classes;
  std::unordered_set<uint32_t> seen;
  JsHeapSnapshotNode node = snapshot.RootNode();
  while (!work.empty()) {
    uint32_t n = work.back();
    work.pop_back();
    node.SetIndex(n);
    uint32_t o = node.Ordinal();
    uint32_t c = node.ClassIndex();
    uint32_t begin = snapshot.firstDominated[o];
    uint32_t end = snapshot.firstDominated[o + 1];
    bool reachable = flags.empty() || (flags[o] & kDocumentReachableFlag) != 0;
    if (!seen.contains(c) && reachable && filter.accept(node) && Counted(node, nativeType)) {
      // Every counted node belongs to a class that BuildAggregates made.
      auto it = aggregates.byClassIndex.find(c);
      if (it != aggregates.byClassIndex.end()) it->second->retainedSize += node.RetainedSize();
      if (begin < end) {
        seen.insert(c);
        marks.push_back(CheckedUint32(work.size()));
        classes.push_back(c);
      }
    }
    for (uint32_t i = begin; i < end; ++i) work.push_back(snapshot.dominatedList[i]);
    while (work.size() == marks.back()) {
      marks.pop_back();
      seen.erase(classes.back());
      classes.pop_back();
    }
  }
}

void SortClassNodeLists(const JsHeapSnapshot& snapshot, Aggregates& aggregates) {
  for (auto& [name, aggregate] : aggregates.byClassName) {
    std::sort(aggregate->nodeIndexes.begin(), aggregate->nodeIndexes.end(), [&](uint32_t a, uint32_t b) {
      return snapshot.CreateNode(a).Id() < snapshot.CreateNode(b).Id();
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

Aggregates AggregatesForIdRange(const JsHeapSnapshot& snapshot, std::pair<uint32_t, uint32_t> range) {
  std::unique_ptr<NodeIdRangeFilter> filter = MakeNodeIdRangeFilter(range);
  return AggregatesFor(snapshot, false, *filter);
}

AggregateTable BuildAggregateTable(const JsHeapSnapshot& snapshot) {
  AllNodesFilter all;
  all.key = "allObjects";
  Aggregates a = AggregatesFor(snapshot, true, all);
  AggregateTable table;
  table.reserve(a.names.size());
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
