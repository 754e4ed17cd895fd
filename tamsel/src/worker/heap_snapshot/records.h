// Plain records of nodes, edges and retainers, and the retainer accessor.
// Records own their texts and stay valid after the snapshot is gone.
#pragma once

#include <cstdint>
#include <string>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

struct NodeRecord {
  uint32_t id = 0;
  std::string name;
  int32_t distance = 0;
  uint32_t nodeIndex = 0;
  uint32_t selfSize = 0;
  std::string typeName;
  // Both always false: nothing in the model can answer them.
  bool canBeQueried = false;
  bool detachedDomTreeNode = false;

  bool operator==(const NodeRecord&) const = default;
};

struct EdgeRecord {
  std::string name;
  NodeRecord node;
  std::string typeName;
  uint32_t edgeIndex = 0;

  bool operator==(const EdgeRecord&) const = default;
};

// A typed view of one retainer position: the retaining edge and the node it
// starts from. Valid while its snapshot lives.
class JsHeapSnapshotRetainerEdge {
 public:
  JsHeapSnapshotRetainerEdge(const JsHeapSnapshot& snapshot, uint32_t position)
      : snapshot_(&snapshot), position_(position) {}

  // The retaining node's index.
  uint32_t ItemIndex() const { return NodeIndex(); }
  uint32_t RetainerIndex() const { return position_; }
  void SetRetainerIndex(uint32_t position) { position_ = position; }
  uint32_t EdgeIndex() const { return snapshot_->RetainerEdge(position_); }
  uint32_t NodeIndex() const { return snapshot_->RetainerNode(position_); }
  JsHeapSnapshotNode Node() const { return snapshot_->CreateNode(NodeIndex()); }
  JsHeapSnapshotEdge Edge() const { return snapshot_->CreateEdge(EdgeIndex()); }

 private:
  const JsHeapSnapshot* snapshot_;
  uint32_t position_;
};

NodeRecord Serialize(const JsHeapSnapshotNode& node);
// The edge's name and type with the record of the node it points to.
EdgeRecord Serialize(const JsHeapSnapshotEdge& edge);
// The retaining edge's name and type with the record of the retaining node.
EdgeRecord Serialize(const JsHeapSnapshotRetainerEdge& retainer);

}  // namespace tamsel
