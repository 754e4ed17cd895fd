// Type inference: the DataType of an expression before any data is read,
// from literal kinds, the types that a mapper gives names and calls in the
// query's sources, and operators evaluated on zero values.
#pragma once

#include <string>

#include "pkg/errors/error.h"
#include "vornql/ast.h"
#include "vornql/sources.h"
#include "vornql/type_mapper.h"

namespace vorn::vornql {

// The detail of a type error, read back with err.As<TypeError>(): the
// expression at fault and what is wrong. The error's text is
// "type error: <expression>: <message>".
struct TypeError final : ErrorDetail {
  ExprPtr Expr;
  std::string Message;

  std::string Error() const;
};

// A type error on expr.
Error newTypeError(ExprPtr expr, std::string message);

// The typing evaluator: references are resolved against Sources (sub-query
// fields and GROUP BY tags included) through TypeMapper, calls through it
// when it is a CallTypeMapper. Both are references that must outlive the
// evaluator; without a mapper every uncast reference is Unknown.
struct TypeValuerEval {
  const vornql::TypeMapper* TypeMapper = nullptr;
  const vornql::Sources* Sources = nullptr;

  // The type of expr, or a TypeError (or what a CallTypeMapper failed
  // with).
  Result<DataType> EvalType(const ExprPtr& expr) const;

 private:
  Result<DataType> evalVarRefExprType(const VarRef& ref) const;
  Result<DataType> evalCallExprType(const Call& call) const;
  Result<DataType> evalBinaryExprType(const ExprPtr& expr) const;
  // The type of a binary expression from its operands' types.
  static Result<DataType> binaryType(const ExprPtr& expr, DataType lhs, DataType rhs);
};

// The type of expr over sources with typmap (nilTypeMapper when null); an
// error gives Unknown.
DataType EvalType(const ExprPtr& expr, const Sources& sources, const TypeMapper* typmap);

// The fields (name to the highest type any source gives it) and dimensions
// (tag keys) of the sources: a sub-query's fields by output name and its
// GROUP BY tags, a measurement's from mapper, which must be present when a
// source is a measurement. The mapper's first error ends the collection.
Result<FieldsAndDimensions> FieldDimensions(const Sources& sources, const FieldMapper* mapper);

}  // namespace vorn::vornql
