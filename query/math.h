// The mathematical functions of the query language: their typing and their
// evaluation on values.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "pkg/errors/error.h"
#include "vornql/type_mapper.h"
#include "vornql/valuer.h"

namespace vorn::query {

// Types the math calls (abs, ceil, floor, round keep the first argument's
// type; the others are Float) and refuses argument types that are not
// numbers with "invalid argument type for the first argument in NAME(): TYPE"
// (or "second"). Any other call is Unknown. Stateless.
class MathTypeMapper final : public vornql::CallTypeMapper {
 public:
  vornql::DataType MapType(const vornql::Measurement&, std::string_view) const override {
    return vornql::DataType::Unknown;
  }
  Result<vornql::DataType> CallType(std::string_view name, std::span<const vornql::DataType> args) const override;
};

// Computes the math calls on values. Call answers nullopt for a call that is
// not a math call of that argument count, and a present empty value (a
// null) for a math call on arguments it cannot compute with. Value knows no
// names. Stateless.
class MathValuer final : public vornql::CallValuer {
 public:
  std::optional<vornql::Value> Value(std::string_view) const override { return std::nullopt; }
  std::optional<vornql::Value> Call(std::string_view name, std::span<const vornql::Value> args) const override;
};

}  // namespace vorn::query
