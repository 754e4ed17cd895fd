// Lookups that answer the accessor for an index, iterators over a list of
// indexes with an optional filter, and NodeListProvider, which serves
// records of a list of nodes in a chosen order, a window at a time.
//
// Lookups and iterators move one accessor instead of making new ones: the
// accessor answered by ItemForIndex or Item changes when they move again.
// None of them may outlive the snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tamsel/src/worker/heap_snapshot/class_aggregation.h"
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"
#include "tamsel/src/worker/heap_snapshot/records.h"

namespace tamsel {

// Answers one accessor of the snapshot, moved to the index asked for.
template <typename Accessor>
class IndexLookup {
 public:
  explicit IndexLookup(const JsHeapSnapshot& snapshot) : item_(snapshot, 0) {}
  IndexLookup(const IndexLookup&) = delete;
  IndexLookup& operator=(const IndexLookup&) = delete;

  const Accessor& ItemForIndex(uint32_t index) {
    item_.SetIndex(index);
    return item_;
  }

 private:
  Accessor item_;
};

using NodeLookup = IndexLookup<JsHeapSnapshotNode>;
using EdgeLookup = IndexLookup<JsHeapSnapshotEdge>;

template <typename Accessor>
class ItemIterator {
 public:
  virtual ~ItemIterator() = default;
  virtual bool HasNext() const = 0;
  // Only valid while HasNext() holds.
  virtual const Accessor& Item() = 0;
  virtual void Next() = 0;
};

// Walks the accessors of a list of indexes, in list order. The lookup must
// outlive the iterator, and every index must name an item of the snapshot.
template <typename Accessor>
class IndexListIterator : public ItemIterator<Accessor> {
 public:
  IndexListIterator(IndexLookup<Accessor>& lookup, std::vector<uint32_t> indexes)
      : lookup_(lookup), indexes_(std::move(indexes)) {}

  bool HasNext() const override { return position_ < indexes_.size(); }
  const Accessor& Item() override { return lookup_.ItemForIndex(indexes_[position_]); }
  void Next() override { ++position_; }

 private:
  IndexLookup<Accessor>& lookup_;
  std::vector<uint32_t> indexes_;
  uint32_t position_ = 0;
};

// The nodes of an inner iterator that the filter accepts. The filter must
// outlive the iterator.
class FilteredIterator : public ItemIterator<JsHeapSnapshotNode> {
 public:
  FilteredIterator(std::unique_ptr<ItemIterator<JsHeapSnapshotNode>> inner, const NodeFilter& filter);

  bool HasNext() const override { return inner_->HasNext(); }
  const JsHeapSnapshotNode& Item() override { return inner_->Item(); }
  void Next() override;

 private:
  void SkipRejected();

  std::unique_ptr<ItemIterator<JsHeapSnapshotNode>> inner_;
  const NodeFilter& filter_;
};

struct ItemRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t totalLength = 0;
  std::vector<NodeRecord> items;
};

// Serves the records of a list of nodes, optionally filtered, in an order
// that a subclass's Sort establishes window by window. The node indexes
// must name nodes of the snapshot. The snapshot, and the filter when one is
// given, must outlive the provider.
class NodeListProvider {
 public:
  NodeListProvider(const JsHeapSnapshot& snapshot, const NodeFilter* filter, std::vector<uint32_t> nodeIndexes);
  virtual ~NodeListProvider() = default;
  NodeListProvider(const NodeListProvider&) = delete;
  NodeListProvider& operator=(const NodeListProvider&) = delete;

  // Puts positions windowLeft..windowRight (inclusive) of the iteration
  // order into comparator order, moving only entries within
  // leftBound..rightBound (inclusive).
  virtual void Sort(uint64_t comparator, uint64_t leftBound, uint64_t rightBound, uint64_t windowLeft,
                    uint64_t windowRight) = 0;

  // Fills the iteration order from the iterator, once.
  void FillOrder();
  // Takes a new order; nothing counts as sorted any more.
  void SetComparator(uint64_t comparator);
  // Records of positions begin up to end (end clipped to the length).
  ItemRange SerializeRange(uint64_t begin, uint64_t end);
  // 0 when a node of the order has the id, -1 otherwise.
  int32_t PositionOfId(uint32_t id);

  bool isEmpty() const { return isEmpty_; }

 protected:
  std::vector<uint32_t> iterationOrder;

 private:
  std::unique_ptr<NodeLookup> lookup_;
  std::unique_ptr<ItemIterator<JsHeapSnapshotNode>> iterator_;
  bool isEmpty_ = true;
  uint64_t comparator_ = 0;
  uint64_t sortedPrefixLength_ = 0;
  uint64_t sortedSuffixLength_ = 0;
  const JsHeapSnapshot& snapshot_;
};

}  // namespace tamsel
