/*
 * Turns the flat word lists of a parsed heap snapshot into a model that can be queried by node and
 * edge. The constructor takes over the lists; initialize then checks the field layout and builds
 * the tables in a fixed order, each step relying on checks or tables from earlier ones, and stops
 * at the first failure. Nodes are known by ordinal (0, 1, 2...) in the tables and by item index
 * (ordinal times field count) in edge targets and accessors, so code here often converts between
 * the two. The accessors read the tables without bounds checks and need a successful initialize.
 */
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tamsel {
namespace {

Status InitializeFailure(const char* condition, unsigned line) {
  return MakeFailure(LocatedMessage(condition, "initialize", line));
}

Status RetainersFailure(const char* condition, unsigned line) {
  return MakeFailure(LocatedMessage(condition, "buildRetainers_", line));
}

}  // namespace

// ---- helpers ----

uint32_t IndexOfName(const std::vector<std::string>& names, std::string_view text) {
  for (size_t i = 0; i < names.size(); ++i) {
    // This is a prefix match and the first hit wins: "name" also finds "name_or_index". An empty
    // text would match the first entry. A miss gives UINT32_MAX below.
    if (std::string_view(names[i]).substr(0, text.size()) == text) return CheckedUint32(i);
  }
  return UINT32_MAX;
}

void ReportProgress(bool verbose, std::string_view step) {
  // The view need not end in a NUL, so its length is passed along.
  if (verbose) std::fprintf(stderr, "%.*s\n", static_cast<int>(step.size()), step.data());
}

std::string ProblemReportText(const ProblemReport& report) {
  // Each line break is followed by a space, also after the last line: title "A" with lines "b" and
  // "c" gives "A\n b\n c\n ".
  std::string out = report.title + "\n ";
  for (const std::string& line : report.lines) {
    out += line;
    out += "\n ";
  }
  return out;
}

// ---- node accessor ----

void JsHeapSnapshotNode::SetIndex(uint32_t nodeIndex) { Place(nodeIndex, snapshot_->NodeDivider()); }
uint32_t JsHeapSnapshotNode::Word(int32_t field) const { return WordOf(snapshot_->nodes, field); }

// Steps one record on without a check for the end: with 6 fields, the node at 12 is followed by
// the one at 18. Loops compare ItemIndex() with nodeCount * nodeFieldCount.
uint32_t JsHeapSnapshotNode::NextNodeIndex() const { return index_ + snapshot_->nodeFieldCount; }
uint32_t JsHeapSnapshotNode::RawType() const { return Word(snapshot_->nodeTypeOffset); }
uint32_t JsHeapSnapshotNode::RawName() const { return Word(snapshot_->nodeNameOffset); }
uint32_t JsHeapSnapshotNode::SelfSize() const { return Word(snapshot_->nodeSelfSizeOffset); }
uint32_t JsHeapSnapshotNode::Id() const { return Word(snapshot_->nodeIdOffset); }
// The string index needs no check here because checkIndexes_ refuses a snapshot with a name beyond
// the string table.
std::string_view JsHeapSnapshotNode::Name() const { return snapshot_->strings[RawName()]; }

std::string_view JsHeapSnapshotNode::TypeName() const {
  uint32_t type = RawType();
  // Node types, unlike edge types, are not checked against their name list during initialize, so
  // an unknown one has to be caught here.
  if (type >= CheckedUint32(snapshot_->nodeTypeNames.size())) return "N/A";
  return snapshot_->nodeTypeNames[type];
}

// Objects and natives are classed by their own name, other nodes by their type in parentheses, so
// a node of type "string" gives "(string)" and one of unknown type "(N/A)".
std::string JsHeapSnapshotNode::ClassName() const {
  std::string_view type = TypeName();
  if (type == "hidden") return "(system)";
  if (type == "object" || type == "native") return std::string(Name());
  if (type == "code") return "(compiled code)";
  return "(" + std::string(type) + ")";
}

// A numeric key that follows the same grouping as ClassName. Objects and natives use their string
// index; other types use the complement, so type 3 gives 0xfffffffc. These keys sit at the top of
// the range, away from string indexes as long as the string table is far smaller than 2^32.
uint32_t JsHeapSnapshotNode::ClassIndex() const {
  uint32_t type = RawType();
  if (type == static_cast<uint32_t>(snapshot_->nodeObjectType) || type == static_cast<uint32_t>(snapshot_->nodeNativeType)) {
    return RawName();
  }
  return ~type;
}

bool JsHeapSnapshotNode::IsNonSynthetic() const { return RawType() != static_cast<uint32_t>(snapshot_->nodeSyntheticType); }
bool JsHeapSnapshotNode::IsHidden() const { return RawType() == static_cast<uint32_t>(snapshot_->nodeHiddenType); }
bool JsHeapSnapshotNode::IsArray() const { return RawType() == static_cast<uint32_t>(snapshot_->nodeArrayType); }
bool JsHeapSnapshotNode::IsDocumentDomTreesRoot() const { return IsSynthetic() && Name() == "(Document DOM trees)"; }
uint32_t JsHeapSnapshotNode::EdgesStart() const { return snapshot_->firstEdge[Ordinal()]; }
// The table has one entry more than there are nodes, so this also works for the last node.
uint32_t JsHeapSnapshotNode::EdgesEnd() const { return snapshot_->firstEdge[Ordinal() + 1]; }
// firstEdge counts words, not edges: a range from 12 to 21 with 3 fields per edge is 3 edges.
// Retainers have one entry each and need no such division.
uint32_t JsHeapSnapshotNode::EdgesCount() const { return (EdgesEnd() - EdgesStart()) / snapshot_->edgeFieldsCount; }
uint32_t JsHeapSnapshotNode::RetainersCount() const {
  return snapshot_->firstRetainer[Ordinal() + 1] - snapshot_->firstRetainer[Ordinal()];
}
int32_t JsHeapSnapshotNode::Distance() const { return snapshot_->distances[Ordinal()]; }
uint32_t JsHeapSnapshotNode::RetainedSize() const { return snapshot_->retainedSizes[Ordinal()]; }
// The table stores ordinals; the result is an item index, ready for SetIndex.
uint32_t JsHeapSnapshotNode::DominatorIndex() const {
  return snapshot_->dominatorTable[Ordinal()] * snapshot_->nodeFieldCount;
}
bool JsHeapSnapshotNode::IsRoot() const { return index_ == snapshot_->rootNodeIndex; }

// ---- edge accessor ----

void JsHeapSnapshotEdge::SetIndex(uint32_t edgeIndex) { Place(edgeIndex, snapshot_->EdgeDivider()); }
uint32_t JsHeapSnapshotEdge::Word(int32_t field) const { return WordOf(snapshot_->edges, field); }

uint32_t JsHeapSnapshotEdge::RawType() const { return Word(snapshot_->edgeTypeOffset); }
uint32_t JsHeapSnapshotEdge::RawName() const { return Word(snapshot_->edgeNameOffset); }
// The to_node word is already an item index; buildRetainers_ has checked that it falls on the
// start of an existing node.
uint32_t JsHeapSnapshotEdge::NodeIndex() const { return Word(snapshot_->edgeToNodeOffset); }
JsHeapSnapshotNode JsHeapSnapshotEdge::Node() const { return snapshot_->CreateNode(NodeIndex()); }
// No range check is needed after initialize, since buildRetainers_ refuses edge types outside this
// list.
std::string_view JsHeapSnapshotEdge::TypeName() const { return snapshot_->edgeTypeNames[RawType()]; }
bool JsHeapSnapshotEdge::IsElement() const { return RawType() == static_cast<uint32_t>(snapshot_->edgeElementType); }
bool JsHeapSnapshotEdge::IsHidden() const { return RawType() == static_cast<uint32_t>(snapshot_->edgeHiddenType); }
bool JsHeapSnapshotEdge::IsInternal() const { return RawType() == static_cast<uint32_t>(snapshot_->edgeInternalType); }
bool JsHeapSnapshotEdge::IsInvisible() const { return RawType() == static_cast<uint32_t>(snapshot_->edgeInvisibleType); }
bool JsHeapSnapshotEdge::IsShortcut() const { return RawType() == static_cast<uint32_t>(snapshot_->edgeShortcutType); }
bool JsHeapSnapshotEdge::IsWeak() const { return RawType() == static_cast<uint32_t>(snapshot_->edgeWeakType); }

std::string JsHeapSnapshotEdge::Name() const {
  // For these two types the name word is the number itself, not a string index. buildRetainers_
  // exempts the same two types from its string check, so both places must agree.
  if (IsElement() || IsHidden()) return std::to_string(RawName());
  return std::string(snapshot_->strings[RawName()]);
}

int32_t JsHeapSnapshotEdge::NameAsNumber() const {
  std::string name = Name();
  // Parsing stops at the first character that is not part of a number: "12ab" reads as 12, and a
  // name without leading digits as 0.
  long long value = std::strtoll(name.c_str(), nullptr, 10);
  // Names outside the signed 32-bit range read as their low 32 bits, the way
  // an element index above 2^31 - 1 is stored.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

// Tells names from numbers. For most edges the type decides; a shortcut keeps its name as text, so
// that text is examined: "12" is a number, while "12a", "-" and the empty name are strings.
bool JsHeapSnapshotEdge::HasStringName() const {
  if (!IsShortcut()) return !IsElement() && !IsHidden();
  std::string name = Name();
  if (name.empty()) return true;
  char first = name[0];
  // strtoll skips leading blanks, so without this test " 12" would count as a number.
  if (!(first >= '0' && first <= '9') && first != '-' && first != '+') return true;
  char* end = nullptr;
  std::strtoll(name.c_str(), &end, 10);
  // Only a parse that used up the whole name makes it a number; when nothing could be parsed, end
  // still points at the first character.
  return *end != '\0';
}

std::string JsHeapSnapshotEdge::DisplayName() const {
  std::string_view type = TypeName();
  std::string name = Name();
  if (type == "context") return "->" + name;
  if (type == "element") return "[" + name + "]";
  if (type == "weak") return "[[" + name + "]]";
  if (type == "property" || type == "shortcut") {
    // A name with a space cannot follow a dot, so "a b" is shown as "[a b]" but "ab" as ".ab".
    if (!name.empty() && name.find(' ') != std::string::npos) return "[" + name + "]";
    return "." + name;
  }
  if (type == "internal" || type == "hidden" || type == "invisible") return "{" + name + "}";
  // Question marks show an edge type that none of the branches above knows.
  return "?" + name + "?";
}

// ---- the model ----

JsHeapSnapshot::JsHeapSnapshot(RawHeapSnapshot& raw, const bool& verbose)
    : strings(std::move(raw.strings)),
      nodes(std::move(raw.nodes)),
      edges(std::move(raw.edges)),
      samples(std::move(raw.samples)),
      nodeFields(raw.nodeFields),
      rawSnapshot(&raw),
      verbose(verbose) {}

namespace {

// One name lookup of `initialize` and its check: the position must equal
// `want`, or be above 0 when `want` is kAboveZero.
struct NameCheck {
  // A pointer to member lets one table row say both which name to look up and where in the
  // snapshot to store its position.
  int32_t JsHeapSnapshot::*field;
  const char* name;
  int32_t want;
  const char* condition;
  unsigned line;
};
// This value cannot be mistaken for a lookup result: positions start at 0 and a missing name
// becomes -1.
constexpr int32_t kAboveZero = -2;

// Looks every name up first, then runs the checks in order.
Status LookUpAndCheck(JsHeapSnapshot& s, const std::vector<std::string>& names, std::initializer_list<NameCheck> checks) {
  // A missing name comes back as UINT32_MAX and turns into -1 here, which no check accepts.
  for (const NameCheck& c : checks) s.*c.field = static_cast<int32_t>(IndexOfName(names, c.name));
  for (const NameCheck& c : checks) {
    int32_t got = s.*c.field;
    // With kAboveZero, both position 0 and a missing name (-1) are refused.
    if (c.want == kAboveZero ? got < 1 : got != c.want) return InitializeFailure(c.condition, c.line);
  }
  return MakeSuccess();
}

}  // namespace

Status JsHeapSnapshot::initialize() {
  using S = JsHeapSnapshot;
  // The steps from here on depend on each other: counts and field offsets first, then regrouped
  // columns and dividers, then the index checks, and only then the tables built from them.
  nodeFieldCount = CheckedUint32(rawSnapshot->nodeFields.size());
  if (nodeFieldCount < 6) return InitializeFailure("should have at least 6 node_fields", 108);
  Status s = LookUpAndCheck(*this, nodeFields,
                            {
                                {&S::nodeTypeOffset, "type", 0, "type should be at offset 0 of node_fields", 117},
                                {&S::nodeNameOffset, "name", 1, "name should be at offset 1 of node_fields", 118},
                                {&S::nodeIdOffset, "id", 2, "id should be at offset 2 of node_fields", 119},
                                {&S::nodeSelfSizeOffset, "self_size", 3,
                                 "self_size should be at offset 3 of noed_fields", 120},
                                {&S::nodeEdgeCountOffset, "edge_count", 4,
                                 "edge_count should be at offset 4 of noed_fields", 121},
                                {&S::nodeTraceNodeIdOffset, "trace_node_id", 5,
                                 "trace_node_id should be at offset 5 of noed_fields", 122},
                            });
  if (s.failed) return s;

  // Needed before the lookup below, and kept because TypeName reads from this list later.
  nodeTypeNames = rawSnapshot->metaNodeTypes.enumValues;
  if (nodeTypeNames.size() < 8) return InitializeFailure("need at least 8 nested node_types", 131);
  s = LookUpAndCheck(*this, nodeTypeNames,
                     {
                         {&S::nodeHiddenType, "hidden", 0, "nodeHiddenType should be at offset 0 of node_types", 141},
                         {&S::nodeArrayType, "array", kAboveZero,
                          "nodeArrayType should be at offset > 0 of node_types", 142},
                         {&S::nodeObjectType, "object", kAboveZero,
                          "nodeObjectType should be at offset > 0 of node_types", 143},
                         {&S::nodeNativeType, "native", kAboveZero,
                          "nodeNativeType should be at offset > 0 of node_types", 144},
                         {&S::nodeConsStringType, "concatenated string", kAboveZero,
                          "nodeConsStringType should be at offset > 0 of node_types", 145},
                         {&S::nodeSlicedStringType, "sliced string", kAboveZero,
                          "nodeSlicedStringType should be at offset > 0 of node_types", 146},
                         {&S::nodeCodeType, "code", kAboveZero, "nodeCodeType should be at offset > 0 of node_types",
                          147},
                         {&S::nodeSyntheticType, "synthetic", kAboveZero,
                          "nodeSyntheticType should be at offset > 0 of node_types", 148},
                     });
  if (s.failed) return s;

  edgeFieldsCount = CheckedUint32(rawSnapshot->edgeFields.size());
  if (edgeFieldsCount < 3) return InitializeFailure("need at least 3 edge_fields", 157);
  s = LookUpAndCheck(*this, rawSnapshot->edgeFields,
                     {
                         {&S::edgeTypeOffset, "type", 0, "edgeType should be at offset 0 of edge_fields", 163},
                         {&S::edgeNameOffset, "name_or_index", kAboveZero,
                          "edgeName should be at offset > 0 of edge_fields", 164},
                         {&S::edgeToNodeOffset, "to_node", kAboveZero,
                          "edgeToNode should be at offset > 0 of edge_fields", 165},
                     });
  if (s.failed) return s;

  edgeTypeNames = rawSnapshot->metaEdgeTypes.enumValues;
  if (edgeTypeNames.size() < 5) return InitializeFailure("need at least 5 nested edge_types", 175);
  // Added after the size check, so the minimum of 5 applies to the names of the snapshot alone.
  // With 7 names in the file, "invisible" gets type 7, and buildRetainers_ accepts that number as
  // a valid type.
  edgeTypeNames.push_back("invisible");
  s = LookUpAndCheck(*this, edgeTypeNames,
                     {
                         {&S::edgeElementType, "element", kAboveZero,
                          "edgeElementType should be at offset > 0 of nested edge_types", 185},
                         {&S::edgeHiddenType, "hidden", kAboveZero,
                          "edgeHiddenType should be at offset > 0 of nested edge_types", 186},
                         {&S::edgeInternalType, "internal", kAboveZero,
                          "edgeInternalType should be at offset > 0 of nested edge_types", 187},
                         {&S::edgeShortcutType, "shortcut", kAboveZero,
                          "edgeShortcutType should be at offset > 0 of nested edge_types", 188},
                         {&S::edgeWeakType, "weak", kAboveZero,
                          "edgeWeakType should be at offset > 0 of nested edge_types", 189},
                         {&S::edgeInvisibleType, "invisible", kAboveZero,
                          "edgeInvisibleType should be at offset > 0 of nested edge_types", 190},
                     });
  if (s.failed) return s;

  // One whole record is the minimum, so nodeCount is at least 1.
  if (nodes.size() < nodeFieldCount) return InitializeFailure("need at least as many nodes as node fields", 192);
  nodeCount = CheckedUint32(nodes.size()) / nodeFieldCount;
  if (edges.size() < edgeFieldsCount) {
    return InitializeFailure("need at least as many containment edges as edge fields", 195);
  }
  // The division drops an incomplete last record, but buildRetainers_ then refuses the snapshot,
  // because whole edges cannot add up to such a length.
  edgeCount = CheckedUint32(edges.size()) / edgeFieldsCount;
  // Each field of the records in a column of its own (the reader could not
  // know the field counts when the lists came before the meta data).
  nodes.Regroup(nodeFieldCount);
  edges.Regroup(edgeFieldsCount);
  // Both dividers must be set before buildRetainers_ and before any accessor is placed, since each
  // of them uses a divider to turn item indexes into ordinals.
  nodeDivider_ = FastDivider(nodeFieldCount);
  edgeDivider_ = FastDivider(edgeFieldsCount);
  if (Status s = checkIndexes_(); s.failed) return s;

  ReportProgress(verbose, "Building edge indexes");
  // This table has to exist before buildRetainers_, which walks the edges node by node through it.
  BuildEdgeIndexes();
  ReportProgress(verbose, "Building retainers");
  if (Status s = buildRetainers_(); s.failed) return s;
  ReportProgress(verbose, "Calculating node flags");
  CalculateFlags();
  ReportProgress(verbose, "Calculating distances");
  if (Status s = CalculateDistances(); s.failed) return s;
  ReportProgress(verbose, "Building postorder index");
  {
    // The order is used by both the dominators and the retained sizes; the block ends its life
    // before the dominated nodes are built.
    DepthFirstOrder order = BuildDepthFirstOrder();
    // The dominators read the retainers alone: the first-edge table makes
    // room for their tables and is made again from the edge counts after.
    firstEdge.Free();
    dominatorTable = BuildDominatorTree(order);
    BuildEdgeIndexes();
    ReportProgress(verbose, "Calculating retained sizes");
    CalculateRetainedSizes(order);
  }
  ReportProgress(verbose, "Building dominated nodes");
  if (Status s = buildDominatedNodes_(); s.failed) return s;
  ReportProgress(verbose, "Calculating statistics");
  CalculateStatistics();
  ReportProgress(verbose, "Calculating samples");
  BuildSamples();
  ReportProgress(verbose, "Finished processing");
  return MakeSuccess();
}

// Indexes that the later steps read without further checks: node names into
// the string table, and the positions of the two sample fields.
Status JsHeapSnapshot::checkIndexes_() {
  if (!samples.empty()) {
    uint32_t timestamp = IndexOfName(rawSnapshot->sampleFields, "timestamp_us");
    uint32_t lastId = IndexOfName(rawSnapshot->sampleFields, "last_assigned_id");
    // A missing field gives UINT32_MAX and fails here too. No single name can start with both
    // texts, so passing means one field is at 0 and the other at 1, in either order. Without
    // samples the fields are not looked at.
    if (timestamp > 1 || lastId > 1) {
      return InitializeFailure("timestamp_us and last_assigned_id should be at offsets 0 and 1 of sample_fields",
                               196);
    }
  }
  size_t stringCount = strings.size();
  const NarrowList::Reader names = nodes.Column(nodeNameOffset).Read();
  for (uint32_t o = 0; o < nodeCount; ++o) {
    if (names[o] >= stringCount) return InitializeFailure("node name should be an index of strings", 197);
  }
  return MakeSuccess();
}

void JsHeapSnapshot::BuildEdgeIndexes() {
  uint32_t length = CheckedUint32(edges.size());
  // A running sum of the edge counts, in words of the edges list. With 3 fields per edge and
  // counts 2, 0, 1 the table is 0, 6, 6, 9: a node without edges starts where the next one does,
  // and the last entry closes the last node's range.
  firstEdge = NarrowList(static_cast<size_t>(nodeCount) + 1, length);
  firstEdge.Set(nodeCount, length);
  const NarrowList::Reader counts = nodes.Column(nodeEdgeCountOffset).Read();
  NarrowList::Writer out = firstEdge.Write();
  uint32_t sum = 0;
  for (uint32_t o = 0; o < nodeCount; ++o) {
    if (sum <= length) {
      out.Set(o, sum);
    } else {
      // Counts that run past the edges (which buildRetainers_ refuses) widen the table.
      firstEdge.Set(o, sum);
      // The writer is taken again because setting a larger value can change the width of the
      // table.
      out = firstEdge.Write();
    }
    // This 32-bit sum may wrap when the counts are wrong; buildRetainers_ adds them again in 64
    // bits before it reads the table.
    sum += counts[o] * edgeFieldsCount;
  }
}

Status JsHeapSnapshot::buildRetainers_() {
  uint32_t length = CheckedUint32(edges.size());
  const NarrowList::Reader counts = nodes.Column(nodeEdgeCountOffset).Read();
  // The edge_count words must describe the edges list exactly, or the
  // first-edge table would point past it.
  uint64_t described = 0;
  // Summed in 64 bits so that huge counts cannot wrap round to the right length.
  for (uint32_t o = 0; o < nodeCount; ++o) described += static_cast<uint64_t>(counts[o]) * edgeFieldsCount;
  if (described != length) {
    return RetainersFailure("sum of edge_count and containment edges mismatch", 340);
  }
  const NarrowList::Reader targets = edges.Column(edgeToNodeOffset).Read();
  const NarrowList::Reader types = edges.Column(edgeTypeOffset).Read();
  const NarrowList::Reader names = edges.Column(edgeNameOffset).Read();
  uint32_t nodesLength = nodeCount * nodeFieldCount;
  uint32_t typeCount = CheckedUint32(edgeTypeNames.size());
  size_t stringCount = strings.size();
  // firstRetainer counts each node's retainers first, then holds the end of
  // its block, which the fill below moves back to the block's start.
  firstRetainer = NarrowList(static_cast<size_t>(nodeCount) + 1, edgeCount);
  const NarrowList::Writer first = firstRetainer.Write();
  const FastDivider fields = nodeDivider_;
  for (uint32_t e = 0; e < edgeCount; ++e) {
    uint32_t target = targets[e];
    // A target must be the first word of a node: with 6 fields, 12 is node 2 while 13 is refused.
    // Together with the next check this keeps the table accesses below within range.
    if (fields.Remainder(target) != 0) return RetainersFailure("toNodeIndex and nodeFieldCount mismatch", 352);
    if (target >= nodesLength) return RetainersFailure("toNodeIndex beyond the last node", 353);
    uint32_t type = types[e];
    if (type >= typeCount) return RetainersFailure("edge type should be an index of edge_types", 354);
    bool numbered = type == static_cast<uint32_t>(edgeElementType) || type == static_cast<uint32_t>(edgeHiddenType);
    if (!numbered && names[e] >= stringCount) return RetainersFailure("edge name should be an index of strings", 355);
    uint32_t t = fields.Divide(target);
    first.Set(t, first[t] + 1);
  }
  // Turns the counts into block ends: 2, 0, 1 become 2, 2, 3. The fill below lowers each end once
  // per retainer, which leaves the starts 0, 2, 2.
  uint32_t end = 0;
  for (uint32_t o = 0; o < nodeCount; ++o) {
    end += first[o];
    first.Set(o, end);
  }
  // This closing entry is not touched by the fill, so the last node's block has an end.
  first.Set(nodeCount, edgeCount);
  // Each retainer goes to the last free place of its target's block, so a
  // block lists its retainers from the highest source ordinal and, for one
  // source, from its highest edge index.
  // Wide enough for both bits beside any ordinal.
  retainers = NarrowList(edgeCount, nodeCount == 0 ? 0 : (nodeCount - 1) * 4 + 3);
  const NarrowList::Writer out = retainers.Write();
  const NarrowList::Reader firstEdges = firstEdge.Read();
  const FastDivider edgeFields = edgeDivider_;
  const uint32_t weak = static_cast<uint32_t>(edgeWeakType);
  const uint32_t shortcut = static_cast<uint32_t>(edgeShortcutType);
  // Not reset for each node: edges are stored in node order, so one walk over the list serves all
  // sources.
  uint32_t e = 0;
  for (uint32_t o = 0; o < nodeCount; ++o) {
    uint32_t to = edgeFields.Divide(firstEdges[o + 1]);
    for (; e < to; ++e) {
      uint32_t t = fields.Divide(targets[e]);
      uint32_t type = types[e];
      // Weak and shortcut edges share one bit, while being essential depends on the source node as
      // well as the edge type, so both are worked out now and stored with the source.
      uint32_t kind = (IsEssentialEdge(o * nodeFieldCount, type) ? kRetainerEssential : 0) |
                      (type == weak || type == shortcut ? kRetainerWeakOrShortcut : 0);
      uint32_t slot = first[t] - 1;
      first.Set(t, slot);
      // The source ordinal sits above the two kind bits: ordinal 5 with both bits set is 5 * 4 + 3
      // = 23, and 23 >> 2 gives 5 back. The edge index is not stored; RetainerEdge finds it again.
      out.Set(slot, o * 4 + kind);
    }
  }
  return MakeSuccess();
}

// Finds the edge behind an entry of the retainers table and returns its index in words. It relies
// on the order in which buildRetainers_ fills a block. Say source 4 has edges 10, 12 and 15 to one
// target: they stand in the block as 15, 12, 10. For the middle entry k is 1, so the backward walk
// passes 15 and returns 12 * 3 = 36 with 3 fields. The time taken grows with the number of edges
// of the source.
uint32_t JsHeapSnapshot::RetainerEdge(uint32_t position) const {
  // The retainers of one source stand together in a block, from its highest
  // edge index down: the k-th of them is the k-th edge to this target met
  // when walking the source's edges backwards.
  uint32_t source = retainers[position] >> 2;
  // The target is the last node whose block starts at or before the
  // position; that block holds it, empty blocks before it share its start.
  uint32_t target = 0;
  // The answer stays in [target, hi). With starts 0, 2, 2 and position 2, the search moves past
  // the empty block of node 1 and ends at node 2.
  uint32_t hi = nodeCount;
  while (target + 1 < hi) {
    uint32_t mid = target + (hi - target) / 2;
    if (firstRetainer[mid] <= position) {
      target = mid;
    } else {
      hi = mid;
    }
  }
  // The walk back stops at the start of the block, because the block before it may end with the
  // same source for another target.
  uint32_t first = position;
  while (first > firstRetainer[target] && (retainers[first - 1] >> 2) == source) --first;
  uint32_t k = position - first;
  const uint32_t targetIndex = target * nodeFieldCount;
  auto [from, to] = EdgeOrdinals(source);
  // Testing before the decrement lets the unsigned counter come down to 0 and skips an empty
  // range.
  for (uint32_t e = to; e-- > from;) {
    if (EdgeWord(e, edgeToNodeOffset) != targetIndex) continue;
    if (k-- == 0) return e * edgeFieldsCount;
  }
  return from * edgeFieldsCount;  // not reached for a position of the table
}

// Shortcut edges count as weak here, since they share the bit. A node without retainers gives
// true.
bool JsHeapSnapshot::HasOnlyWeakRetainers(uint32_t ordinal) const {
  for (uint32_t p = firstRetainer[ordinal]; p < firstRetainer[ordinal + 1]; ++p) {
    if ((retainers[p] & kRetainerWeakOrShortcut) == 0) return false;
  }
  return true;
}

uint32_t JsHeapSnapshot::MaxOddNodeId() const {
  // Stays 0 when no node has an odd id.
  uint32_t best = 0;
  CheckedUint32(nodes.size());
  const NarrowList::Reader ids = nodes.Column(nodeIdOffset).Read();
  for (uint32_t o = 0; o < nodeCount; ++o) {
    uint32_t id = ids[o];
    if ((id & 1) != 0 && id > best) best = id;
  }
  return best;
}

// Walks from the root node to the end of the list. Ids come in the order of the records, and nodes
// that share the name each add one.
std::vector<uint32_t> JsHeapSnapshot::IdsOfNodesNamed(std::string_view name) const {
  std::vector<uint32_t> ids;
  uint32_t length = nodeCount * nodeFieldCount;
  for (JsHeapSnapshotNode node = RootNode(); node.ItemIndex() < length; node.SetIndex(node.NextNodeIndex())) {
    if (node.Name() == name) ids.push_back(node.Id());
  }
  return ids;
}

// A linear search on each call, giving the first match; callers with many ids pay for a new walk
// each time.
std::optional<JsHeapSnapshotNode> JsHeapSnapshot::NodeWithId(uint32_t id) const {
  uint32_t length = nodeCount * nodeFieldCount;
  for (JsHeapSnapshotNode node = RootNode(); node.ItemIndex() < length; node.SetIndex(node.NextNodeIndex())) {
    if (node.Id() == id) return node;
  }
  return std::nullopt;
}

std::string JsHeapSnapshot::ClassNameOfNodeId(uint32_t id) const {
  std::optional<JsHeapSnapshotNode> node = NodeWithId(id);
  // An empty result can mean an unknown id, but also an object or native whose name is empty.
  return node ? node->ClassName() : std::string();
}

}  // namespace tamsel
