// Evaluation of expressions against valuers. Evaluation is total: what
// cannot be computed gives no value, and a comparison that cannot be made
// gives false.
#pragma once

#include "vornql/ast.h"
#include "vornql/value.h"
#include "vornql/valuer.h"

namespace vorn::vornql {

// The evaluator. Valuer answers the expression's names (and calls, when it
// is a CallValuer); without one, names and calls give no value. With
// IntegerFloatDivision an integer divided by an integer gives a float.
//
// A string result views text of the expression or of a value the valuer
// gave: it stays valid while they do. Evaluation keeps no state, so one
// evaluator may serve many threads when its valuer allows that.
struct ValuerEval {
  const vornql::Valuer* Valuer = nullptr;
  bool IntegerFloatDivision = false;

  vornql::Value Eval(const Expr* expr) const;
  vornql::Value Eval(const ExprPtr& expr) const { return Eval(expr.get()); }
  // True only when Eval gives the boolean true.
  bool EvalBool(const Expr* expr) const;
  bool EvalBool(const ExprPtr& expr) const { return EvalBool(expr.get()); }

 private:
  vornql::Value evalBinary(Token op, vornql::Value lhs, vornql::Value rhs) const;
  [[gnu::noinline]] vornql::Value evalChain(const BinaryExpr* top) const;
  [[gnu::noinline]] vornql::Value evalOperands(const BinaryExpr* b) const;
  [[gnu::noinline]] vornql::Value evalVarRef(const VarRef* r) const;
  [[gnu::noinline]] vornql::Value evalCall(const vornql::Call* call) const;
};

// Evaluation over a map of names, with integer division kept.
Value Eval(const Expr* expr, const MapValuer& m);
inline Value Eval(const ExprPtr& expr, const MapValuer& m) { return Eval(expr.get(), m); }
bool EvalBool(const Expr* expr, const MapValuer& m);
inline bool EvalBool(const ExprPtr& expr, const MapValuer& m) { return EvalBool(expr.get(), m); }

}  // namespace vorn::vornql
