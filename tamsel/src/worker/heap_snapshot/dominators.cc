// Post order, dominator tree, retained sizes and dominated-node lists.
#include <algorithm>
#include <cstdio>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

PostOrderIndex JsHeapSnapshot::BuildPostOrderIndex() {
  std::vector<uint32_t> flags = DocumentReachableFlags();
  auto documentReachable = [&](uint32_t o) { return flags.empty() || (flags[o] & kDocumentReachableFlag) != 0; };
  PostOrderIndex order;
  order.ordinalByPostOrder.assign(nodeCount, 0);
  order.postOrderByOrdinal.assign(nodeCount, 0);
  std::vector<uint32_t> nodeStack(nodeCount);
  std::vector<uint32_t> edgeStack(nodeCount);
  BitVector visited(nodeCount);
  const uint32_t rootOrdinal = rootNodeIndex / nodeFieldCount;
  uint32_t top = 0;  // entries on the stacks
  nodeStack[0] = rootOrdinal;
  edgeStack[0] = firstEdge[rootOrdinal];
  top = 1;
  visited.Set(rootOrdinal);
  uint32_t counter = 0;
  auto place = [&](uint32_t o) {
    order.postOrderByOrdinal[o] = counter;
    order.ordinalByPostOrder[counter] = o;
    ++counter;
  };
  for (int walk = 1;; ++walk) {
    while (top > 0) {
      uint32_t n = nodeStack[top - 1];
      uint32_t e = edgeStack[top - 1];
      if (e < firstEdge[n + 1]) {
        edgeStack[top - 1] = e + edgeFieldsCount;
        uint32_t nodeIndex = n * nodeFieldCount;
        if (!IsEssentialEdge(nodeIndex, EdgeType(e))) continue;
        uint32_t target = EdgeTarget(e) / nodeFieldCount;
        if (visited.Has(target)) continue;
        if (nodeIndex != rootNodeIndex && !documentReachable(n) && documentReachable(target)) continue;
        nodeStack[top] = target;
        edgeStack[top] = firstEdge[target];
        ++top;
        visited.Set(target);
      } else {
        place(n);
        --top;
      }
    }
    if (counter == nodeCount) return order;
    uint32_t unreached = nodeCount - counter;
    --counter;  // the root's last position is given again
    if (walk == 1) {
      ProblemReport report;
      report.title = "Heap snashot: " + std::to_string(unreached) +
                     " nodes are unreachable from the root. The following nodes have only weak retainers:";
      nodeStack[0] = rootOrdinal;
      edgeStack[0] = firstEdge[rootOrdinal + 1];
      top = 1;
      for (uint32_t i = 0; i < nodeCount; ++i) {
        if (visited.Has(i) || !HasOnlyWeakRetainers(i)) continue;
        nodeStack[top] = i;
        edgeStack[top] = firstEdge[i];
        ++top;
        visited.Set(i);
        JsHeapSnapshotNode node = CreateNode(i * nodeFieldCount);
        std::string line = std::string(node.Name()) + " @" + std::to_string(node.Id()) + " weak retainers: ";
        for (uint32_t p = firstRetainer[i]; p < firstRetainer[i + 1]; ++p) {
          JsHeapSnapshotNode retainer = CreateNode(retainerNodes[p]);
          line += std::string(retainer.Name()) + " @" + std::to_string(retainer.Id()) + "." +
                  CreateEdge(retainerEdges[p]).Name() + ", ";
        }
        report.lines.push_back(std::move(line));
      }
      if (verbose) std::fprintf(stderr, "%s\n", ProblemReportText(report).c_str());
      continue;
    }
    ProblemReport report;
    report.title = "Still found " + std::to_string(unreached) + " unreachable nodes in heap snapshot:";
    for (uint32_t i = 0; i < nodeCount; ++i) {
      if (visited.Has(i)) continue;
      JsHeapSnapshotNode node = CreateNode(i * nodeFieldCount);
      report.lines.push_back(std::string(node.Name()) + " @" + std::to_string(node.Id()));
      place(i);
    }
    place(rootOrdinal);
    std::fputs(ProblemReportText(report).c_str(), stderr);
    return order;
  }
}

// The dominators are those of the graph of the edges the post order follows
// (no weak edges, shortcuts only from the root, no edge from outside the
// document into it unless it starts at the root), to which every node whose
// retainers are all weak or shortcuts from other nodes is joined by an edge
// from the root. Nodes that graph does not reach hang from the root.
//
// Semi-dominators by the method of Lengauer and Tarjan, with path
// compression, over a depth-first numbering; then each immediate dominator
// as the nearest common ancestor of the node's parent and semi-dominator in
// the dominator tree built so far (the "semi-NCA" form). Every array below
// is indexed by the depth-first number, 1 for the root; 0 means none.
std::vector<uint32_t> JsHeapSnapshot::BuildDominatorTree(const std::vector<uint32_t>&,
                                                         const std::vector<uint32_t>&) {
  std::vector<uint32_t> flags = DocumentReachableFlags();
  auto documentReachable = [&](uint32_t o) { return flags.empty() || (flags[o] & kDocumentReachableFlag) != 0; };
  const uint32_t n = nodeCount;
  const uint32_t rootOrdinal = rootNodeIndex / nodeFieldCount;
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  const uint32_t shortcut = static_cast<uint32_t>(edgeShortcutType);
  // Whether the edge from `source` (an ordinal) to `target` is followed.
  auto follows = [&](uint32_t source, uint32_t type, uint32_t target) {
    if (!IsEssentialEdge(source * nodeFieldCount, type)) return false;
    return source == rootOrdinal || documentReachable(source) || !documentReachable(target);
  };
  // A node without a retainer other than weak edges and shortcuts from
  // nodes other than the root.
  auto orphan = [&](uint32_t o) {
    for (uint32_t r = firstRetainer[o]; r < firstRetainer[o + 1]; ++r) {
      uint32_t type = EdgeType(retainerEdges[r]);
      if (!(type == weak || (type == shortcut && retainerNodes[r] != rootNodeIndex))) return false;
    }
    return true;
  };

  std::vector<uint32_t> number(n, 0);     // ordinal -> depth-first number
  std::vector<uint32_t> vertex(n + 1, 0);  // number -> ordinal
  std::vector<uint32_t> parent(n + 1, 0);
  uint32_t count = 0;
  {
    std::vector<uint32_t> nodeStack;
    std::vector<uint32_t> edgeStack;
    auto start = [&](uint32_t o, uint32_t parentNumber) {
      number[o] = ++count;
      vertex[count] = o;
      parent[count] = parentNumber;
      nodeStack.push_back(o);
      edgeStack.push_back(firstEdge[o]);
    };
    auto walk = [&]() {
      while (!nodeStack.empty()) {
        uint32_t o = nodeStack.back();
        uint32_t e = edgeStack.back();
        if (e >= firstEdge[o + 1]) {
          nodeStack.pop_back();
          edgeStack.pop_back();
          continue;
        }
        edgeStack.back() = e + edgeFieldsCount;
        uint32_t target = EdgeTarget(e) / nodeFieldCount;
        if (number[target] != 0 || !follows(o, EdgeType(e), target)) continue;
        start(target, number[o]);
      }
    };
    start(rootOrdinal, 0);
    walk();
    for (uint32_t o = 0; o < n; ++o) {
      if (number[o] != 0 || !orphan(o)) continue;
      start(o, 1);
      walk();
    }
  }

  std::vector<uint32_t> semi(count + 1);
  std::vector<uint32_t> label(count + 1);
  std::vector<uint32_t> ancestor(count + 1, 0);
  for (uint32_t v = 1; v <= count; ++v) semi[v] = label[v] = v;
  std::vector<uint32_t> path;
  // The vertex of smallest semi-dominator on the forest path above v,
  // compressing that path.
  auto eval = [&](uint32_t v) {
    if (ancestor[v] == 0) return v;
    for (uint32_t u = v; ancestor[ancestor[u]] != 0; u = ancestor[u]) path.push_back(u);
    while (!path.empty()) {
      uint32_t u = path.back();
      path.pop_back();
      uint32_t a = ancestor[u];
      if (semi[label[a]] < semi[label[u]]) label[u] = label[a];
      ancestor[u] = ancestor[a];
    }
    return label[v];
  };
  for (uint32_t w = count; w > 1; --w) {
    uint32_t o = vertex[w];
    uint32_t best = semi[w];
    if (parent[w] == 1 && orphan(o)) best = 1;
    for (uint32_t r = firstRetainer[o]; r < firstRetainer[o + 1] && best > 1; ++r) {
      uint32_t source = retainerNodes[r] / nodeFieldCount;
      uint32_t v = number[source];
      if (v == 0 || !follows(source, EdgeType(retainerEdges[r]), o)) continue;
      best = std::min(best, semi[eval(v)]);
    }
    semi[w] = best;
    ancestor[w] = parent[w];
  }
  // Immediate dominators, parents first.
  std::vector<uint32_t>& idom = ancestor;
  idom[1] = 1;
  for (uint32_t w = 2; w <= count; ++w) {
    uint32_t d = parent[w];
    while (d > semi[w]) d = idom[d];
    idom[w] = d;
  }
  std::vector<uint32_t> table(n, rootOrdinal);
  for (uint32_t w = 1; w <= count; ++w) table[vertex[w]] = vertex[idom[w]];
  return table;
}

void JsHeapSnapshot::CalculateRetainedSizes(const std::vector<uint32_t>& ordinalByPostOrder) {
  for (uint32_t o = 0; o < nodeCount; ++o) {
    retainedSizes[o] = nodes[static_cast<size_t>(o) * nodeFieldCount + nodeSelfSizeOffset];
  }
  if (nodeCount == 1) return;
  for (uint32_t p = 0; p + 1 < nodeCount; ++p) {
    uint32_t o = ordinalByPostOrder[p];
    retainedSizes[dominatorTable[o]] += retainedSizes[o];
  }
}

Status JsHeapSnapshot::buildDominatedNodes_() {
  const uint32_t rootOrdinal = rootNodeIndex / nodeFieldCount;
  uint32_t from = 0;
  uint32_t to = 0;  // ordinals to place: from .. to - 1
  if (rootOrdinal == 0) {
    from = 1;
    to = nodeCount;
  } else if (rootOrdinal == nodeCount - 1) {
    from = 0;
    to = nodeCount - 1;
  } else {
    return MakeFailure(
        LocatedMessage("Root node is expected to be either first or last", "buildDominatedNodes_", 1119));
  }
  for (uint32_t o = from; o < to; ++o) ++firstDominated[dominatorTable[o]];
  const uint32_t listLength = CheckedUint32(dominatedList.size());
  uint32_t start = 0;
  for (uint32_t j = 0; j < nodeCount; ++j) {
    uint32_t count = firstDominated[j];
    // The list slot at a range's start holds the countdown of its fill.
    if (start < listLength) dominatedList[start] = count;
    firstDominated[j] = start;
    start += count;
  }
  firstDominated[nodeCount] = listLength;
  for (uint32_t o = from; o < to; ++o) {
    uint32_t begin = firstDominated[dominatorTable[o]];
    uint32_t k = --dominatedList[begin];
    dominatedList[begin + k] = o * nodeFieldCount;
  }
  return MakeSuccess();
}

}  // namespace tamsel
