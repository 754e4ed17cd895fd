// Tag sets: the output groups of series of a query.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vornql/ast.h"

namespace vorn::query {

// One output group: the series keys that share one combination of grouping
// values, each with its own filter (null for none). Filters and SeriesKeys
// are parallel arrays; every operation keeps them so.
struct TagSet {
  std::unordered_map<std::string, std::string> Tags;
  std::vector<vornql::ExprPtr> Filters;
  std::vector<std::string> SeriesKeys;
  // The group-by key of the set.
  std::string Key;

  void AddFilter(std::string key, vornql::ExprPtr filter) {
    SeriesKeys.push_back(std::move(key));
    Filters.push_back(std::move(filter));
  }

  // The sortable-sequence contract over the series keys; Swap moves each
  // filter with its key.
  size_t Len() const { return SeriesKeys.size(); }
  bool Less(size_t i, size_t j) const { return SeriesKeys[i] < SeriesKeys[j]; }
  void Swap(size_t i, size_t j) {
    std::swap(SeriesKeys[i], SeriesKeys[j]);
    std::swap(Filters[i], Filters[j]);
  }

  // Orders the series by key, ascending by bytes, each filter moving with
  // its key.
  void Sort();
  // Reverses both arrays in place.
  void Reverse();
};

// The sets from position soffset, at most slimit of them, as a view of a's
// storage. With both 0 the whole list; an offset past the end, or an offset
// without a limit, gives no sets. Both counts are not negative.
template <typename T>
std::span<T> LimitTagSets(std::span<T> a, int64_t slimit, int64_t soffset) {
  if (slimit == 0 && soffset == 0) return a;
  const uint64_t n = a.size();
  const uint64_t off = uint64_t(soffset);
  if (off > n) return {};
  // off + slimit > n, written so that a limit near 2^63 cannot wrap.
  uint64_t lim = uint64_t(slimit);
  if (lim > n - off) lim = n - off;
  return a.subspan(off, lim);
}

}  // namespace vorn::query
