// Post order, dominator tree, retained sizes and dominated-node lists.
#include <algorithm>
#include <cstdio>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

namespace {

// The document rule of the walk and the dominators (beside the edge rule,
// IsEssentialEdge): no edge from outside the document into it unless it
// starts at the root.
struct DocumentRule {
  explicit DocumentRule(const JsHeapSnapshot& s)
      : root(s.OrdinalOf(s.rootNodeIndex)), everyNode(s.nodeFlags.empty()), flags(s.nodeFlags.Read()) {}

  bool InDocument(uint32_t o) const { return everyNode || (flags[o] & kDocumentReachableFlag) != 0; }
  // Whether edges from `source` may lead into the document.
  bool EntersDocument(uint32_t source) const { return source == root || InDocument(source); }

  const uint32_t root;
  const bool everyNode;
  const NarrowList::Reader flags;
};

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
  const NarrowList::Reader targets = edges.Column(edgeToNodeOffset).Read();
  const NarrowList::Reader types = edges.Column(edgeTypeOffset).Read();
  const NarrowList::Reader firstEdges = firstEdge.Read();
  const NarrowList::Writer number = order.number.Write();
  const NarrowList::Writer vertex = order.vertex.Write();
  const NarrowList::Writer parent = order.parent.Write();
  const FastDivider fields = nodeDivider_;
  const FastDivider edgeFields = edgeDivider_;
  const DocumentRule rule(*this);
  // The path of the walk: each node's number, its ordinal, and the next of
  // its edge ordinals to look at and the end of them. It grows as deep as
  // the walk goes.
  struct Step {
    uint32_t number, ordinal, edge, end;
  };
  std::vector<Step> path;
  uint32_t count = 0;
  auto start = [&](uint32_t o, uint32_t parentNumber) {
    ++count;
    number.Set(o, count);
    vertex.Set(count, o);
    parent.Set(count, parentNumber);
    path.push_back(Step{count, o, edgeFields.Divide(firstEdges[o]), edgeFields.Divide(firstEdges[o + 1])});
  };
  // Walks from the node just started until the path is empty again.
  auto walk = [&]() {
    while (!path.empty()) {
      Step& top = path.back();
      const bool entersDocument = rule.EntersDocument(top.ordinal);
      const uint32_t source = top.ordinal * nodeFieldCount;
      uint32_t e = top.edge;
      for (; e < top.end; ++e) {
        if (!IsEssentialEdge(source, types[e])) continue;
        uint32_t t = fields.Divide(targets[e]);
        if (number[t] != 0 || (!entersDocument && rule.InDocument(t))) continue;
        break;
      }
      if (e == top.end) {
        path.pop_back();
        continue;
      }
      top.edge = e + 1;
      start(fields.Divide(targets[e]), top.number);
    }
  };
  start(rootOrdinal, 0);
  walk();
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
    for (size_t k = orphans.size(); k-- > 0;) {
      start(orphans[k], 1);
      walk();
    }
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
  for (uint32_t i = 0; i < n && count < n; ++i) {
    if (number[i] != 0) continue;
    number.Set(i, ++count);
    vertex.Set(count, i);
  }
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
  // semi and label are set for a node when the loop below comes to it; until
  // then its semi-dominator is its own number.
  NarrowList semiList(static_cast<size_t>(count) + 1, count);
  NarrowList labelList(static_cast<size_t>(count) + 1, count);
  NarrowList ancestorList(static_cast<size_t>(count) + 1, count);
  const NarrowList::Writer semi = semiList.Write();
  const NarrowList::Writer label = labelList.Write();
  const NarrowList::Writer ancestor = ancestorList.Write();
  const NarrowList::Reader vertex = order.vertex.Read();
  const NarrowList::Reader number = order.number.Read();
  const NarrowList::Reader parent = order.parent.Read();
  const NarrowList::Reader first = firstRetainer.Read();
  const NarrowList::Reader entries = retainers.Read();
  const DocumentRule rule(*this);
  std::vector<uint32_t> path;
  // The smallest semi-dominator on the forest path above v, compressing
  // that path. label holds for each node in the forest the smallest
  // semi-dominator between it and the node its ancestor link leads to.
  auto eval = [&](uint32_t v) {
    for (uint32_t u = v; ancestor[ancestor[u]] != 0; u = ancestor[u]) path.push_back(u);
    while (!path.empty()) {
      uint32_t u = path.back();
      path.pop_back();
      uint32_t a = ancestor[u];
      uint32_t above = label[a];
      if (above < label[u]) label.Set(u, above);
      ancestor.Set(u, ancestor[a]);
    }
    return label[v];
  };
  for (uint32_t w = count; w > 1; --w) {
    uint32_t o = vertex[w];
    uint32_t best = w;
    uint32_t strong = 0;  // retainers the edge rule keeps
    const bool inDocument = rule.InDocument(o);
    const uint32_t end = first[o + 1];
    for (uint32_t r = first[o]; r < end; ++r) {
      uint32_t entry = entries[r];
      if ((entry & kRetainerEssential) == 0) continue;
      uint32_t source = entry >> 2;
      ++strong;
      if (best == 1) continue;
      uint32_t v = number[source];
      if (v > count || (inDocument && !rule.EntersDocument(source))) continue;
      // A node not reached yet (numbered below w) is its own semi-dominator;
      // one reached lies in the forest, where eval finds the smallest above it.
      best = std::min(best, v > w ? eval(v) : v);
    }
    // A node the root took over.
    if (strong == 0) best = 1;
    semi.Set(w, best);
    label.Set(w, best);
    ancestor.Set(w, parent[w]);
  }
  labelList.Free();
  // Immediate dominators, parents first.
  const NarrowList::Writer& idom = ancestor;
  idom.Set(1, 1);
  for (uint32_t w = 2; w <= count; ++w) {
    uint32_t d = parent[w];
    uint32_t s = semi[w];
    while (d > s) d = idom[d];
    idom.Set(w, d);
  }
  semiList.Free();
  order.parent.Free();
  order.number.Free();
  NarrowList table(n, n == 0 ? 0 : n - 1);
  const NarrowList::Writer out = table.Write();
  for (uint32_t o = 0; o < n; ++o) out.Set(o, rootOrdinal);
  for (uint32_t w = 1; w <= count; ++w) out.Set(vertex[w], vertex[idom[w]]);
  return table;
}

// Every dominated node comes after its dominator in the depth-first order,
// so the order backwards adds each retained size once it is complete.
void JsHeapSnapshot::CalculateRetainedSizes(const DepthFirstOrder& order) {
  const NarrowList::Reader selfSizes = nodes.Column(nodeSelfSizeOffset).Read();
  uint64_t total = 0;
  for (uint32_t o = 0; o < nodeCount; ++o) total += selfSizes[o];
  // Every sum is at most the total, or wraps in 32 bits when that does not fit.
  retainedSizes = NarrowList(nodeCount, static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
  const NarrowList::Writer sizes = retainedSizes.Write();
  for (uint32_t o = 0; o < nodeCount; ++o) sizes.Set(o, selfSizes[o]);
  if (nodeCount == 1) return;
  const uint32_t rootOrdinal = OrdinalOf(rootNodeIndex);
  const NarrowList::Reader vertex = order.vertex.Read();
  const NarrowList::Reader dominators = dominatorTable.Read();
  // Nodes the walk missed dominate nothing.
  for (uint32_t w = order.count + 1; w <= nodeCount; ++w) {
    uint32_t o = vertex[w];
    sizes.Set(rootOrdinal, sizes[rootOrdinal] + sizes[o]);
  }
  for (uint32_t w = order.count; w > 1; --w) {
    uint32_t o = vertex[w];
    uint32_t d = dominators[o];
    sizes.Set(d, sizes[d] + sizes[o]);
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
  const NarrowList::Writer first = firstDominated.Write();
  const NarrowList::Writer list = dominatedList.Write();
  const NarrowList::Reader dominators = dominatorTable.Read();
  for (uint32_t o = from; o < to; ++o) {
    uint32_t d = dominators[o];
    first.Set(d, first[d] + 1);
  }
  uint32_t end = 0;
  for (uint32_t j = 0; j < nodeCount; ++j) {
    end += first[j];
    first.Set(j, end);
  }
  first.Set(nodeCount, listLength);
  for (uint32_t o = from; o < to; ++o) {
    uint32_t d = dominators[o];
    uint32_t slot = first[d] - 1;
    first.Set(d, slot);
    list.Set(slot, o * nodeFieldCount);
  }
  return MakeSuccess();
}

}  // namespace tamsel
