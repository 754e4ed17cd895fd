/*
 * Turns a list of node indexes into windows of records. The iterators yield the nodes, minus those
 * a filter rejects, and their indexes are drained into one vector that sorting, serializing and id
 * searches then share. SerializeRange skips the sort for a window inside the already ordered front
 * or back.
 */
#include "tamsel/src/worker/heap_snapshot/node_list.h"

#include <algorithm>

namespace tamsel {

FilteredIterator::FilteredIterator(std::unique_ptr<ItemIterator<JsHeapSnapshotNode>> inner, const NodeFilter& filter)
    : inner_(std::move(inner)), filter_(filter) {
  // The inner iterator rests on an accepted node or at its end between calls, which lets HasNext
  // and Item simply forward.
  SkipRejected();
}

void FilteredIterator::Next() {
  inner_->Next();
  SkipRejected();
}

void FilteredIterator::SkipRejected() {
  while (inner_->HasNext() && !filter_.accept(inner_->Item())) inner_->Next();
}

NodeListProvider::NodeListProvider(const JsHeapSnapshot& snapshot, const NodeFilter* filter,
                                   std::vector<uint32_t> nodeIndexes)
    : lookup_(std::make_unique<NodeLookup>(snapshot)), snapshot_(snapshot) {
  // The iterator keeps a reference to *lookup_, so lookup_ is made first and, being declared
  // first, destroyed after it.
  iterator_ = std::make_unique<IndexListIterator<JsHeapSnapshotNode>>(*lookup_, std::move(nodeIndexes));
  if (filter != nullptr) iterator_ = std::make_unique<FilteredIterator>(std::move(iterator_), *filter);
  isEmpty_ = !iterator_->HasNext();
}

void NodeListProvider::FillOrder() {
  if (!iterationOrder.empty()) return;
  for (; iterator_->HasNext(); iterator_->Next()) iterationOrder.push_back(iterator_->Item().ItemIndex());
}

void NodeListProvider::SetComparator(uint64_t comparator) {
  comparator_ = comparator;
  sortedPrefixLength_ = 0;
  sortedSuffixLength_ = 0;
}

ItemRange NodeListProvider::SerializeRange(uint64_t begin, uint64_t end) {
  FillOrder();
  const uint64_t length = iterationOrder.size();
  end = std::min(end, length);
  // A window that starts at or past its end holds nothing and sorts nothing.
  begin = std::min(begin, end);
  if (begin < end && sortedPrefixLength_ < end && begin < length - sortedSuffixLength_) {
    Sort(comparator_, sortedPrefixLength_, length - 1 - sortedSuffixLength_, begin, end - 1);
    // A window extends the prefix or suffix only when it touches it; one in the middle is sorted
    // but not remembered.
    if (begin <= sortedPrefixLength_) sortedPrefixLength_ = end;
    if (end >= length - sortedSuffixLength_) sortedSuffixLength_ = length - begin;
  }
  ItemRange range{begin, end, length, {}};
  range.items.reserve(end - begin);
  for (uint64_t p = begin; p < end; ++p) range.items.push_back(Serialize(lookup_->ItemForIndex(iterationOrder[p])));
  return range;
}

// Searches the order as it stands, so the answer depends on the windows sorted so far.
int32_t NodeListProvider::PositionOfId(uint32_t id) {
  FillOrder();
  JsHeapSnapshotNode node = snapshot_.CreateNode(0);
  for (size_t p = 0; p < iterationOrder.size(); ++p) {
    node.SetIndex(iterationOrder[p]);
    if (node.Id() == id) return static_cast<int32_t>(CheckedUint32(p));
  }
  return -1;
}

}  // namespace tamsel
