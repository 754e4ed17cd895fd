// Comparison of two snapshots of one heap class by class through node ids.
#include <algorithm>

#include "tamsel/src/worker/heap_snapshot/class_aggregation.h"
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {
namespace {

// Every node, with its class lists ordered by id.
Aggregates AllObjects(const JsHeapSnapshot& snapshot) {
  // DiffClass walks two lists in step by id, so it depends on this order for the base data as well
  // as for the current snapshot.
  AllNodesFilter all;
  all.key = "allObjects";
  return AggregatesFor(snapshot, true, all);
}

}  // namespace

ClassDiffDataMap JsHeapSnapshot::BuildClassDiffData() {
  if (!classDiffDataCache.empty()) return classDiffDataCache;
  Aggregates a = AllObjects(*this);
  JsHeapSnapshotNode node = RootNode();
  for (const auto& [name, aggregate] : a.byClassName) {
    ClassDiffData data;
    // The three lists run in parallel: position k describes the same node in each.
    data.nodeIndexes = aggregate->nodeIndexes;
    data.nodeIds.reserve(data.nodeIndexes.size());
    data.nodeSelfSizes.reserve(data.nodeIndexes.size());
    for (uint32_t nodeIndex : data.nodeIndexes) {
      node.SetIndex(nodeIndex);
      data.nodeIds.push_back(node.Id());
      data.nodeSelfSizes.push_back(node.SelfSize());
    }
    classDiffDataCache.insert_or_assign(name, std::move(data));
  }
  return classDiffDataCache;
}

ClassDiffMap JsHeapSnapshot::CalculateSnapshotDiff(const std::string& baseSnapshotId, const ClassDiffDataMap& baseData) {
  // The cache goes by the base id alone and ignores baseData on a hit, so one id must stand for
  // the same base data on every call.
  if (auto cached = snapshotDiffCache.find(baseSnapshotId); cached != snapshotDiffCache.end()) return cached->second;
  ClassDiffMap result;
  Aggregates a = AllObjects(*this);
  for (const auto& [name, base] : baseData) {
    auto found = a.byClassName.find(name);
    // A class that is gone from this snapshot is passed as null, which makes all its base nodes
    // count as lost.
    std::unique_ptr<ClassDiff> d = DiffClass(base, found == a.byClassName.end() ? nullptr : found->second);
    if (d) result.insert_or_assign(name, std::move(d));
  }
  // Classes found only in this snapshot are compared with an empty base, so all their nodes count
  // as gained.
  const ClassDiffData none;
  for (const auto& [name, aggregate] : a.byClassName) {
    if (baseData.contains(name)) continue;
    if (std::unique_ptr<ClassDiff> d = DiffClass(none, aggregate)) result.insert_or_assign(name, std::move(d));
  }
  snapshotDiffCache.emplace(baseSnapshotId, result);
  return result;
}

std::unique_ptr<ClassDiff> JsHeapSnapshot::DiffClass(const ClassDiffData& base, const ClassAggregate* aggregate) const {
  const uint32_t l = CheckedUint32(base.nodeIds.size());
  const uint32_t m = aggregate == nullptr ? 0 : CheckedUint32(aggregate->nodeIndexes.size());
  // The three base lists are indexed together.
  const uint32_t baseLength =
      std::min({l, CheckedUint32(base.nodeIndexes.size()), CheckedUint32(base.nodeSelfSizes.size())});
  auto d = std::make_unique<ClassDiff>();
  auto lose = [&](uint32_t k) {
    d->lostNodeIndexes.push_back(base.nodeIndexes[k]);
    d->lostCount += 1;
    d->lostSize += base.nodeSelfSizes[k];
  };
  JsHeapSnapshotNode node = RootNode();
  auto gain = [&](uint32_t j) {
    node.SetIndex(aggregate->nodeIndexes[j]);
    d->gainedNodeIndexes.push_back(node.ItemIndex());
    d->gainedCount += 1;
    d->gainedSize += node.SelfSize();
  };
  uint32_t i = 0;
  uint32_t j = 0;
  // Merges the two id-ordered lists. With base ids 1, 3, 5 and current ids 3, 5, 7, node 1 is
  // lost, 3 and 5 are in both and skipped, and the loops after this one report 7 as gained.
  while (i < baseLength && j < m) {
    node.SetIndex(aggregate->nodeIndexes[j]);
    uint32_t id = node.Id();
    if (base.nodeIds[i] < id) {
      lose(i++);
    } else if (id < base.nodeIds[i]) {
      gain(j++);
    } else {
      ++i;
      ++j;
    }
  }
  for (; i < baseLength; ++i) lose(i);
  for (; j < m; ++j) gain(j);
  // The signed result goes negative when a class shrinks: 1 gained and 3 lost give -2.
  d->countChange = static_cast<int32_t>(d->gainedCount - d->lostCount);
  d->sizeChange = static_cast<int32_t>(d->gainedSize - d->lostSize);
  // Null means no node came or went, and the caller leaves the class out. A node that kept its id
  // but changed its size is not reported.
  if (d->gainedCount == 0 && d->lostCount == 0) return nullptr;
  return d;
}

}  // namespace tamsel
