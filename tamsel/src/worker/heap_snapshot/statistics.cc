// Heap statistics and sample totals: summaries of a processed snapshot that
// the model keeps and the aggregate answer does not read.
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

const HeapStatistics& JsHeapSnapshot::CalculateStatistics() {
  HeapStatistics s;
  uint32_t length = CheckedUint32(nodes.size());
  JsHeapSnapshotNode node = RootNode();
  const uint32_t internal = static_cast<uint32_t>(edgeInternalType);
  for (uint32_t n = 0; n + nodeFieldCount <= length; n += nodeFieldCount) {
    uint32_t size = nodes[n + nodeSelfSizeOffset];
    if (distances[n / nodeFieldCount] >= kBaseSystemDistance) {
      s.system += size;
      continue;
    }
    uint32_t type = nodes[n + nodeTypeOffset];
    node.SetIndex(n);
    if (type == static_cast<uint32_t>(nodeNativeType)) {
      s.native += size;
    } else if (type == static_cast<uint32_t>(nodeCodeType)) {
      s.code += size;
    } else if (type == static_cast<uint32_t>(nodeConsStringType) ||
               type == static_cast<uint32_t>(nodeSlicedStringType) || node.TypeName() == "string") {
      s.stringSizes += size;
    } else if (node.Name() == "Array") {
      uint32_t arraySize = node.SelfSize();
      for (uint32_t e = node.EdgesStart(); e < node.EdgesEnd(); e += edgeFieldsCount) {
        if (EdgeType(e) == internal && strings[edges[e + edgeNameOffset]] == "elements") {
          JsHeapSnapshotNode elements = CreateNode(EdgeTarget(e));
          if (elements.RetainersCount() == 1) arraySize += elements.SelfSize();
          break;
        }
      }
      s.jsArrays += arraySize;
    }
  }
  s.total = TotalSize();
  s.v8heap = s.total - s.native;
  statistics = std::make_unique<HeapStatistics>(s);
  return *statistics;
}

void JsHeapSnapshot::BuildSamples() {
  if (samples.empty()) return;
  uint32_t n = CheckedUint32(samples.size()) / 2;
  auto totals = std::make_unique<SampleTotals>();
  totals->timestampsMs.assign(n, 0);
  totals->lastAssignedIds.assign(n, 0);
  totals->rangeSelfSizes.assign(n, 0);
  // Both positions were checked by `initialize` to be 0 or 1.
  uint32_t ts = IndexOfName(rawSnapshot->sampleFields, "timestamp_us");
  uint32_t la = IndexOfName(rawSnapshot->sampleFields, "last_assigned_id");
  for (uint32_t i = 0; i < n; ++i) {
    totals->timestampsMs[i] = samples[2 * static_cast<size_t>(i) + ts] / 1000;
    totals->lastAssignedIds[i] = samples[2 * static_cast<size_t>(i) + la];
  }
  uint32_t length = CheckedUint32(nodes.size());
  for (uint32_t node = 0; node + nodeFieldCount <= length; node += nodeFieldCount) {
    uint32_t id = nodes[node + nodeIdOffset];
    if ((id & 1) == 0) continue;
    uint32_t lo = 0;
    uint32_t hi = n;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (totals->lastAssignedIds[mid] < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < n) totals->rangeSelfSizes[lo] += nodes[node + nodeSelfSizeOffset];
  }
  sampleTotals = std::move(totals);
}

}  // namespace tamsel
