// The value types of the in-memory index: ascending series-ID lists with
// their merges, the eviction list that removes many small ID lists from one
// large one, the text set of tag-key results, and the order of tag sets.
//
// None of these types locks anything; callers hold whatever lock guards the
// data they pass in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "query/result.h"
#include "tsdb/meta.h"

namespace vorn::inmem {

class growingSeriesIDs;

// An ascending, duplicate-free list of series IDs. Copies share the IDs,
// which never change once a list holds them, so a list may be handed to any
// number of readers and threads without copying. Every operation expects
// ascending, duplicate-free inputs and returns such a list.
class seriesIDs {
 public:
  seriesIDs() = default;
  seriesIDs(std::initializer_list<uint64_t> ids) : seriesIDs(std::vector<uint64_t>(ids)) {}
  // A list of ids, which must be ascending and free of duplicates.
  explicit seriesIDs(std::vector<uint64_t> ids);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint64_t* begin() const { return data_; }
  const uint64_t* end() const { return data_ + size_; }
  uint64_t operator[](size_t i) const { return data_[i]; }
  uint64_t back() const { return data_[size_ - 1]; }
  std::span<const uint64_t> span() const { return {data_, size_}; }

  // The order of the list: ascending by ID.
  size_t Len() const { return size_; }
  bool Less(size_t i, size_t j) const { return data_[i] < data_[j]; }

  // Same length and the same ID at every position.
  bool Equals(const seriesIDs& other) const;
  friend bool operator==(const seriesIDs& a, const seriesIDs& b) { return a.Equals(b); }

  // The IDs present in both lists.
  seriesIDs Intersect(const seriesIDs& other) const;
  // The IDs present in either list, each once.
  seriesIDs Union(const seriesIDs& other) const;
  // The IDs of this list that other does not hold.
  seriesIDs Reject(const seriesIDs& other) const;

 private:
  friend class growingSeriesIDs;
  seriesIDs(std::shared_ptr<const std::vector<uint64_t>> store, size_t n)
      : store_(std::move(store)), data_(store_->data()), size_(n) {}

  // Holds at least size_ IDs starting at data_; a growing list may append
  // beyond size_, which this list never reads.
  std::shared_ptr<const std::vector<uint64_t>> store_;
  const uint64_t* data_ = nullptr;
  size_t size_ = 0;
};

// An ID list that grows at its end, for a cache that hands out its current
// contents as seriesIDs. Appends write only beyond every length handed out
// and never move the IDs that a handed-out list reads: when the storage is
// full, the IDs move to new storage and the old one stays with its readers.
// It is not locked; its owner serialises changes against list().
class growingSeriesIDs {
 public:
  size_t size() const { return v_ ? v_->size() : 0; }
  uint64_t back() const { return v_->back(); }
  void push_back(uint64_t id);
  // Replaces the contents with ids (ascending); lists handed out keep theirs.
  void assign(std::vector<uint64_t> ids);
  // Empties the list; lists handed out keep their contents.
  void clear() { v_.reset(); }
  // The current contents, shared.
  seriesIDs list() const;

 private:
  std::shared_ptr<std::vector<uint64_t>> v_;
};

// One element of an eviction list.
struct seriesID {
  uint64_t val = 0;
  bool evict = false;
};

// All IDs of one list except those of some others, without building sets:
// mark the others' IDs, then evict() gathers the survivors.
struct evictSeriesIDs {
  std::vector<seriesID> ids;  // ascending by val
  int64_t sz = 0;             // elements not yet marked

  // Marks every element whose ID is in ids (ascending). The search window
  // only moves forward, so an ID below one before it is not found.
  void mark(const seriesIDs& ids);
  // The IDs of the unmarked elements, in order.
  seriesIDs evict() const;
};

// An eviction list over ids (ascending), nothing marked.
evictSeriesIDs newEvictSeriesIDs(const seriesIDs& ids);

// A set of texts; iteration has no fixed order.
class stringSet {
 public:
  template <typename... T>
  void add(const T&... texts) {
    (m.emplace(std::string_view(texts)), ...);
  }
  bool contains(std::string_view s) const { return m.find(std::string(s)) != m.end(); }
  size_t size() const { return m.size(); }
  // The members, sorted ascending.
  std::vector<std::string> list() const;
  // A new set with the members of both.
  stringSet union_(const stringSet& other) const;
  // A new set with the members present in both.
  stringSet intersect(const stringSet& other) const;

  std::unordered_set<std::string> m;
};

// The order of tag sets, shared with the index set.
using tsdb::byTagKey;

}  // namespace vorn::inmem
