/*
 * Copies what the accessors show into records that own their data; an edge or retainer record
 * embeds a full node record.
 */
#include "tamsel/src/worker/heap_snapshot/records.h"

namespace tamsel {

NodeRecord Serialize(const JsHeapSnapshotNode& node) {
  NodeRecord record;
  record.id = node.Id();
  record.name = node.Name();
  record.distance = node.Distance();
  record.nodeIndex = node.ItemIndex();
  record.selfSize = node.SelfSize();
  record.typeName = node.TypeName();
  return record;
}

EdgeRecord Serialize(const JsHeapSnapshotEdge& edge) {
  return EdgeRecord{edge.Name(), Serialize(edge.Node()), std::string(edge.TypeName()), edge.ItemIndex()};
}

EdgeRecord Serialize(const JsHeapSnapshotRetainerEdge& retainer) {
  JsHeapSnapshotEdge edge = retainer.Edge();
  // Takes the node the edge starts from, not its target, and stores the edge's index rather than
  // the retainer position.
  return EdgeRecord{edge.Name(), Serialize(retainer.Node()), std::string(edge.TypeName()), retainer.EdgeIndex()};
}

}  // namespace tamsel
