// Post order, dominator tree, retained sizes and dominated-node lists.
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

std::vector<uint32_t> JsHeapSnapshot::BuildDominatorTree(const std::vector<uint32_t>& ordinalByPostOrder,
                                                         const std::vector<uint32_t>& postOrderByOrdinal) {
  std::vector<uint32_t> flags = DocumentReachableFlags();
  auto documentReachable = [&](uint32_t o) { return flags.empty() || (flags[o] & kDocumentReachableFlag) != 0; };
  const uint32_t n = CheckedUint32(ordinalByPostOrder.size());
  const uint32_t rootPosition = n - 1;
  const uint32_t noEntry = n;
  std::vector<uint32_t> dominators(n, noEntry);
  dominators[rootPosition] = rootPosition;
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  const uint32_t shortcut = static_cast<uint32_t>(edgeShortcutType);
  // A dominator always stands later in the post order than the node it
  // dominates; a step that would not climb goes to the root, so the
  // intersection always ends.
  auto up = [&](uint32_t position) {
    uint32_t next = dominators[position];
    return next > position ? next : rootPosition;
  };
  // Full passes until one changes nothing: a change high up a retainer's
  // dominator chain can change the intersection of nodes that do not retain
  // the changed node directly, so no node may be left out of a pass.
  // Each pass can only move dominators up their chains, so the passes end;
  // the bound keeps a damaged file from looping the host.
  uint64_t passesLeft = static_cast<uint64_t>(n) + 2;
  for (bool changed = true; changed && passesLeft > 0; --passesLeft) {
    changed = false;
    for (uint32_t p = rootPosition; p-- > 0;) {
      if (dominators[p] == rootPosition) continue;
      uint32_t o = ordinalByPostOrder[p];
      bool targetReachable = documentReachable(o);
      uint32_t newDominator = noEntry;
      bool orphan = true;
      for (uint32_t r = firstRetainer[o]; r < firstRetainer[o + 1]; ++r) {
        uint32_t type = EdgeType(retainerEdges[r]);
        uint32_t retainer = retainerNodes[r];
        if (type == weak || (type == shortcut && retainer != rootNodeIndex)) continue;
        orphan = false;
        uint32_t retainerOrdinal = retainer / nodeFieldCount;
        if (retainer != rootNodeIndex && !documentReachable(retainerOrdinal) && targetReachable) continue;
        uint32_t position = postOrderByOrdinal[retainerOrdinal];
        if (dominators[position] == noEntry) continue;
        if (newDominator == noEntry) {
          newDominator = position;
        } else {
          while (position != newDominator) {
            while (position < newDominator) position = up(position);
            while (newDominator < position) newDominator = up(newDominator);
          }
        }
        if (newDominator == rootPosition) break;
      }
      if (orphan) newDominator = rootPosition;
      if (newDominator != noEntry && newDominator != dominators[p]) {
        dominators[p] = newDominator;
        changed = true;
      }
    }
  }
  std::vector<uint32_t> table(n);
  for (uint32_t p = 0; p < n; ++p) {
    // A node without a usable retainer that ever got a dominator (an
    // unreachable cycle, or one reached only over an edge the document rule
    // rejects) hangs from the root.
    uint32_t d = dominators[p] == noEntry ? rootPosition : dominators[p];
    table[ordinalByPostOrder[p]] = ordinalByPostOrder[d];
  }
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
