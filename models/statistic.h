// Statistic: a monitoring record that components report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace vorn::models {

using StatisticValue = std::variant<int64_t, uint64_t, double, bool, std::string>;

struct Statistic {
  std::string Name;
  std::map<std::string, std::string> Tags;
  std::map<std::string, StatisticValue> Values;

  // The record as a JSON object under "name", "tags" and "values".
  std::string MarshalJSON() const;
};

}  // namespace vorn::models
