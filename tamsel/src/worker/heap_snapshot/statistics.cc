// Heap statistics and sample totals: summaries of a processed snapshot that
// the model keeps and the aggregate answer does not read.
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

// Sums node sizes into two summaries: bytes by kind of node, and bytes by allocation sample. Both
// walk the nodes by ordinal through column readers. CalculateStatistics reads `distances`, so
// these must be filled beforehand. It puts a node into the first group that fits, in the order
// system, native, code, strings, arrays; a node that fits none counts in the total alone.
// BuildSamples finds a node's sample by its id. Each result is built aside and then stored in its
// member, replacing what was there.
const HeapStatistics& JsHeapSnapshot::CalculateStatistics() {
  HeapStatistics s;
  CheckedUint32(nodes.size());
  JsHeapSnapshotNode node = RootNode();
  const uint32_t internal = static_cast<uint32_t>(edgeInternalType);
  const NarrowList::Reader sizes = nodes.Column(nodeSelfSizeOffset).Read();
  const NarrowList::Reader types = nodes.Column(nodeTypeOffset).Read();
  const NarrowList::Reader names = nodes.Column(nodeNameOffset).Read();
  // The string index of "Array", if the table has it; no other name matches.
  uint32_t arrayName = UINT32_MAX;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (strings[i] == "Array") {
      arrayName = static_cast<uint32_t>(i);
      break;
    }
  }
  for (uint32_t o = 0; o < nodeCount; ++o) {
    uint32_t size = sizes[o];
    // Distance is tested before type, so a string this far out counts as system and not as string.
    if (distances[o] >= kBaseSystemDistance) {
      s.system += size;
      continue;
    }
    uint32_t type = types[o];
    if (type == static_cast<uint32_t>(nodeNativeType)) {
      s.native += size;
    } else if (type == static_cast<uint32_t>(nodeCodeType)) {
      s.code += size;
    } else if (type == static_cast<uint32_t>(nodeConsStringType) ||
               type == static_cast<uint32_t>(nodeSlicedStringType) ||
               (type < nodeTypeNames.size() && nodeTypeNames[type] == "string")) {
      s.stringSizes += size;
    } else if (arrayName != UINT32_MAX && strings[names[o]] == "Array") {
      // SetIndex takes a word position, not an ordinal: node 3 of 7 fields starts at word 21.
      node.SetIndex(o * nodeFieldCount);
      uint32_t arraySize = node.SelfSize();
      auto [from, to] = EdgeOrdinals(o);
      for (uint32_t e = from; e < to; ++e) {
        if (EdgeWord(e, edgeTypeOffset) == internal && strings[EdgeWord(e, edgeNameOffset)] == "elements") {
          JsHeapSnapshotNode elements = CreateNode(EdgeWord(e, edgeToNodeOffset));
          // A backing store with a second retainer is left out, so shared bytes are not charged to
          // this array.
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
  // A sample takes two words; an odd last word is dropped.
  uint32_t n = CheckedUint32(samples.size()) / 2;
  auto totals = std::make_unique<SampleTotals>();
  totals->timestampsMs.assign(n, 0);
  totals->lastAssignedIds.assign(n, 0);
  totals->rangeSelfSizes.assign(n, 0);
  // Both positions were checked by `initialize` to be 0 or 1.
  uint32_t ts = IndexOfName(rawSnapshot->sampleFields, "timestamp_us");
  uint32_t la = IndexOfName(rawSnapshot->sampleFields, "last_assigned_id");
  for (uint32_t i = 0; i < n; ++i) {
    // Whole milliseconds, rounded down: 1999 becomes 1.
    totals->timestampsMs[i] = samples[2 * static_cast<size_t>(i) + ts] / 1000;
    totals->lastAssignedIds[i] = samples[2 * static_cast<size_t>(i) + la];
  }
  CheckedUint32(nodes.size());
  const NarrowList::Reader ids = nodes.Column(nodeIdOffset).Read();
  const NarrowList::Reader sizes = nodes.Column(nodeSelfSizeOffset).Read();
  for (uint32_t o = 0; o < nodeCount; ++o) {
    uint32_t id = ids[o];
    if ((id & 1) == 0) continue;
    uint32_t lo = 0;
    uint32_t hi = n;
    // Finds the first sample whose last id is not below `id`, which needs ascending ids. With last
    // ids 3 and 9, id 7 gives sample 1.
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (totals->lastAssignedIds[mid] < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // Ids above the last sample's belong to no range and are skipped.
    if (lo < n) totals->rangeSelfSizes[lo] += sizes[o];
  }
  sampleTotals = std::move(totals);
}

}  // namespace tamsel
