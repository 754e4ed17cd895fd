// The series-ID records that reporttsi counts with: per shard and
// measurement the IDs the shard's index holds, and per measurement of the
// summary their union across shards. Both start as a plain list (or hash
// set) and move to a compressed series-ID set once they hold more than
// shortCardinalityMax IDs, so the many measurements with few series stay
// cheap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tsdb/series_set.h"

namespace vorn::reporttsi {

// The most IDs a record or a result keeps in its plain form.
inline constexpr size_t shortCardinalityMax = 25;

// The IDs of one measurement in one shard. The IDs given to add are
// distinct. A record holds a list, a set, or (before its first ID) neither,
// never both. Owned by the worker counting its shard; no locking.
struct cardinality {
  explicit cardinality(std::string_view n) : name(n) {}
  cardinality(const cardinality&) = delete;
  cardinality& operator=(const cardinality&) = delete;

  std::string name;
  // The IDs while there are at most shortCardinalityMax of them.
  std::optional<std::vector<uint32_t>> short_;
  // The IDs from the one after shortCardinalityMax on.
  std::shared_ptr<tsdb::SeriesIDSet> set;

  // Records x, which fits in 32 bits.
  void add(uint64_t x);
};

// The number of IDs of a record; a missing record counts 0.
int64_t cardinalityOf(const cardinality* c);

// The distinct IDs of one measurement across every shard: a hash set while
// it holds at most shortCardinalityMax IDs, then a series-ID set.
struct result {
  explicit result(std::string_view n) : name(n) {}

  std::string name;
  int64_t count = 0;
  std::optional<std::unordered_set<uint32_t>> lowCardinality;
  std::unique_ptr<tsdb::SeriesIDSet> set;

  // Unites a list of IDs into the result.
  void addShort(std::span<const uint32_t> ids);
  // Unites a series-ID set into the result.
  void merge(const tsdb::SeriesIDSet& other);
  // Unites a shard's record; an empty one adds nothing. A record holding a
  // list and a set at once is a programming error and stops the program.
  void unite(const cardinality& c);
  // The number of distinct IDs united so far.
  int64_t size() const;
};

// Orders records by count, largest first; equal counts by ascending name.
void sortByCountDescending(std::vector<const cardinality*>* records);
void sortByCountDescending(std::vector<result>* results);

}  // namespace vorn::reporttsi
