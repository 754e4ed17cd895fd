/*
 * Reorders the parallel arrays of a tag set: Sort orders a list of indices and then moves keys and
 * filters through it, while Reverse swaps pairs from both ends inward.
 */
#include "query/result.h"

#include <algorithm>
#include <numeric>

namespace vorn::query {

void TagSet::Sort() {
  std::vector<size_t> order(SeriesKeys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [this](size_t i, size_t j) { return Less(i, j); });
  std::vector<std::string> keys;
  std::vector<vornql::ExprPtr> filters;
  keys.reserve(order.size());
  filters.reserve(order.size());
  for (size_t i : order) {
    keys.push_back(std::move(SeriesKeys[i]));
    filters.push_back(std::move(Filters[i]));
  }
  SeriesKeys = std::move(keys);
  Filters = std::move(filters);
}

void TagSet::Reverse() {
  // On an empty set, size() - 1 would wrap to the largest size_t.
  if (Filters.empty()) return;
  for (size_t i = 0, j = Filters.size() - 1; j > i; ++i, --j) {
    std::swap(Filters[i], Filters[j]);
    std::swap(SeriesKeys[i], SeriesKeys[j]);
  }
}

}  // namespace vorn::query
