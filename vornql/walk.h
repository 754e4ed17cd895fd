// Generic traversals of the syntax tree: visitor walks, post-order rewrites,
// the bottom-up rewrite of expressions, deep copies of expressions, and the
// names an expression refers to.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornql/ast.h"

namespace vorn::vornql {

// A visitor of nodes. Visit returns the visitor for the node's children, or
// null to skip them; the returned visitor must stay alive until the walk of
// those children ends (returning this is the common case). The node is null
// only where a statement offers an absent optional clause (the INTO target
// of a SELECT).
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual Visitor* Visit(Node* node) = 0;
};

// Visits node and then, with the visitor that Visit returns, its children:
// parents before children, each kind's children in its own order (a binary
// expression its LHS before its RHS, a call its arguments in order, a list
// its elements, ...). Nothing happens for a null node.
void Walk(Visitor* v, Node* node);

// Walk with a visitor that calls fn(Node*) on every node reached and never
// skips children.
template <typename F>
void WalkFunc(Node* node, F&& fn) {
  class funcVisitor final : public Visitor {
   public:
    explicit funcVisitor(F& fn) : fn_(fn) {}
    Visitor* Visit(Node* n) override {
      fn_(n);
      return this;
    }

   private:
    F& fn_;
  };
  funcVisitor v(fn);
  Walk(&v, node);
}

// A rewriter of nodes: Rewrite returns the node that takes the given node's
// place (possibly the node itself). A null node is offered where a child
// position is empty (a SELECT without WHERE).
class Rewriter {
 public:
  virtual ~Rewriter() = default;
  virtual NodePtr Rewrite(NodePtr node) = 0;
};

// Rewrites the children of node in place, each by the rewrite of that child
// (post-order), then returns the rewriter's answer for node itself. An
// answer of the wrong kind for a child's position (anything but an
// expression where an expression stands, a null answer anywhere but a
// SELECT's condition) is a programming error of the rewriter and stops the
// program.
NodePtr Rewrite(Rewriter* r, NodePtr node);

// Rewrite with fn(NodePtr) -> NodePtr as the rewriter.
template <typename F>
NodePtr RewriteFunc(NodePtr node, F&& fn) {
  class funcRewriter final : public Rewriter {
   public:
    explicit funcRewriter(F& fn) : fn_(fn) {}
    NodePtr Rewrite(NodePtr n) override { return fn_(std::move(n)); }

   private:
    F& fn_;
  };
  funcRewriter r(fn);
  return Rewrite(&r, std::move(node));
}

// Bottom-up rewrite of an expression by fn, which may answer null. The
// operands of a binary expression are rewritten in place, LHS first; when
// one of them becomes null the expression collapses to the other (which fn
// then sees a second time), and when both do the result is null without
// asking fn. A parenthesised expression whose inner expression becomes null
// is null. A call keeps null arguments in place. Then fn is applied to the
// expression itself, also to a null one.
ExprPtr RewriteExpr(ExprPtr expr, const std::function<ExprPtr(ExprPtr)>& fn);

// A deep copy of an expression: every node is new, except that a regex
// literal's copy shares the (immutable) compiled pattern. Null gives null.
ExprPtr CloneExpr(const ExprPtr& expr);

// The distinct references of an expression, sorted by name and then type,
// without the name "time" (of whatever type). Only the positions that
// walkNames searches are looked at.
VarRefs ExprNames(const Expr* expr);
inline VarRefs ExprNames(const ExprPtr& expr) { return ExprNames(expr.get()); }

// The names an expression refers to, with repetitions, left to right: a
// reference gives its name, a call the names of its arguments that are
// themselves references (deeper arguments are not searched), binary and
// parenthesised expressions the names of their parts; nothing else counts.
std::vector<std::string> walkNames(const Expr* expr);

// The distinct (name, type) pairs of the references at the positions that
// walkNames searches, in no fixed order.
VarRefs walkRefs(const Expr* expr);

// ---- For node kinds -------------------------------------------------------
// What each kind's rewriteChildren uses to replace a child in place.

// Replaces *child by the rewrite of it, which must be an expression; with
// allowNull a null answer is taken too. `where` names the position for the
// message of a wrong answer ("BinaryExpr.LHS").
void rewriteExprChild(Rewriter* r, ExprPtr* child, std::string_view where, bool allowNull = false);

// Stops the program for a rewriter's answer of the wrong kind.
[[noreturn]] void rewriteKindPanic(std::string_view where, std::string_view want, const Node* got);

// Replaces a list held by value in its owner by the rewrite of the list,
// which must be a list of the same kind (List::kKind). owner is the node
// that holds the list; the rewriter gets a pointer that shares its
// ownership.
template <typename List>
void rewriteListChild(Rewriter* r, const NodePtr& owner, List* list, std::string_view where) {
  NodePtr got = Rewrite(r, NodePtr(owner, list));
  List* l = As<List>(got.get());
  if (l == nullptr) rewriteKindPanic(where, KindName(List::kKind), got.get());
  if (l != list) *list = *l;
}

// Replaces each element of a list by the rewrite of it, which must be an
// Elem (a kind or a family).
template <typename Elem, typename List>
void rewriteElements(Rewriter* r, List* list, std::string_view where, std::string_view want) {
  for (auto& e : *list) {
    NodePtr got = Rewrite(r, e);
    if (!IsA<Elem>(got.get())) rewriteKindPanic(where, want, got.get());
    e = std::static_pointer_cast<Elem>(std::move(got));
  }
}

}  // namespace vorn::vornql
