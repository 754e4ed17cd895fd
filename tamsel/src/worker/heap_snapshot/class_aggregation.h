// Grouping of document-reachable heap nodes into classes, with counts,
// shallow sizes and class retained sizes, and the rows of the JSON answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

// Decides which nodes an aggregation takes; `key` names the selection.
class NodeFilter {
 public:
  virtual ~NodeFilter() = default;
  virtual bool accept(const JsHeapSnapshotNode& node) const = 0;
  std::string key;
};

class AllNodesFilter : public NodeFilter {
 public:
  bool accept(const JsHeapSnapshotNode&) const override { return true; }
};

// Accepts nodes whose id is above `minimum` and at most `maximum`.
class NodeIdRangeFilter : public NodeFilter {
 public:
  NodeIdRangeFilter(uint32_t minimum, uint32_t maximum) : minimum_(minimum), maximum_(maximum) {}
  bool accept(const JsHeapSnapshotNode& node) const override {
    return minimum_ < node.Id() && node.Id() <= maximum_;
  }

 private:
  uint32_t minimum_;
  uint32_t maximum_;
};

// The filter with the key "NodeIdRange: <minimum>..<maximum>".
std::unique_ptr<NodeIdRangeFilter> MakeNodeIdRangeFilter(std::pair<uint32_t, uint32_t> range);

struct ClassAggregate {
  uint32_t count = 0;
  int32_t distance = 0;
  uint32_t selfSize = 0;
  uint32_t retainedSize = 0;
  std::string name;
  std::vector<uint32_t> nodeIndexes;
};

// Every class by class index, and by class name the aggregate stored last
// under that name. `names` keeps the names in the order first stored, which
// is the order of the answer's rows.
struct Aggregates {
  std::unordered_map<uint32_t, std::unique_ptr<ClassAggregate>> byClassIndex;
  std::unordered_map<std::string, ClassAggregate*> byClassName;
  std::vector<std::string> names;
};

struct AggregateRow {
  std::string className;
  uint32_t count = 0;
  uint32_t shallowSize = 0;
  uint32_t retainedSize = 0;
};

// Rows keyed by class name, in the order the names were first met.
using AggregateTable = std::vector<AggregateRow>;

// The snapshot must be initialized and outlive the answers.
Aggregates BuildAggregates(const JsHeapSnapshot& snapshot, const NodeFilter& filter);
void SumClassRetainedSizes(const JsHeapSnapshot& snapshot, Aggregates& aggregates, const NodeFilter& filter);
void SortClassNodeLists(const JsHeapSnapshot& snapshot, Aggregates& aggregates);
Aggregates AggregatesFor(const JsHeapSnapshot& snapshot, bool sortIndexes, const NodeFilter& filter);
// The classes of the nodes whose ids lie in the range, unsorted.
Aggregates AggregatesForIdRange(const JsHeapSnapshot& snapshot, std::pair<uint32_t, uint32_t> range);
AggregateTable BuildAggregateTable(const JsHeapSnapshot& snapshot);

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// {"constructor":..,"count":..,"shallowSize":..,"retainedSize":..}, the
// numbers unsigned or signed as their type is.
template <typename Number>
void WriteConstructorRow(JsonWriter& writer, const std::string& name, Number count, Number shallowSize,
                         Number retainedSize) {
  auto number = [&](Number value) {
    if constexpr (std::is_signed_v<Number>) {
      writer.Int(value);
    } else {
      writer.Uint(value);
    }
  };
  writer.StartObject();
  writer.Key("constructor");
  writer.String(name.data(), CheckedUint32(name.size()));
  writer.Key("count");
  number(count);
  writer.Key("shallowSize");
  number(shallowSize);
  writer.Key("retainedSize");
  number(retainedSize);
  writer.EndObject();
}

void WriteAggregateRow(JsonWriter& writer, const AggregateRow& row);

}  // namespace tamsel
