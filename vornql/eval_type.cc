/*
 * Works out the type of an expression by walking its tree, without reading data.
 * TypeValuerEval::EvalType branches on the node kind: literals answer at once, references and
 * calls go to the mapper, and binary expressions type their operands before combining them. A
 * failure travels up through Result unchanged until the free EvalType turns it into Unknown, which
 * FieldDimensions relies on to list a sub-query's field even when it cannot be typed. Types found
 * in several sources are merged by keepHigher.
 */
#include "vornql/eval_type.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "vornql/eval.h"
#include "vornql/select.h"
#include "vornql/value.h"

namespace vorn::vornql {
namespace {

// The running type takes t when it is still Unknown or t ranks above it.
void keepHigher(DataType* running, DataType t) {
  // The test for Unknown lets the first type in whatever LessThan makes of Unknown. Integer then
  // Float ends as Float, and so does Float then Integer.
  if (*running == DataType::Unknown || LessThan(*running, t)) *running = t;
}

}  // namespace

std::string TypeError::Error() const {
  return fmt::format("type error: {}: {}", Expr ? Expr->String() : "", Message);
}

Error newTypeError(ExprPtr expr, std::string message) {
  auto te = std::make_shared<TypeError>();
  te->Expr = std::move(expr);
  te->Message = std::move(message);
  // Rendered before the call below, since the order of evaluating arguments is unspecified and the
  // move could empty te first.
  std::string text = te->Error();
  return NewErrorWithDetail(std::move(text), std::move(te));
}

Result<DataType> TypeValuerEval::EvalType(const ExprPtr& expr) const {
  if (!expr) return DataType::Unknown;
  switch (expr->kind()) {
    case NodeKind::NumberLiteral: return DataType::Float;
    case NodeKind::IntegerLiteral: return DataType::Integer;
    case NodeKind::UnsignedLiteral: return DataType::Unsigned;
    case NodeKind::StringLiteral: return DataType::String;
    case NodeKind::BooleanLiteral: return DataType::Boolean;
    // Parentheses are transparent to the type, but not to binaryType's search for a literal: (1) +
    // u is refused where 1 + u passes.
    case NodeKind::ParenExpr: return EvalType(static_cast<const ParenExpr*>(expr.get())->Expr);
    case NodeKind::VarRef: return evalVarRefExprType(*static_cast<const VarRef*>(expr.get()));
    case NodeKind::Call: return evalCallExprType(*static_cast<const Call*>(expr.get()));
    case NodeKind::BinaryExpr: return evalBinaryExprType(expr);
    // Durations, regexes and wildcards, among others, have no type here. That is no error:
    // binaryType then lets the other operand decide.
    default: return DataType::Unknown;
  }
}

Result<DataType> TypeValuerEval::evalVarRefExprType(const VarRef& ref) const {
  // A cast settles the type without asking the sources. AnyField names no particular type, so it
  // is resolved as if there were no cast.
  if (ref.Type != DataType::Unknown && ref.Type != DataType::AnyField) return ref.Type;
  if (TypeMapper == nullptr || Sources == nullptr) return DataType::Unknown;
  DataType typ = DataType::Unknown;
  for (const SourcePtr& src : *Sources) {
    if (const auto* q = As<SubQuery>(src.get()); q != nullptr && q->Statement) {
      const SelectStatement& stmt = *q->Statement;
      if (auto [pos, e] = stmt.FieldExprByName(ref.Val); e) {
        // The field's expression belongs to the sub-query, so its names are looked up in that
        // statement's sources, not in the outer ones. An error in it ends the whole lookup.
        const TypeValuerEval sub{TypeMapper, &stmt.Sources};
        auto t = sub.EvalType(e);
        if (!t) return t;
        keepHigher(&typ, *t);
      }
      // A GROUP BY tag counts while no type is known yet, so a typed field of the same name, or an
      // earlier source that gave a type, wins over it.
      if (typ == DataType::Unknown) {
        for (const auto& d : stmt.Dimensions) {
          if (const auto* r = As<VarRef>(d->Expr.get()); r != nullptr && r->Val == ref.Val) typ = DataType::Tag;
        }
      }
    } else if (const auto* m = As<Measurement>(src.get())) {
      keepHigher(&typ, TypeMapper->MapType(*m, ref.Val));
    }
  }
  return typ;
}

Result<DataType> TypeValuerEval::evalCallExprType(const Call& call) const {
  const CallTypeMapper* calls = TypeMapper != nullptr ? TypeMapper->AsCallTypeMapper() : nullptr;
  // Returns before the arguments are looked at, so without a call mapper an ill-typed argument
  // raises no error.
  if (calls == nullptr) return DataType::Unknown;
  std::vector<DataType> args;
  args.reserve(call.Args.size());
  for (const ExprPtr& a : call.Args) {
    auto t = EvalType(a);
    if (!t) return t;
    args.push_back(*t);
  }
  return calls->CallType(call.Name, args);
}

Result<DataType> TypeValuerEval::evalBinaryExprType(const ExprPtr& expr) const {
  // A chain of left operands is typed from the deepest up, left before
  // right, in a loop instead of recursing along it.
  std::vector<ExprPtr> spine{expr};
  while (IsA<BinaryExpr>(static_cast<const BinaryExpr*>(spine.back().get())->LHS.get())) {
    spine.push_back(static_cast<const BinaryExpr*>(spine.back().get())->LHS);
  }
  auto t = EvalType(static_cast<const BinaryExpr*>(spine.back().get())->LHS);
  // t is tested before i is decremented, so a failed step leaves the loop and is what gets
  // returned.
  for (size_t i = spine.size(); t && i-- > 0;) {
    auto rhs = EvalType(static_cast<const BinaryExpr*>(spine[i].get())->RHS);
    if (!rhs) return rhs;
    t = binaryType(spine[i], *t, *rhs);
  }
  return t;
}

Result<DataType> TypeValuerEval::binaryType(const ExprPtr& expr, DataType l, DataType r) {
  const auto* b = static_cast<const BinaryExpr*>(expr.get());
  const Result<DataType> lhs = l, rhs = r;

  // Integer against unsigned needs a literal on the integer side.
  const bool intLeft = *lhs == DataType::Integer && *rhs == DataType::Unsigned;
  const bool intRight = *lhs == DataType::Unsigned && *rhs == DataType::Integer;
  if (intLeft || intRight) {
    const Expr* unsignedSide = intLeft ? b->RHS.get() : b->LHS.get();
    const Expr* integerSide = intLeft ? b->LHS.get() : b->RHS.get();
    // Comes before the check on the integer side because a literal there does not help: 1 +
    // 9223372036854775808 is refused too.
    if (IsA<Literal>(unsignedSide)) {
      return Fail(newTypeError(expr, fmt::format("cannot use {} with an integer and unsigned literal", String(b->Op))));
    }
    if (!IsA<Literal>(integerSide)) {
      return Fail(newTypeError(
          expr, fmt::format("cannot use {} between an integer and unsigned, an explicit cast is required", String(b->Op))));
    }
  }

  // This holds whatever the operator, so nothing = 1 has type integer, not boolean, when nothing
  // is unknown.
  if (*lhs == DataType::Unknown) return *rhs;
  if (*rhs == DataType::Unknown) return *lhs;

  // The operator applied to the two kinds' zero values tells its result.
  const BinaryExpr probe(b->Op, std::make_shared<VarRef>("lhs"), std::make_shared<VarRef>("rhs"));
  const MapValuer zeros{{"lhs", Zero(*lhs)}, {"rhs", Zero(*rhs)}};
  const DataType t = InspectDataType(ValuerEval{&zeros}.Eval(&probe));
  if (t == DataType::Unknown) {
    return Fail(newTypeError(expr, fmt::format("incompatible types: {} and {}", DataTypeString(*lhs), DataTypeString(*rhs))));
  }
  return t;
}

DataType EvalType(const ExprPtr& expr, const Sources& sources, const TypeMapper* typmap) {
  // With a null mapper evalVarRefExprType would return Unknown before looking at the sources; this
  // one lets sub-query tags and literal fields still be found.
  static const nilTypeMapper none;
  auto t = TypeValuerEval{typmap != nullptr ? typmap : &none, &sources}.EvalType(expr);
  return t ? *t : DataType::Unknown;
}

Result<FieldsAndDimensions> FieldDimensions(const Sources& sources, const FieldMapper* mapper) {
  FieldsAndDimensions out;
  auto merge = [&](const std::string& name, DataType t) {
    // The name is entered as Unknown first, so a field whose type cannot be found is still listed.
    auto [it, added] = out.fields.try_emplace(name, DataType::Unknown);
    keepHigher(&it->second, t);
  };
  for (const SourcePtr& src : sources) {
    if (const auto* q = As<SubQuery>(src.get()); q != nullptr && q->Statement) {
      const SelectStatement& stmt = *q->Statement;
      for (const auto& f : stmt.Fields) merge(f->Name(), EvalType(f->Expr, stmt.Sources, mapper));
      for (const auto& d : stmt.Dimensions) {
        // A GROUP BY entry that is not a plain reference, such as a call, adds no tag key.
        if (const auto* r = As<VarRef>(d->Expr.get())) out.dimensions.insert(r->Val);
      }
    } else if (const auto* m = As<Measurement>(src.get())) {
      // Reached for a measurement, so sources made up of sub-queries work with a null mapper.
      if (mapper == nullptr) Panic("vornql: FieldDimensions of a measurement without a field mapper");
      auto fd = mapper->FieldDimensions(*m);
      if (!fd) return Fail(fd.error());
      for (const auto& [name, t] : fd->fields) merge(name, t);
      for (const auto& d : fd->dimensions) out.dimensions.insert(d);
    }
  }
  return out;
}

}  // namespace vorn::vornql
