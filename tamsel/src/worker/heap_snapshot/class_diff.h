// Records of the comparison of two snapshots class by class through the ids
// of their nodes (see JsHeapSnapshot::CalculateSnapshotDiff).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tamsel {

// The nodes of one class in ascending id order: three lists of equal length.
struct ClassDiffData {
  std::vector<uint32_t> nodeIndexes;
  std::vector<uint32_t> nodeIds;
  std::vector<uint32_t> nodeSelfSizes;
};

// One class of a snapshot against the same class of a base snapshot.
struct ClassDiff {
  uint32_t gainedCount = 0;  // nodes only in this snapshot
  uint32_t lostCount = 0;    // nodes only in the base
  int32_t countChange = 0;   // gainedCount - lostCount, wrapping
  uint32_t gainedSize = 0;   // self sizes of the gained nodes
  uint32_t lostSize = 0;     // base self sizes of the lost nodes
  int32_t sizeChange = 0;    // gainedSize - lostSize, wrapping
  std::vector<uint32_t> lostNodeIndexes;    // node indexes in the base
  std::vector<uint32_t> gainedNodeIndexes;  // node indexes in this snapshot
};

// By class name.
using ClassDiffDataMap = std::unordered_map<std::string, ClassDiffData>;
// By class name; the records are shared with the snapshot's cache and are
// freed with the last map that holds them.
using ClassDiffMap = std::unordered_map<std::string, std::shared_ptr<const ClassDiff>>;

}  // namespace tamsel
