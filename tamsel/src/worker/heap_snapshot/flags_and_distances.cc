// Node flags, the walk over the graph roots and the distances from them.
#include <cstdio>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

uint32_t JsHeapSnapshot::FindRootChild(std::string_view name) const {
  JsHeapSnapshotNode root = RootNode();
  for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += edgeFieldsCount) {
    if (CreateNode(EdgeTarget(e)).Name() == name) return EdgeTarget(e);
  }
  return kNoNode;
}

void JsHeapSnapshot::CalculateFlags() {
  nodeFlags.assign(nodeCount, 0);
  MarkDetachedDomTreeNodes();
  MarkUserReachableNodes();
  MarkDocumentReachableNodes();
}

void JsHeapSnapshot::MarkDetachedDomTreeNodes() {
  uint32_t detached = FindRootChild("(Detached DOM trees)");
  if (detached == kNoNode) return;
  JsHeapSnapshotNode trees = CreateNode(detached);
  for (uint32_t e = trees.EdgesStart(); e < trees.EdgesEnd(); e += edgeFieldsCount) {
    JsHeapSnapshotNode tree = CreateNode(EdgeTarget(e));
    if (tree.ClassName().starts_with("Detached DOM tree")) {
      for (uint32_t f = tree.EdgesStart(); f < tree.EdgesEnd(); f += edgeFieldsCount) {
        nodeFlags[EdgeTarget(f) / nodeFieldCount] |= kDetachedDomTreeNodeFlag;
      }
    }
  }
}

void JsHeapSnapshot::MarkUserReachableNodes() {
  std::vector<uint32_t> stack;
  JsHeapSnapshotNode root = RootNode();
  for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += edgeFieldsCount) {
    if (CreateNode(EdgeTarget(e)).IsNonSynthetic()) stack.push_back(EdgeTarget(e) / nodeFieldCount);
  }
  const uint32_t hidden = static_cast<uint32_t>(edgeHiddenType);
  const uint32_t invisible = static_cast<uint32_t>(edgeInvisibleType);
  const uint32_t internal = static_cast<uint32_t>(edgeInternalType);
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  while (!stack.empty()) {
    uint32_t o = stack.back();
    stack.pop_back();
    if (nodeFlags[o] & kUserReachableFlag) continue;
    nodeFlags[o] |= kUserReachableFlag;
    for (uint32_t e = firstEdge[o]; e < firstEdge[o + 1]; e += edgeFieldsCount) {
      uint32_t target = EdgeTarget(e) / nodeFieldCount;
      uint32_t type = EdgeType(e);
      if ((nodeFlags[target] & kUserReachableFlag) == 0 && type != hidden && type != invisible && type != internal &&
          type != weak) {
        stack.push_back(target);
      }
    }
  }
}

void JsHeapSnapshot::MarkDocumentReachableNodes() {
  std::vector<uint32_t> list;
  list.reserve(nodeCount);
  JsHeapSnapshotNode root = RootNode();
  for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += edgeFieldsCount) {
    JsHeapSnapshotEdge edge = CreateEdge(e);
    if ((edge.IsElement() && edge.Node().IsDocumentDomTreesRoot()) || edge.IsShortcut()) {
      uint32_t target = EdgeTarget(e) / nodeFieldCount;
      if (nodeFlags[target] & kDocumentReachableFlag) continue;
      nodeFlags[target] |= kDocumentReachableFlag;
      list.push_back(target);
    }
  }
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  while (!list.empty()) {
    uint32_t o = list.back();
    list.pop_back();
    for (uint32_t e = firstEdge[o]; e < firstEdge[o + 1]; e += edgeFieldsCount) {
      uint32_t target = EdgeTarget(e) / nodeFieldCount;
      if ((nodeFlags[target] & kDocumentReachableFlag) == 0 && EdgeType(e) != weak) {
        nodeFlags[target] |= kDocumentReachableFlag;
        list.push_back(target);
      }
    }
  }
}

Status JsHeapSnapshot::CalculateDistances() {
  distances.assign(nodeCount, noDistance);
  std::vector<uint32_t> queue(nodeCount);
  uint32_t length = 0;
  auto action = [&](int32_t distance) {
    return [this, &queue, &length, distance](const JsHeapSnapshotNode& node) {
      uint32_t o = node.Ordinal();
      if (distances[o] != noDistance) return;
      distances[o] = distance;
      queue[length++] = node.ItemIndex();
    };
  };
  ForEachRoot(action(kUserRootDistance), true);
  if (Status s = bfs_(queue, length); s.failed) return s;
  length = 0;
  ForEachRoot(action(kBaseSystemDistance), false);
  return bfs_(queue, length);
}

Status JsHeapSnapshot::bfs_(std::vector<uint32_t>& queue, uint32_t& length) {
  JsHeapSnapshotNode node = CreateNode(0);
  JsHeapSnapshotEdge edge = CreateEdge(0);
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t nodeIndex = queue[i];
    uint32_t o = nodeIndex / nodeFieldCount;
    int32_t d = distances[o] + 1;
    node.SetIndex(nodeIndex);
    for (uint32_t e = firstEdge[o]; e < firstEdge[o + 1]; e += edgeFieldsCount) {
      if (EdgeType(e) == weak) continue;
      uint32_t target = EdgeTarget(e);
      if (distances[target / nodeFieldCount] != noDistance) continue;
      edge.SetIndex(e);
      if (!DistanceEdgeFilter(node, edge)) continue;
      distances[target / nodeFieldCount] = d;
      // Each node enters the queue once, so it never outgrows nodeCount.
      queue[length++] = target;
    }
  }
  if (length > nodeCount) {
    return MakeFailure(LocatedMessage("nodes visist is larger thand nodes count", "bfs_", 647));
  }
  return MakeSuccess();
}

bool JsHeapSnapshot::DistanceEdgeFilter(const JsHeapSnapshotNode& node, const JsHeapSnapshotEdge& edge) const {
  if (node.IsHidden()) {
    return !(node.Name() == "system / NativeContext" && edge.Name() == "sloppy_function_map");
  }
  if (node.IsArray() && node.Name() == "(map descriptors)") {
    // Element edges carry their index as a number; other names are read as
    // decimal text.
    uint32_t n = edge.IsElement() || edge.IsHidden() ? edge.RawName() : static_cast<uint32_t>(edge.NameAsNumber());
    return !(n >= 2 && n % 3 == 1);
  }
  return true;
}

}  // namespace tamsel
