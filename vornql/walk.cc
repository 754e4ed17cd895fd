#include "vornql/walk.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/errors/panic.h"

namespace vorn::vornql {

void Walk(Visitor* v, Node* node) {
  if (node == nullptr) return;
  Visitor* w = v->Visit(node);
  if (w == nullptr) return;
  node->walkChildren(w);
}

NodePtr Rewrite(Rewriter* r, NodePtr node) {
  if (node) node->rewriteChildren(r, node);
  return r->Rewrite(std::move(node));
}

void rewriteKindPanic(std::string_view where, std::string_view want, const Node* got) {
  Panic(fmt::format("vornql: rewriter answered {} for {}, which needs {}", got ? KindName(got->kind()) : "nothing",
                    where, want));
}

void rewriteExprChild(Rewriter* r, ExprPtr* child, std::string_view where, bool allowNull) {
  NodePtr got = Rewrite(r, *child);
  if (got == nullptr && allowNull) {
    child->reset();
    return;
  }
  if (!IsA<Expr>(got.get())) rewriteKindPanic(where, "an expression", got.get());
  *child = std::static_pointer_cast<Expr>(std::move(got));
}

ExprPtr RewriteExpr(ExprPtr expr, const std::function<ExprPtr(ExprPtr)>& fn) {
  if (IsA<BinaryExpr>(expr.get())) {
    // A chain of left operands is done from the deepest up, as recursion
    // would, without its stack depth.
    const auto spine = leftSpine(static_cast<BinaryExpr*>(expr.get()));
    ExprPtr result = RewriteExpr(spine.back()->LHS, fn);
    for (size_t i = spine.size(); i-- > 0;) {
      BinaryExpr* b = spine[i];
      b->LHS = std::move(result);
      b->RHS = RewriteExpr(b->RHS, fn);
      ExprPtr e;
      if (b->LHS && !b->RHS) {
        e = b->LHS;
      } else if (!b->LHS && b->RHS) {
        e = b->RHS;
      } else if (b->LHS && b->RHS) {
        // The node itself, held by its parent's left operand (not yet
        // replaced), or the root.
        e = i == 0 ? expr : spine[i - 1]->LHS;
      }
      result = e ? fn(std::move(e)) : nullptr;
    }
    return result;
  }
  if (auto* p = As<ParenExpr>(expr.get())) {
    p->Expr = RewriteExpr(p->Expr, fn);
    if (!p->Expr) return nullptr;
  } else if (auto* c = As<Call>(expr.get())) {
    for (ExprPtr& a : c->Args) a = RewriteExpr(a, fn);
  }
  return fn(std::move(expr));
}

ExprPtr CloneExpr(const ExprPtr& expr) {
  if (!expr) return nullptr;
  switch (expr->kind()) {
    case NodeKind::BinaryExpr: {
      const auto spine = leftSpine(static_cast<const BinaryExpr*>(expr.get()));
      ExprPtr copy = CloneExpr(spine.back()->LHS);
      for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        copy = std::make_shared<BinaryExpr>((*it)->Op, std::move(copy), CloneExpr((*it)->RHS));
      }
      return copy;
    }
    case NodeKind::ParenExpr:
      return std::make_shared<ParenExpr>(CloneExpr(static_cast<const ParenExpr*>(expr.get())->Expr));
    case NodeKind::Call: {
      const auto* e = static_cast<const Call*>(expr.get());
      std::vector<ExprPtr> args;
      args.reserve(e->Args.size());
      for (const ExprPtr& a : e->Args) args.push_back(CloneExpr(a));
      return std::make_shared<Call>(e->Name, std::move(args));
    }
    case NodeKind::Distinct: return std::make_shared<Distinct>(static_cast<const Distinct*>(expr.get())->Val);
    case NodeKind::VarRef: return std::make_shared<VarRef>(*static_cast<const VarRef*>(expr.get()));
    case NodeKind::Wildcard: return std::make_shared<Wildcard>(*static_cast<const Wildcard*>(expr.get()));
    case NodeKind::BooleanLiteral:
      return std::make_shared<BooleanLiteral>(*static_cast<const BooleanLiteral*>(expr.get()));
    case NodeKind::IntegerLiteral:
      return std::make_shared<IntegerLiteral>(*static_cast<const IntegerLiteral*>(expr.get()));
    case NodeKind::UnsignedLiteral:
      return std::make_shared<UnsignedLiteral>(*static_cast<const UnsignedLiteral*>(expr.get()));
    case NodeKind::NumberLiteral:
      return std::make_shared<NumberLiteral>(*static_cast<const NumberLiteral*>(expr.get()));
    case NodeKind::DurationLiteral:
      return std::make_shared<DurationLiteral>(*static_cast<const DurationLiteral*>(expr.get()));
    case NodeKind::StringLiteral:
      return std::make_shared<StringLiteral>(*static_cast<const StringLiteral*>(expr.get()));
    case NodeKind::TimeLiteral: return std::make_shared<TimeLiteral>(*static_cast<const TimeLiteral*>(expr.get()));
    case NodeKind::RegexLiteral:
      return std::make_shared<RegexLiteral>(*static_cast<const RegexLiteral*>(expr.get()));
    case NodeKind::ListLiteral: return std::make_shared<ListLiteral>(*static_cast<const ListLiteral*>(expr.get()));
    case NodeKind::NilLiteral: return std::make_shared<NilLiteral>();
    default: break;
  }
  Panic(fmt::format("vornql: CloneExpr of a {}", KindName(expr->kind())));
}

namespace {

// The references at the positions that walkNames searches, in order.
template <typename F>
void forEachRef(const Expr* expr, F&& fn) {
  if (expr == nullptr) return;
  switch (expr->kind()) {
    case NodeKind::VarRef: fn(*static_cast<const VarRef*>(expr)); break;
    case NodeKind::Call:
      for (const ExprPtr& a : static_cast<const Call*>(expr)->Args) {
        if (const auto* ref = As<VarRef>(a.get())) fn(*ref);
      }
      break;
    case NodeKind::BinaryExpr: {
      const auto spine = leftSpine(static_cast<const BinaryExpr*>(expr));
      forEachRef(spine.back()->LHS.get(), fn);
      for (auto it = spine.rbegin(); it != spine.rend(); ++it) forEachRef((*it)->RHS.get(), fn);
      break;
    }
    case NodeKind::ParenExpr: forEachRef(static_cast<const ParenExpr*>(expr)->Expr.get(), fn); break;
    default: break;
  }
}

bool sameRef(const VarRef& a, const VarRef& b) { return a.Val == b.Val && a.Type == b.Type; }

}  // namespace

std::vector<std::string> walkNames(const Expr* expr) {
  std::vector<std::string> names;
  forEachRef(expr, [&](const VarRef& r) { names.push_back(r.Val); });
  return names;
}

VarRefs walkRefs(const Expr* expr) {
  VarRefs refs;
  forEachRef(expr, [&](const VarRef& r) { refs.emplace_back(r.Val, r.Type); });
  std::sort(refs.begin(), refs.end(), VarRefLess);
  refs.erase(std::unique(refs.begin(), refs.end(), sameRef), refs.end());
  return refs;
}

VarRefs ExprNames(const Expr* expr) {
  VarRefs refs = walkRefs(expr);
  std::erase_if(refs, [](const VarRef& r) { return r.Val == "time"; });
  return refs;
}

}  // namespace vorn::vornql
