/*
 * Implements walking, rewriting, cloning and name collection over syntax trees. Walk and Rewrite
 * leave the descent to each node's own walkChildren or rewriteChildren, while the expression
 * functions switch on the kind themselves. Long chains of left operands are gathered with
 * leftSpine and handled in a loop from the deepest node up, so stack depth does not grow with the
 * length of such a chain.
 */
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
  // The node is passed along as a shared pointer too, so that lists held by value inside it can be
  // offered to the rewriter under its ownership. A null node has no children but still reaches the
  // rewriter.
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
    // The spine runs from the root at index 0 to the deepest binary node at the back. For (a + b)
    // + c this rewrites a, then the loop handles a + b with b, and last the root with c.
    ExprPtr result = RewriteExpr(spine.back()->LHS, fn);
    for (size_t i = spine.size(); i-- > 0;) {
      BinaryExpr* b = spine[i];
      // Overwriting the left operand is allowed only now, because until this step it was what held
      // the child node that the previous round worked on.
      b->LHS = std::move(result);
      b->RHS = RewriteExpr(b->RHS, fn);
      ExprPtr e;
      // One operand vanished, so the other takes the place of the whole expression. If a in a AND
      // b becomes null, e is the already rewritten b, and fn is called on it again below.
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
    // Returns before the final call, so fn is not asked about the emptied parentheses.
    if (!p->Expr) return nullptr;
  } else if (auto* c = As<Call>(expr.get())) {
    for (ExprPtr& a : c->Args) a = RewriteExpr(a, fn);
  }
  // Also reached with a null expression, so fn has to accept null.
  return fn(std::move(expr));
}

namespace {

// Each kind's copy is a function of its own, so that the recursion through
// CloneExpr keeps a small frame.
[[gnu::noinline]] ExprPtr cloneChain(const BinaryExpr* e) {
  const auto spine = leftSpine(e);
  ExprPtr copy = CloneExpr(spine.back()->LHS);
  // Walks from the deepest node outwards, with each finished copy becoming the left operand of the
  // next. For (a + b) + c, copy is a, then a + b, then the whole.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    copy = std::make_shared<BinaryExpr>((*it)->Op, std::move(copy), CloneExpr((*it)->RHS));
  }
  return copy;
}

[[gnu::noinline]] ExprPtr cloneBinary(const BinaryExpr* e) {
  // Only a left operand that is itself binary needs the loop; a single operation is copied
  // directly.
  if (IsA<BinaryExpr>(e->LHS.get())) return cloneChain(e);
  ExprPtr lhs = CloneExpr(e->LHS);
  return std::make_shared<BinaryExpr>(e->Op, std::move(lhs), CloneExpr(e->RHS));
}

[[gnu::noinline]] ExprPtr cloneCall(const Call* e) {
  std::vector<ExprPtr> args;
  args.reserve(e->Args.size());
  for (const ExprPtr& a : e->Args) args.push_back(CloneExpr(a));
  return std::make_shared<Call>(e->Name, std::move(args));
}

[[gnu::noinline]] ExprPtr cloneParen(const ParenExpr* e) { return std::make_shared<ParenExpr>(CloneExpr(e->Expr)); }

// Copies a node with T's copy constructor. The cast is unchecked, so the caller has to pick the T
// that matches the node's kind.
template <typename T>
[[gnu::noinline]] ExprPtr copyOf(const Expr* e) {
  return std::make_shared<T>(*static_cast<const T*>(e));
}

}  // namespace

ExprPtr CloneExpr(const ExprPtr& expr) {
  if (!expr) return nullptr;
  const Expr* e = expr.get();
  switch (e->kind()) {
    case NodeKind::BinaryExpr: return cloneBinary(static_cast<const BinaryExpr*>(e));
    case NodeKind::ParenExpr: return cloneParen(static_cast<const ParenExpr*>(e));
    case NodeKind::Call: return cloneCall(static_cast<const Call*>(e));
    case NodeKind::Distinct: return copyOf<Distinct>(e);
    case NodeKind::VarRef: return copyOf<VarRef>(e);
    case NodeKind::Wildcard: return copyOf<Wildcard>(e);
    case NodeKind::BooleanLiteral: return copyOf<BooleanLiteral>(e);
    case NodeKind::IntegerLiteral: return copyOf<IntegerLiteral>(e);
    case NodeKind::UnsignedLiteral: return copyOf<UnsignedLiteral>(e);
    case NodeKind::NumberLiteral: return copyOf<NumberLiteral>(e);
    case NodeKind::DurationLiteral: return copyOf<DurationLiteral>(e);
    case NodeKind::StringLiteral: return copyOf<StringLiteral>(e);
    case NodeKind::TimeLiteral: return copyOf<TimeLiteral>(e);
    case NodeKind::RegexLiteral: return copyOf<RegexLiteral>(e);
    case NodeKind::ListLiteral: return copyOf<ListLiteral>(e);
    case NodeKind::NilLiteral: return std::make_shared<NilLiteral>();
    default: break;
  }
  // Kinds without a case stop the program here, so a new expression kind needs its own case above.
  Panic(fmt::format("vornql: CloneExpr of a {}", KindName(e->kind())));
}

namespace {

// The references at the positions that walkNames searches, in order.
template <typename F>
void forEachRef(const Expr* expr, F&& fn) {
  if (expr == nullptr) return;
  switch (expr->kind()) {
    case NodeKind::VarRef: fn(*static_cast<const VarRef*>(expr)); break;
    case NodeKind::Call:
      // Looks at direct arguments only: f(x, g(y)) yields x but not y.
      for (const ExprPtr& a : static_cast<const Call*>(expr)->Args) {
        if (const auto* ref = As<VarRef>(a.get())) fn(*ref);
      }
      break;
    case NodeKind::BinaryExpr: {
      const auto spine = leftSpine(static_cast<const BinaryExpr*>(expr));
      forEachRef(spine.back()->LHS.get(), fn);
      // Taking right operands from the deepest node outwards, after the leftmost operand, keeps
      // the references in left-to-right order.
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
  // std::unique drops only adjacent repeats, so the sort has to come first: b, a, b of one type
  // becomes a, b, b and then a, b. ExprNames also relies on this order for its sorted result.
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
