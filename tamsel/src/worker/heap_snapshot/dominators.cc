// Post order, dominator tree, retained sizes and dominated-node lists.
#include <algorithm>
#include <cstdio>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

namespace {

// Whether the walk follows the edge of `type` from ordinal `source` to `target`.
bool Follows(const JsHeapSnapshot& s, uint32_t source, uint32_t type, uint32_t target, uint32_t rootOrdinal) {
  if (!s.IsEssentialEdge(source * s.nodeFieldCount, type)) return false;
  return source == rootOrdinal || s.DocumentReachable(source) || !s.DocumentReachable(target);
}

}  // namespace

// A depth-first walk from the root over the edges the dominators use: no
// weak edges, shortcuts only from the root, and no edge from outside the
// document into it unless it starts at the root. Nodes it misses whose
// retainers are all weak or shortcuts are walked from next, as if the root
// had an edge to each; what is still missed is reported.
DepthFirstOrder JsHeapSnapshot::BuildDepthFirstOrder() {
  const uint32_t n = nodeCount;
  const uint32_t rootOrdinal = OrdinalOf(rootNodeIndex);
  DepthFirstOrder order;
  order.number = NarrowList(n, n);
  order.vertex = NarrowList(static_cast<size_t>(n) + 1, n == 0 ? 0 : n - 1);
  order.parent = NarrowList(static_cast<size_t>(n) + 1, n);
  // The next edge ordinal to look at, by number, for the nodes on the path.
  NarrowList nextEdge(static_cast<size_t>(n) + 1, edgeCount);
  const NarrowList& targets = edges.Column(edgeToNodeOffset);
  const NarrowList& types = edges.Column(edgeTypeOffset);
  uint32_t count = 0;
  auto start = [&](uint32_t o, uint32_t parentNumber) {
    ++count;
    order.number.Set(o, count);
    order.vertex.Set(count, o);
    order.parent.Set(count, parentNumber);
    nextEdge.Set(count, EdgeOrdinal(firstEdge[o]));
    return count;
  };
  // Walks from the node numbered `from` until the walk is back at it and
  // it has no edge left.
  auto walk = [&](uint32_t from) {
    uint32_t u = from;
    for (;;) {
      uint32_t o = order.vertex[u];
      uint32_t e = nextEdge[u];
      uint32_t end = EdgeOrdinal(firstEdge[o + 1]);
      uint32_t child = 0;
      for (; e < end; ++e) {
        uint32_t t = nodeDivider_.Divide(targets[e]);
        if (order.number[t] != 0 || !Follows(*this, o, types[e], t, rootOrdinal)) continue;
        nextEdge.Set(u, e + 1);
        child = start(t, u);
        break;
      }
      if (child != 0) {
        u = child;
        continue;
      }
      nextEdge.Set(u, end);
      if (u == from) return;
      u = order.parent[u];
    }
  };
  walk(start(rootOrdinal, 0));
  if (count < n) {
    ProblemReport report;
    report.title = "Heap snashot: " + std::to_string(n - count) +
                   " nodes are unreachable from the root. The following nodes have only weak retainers:";
    std::vector<uint32_t> orphans;
    for (uint32_t i = 0; i < n; ++i) {
      if (order.number[i] != 0 || !HasOnlyWeakRetainers(i)) continue;
      orphans.push_back(i);
      JsHeapSnapshotNode node = CreateNode(i * nodeFieldCount);
      std::string line = std::string(node.Name()) + " @" + std::to_string(node.Id()) + " weak retainers: ";
      for (uint32_t p = firstRetainer[i]; p < firstRetainer[i + 1]; ++p) {
        JsHeapSnapshotNode retainer = CreateNode(RetainerNode(p));
        line += std::string(retainer.Name()) + " @" + std::to_string(retainer.Id()) + "." +
                CreateEdge(RetainerEdge(p)).Name() + ", ";
      }
      report.lines.push_back(std::move(line));
    }
    if (verbose) std::fprintf(stderr, "%s\n", ProblemReportText(report).c_str());
    // No walk reaches another of these nodes (nothing the walk follows
    // leads to them); they are walked from the highest ordinal down.
    for (size_t k = orphans.size(); k-- > 0;) walk(start(orphans[k], 1));
  }
  if (count < n) {
    ProblemReport report;
    report.title = "Still found " + std::to_string(n - count) + " unreachable nodes in heap snapshot:";
    for (uint32_t i = 0; i < n; ++i) {
      if (order.number[i] != 0) continue;
      JsHeapSnapshotNode node = CreateNode(i * nodeFieldCount);
      report.lines.push_back(std::string(node.Name()) + " @" + std::to_string(node.Id()));
    }
    std::fputs(ProblemReportText(report).c_str(), stderr);
  }
  order.count = count;
  return order;
}

// The dominators of the graph the depth-first walk follows, in which the
// root has an edge to every node whose retainers are all weak edges or
// shortcuts from other nodes than the root. Nodes that graph does not
// reach hang from the root.
//
// Semi-dominators by the method of Lengauer and Tarjan, with path
// compression; then each immediate dominator as the nearest common ancestor
// of the node's parent and semi-dominator in the dominator tree built so far
// (the semi-NCA form). The tables are indexed by depth-first number, 1 for
// the root; 0 means none.
NarrowList JsHeapSnapshot::BuildDominatorTree(DepthFirstOrder& order) {
  const uint32_t n = nodeCount;
  const uint32_t count = order.count;
  const uint32_t rootOrdinal = OrdinalOf(rootNodeIndex);
  NarrowList semi(static_cast<size_t>(count) + 1, count);
  NarrowList label(static_cast<size_t>(count) + 1, count);
  NarrowList ancestor(static_cast<size_t>(count) + 1, count);
  for (uint32_t v = 1; v <= count; ++v) {
    semi.Set(v, v);
    label.Set(v, v);
  }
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
      if (semi[label[a]] < semi[label[u]]) label.Set(u, label[a]);
      ancestor.Set(u, ancestor[a]);
    }
    return label[v];
  };
  for (uint32_t w = count; w > 1; --w) {
    uint32_t o = order.vertex[w];
    uint32_t best = semi[w];
    uint32_t strong = 0;  // retainers other than weak edges and shortcuts
    for (uint32_t r = firstRetainer[o]; r < firstRetainer[o + 1]; ++r) {
      uint32_t entry = retainers[r];
      uint32_t source = entry >> 2;
      uint32_t kind = entry & 3;
      if (kind == kRetainerWeak || (kind == kRetainerShortcut && source != rootOrdinal)) continue;
      ++strong;
      if (best == 1) continue;
      uint32_t v = order.number[source];
      if (v == 0 || (source != rootOrdinal && !DocumentReachable(source) && DocumentReachable(o))) continue;
      best = std::min(best, semi[eval(v)]);
    }
    // A node the root took over.
    if (strong == 0) best = 1;
    semi.Set(w, best);
    ancestor.Set(w, order.parent[w]);
  }
  label.Free();
  // Immediate dominators, parents first.
  NarrowList& idom = ancestor;
  idom.Set(1, 1);
  for (uint32_t w = 2; w <= count; ++w) {
    uint32_t d = order.parent[w];
    while (d > semi[w]) d = idom[d];
    idom.Set(w, d);
  }
  semi.Free();
  order.parent.Free();
  NarrowList table(n, n == 0 ? 0 : n - 1);
  for (uint32_t o = 0; o < n; ++o) table.Set(o, rootOrdinal);
  for (uint32_t w = 1; w <= count; ++w) table.Set(order.vertex[w], order.vertex[idom[w]]);
  return table;
}

// Every dominated node comes after its dominator in the depth-first order,
// so the order backwards adds each retained size once it is complete.
void JsHeapSnapshot::CalculateRetainedSizes(const DepthFirstOrder& order) {
  const NarrowList& selfSizes = nodes.Column(nodeSelfSizeOffset);
  uint64_t total = 0;
  for (uint32_t o = 0; o < nodeCount; ++o) total += selfSizes[o];
  retainedSizes = NarrowList(nodeCount, static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
  for (uint32_t o = 0; o < nodeCount; ++o) retainedSizes.Set(o, selfSizes[o]);
  if (nodeCount == 1) return;
  const uint32_t rootOrdinal = OrdinalOf(rootNodeIndex);
  // Nodes the walk missed dominate nothing.
  for (uint32_t o = 0; o < nodeCount; ++o) {
    if (order.number[o] == 0) retainedSizes.Set(rootOrdinal, retainedSizes[rootOrdinal] + retainedSizes[o]);
  }
  for (uint32_t w = order.count; w > 1; --w) {
    uint32_t o = order.vertex[w];
    uint32_t d = dominatorTable[o];
    retainedSizes.Set(d, retainedSizes[d] + retainedSizes[o]);
  }
}

Status JsHeapSnapshot::buildDominatedNodes_() {
  const uint32_t rootOrdinal = OrdinalOf(rootNodeIndex);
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
  // Counts first; then each entry holds the end of its range, which the
  // fill moves back to the range's start. Filling in increasing ordinal
  // order from the ends lists each range in decreasing ordinal order.
  const uint32_t listLength = nodeCount - 1;
  firstDominated = NarrowList(static_cast<size_t>(nodeCount) + 1, listLength);
  dominatedList = NarrowList(listLength, listLength * nodeFieldCount);
  for (uint32_t o = from; o < to; ++o) {
    uint32_t d = dominatorTable[o];
    firstDominated.Set(d, firstDominated[d] + 1);
  }
  uint32_t end = 0;
  for (uint32_t j = 0; j < nodeCount; ++j) {
    end += firstDominated[j];
    firstDominated.Set(j, end);
  }
  firstDominated.Set(nodeCount, listLength);
  for (uint32_t o = from; o < to; ++o) {
    uint32_t d = dominatorTable[o];
    uint32_t slot = firstDominated[d] - 1;
    firstDominated.Set(d, slot);
    dominatedList.Set(slot, o * nodeFieldCount);
  }
  return MakeSuccess();
}

}  // namespace tamsel
