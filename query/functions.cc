/*
 * Works out the result type of a call from its name and argument types. FunctionTypeMapper asks
 * CallTypeMapper first and applies its own wider rules only when that gives no type.
 */
#include "query/functions.h"

#include <array>

namespace vorn::query {

using vornql::DataType;

namespace {

// Guards against a call without arguments, which has no type to pass on.
DataType firstArg(std::span<const DataType> args) { return args.empty() ? DataType::Unknown : args[0]; }

constexpr std::array<std::string_view, 16> kFloatFunctions = {
    "median",
    "stddev",
    "integral",
    "derivative",
    "non_negative_derivative",
    "moving_average",
    "exponential_moving_average",
    "double_exponential_moving_average",
    "triple_exponential_moving_average",
    "triple_exponential_derivative",
    "relative_strength_index",
    "kaufmans_efficiency_ratio",
    "kaufmans_adaptive_moving_average",
    "chande_momentum_oscillator",
    "holt_winters",
    "holt_winters_with_fit",
};

}  // namespace

Result<DataType> CallTypeMapper::CallType(std::string_view name, std::span<const DataType> args) const {
  // Names are compared exactly, so "MEAN" is not recognised.
  if (name == "mean") return DataType::Float;
  if (name == "count") return DataType::Integer;
  if (name == "min" || name == "max" || name == "sum" || name == "first" || name == "last") return firstArg(args);
  return DataType::Unknown;
}

Result<DataType> FunctionTypeMapper::CallType(std::string_view name, std::span<const DataType> args) const {
  // Unknown means "not an aggregate" here, but min without arguments gives it too; that call falls
  // through to firstArg and stays Unknown.
  if (Result<DataType> d = CallTypeMapper::CallType(name, args); d && *d != DataType::Unknown) return d;
  if (name == "elapsed") return DataType::Integer;
  for (std::string_view f : kFloatFunctions) {
    if (name == f) return DataType::Float;
  }
  return firstArg(args);
}

}  // namespace vorn::query
