/*
 * Turns an unordered map of settings into a one-row table with a repeatable column order.
 */
#include "monitor/diagnostics/diagnostics.h"

#include <algorithm>

namespace vorn::diagnostics {

Diagnostics RowFromMap(const std::unordered_map<std::string, std::any>& m) {
  Diagnostics d;
  d.Columns.reserve(m.size());
  for (const auto& [k, v] : m) d.Columns.push_back(k);
  // std::string compares its bytes as unsigned values.
  std::sort(d.Columns.begin(), d.Columns.end());
  std::vector<std::any> row;
  row.reserve(m.size());
  // Reading values back through the sorted names keeps each one under its own column.
  for (const std::string& c : d.Columns) row.push_back(m.at(c));
  d.AddRow(std::move(row));
  return d;
}

}  // namespace vorn::diagnostics
