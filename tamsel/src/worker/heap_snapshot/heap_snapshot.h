// The in-memory model of one V8 heap snapshot: the flat node and edge words
// taken over from the reader's raw snapshot, the field positions and type
// numbers found in its meta data, and the tables derived by `initialize`:
// first edges, retainers, node flags, distances, the dominator tree, retained
// sizes, statistics and sample totals.
//
// A node is `nodeFieldCount` consecutive words of `nodes`; its node index is
// the position of its first word and its ordinal that index divided by
// `nodeFieldCount`. An edge is `edgeFieldsCount` words of `edges`; its edge
// index is the position of its first word, and its to_node word is a node
// index. The edges of a node are stored together, in node order. The root is
// node index 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamsel/src/worker/heap_snapshot/class_diff.h"
#include "tamsel/src/worker/heap_snapshot/narrow_list.h"
#include "tamsel/src/worker/heap_snapshot/raw_heap_snapshot.h"
#include "tamsel/src/worker/heap_snapshot/status.h"

namespace tamsel {

class JsHeapSnapshot;
struct ClassAggregate;

// Node flag bits, one word per ordinal.
inline constexpr uint32_t kUserReachableFlag = 1;
inline constexpr uint32_t kDetachedDomTreeNodeFlag = 2;
inline constexpr uint32_t kDocumentReachableFlag = 4;

// Distance of a node that no distance pass reached, of the user roots, and
// of the roots of the pass from all roots.
inline constexpr int32_t kNoDistance = -5;
inline constexpr int32_t kUserRootDistance = 1;
inline constexpr int32_t kBaseSystemDistance = 100000000;

// A node index that names no node.
inline constexpr uint32_t kNoNode = UINT32_MAX;

// The distance of every node, kept as codes: 0 for kNoDistance, the
// distance itself for the distances of the pass from the user roots, and for
// those of the pass from all roots (kBaseSystemDistance and above) the code
// that follows the largest of the first pass's, and so on. Both passes give
// each node its parent's distance plus one, which is its parent's code plus
// one: the codes take about as many bytes as the deepest walk needs.
class DistanceList {
 public:
  DistanceList() = default;
  explicit DistanceList(size_t count) : codes_(count, 1) {}

  size_t size() const { return codes_.size(); }
  bool empty() const { return codes_.empty(); }
  int32_t operator[](size_t i) const { return Decode(codes_[i]); }
  template <typename T>
  bool operator==(const std::vector<T>& other) const {
    if (other.size() != size()) return false;
    for (size_t i = 0; i < size(); ++i) {
      if ((*this)[i] != other[i]) return false;
    }
    return true;
  }

  // Called between the passes with the largest code the first one gave.
  void StartSecondPass(uint32_t largestFirst) {
    secondPass_ = true;
    split_ = largestFirst;
  }
  uint32_t Encode(int32_t distance) const {
    if (distance == kNoDistance) return 0;
    if (!secondPass_) return static_cast<uint32_t>(distance);
    return split_ + 1 + static_cast<uint32_t>(distance - kBaseSystemDistance);
  }
  int32_t Decode(uint32_t code) const {
    if (code == 0) return kNoDistance;
    if (!secondPass_ || code <= split_) return static_cast<int32_t>(code);
    return kBaseSystemDistance + static_cast<int32_t>(code - split_ - 1);
  }
  NarrowList& Codes() { return codes_; }

 private:
  NarrowList codes_;
  bool secondPass_ = false;
  uint32_t split_ = 0;
};

// A fixed-size set of ordinals.
class BitVector {
 public:
  explicit BitVector(uint32_t size) : words_((static_cast<size_t>(size) + 63) / 64, 0) {}
  bool Has(uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  void Set(uint32_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }

 private:
  std::vector<uint64_t> words_;
};

// Where one record (a node or an edge) stands in its word list: the index of
// its first word, its ordinal, and whether the index is a multiple of the
// field count. An index that is none reads the words that follow it.
class RecordPlace {
 protected:
  void Place(uint32_t index, const FastDivider& fields) {
    index_ = index;
    ordinal_ = fields.Divide(index);
    whole_ = fields.Remainder(index) == 0;
  }
  uint32_t WordOf(const WordColumns& words, int32_t field) const {
    if (whole_) return words.Column(field)[ordinal_];
    return words[static_cast<size_t>(index_) + field];
  }

  uint32_t index_ = 0;
  uint32_t ordinal_ = 0;
  bool whole_ = true;
};

// A typed view of one node. Valid while its snapshot lives; cheap to copy.
class JsHeapSnapshotNode : private RecordPlace {
 public:
  JsHeapSnapshotNode(const JsHeapSnapshot& snapshot, uint32_t nodeIndex) : snapshot_(&snapshot) {
    SetIndex(nodeIndex);
  }

  uint32_t ItemIndex() const { return index_; }
  void SetIndex(uint32_t nodeIndex);
  uint32_t Ordinal() const { return ordinal_; }
  uint32_t NextNodeIndex() const;
  uint32_t RawType() const;
  uint32_t RawName() const;
  uint32_t SelfSize() const;
  uint32_t Id() const;
  std::string_view Name() const;
  std::string_view TypeName() const;
  std::string ClassName() const;
  uint32_t ClassIndex() const;
  bool IsNonSynthetic() const;
  bool IsSynthetic() const { return !IsNonSynthetic(); }
  bool IsHidden() const;
  bool IsArray() const;
  bool IsDocumentDomTreesRoot() const;
  uint32_t EdgesStart() const;
  uint32_t EdgesEnd() const;
  uint32_t EdgesCount() const;
  uint32_t RetainersCount() const;
  int32_t Distance() const;
  uint32_t RetainedSize() const;
  uint32_t DominatorIndex() const;
  bool IsRoot() const;

 private:
  uint32_t Word(int32_t field) const;

  const JsHeapSnapshot* snapshot_;
};

// A typed view of one edge. Valid while its snapshot lives; cheap to copy.
class JsHeapSnapshotEdge : private RecordPlace {
 public:
  JsHeapSnapshotEdge(const JsHeapSnapshot& snapshot, uint32_t edgeIndex) : snapshot_(&snapshot) {
    SetIndex(edgeIndex);
  }

  uint32_t ItemIndex() const { return index_; }
  void SetIndex(uint32_t edgeIndex);
  uint32_t RawType() const;
  uint32_t RawName() const;
  uint32_t NodeIndex() const;
  JsHeapSnapshotNode Node() const;
  std::string_view TypeName() const;
  // The decimal text of the name word for element and hidden edges, else the
  // string-table entry it names.
  std::string Name() const;
  int32_t NameAsNumber() const;
  bool HasStringName() const;
  bool IsElement() const;
  bool IsHidden() const;
  bool IsInternal() const;
  bool IsInvisible() const;
  bool IsShortcut() const;
  bool IsWeak() const;
  std::string DisplayName() const;
  std::string ToString() const { return "HeapSnapshotEdge: " + Name(); }

 private:
  uint32_t Word(int32_t field) const;

  const JsHeapSnapshot* snapshot_;
};

struct SnapshotSummary {
  uint32_t nodeCount = 0;
  uint32_t rootNodeIndex = 0;
  uint32_t totalSize = 0;
  uint32_t maxOddNodeId = 0;
};

// The depth-first numbering of the nodes from the root, 1 for the root:
// `number` by ordinal, and by number the node's ordinal (`vertex`) and its
// parent's number (`parent`, 0 for the root). The walk reached `count`
// nodes; the nodes it missed take the numbers after those, in ordinal order.
struct DepthFirstOrder {
  NarrowList number;
  NarrowList vertex;
  NarrowList parent;
  uint32_t count = 0;
};

struct HeapStatistics {
  uint32_t total = 0;
  uint32_t v8heap = 0;
  uint32_t native = 0;
  uint32_t code = 0;
  uint32_t jsArrays = 0;
  uint32_t stringSizes = 0;
  uint32_t system = 0;
};

struct SampleTotals {
  std::vector<uint32_t> timestampsMs;
  std::vector<uint32_t> lastAssignedIds;
  std::vector<uint32_t> rangeSelfSizes;
};

// A title and lines; its text is every entry followed by "\n ".
struct ProblemReport {
  std::string title;
  std::vector<std::string> lines;
};
std::string ProblemReportText(const ProblemReport& report);

// Position of the first entry that begins with `text`; UINT32_MAX when none does.
uint32_t IndexOfName(const std::vector<std::string>& names, std::string_view text);

// What a retainer table entry says of its edge: the retaining node's
// ordinal times 4, plus these bits.
inline constexpr uint32_t kRetainerEssential = 1;       // IsEssentialEdge holds for it
inline constexpr uint32_t kRetainerWeakOrShortcut = 2;  // a weak edge or a shortcut
void ReportProgress(bool verbose, std::string_view step);

// The model. It takes over the node, edge, sample and string lists of the raw
// snapshot it is built from (the raw snapshot keeps its meta lists, which the
// model reads only during `initialize`, so the raw snapshot must outlive that
// call). The verbose flag must outlive the model. Not copyable.
//
// Every table is as narrow as its values allow (see NarrowList), and each
// is sized when the step that fills it starts.
class JsHeapSnapshot {
 public:
  JsHeapSnapshot(RawHeapSnapshot& raw, const bool& verbose);
  JsHeapSnapshot(const JsHeapSnapshot&) = delete;
  JsHeapSnapshot& operator=(const JsHeapSnapshot&) = delete;

  // Checks the meta data and every index taken from the file, then runs the
  // processing steps. No other operation is valid unless it succeeded.
  Status initialize();

  // The processing steps, in the order `initialize` runs them; each needs
  // the ones before it.
  void BuildEdgeIndexes();
  Status buildRetainers_();
  void CalculateFlags();
  Status CalculateDistances();
  DepthFirstOrder BuildDepthFirstOrder();
  // Frees the numbers and parents of `order`, which nothing needs afterwards.
  // Reads neither the first-edge table nor the edges.
  NarrowList BuildDominatorTree(DepthFirstOrder& order);
  void CalculateRetainedSizes(const DepthFirstOrder& order);
  Status buildDominatedNodes_();
  const HeapStatistics& CalculateStatistics();
  void BuildSamples();

  JsHeapSnapshotNode RootNode() const { return JsHeapSnapshotNode(*this, rootNodeIndex); }
  JsHeapSnapshotNode CreateNode(uint32_t nodeIndex) const { return JsHeapSnapshotNode(*this, nodeIndex); }
  JsHeapSnapshotEdge CreateEdge(uint32_t edgeIndex) const { return JsHeapSnapshotEdge(*this, edgeIndex); }
  uint32_t TotalSize() const { return RootNode().RetainedSize(); }
  uint32_t MaxOddNodeId() const;
  SnapshotSummary Summary() const { return {nodeCount, rootNodeIndex, TotalSize(), MaxOddNodeId()}; }
  // Ids of the nodes whose name is exactly `name`, in node order.
  std::vector<uint32_t> IdsOfNodesNamed(std::string_view name) const;
  // The first node with the id, if any.
  std::optional<JsHeapSnapshotNode> NodeWithId(uint32_t id) const;
  // The class name of the first node with the id; empty when no node has it.
  std::string ClassNameOfNodeId(uint32_t id) const;
  bool HasOnlyWeakRetainers(uint32_t ordinal) const;
  // The edge rule of the depth-first walk and the dominators: an edge of
  // this type from the node is used unless it is weak, or a shortcut from
  // another node than the root.
  bool IsEssentialEdge(uint32_t nodeIndex, uint32_t edgeType) const {
    if (edgeType == static_cast<uint32_t>(edgeWeakType)) return false;
    return !(edgeType == static_cast<uint32_t>(edgeShortcutType) && nodeIndex != rootNodeIndex);
  }
  // The node flags; a node is document-reachable when they are empty or its
  // word has kDocumentReachableFlag.
  const NarrowList& DocumentReachableFlags() const { return nodeFlags; }
  bool DocumentReachable(uint32_t ordinal) const {
    return nodeFlags.empty() || (nodeFlags[ordinal] & kDocumentReachableFlag) != 0;
  }

  // The retaining node (a node index) and the retaining edge (an edge index)
  // at a retainer position.
  uint32_t RetainerNode(uint32_t position) const { return (retainers[position] >> 2) * nodeFieldCount; }
  uint32_t RetainerEdge(uint32_t position) const;

  // Words of a node by ordinal, and of an edge by edge ordinal (its edge
  // index divided by the edge field count). Valid once `initialize` has
  // checked the field lists.
  uint32_t NodeWord(uint32_t ordinal, int32_t field) const { return nodes.Column(field)[ordinal]; }
  uint32_t EdgeWord(uint32_t edgeOrdinal, int32_t field) const { return edges.Column(field)[edgeOrdinal]; }
  uint32_t EdgeOrdinal(uint32_t edgeIndex) const { return edgeDivider_.Divide(edgeIndex); }
  uint32_t OrdinalOf(uint32_t nodeIndex) const { return nodeDivider_.Divide(nodeIndex); }
  const FastDivider& NodeDivider() const { return nodeDivider_; }
  const FastDivider& EdgeDivider() const { return edgeDivider_; }

  // Calls action(node) once for each root: with userRootsOnly the children
  // of the root that are not synthetic or are the document DOM trees root;
  // otherwise the grandchildren and children of "(GC roots)", then the
  // children of the root. Nothing when the root has no "(GC roots)" child.
  template <typename Action>
  void ForEachRoot(Action&& action, bool userRootsOnly) const;

  // The answer of `aggregate`: {"aggregate":[{"constructor":..,"count":..,
  // "shallowSize":..,"retainedSize":..},...]}.
  std::string AggregateToJson() const;

  // Per class, the node indexes, ids and self sizes of its nodes in id
  // order, computed once and kept in classDiffDataCache.
  ClassDiffDataMap BuildClassDiffData();
  // This snapshot's classes against the data of a base snapshot: the nodes
  // whose ids only one side has. Classes without such nodes are left out.
  // The answer is kept under the base's id and given again for that id.
  ClassDiffMap CalculateSnapshotDiff(const std::string& baseSnapshotId, const ClassDiffDataMap& baseData);
  // One class by a merge of the ascending id lists; none when both sides
  // hold the same ids. A missing aggregate is a class without nodes.
  std::unique_ptr<ClassDiff> DiffClass(const ClassDiffData& base, const ClassAggregate* aggregate) const;

  // Field positions, type numbers and counts, set by `initialize`.
  uint32_t nodeCount = 0;
  uint32_t nodeFieldCount = 0;
  int32_t nodeSelfSizeOffset = -1;
  uint32_t edgeFieldsCount = 0;
  int32_t edgeWeakType = -1;
  int32_t edgeElementType = -1;
  int32_t edgeHiddenType = -1;
  int32_t edgeInternalType = -1;
  int32_t edgeShortcutType = -1;
  int32_t edgeInvisibleType = -1;
  int32_t nodeTypeOffset = -1;
  int32_t nodeNativeType = -1;
  int32_t nodeSlicedStringType = -1;
  int32_t nodeConsStringType = -1;
  int32_t nodeCodeType = -1;
  int32_t edgeTypeOffset = -1;
  int32_t edgeToNodeOffset = -1;
  int32_t edgeNameOffset = -1;
  const int32_t noDistance = kNoDistance;
  const uint32_t rootNodeIndex = 0;
  int32_t nodeNameOffset = -1;
  int32_t nodeIdOffset = -1;
  int32_t nodeEdgeCountOffset = -1;
  int32_t nodeTraceNodeIdOffset = -1;
  int32_t nodeArrayType = -1;
  int32_t nodeHiddenType = -1;
  int32_t nodeObjectType = -1;
  int32_t nodeSyntheticType = -1;
  uint32_t edgeCount = 0;

  StringTable strings;
  WordColumns nodes;
  WordColumns edges;
  std::vector<uint32_t> samples;
  std::vector<std::string> nodeFields;
  std::vector<std::string> nodeTypeNames;
  std::vector<std::string> edgeTypeNames;

  NarrowList firstEdge;
  NarrowList nodeFlags;
  DistanceList distances;
  NarrowList retainedSizes;
  // One entry per retainer position: the retaining node's ordinal times 4
  // plus its kRetainerEssential and kRetainerWeakOrShortcut bits.
  NarrowList retainers;
  NarrowList firstRetainer;
  NarrowList firstDominated;
  NarrowList dominatedList;
  NarrowList dominatorTable;
  std::unique_ptr<HeapStatistics> statistics;
  std::unique_ptr<SampleTotals> sampleTotals;
  ClassDiffDataMap classDiffDataCache;
  std::unordered_map<std::string, ClassDiffMap> snapshotDiffCache;

 private:
  Status checkIndexes_();
  void MarkDetachedDomTreeNodes();
  void MarkUserReachableNodes();
  void MarkDocumentReachableNodes();
  Status bfs_(NarrowList& queue, uint32_t& length);
  bool DistanceEdgeFilter(const JsHeapSnapshotNode& node, const JsHeapSnapshotEdge& edge) const;
  // Node index of the first child of the root named `name`, or kNoNode.
  uint32_t FindRootChild(std::string_view name) const;
  uint32_t EdgeTarget(uint32_t edgeIndex) const { return EdgeWord(EdgeOrdinal(edgeIndex), edgeToNodeOffset); }
  uint32_t EdgeType(uint32_t edgeIndex) const { return EdgeWord(EdgeOrdinal(edgeIndex), edgeTypeOffset); }
  // The edge ordinals of node `ordinal`: from the first up to, not including, the second.
  std::pair<uint32_t, uint32_t> EdgeOrdinals(uint32_t ordinal) const {
    return {EdgeOrdinal(firstEdge[ordinal]), EdgeOrdinal(firstEdge[ordinal + 1])};
  }

  RawHeapSnapshot* rawSnapshot;
  const bool& verbose;
  FastDivider nodeDivider_;
  FastDivider edgeDivider_;
};

template <typename Action>
void JsHeapSnapshot::ForEachRoot(Action&& action, bool userRootsOnly) const {
  BitVector visited(nodeCount);
  auto visit = [&](uint32_t nodeIndex) {
    uint32_t ordinal = nodeIndex / nodeFieldCount;
    if (visited.Has(ordinal)) return;
    action(CreateNode(nodeIndex));
    visited.Set(ordinal);
  };
  JsHeapSnapshotNode root = RootNode();
  uint32_t gcRoots = FindRootChild("(GC roots)");
  if (gcRoots == kNoNode) return;
  if (userRootsOnly) {
    for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += edgeFieldsCount) {
      JsHeapSnapshotNode child = CreateNode(EdgeTarget(e));
      if (child.IsNonSynthetic() || child.IsDocumentDomTreesRoot()) visit(child.ItemIndex());
    }
    return;
  }
  JsHeapSnapshotNode gc = CreateNode(gcRoots);
  for (uint32_t e = gc.EdgesStart(); e < gc.EdgesEnd(); e += edgeFieldsCount) {
    JsHeapSnapshotNode sub = CreateNode(EdgeTarget(e));
    for (uint32_t f = sub.EdgesStart(); f < sub.EdgesEnd(); f += edgeFieldsCount) visit(EdgeTarget(f));
    visit(sub.ItemIndex());
  }
  for (uint32_t e = root.EdgesStart(); e < root.EdgesEnd(); e += edgeFieldsCount) visit(EdgeTarget(e));
}

}  // namespace tamsel
