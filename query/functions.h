// The aggregate calls of the query engine: the typing of calls.
#pragma once

#include <span>
#include <string_view>

#include "pkg/errors/error.h"
#include "vornql/type_mapper.h"

namespace vorn::query {

// Types the seven aggregate calls that the engine computes: mean is Float,
// count Integer, min, max, sum, first and last the type of their first
// argument; any other call is Unknown. Stateless.
class CallTypeMapper : public vornql::CallTypeMapper {
 public:
  vornql::DataType MapType(const vornql::Measurement&, std::string_view) const override {
    return vornql::DataType::Unknown;
  }
  Result<vornql::DataType> CallType(std::string_view name, std::span<const vornql::DataType> args) const override;
};

// The aggregate calls, then the further functions of the query language:
// elapsed is Integer, the sixteen transforming and predicting functions are
// Float, and every other call has the type of its first argument. A call
// without arguments where that rule applies is Unknown. Stateless.
class FunctionTypeMapper final : public CallTypeMapper {
 public:
  Result<vornql::DataType> CallType(std::string_view name, std::span<const vornql::DataType> args) const override;
};

}  // namespace vorn::query
