// A small table in which a component reports its settings as named columns.
#pragma once

#include <any>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::diagnostics {

struct Diagnostics {
  std::vector<std::string> Columns;
  // Each row holds one value per column, in column order.
  std::vector<std::vector<std::any>> Rows;

  void AddRow(std::vector<std::any> row) { Rows.push_back(std::move(row)); }
};

// One row of the map's values, under the map's keys sorted bytewise.
Diagnostics RowFromMap(const std::unordered_map<std::string, std::any>& m);

}  // namespace vorn::diagnostics
