// The tag keys and tag values of one measurement, and the tag keys that a
// condition on "_tagKey" selects.
#include <algorithm>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "tsdb/index/inmem/meta.h"

namespace vorn::inmem {

using vornql::As;
using vornql::BinaryExpr;
using vornql::ExprPtr;
using vornql::ParenExpr;
using vornql::RegexLiteral;
using vornql::StringLiteral;
using vornql::Token;
using vornql::VarRef;

std::vector<std::string> measurement::TagKeys() const {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    keys.reserve(seriesByTagKeyValue_.size());
    for (const auto& [key, values] : seriesByTagKeyValue_) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> measurement::TagValues(const query::FineAuthorizer* authorizer, std::string_view key) const {
  const bool open = query::AuthorizerIsOpen(authorizer);
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  const tagKeyValuePtr values = tagKeyValueLocked(key);
  if (values == nullptr) return out;
  out.reserve(size_t(values->Cardinality()));
  values->RangeAll([&](std::string_view value, const seriesIDs& ids) {
    if (open) {
      out.emplace_back(value);
      return;
    }
    // The value is visible through its first permitted series that the
    // measurement still holds.
    for (uint64_t id : ids) {
      auto it = seriesByID_.find(id);
      if (it == seriesByID_.end()) continue;
      if (authorizer->AuthorizeSeriesRead(Database, NameBytes, it->second->Tags)) {
        out.emplace_back(value);
        return;
      }
    }
  });
  return out;
}

namespace {

// The set for one side of AND or OR: the union or the intersection when
// both sides have one, else the side that has one.
std::optional<stringSet> combineKeySets(Token op, std::optional<stringSet> l, std::optional<stringSet> r) {
  if (l && r) return op == Token::OR ? l->union_(*r) : l->intersect(*r);
  return l ? std::move(l) : std::move(r);
}

}  // namespace

Result<std::optional<stringSet>> measurement::TagKeysByExpr(const ExprPtr& expr) const {
  if (expr == nullptr) {
    stringSet all;
    for (const std::string& k : TagKeys()) all.add(k);
    return std::optional<stringSet>(std::move(all));
  }
  if (const auto* p = As<ParenExpr>(expr.get())) return TagKeysByExpr(p->Expr);
  const auto* n = As<BinaryExpr>(expr.get());
  if (n == nullptr) return Failf("{}", vornql::DebugString(expr.get()));

  if (n->Op == Token::AND || n->Op == Token::OR) {
    // A chain nests to the left: walk it in a loop, leftmost operand first.
    std::vector<const BinaryExpr*> spine;
    const ExprPtr* leftmost = &expr;
    for (const BinaryExpr* b = n; b != nullptr && (b->Op == Token::AND || b->Op == Token::OR);
         b = As<BinaryExpr>(b->LHS.get())) {
      spine.push_back(b);
      leftmost = &b->LHS;
    }
    Result<std::optional<stringSet>> acc = TagKeysByExpr(*leftmost);
    for (size_t k = spine.size(); acc && k-- > 0;) {
      Result<std::optional<stringSet>> rhs = TagKeysByExpr(spine[k]->RHS);
      if (!rhs) return rhs;
      *acc = combineKeySets(spine[k]->Op, std::move(*acc), std::move(*rhs));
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
  const auto* ref = As<VarRef>(n->LHS.get());
  if (ref == nullptr) return Failf("left side of '{}' must be a tag key", op);
  if (ref->Val != "_tagKey") return std::optional<stringSet>();
  if (n->Op == Token::EQREGEX || n->Op == Token::NEQREGEX) {
    const auto* re = As<RegexLiteral>(n->RHS.get());
    if (re == nullptr || re->Val == nullptr) return Failf("right side of '{}' must be a regular expression", op);
    return std::optional<stringSet>(tagKeysByFilter(n->Op, "", re->Val.get()));
  }
  const auto* s = As<StringLiteral>(n->RHS.get());
  if (s == nullptr) return Failf("right side of '{}' must be a tag value string", op);
  return std::optional<stringSet>(tagKeysByFilter(n->Op, s->Val, nullptr));
}

stringSet measurement::tagKeysByFilter(Token op, std::string_view value, const vornql::Regex* pattern) const {
  stringSet out;
  const auto found = [&](const std::string& key) {
    return pattern != nullptr && RE2::PartialMatch(key, *pattern);
  };
  for (const std::string& key : TagKeys()) {
    bool keep = false;
    switch (op) {
      case Token::EQ: keep = key == value; break;
      case Token::NEQ: keep = key != value; break;
      case Token::EQREGEX: keep = found(key); break;
      case Token::NEQREGEX: keep = !found(key); break;
      default: break;
    }
    if (keep) out.add(key);
  }
  return out;
}

}  // namespace vorn::inmem
