// Node flags, the walk over the graph roots and the distances from them.
#include <cstdio>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

// Looks through the root's direct children in edge order and returns the node index, not the
// ordinal, of the first one with this name, or kNoNode if there is none.
uint32_t JsHeapSnapshot::FindRootChild(std::string_view name) const {
  JsHeapSnapshotNode root = RootNode();
  for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += edgeFieldsCount) {
    if (CreateNode(EdgeTarget(e)).Name() == name) return EdgeTarget(e);
  }
  return kNoNode;
}

// The list is created for the largest value a node can hold, all three flags together. Each
// marking step then adds its own bit and leaves the others as they are.
void JsHeapSnapshot::CalculateFlags() {
  nodeFlags = NarrowList(nodeCount, kUserReachableFlag | kDetachedDomTreeNodeFlag | kDocumentReachableFlag);
  MarkDetachedDomTreeNodes();
  MarkUserReachableNodes();
  MarkDocumentReachableNodes();
}

// Goes exactly two levels down: from the container under the root to its trees, and from each tree
// to its direct children, which get the flag. A snapshot without the container gets no such flags.
void JsHeapSnapshot::MarkDetachedDomTreeNodes() {
  uint32_t detached = FindRootChild("(Detached DOM trees)");
  if (detached == kNoNode) return;
  JsHeapSnapshotNode trees = CreateNode(detached);
  for (uint32_t e = trees.EdgesStart(); e < trees.EdgesEnd(); e += edgeFieldsCount) {
    JsHeapSnapshotNode tree = CreateNode(EdgeTarget(e));
    if (tree.ClassName().starts_with("Detached DOM tree")) {
      for (uint32_t f = tree.EdgesStart(); f < tree.EdgesEnd(); f += edgeFieldsCount) {
        uint32_t t = OrdinalOf(EdgeTarget(f));
        nodeFlags.Set(t, nodeFlags[t] | kDetachedDomTreeNodeFlag);
      }
    }
  }
}

// A depth-first walk with its own stack, so deep object chains cannot exhaust the call stack. It
// starts from the root's non-synthetic children; the root itself is flagged only if a followed
// edge leads back to it.
void JsHeapSnapshot::MarkUserReachableNodes() {
  std::vector<uint32_t> stack;
  JsHeapSnapshotNode root = RootNode();
  for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += edgeFieldsCount) {
    if (CreateNode(EdgeTarget(e)).IsNonSynthetic()) stack.push_back(OrdinalOf(EdgeTarget(e)));
  }
  // Edges of these four types are not followed, so a node held only through them stays unflagged.
  const uint32_t hidden = static_cast<uint32_t>(edgeHiddenType);
  const uint32_t invisible = static_cast<uint32_t>(edgeInvisibleType);
  const uint32_t internal = static_cast<uint32_t>(edgeInternalType);
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  const NarrowList::Reader targets = edges.Column(edgeToNodeOffset).Read();
  const NarrowList::Reader types = edges.Column(edgeTypeOffset).Read();
  const NarrowList::Reader firstEdges = firstEdge.Read();
  const NarrowList::Writer flags = nodeFlags.Write();
  const FastDivider fields = nodeDivider_;
  const FastDivider edgeFields = edgeDivider_;
  while (!stack.empty()) {
    uint32_t o = stack.back();
    stack.pop_back();
    uint32_t word = flags[o];
    // The flag is set when a node is popped, so a node with two parents may be on the stack twice;
    // the second copy is dropped here.
    if (word & kUserReachableFlag) continue;
    flags.Set(o, word | kUserReachableFlag);
    // firstEdge holds positions in the flat edge array, while the column readers count whole
    // edges. With 3 fields per edge, position 12 is edge 4. The next node's first edge is the end
    // of this node's range.
    uint32_t to = edgeFields.Divide(firstEdges[o + 1]);
    for (uint32_t e = edgeFields.Divide(firstEdges[o]); e < to; ++e) {
      uint32_t type = types[e];
      if (type == hidden || type == invisible || type == internal || type == weak) continue;
      uint32_t target = fields.Divide(targets[e]);
      if ((flags[target] & kUserReachableFlag) == 0) stack.push_back(target);
    }
  }
}

// Unlike the user walk, this one sets the flag when a node is added to the list, and it stops only
// at weak edges; hidden, invisible and internal ones are followed.
void JsHeapSnapshot::MarkDocumentReachableNodes() {
  // Each node enters the list once: the list never holds more than nodeCount.
  NarrowList list(nodeCount, nodeCount == 0 ? 0 : nodeCount - 1);
  uint32_t length = 0;
  JsHeapSnapshotNode root = RootNode();
  for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += edgeFieldsCount) {
    JsHeapSnapshotEdge edge = CreateEdge(e);
    // The walk starts from document DOM tree roots held by element edges and from the target of
    // each shortcut edge of the root.
    if ((edge.IsElement() && edge.Node().IsDocumentDomTreesRoot()) || edge.IsShortcut()) {
      uint32_t target = OrdinalOf(EdgeTarget(e));
      // Two root edges may lead to the same node; adding it twice would break the bound on the
      // list.
      if (nodeFlags[target] & kDocumentReachableFlag) continue;
      nodeFlags.Set(target, nodeFlags[target] | kDocumentReachableFlag);
      list.Set(length++, target);
    }
  }
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  const NarrowList::Reader targets = edges.Column(edgeToNodeOffset).Read();
  const NarrowList::Reader types = edges.Column(edgeTypeOffset).Read();
  const NarrowList::Reader firstEdges = firstEdge.Read();
  const NarrowList::Writer flags = nodeFlags.Write();
  const NarrowList::Writer work = list.Write();
  const FastDivider fields = nodeDivider_;
  const FastDivider edgeFields = edgeDivider_;
  while (length > 0) {
    // Takes from the end, so the slot is free again for the targets found below.
    uint32_t o = work[--length];
    uint32_t to = edgeFields.Divide(firstEdges[o + 1]);
    for (uint32_t e = edgeFields.Divide(firstEdges[o]); e < to; ++e) {
      if (types[e] == weak) continue;
      uint32_t target = fields.Divide(targets[e]);
      uint32_t word = flags[target];
      if ((word & kDocumentReachableFlag) == 0) {
        flags.Set(target, word | kDocumentReachableFlag);
        work.Set(length++, target);
      }
    }
  }
}

// Runs two breadth-first passes over one table of codes: first from the user roots, then from the
// remaining roots. A node reached in the first pass keeps that distance, because the second skips
// nodes that already have a code.
Status JsHeapSnapshot::CalculateDistances() {
  distances = DistanceList(nodeCount);
  // Node ordinals; each node enters the queue once, so it never outgrows nodeCount.
  NarrowList queue(nodeCount, nodeCount == 0 ? 0 : nodeCount - 1);
  uint32_t length = 0;
  auto action = [&](int32_t distance) {
    return [this, &queue, &length, distance](const JsHeapSnapshotNode& node) {
      uint32_t o = node.Ordinal();
      // A root may be offered more than once, or already have a distance from the first pass; the
      // first value stands.
      if (distances[o] != noDistance) return;
      distances.Codes().Set(o, distances.Encode(distance));
      queue.Set(length++, o);
    };
  };
  ForEachRoot(action(kUserRootDistance), true);
  if (Status s = bfs_(queue, length); s.failed) return s;
  // The queue holds the nodes by rising distance: the last has the largest.
  distances.StartSecondPass(length == 0 ? 0 : distances.Codes()[queue[length - 1]]);
  // The queue is reused from its start. Nodes of the first pass are not queued again, so their
  // edges are not walked twice.
  length = 0;
  ForEachRoot(action(kBaseSystemDistance), false);
  return bfs_(queue, length);
}

// Expects the start nodes in the queue with their codes set. Entries are not removed: `length`
// grows while `i` moves forward, which handles nodes in order of distance and leaves them all in
// the queue for the caller to read.
Status JsHeapSnapshot::bfs_(NarrowList& queue, uint32_t& length) {
  JsHeapSnapshotNode node = CreateNode(0);
  JsHeapSnapshotEdge edge = CreateEdge(0);
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  const NarrowList::Reader targets = edges.Column(edgeToNodeOffset).Read();
  const NarrowList::Reader types = edges.Column(edgeTypeOffset).Read();
  const NarrowList::Reader nodeTypes = nodes.Column(nodeTypeOffset).Read();
  const NarrowList::Reader firstEdges = firstEdge.Read();
  const NarrowList::Writer work = queue.Write();
  NarrowList& codeList = distances.Codes();
  NarrowList::Writer codes = codeList.Write();
  const FastDivider fields = nodeDivider_;
  const FastDivider edgeFields = edgeDivider_;
  const uint32_t hidden = static_cast<uint32_t>(nodeHiddenType);
  const uint32_t array = static_cast<uint32_t>(nodeArrayType);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t o = work[i];
    // A node's code plus one is its children's, in either pass.
    uint32_t d = codes[o] + 1;
    // The code no longer fits the present width of the list. For example, with a mask of 255 a
    // parent code of 255 gives 256. The writer is taken again after Fit, since the old one belongs
    // to the narrower layout.
    if (d > codes.mask) {
      codeList.Fit(d);
      codes = codeList.Write();
    }
    // Only edges from hidden nodes and arrays can be turned away by the filter.
    uint32_t type = nodeTypes[o];
    // The filter reads names, which costs more than a type check, so it is left out for all other
    // node types.
    bool filtered = type == hidden || type == array;
    if (filtered) node.SetIndex(o * nodeFieldCount);
    uint32_t to = edgeFields.Divide(firstEdges[o + 1]);
    for (uint32_t e = edgeFields.Divide(firstEdges[o]); e < to; ++e) {
      if (types[e] == weak) continue;
      uint32_t target = fields.Divide(targets[e]);
      // Code 0 means no distance yet. The first edge to reach a node comes from one of the nearest
      // parents, so later edges cannot shorten the distance.
      if (codes[target] != 0) continue;
      if (filtered) {
        edge.SetIndex(e * edgeFieldsCount);
        // A refused edge leaves its target without a code, so another edge may still reach it.
        if (!DistanceEdgeFilter(node, edge)) continue;
      }
      codes.Set(target, d);
      work.Set(length++, target);
    }
  }
  if (length > nodeCount) {
    return MakeFailure(LocatedMessage("nodes visist is larger thand nodes count", "bfs_", 647));
  }
  return MakeSuccess();
}

// Returns false for an edge that distances must not be counted through. Only two cases are
// refused: one named edge of the native context, and certain entries of map descriptor arrays.
bool JsHeapSnapshot::DistanceEdgeFilter(const JsHeapSnapshotNode& node, const JsHeapSnapshotEdge& edge) const {
  if (node.IsHidden()) {
    return !(node.Name() == "system / NativeContext" && edge.Name() == "sloppy_function_map");
  }
  if (node.IsArray() && node.Name() == "(map descriptors)") {
    // Element edges carry their index as a number; other names are read as
    // decimal text.
    uint32_t n = edge.IsElement() || edge.IsHidden() ? edge.RawName() : static_cast<uint32_t>(edge.NameAsNumber());
    // Refuses every third entry from 4 on: 4, 7 and 10 leave remainder 1. Entry 1 does too but is
    // below 2 and passes, as do 2, 3, 5 and 6.
    return !(n >= 2 && n % 3 == 1);
  }
  return true;
}

}  // namespace tamsel
