// The tag keys that a condition on "_tagKey" selects, for every index kind:
// the walk of the condition is written once here, over the index's own set
// type, its list of every key and its filter.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "vornql/ast.h"
#include "vornql/regex.h"
#include "vornql/token.h"

namespace vorn::tsdb {

// Whether a tag key passes: EQ a key equal to value, NEQ one that differs,
// EQREGEX one in which pattern finds a match anywhere, NEQREGEX one in which
// it finds none; no other operator passes anything.
inline bool TagKeyPasses(vornql::Token op, std::string_view key, std::string_view value,
                         const vornql::Regex* pattern) {
  const auto found = [&] { return pattern != nullptr && vornql::MatchString(*pattern, key); };
  switch (op) {
    case vornql::Token::EQ: return key == value;
    case vornql::Token::NEQ: return key != value;
    case vornql::Token::EQREGEX: return found();
    case vornql::Token::NEQREGEX: return !found();
    default: return false;
  }
}

// Evaluates expr over one measurement's tag keys. all() gives every key as
// a Set; filter(op, value, pattern) the keys that pass TagKeyPasses;
// combine(op, l, r) the union (OR) or intersection (AND) of two sets. No
// expression gives all(); AND and OR of two sides give the combination when
// both have a set, else the side that has one; a comparison of a reference
// other than _tagKey gives none. Malformed conditions fail with the texts
// of the query layer.
template <typename Set, typename All, typename Filter, typename Combine>
Result<std::optional<Set>> TagKeysByExpr(const vornql::ExprPtr& expr, All&& all, Filter&& filter,
                                         Combine&& combine) {
  using vornql::As;
  using vornql::Token;
  if (expr == nullptr) return std::optional<Set>(all());
  if (const auto* p = As<vornql::ParenExpr>(expr.get())) return TagKeysByExpr<Set>(p->Expr, all, filter, combine);
  const auto* n = As<vornql::BinaryExpr>(expr.get());
  if (n == nullptr) return Failf("{}", vornql::DebugString(expr.get()));

  if (n->Op == Token::AND || n->Op == Token::OR) {
    // A chain nests to the left: walk it in a loop, leftmost operand first.
    std::vector<const vornql::BinaryExpr*> spine;
    const vornql::ExprPtr* leftmost = &expr;
    for (const vornql::BinaryExpr* b = n; b != nullptr && (b->Op == Token::AND || b->Op == Token::OR);
         b = As<vornql::BinaryExpr>(b->LHS.get())) {
      spine.push_back(b);
      leftmost = &b->LHS;
    }
    Result<std::optional<Set>> acc = TagKeysByExpr<Set>(*leftmost, all, filter, combine);
    for (size_t k = spine.size(); acc && k-- > 0;) {
      Result<std::optional<Set>> rhs = TagKeysByExpr<Set>(spine[k]->RHS, all, filter, combine);
      if (!rhs) return rhs;
      std::optional<Set>& l = *acc;
      std::optional<Set>& r = *rhs;
      if (l && r) {
        l = combine(spine[k]->Op, *l, *r);
      } else if (r) {
        l = std::move(r);
      }
    }
    return acc;
  }

  switch (n->Op) {
    case Token::EQ:
    case Token::NEQ:
    case Token::EQREGEX:
    case Token::NEQREGEX:
      break;
    default:
      return Failf("invalid operator");
  }
  const std::string_view op = vornql::String(n->Op);
  const auto* ref = As<vornql::VarRef>(n->LHS.get());
  if (ref == nullptr) return Failf("left side of '{}' must be a tag key", op);
  if (ref->Val != "_tagKey") return std::optional<Set>();
  if (n->Op == Token::EQREGEX || n->Op == Token::NEQREGEX) {
    const auto* re = As<vornql::RegexLiteral>(n->RHS.get());
    if (re == nullptr || re->Val == nullptr) return Failf("right side of '{}' must be a regular expression", op);
    return std::optional<Set>(filter(n->Op, std::string_view(), re->Val.get()));
  }
  const auto* s = As<vornql::StringLiteral>(n->RHS.get());
  if (s == nullptr) return Failf("right side of '{}' must be a tag value string", op);
  return std::optional<Set>(filter(n->Op, std::string_view(s->Val), nullptr));
}

}  // namespace vorn::tsdb
