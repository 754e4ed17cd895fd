// The syntax tree of the query language: node families, expression nodes
// and their printed form.
//
// Every node prints itself back as query text (String, or AppendString to
// add to one buffer). Nodes are held by shared pointers: a rewrite may
// re-link a subtree into another place, so one node can be reachable from
// several parents, and a tree stays alive while any part of it is held.
// CloneExpr (walk.h) gives a copy that shares no mutable node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timeutil/instant.h"
#include "pkg/timeutil/zone.h"
#include "vornql/data_type.h"
#include "vornql/regex.h"
#include "vornql/token.h"

namespace vorn::vornql {

// The kinds of node. Literals come first and expressions next, so that the
// families are ranges of kinds.
enum class NodeKind : uint8_t {
  // Literals.
  BooleanLiteral,
  DurationLiteral,
  IntegerLiteral,
  UnsignedLiteral,
  NumberLiteral,
  StringLiteral,
  TimeLiteral,
  RegexLiteral,
  ListLiteral,
  NilLiteral,
  // The other expressions.
  BinaryExpr,
  ParenExpr,
  Call,
  Distinct,
  VarRef,
  Wildcard,
  // Sources.
  Measurement,
  SubQuery,
  // Statements.
  SelectStatement,
  DeleteSeriesStatement,
  ExplainStatement,
  ShowContinuousQueriesStatement,
  ShowDatabasesStatement,
  ShowDiagnosticsStatement,
  ShowFieldKeyCardinalityStatement,
  ShowFieldKeysStatement,
  ShowGrantsForUserStatement,
  ShowMeasurementCardinalityStatement,
  ShowMeasurementsStatement,
  ShowQueriesStatement,
  ShowRetentionPoliciesStatement,
  ShowSeriesStatement,
  ShowSeriesCardinalityStatement,
  ShowShardGroupsStatement,
  ShowShardsStatement,
  ShowStatsStatement,
  ShowSubscriptionsStatement,
  ShowTagKeyCardinalityStatement,
  ShowTagKeysStatement,
  ShowTagValuesStatement,
  ShowTagValuesCardinalityStatement,
  ShowUsersStatement,
  CreateContinuousQueryStatement,
  CreateDatabaseStatement,
  CreateRetentionPolicyStatement,
  CreateSubscriptionStatement,
  CreateUserStatement,
  DropContinuousQueryStatement,
  DropDatabaseStatement,
  DropMeasurementStatement,
  DropRetentionPolicyStatement,
  DropSeriesStatement,
  DropShardStatement,
  DropSubscriptionStatement,
  DropUserStatement,
  GrantStatement,
  GrantAdminStatement,
  RevokeStatement,
  RevokeAdminStatement,
  AlterRetentionPolicyStatement,
  SetPasswordUserStatement,
  KillQueryStatement,
  // The parts of statements, and the lists.
  Query,
  Field,
  Dimension,
  SortField,
  Target,
  Statements,
  Fields,
  Dimensions,
  SortFields,
  Sources,
};

// The kind's name as written in the tree ("BinaryExpr"), for messages.
std::string_view KindName(NodeKind k);

// True for the names of the system's own series views: "_fieldKeys",
// "_measurements", "_name", "_series", "_tagKey", "_tagKeys" and "_tags".
bool IsSystemName(std::string_view name);

constexpr bool IsLiteralKind(NodeKind k) { return k <= NodeKind::NilLiteral; }
constexpr bool IsExprKind(NodeKind k) { return k <= NodeKind::Wildcard; }
constexpr bool IsSourceKind(NodeKind k) { return k == NodeKind::Measurement || k == NodeKind::SubQuery; }
constexpr bool IsStatementKind(NodeKind k) {
  return k >= NodeKind::SelectStatement && k <= NodeKind::KillQueryStatement;
}

class Node;
class Visitor;
class Rewriter;
using NodePtr = std::shared_ptr<Node>;

// Anything in the tree.
class Node {
 public:
  virtual ~Node() = default;

  NodeKind kind() const { return kind_; }

  // The node as query text.
  std::string String() const {
    std::string out;
    AppendString(&out);
    return out;
  }
  // Appends the node's query text to *out.
  virtual void AppendString(std::string* out) const = 0;

 protected:
  explicit Node(NodeKind kind) : kind_(kind) {}
  Node(const Node&) = default;
  Node& operator=(const Node&) = default;

 private:
  friend void Walk(Visitor* v, Node* node);
  friend NodePtr Rewrite(Rewriter* r, NodePtr node);

  // Walks each child of the node with v, in the kind's order (walk.h).
  virtual void walkChildren(Visitor*) {}
  // Replaces each child by its rewrite, in place. self is this node, for
  // handing out shared pointers to children held by value (lists).
  virtual void rewriteChildren(Rewriter*, const NodePtr& /*self*/) {}

  NodeKind kind_;
};

// An expression.
class Expr : public Node {
 public:
  static bool IsKind(NodeKind k) { return IsExprKind(k); }

 protected:
  using Node::Node;
};

// A constant expression.
class Literal : public Expr {
 public:
  static bool IsKind(NodeKind k) { return IsLiteralKind(k); }

 protected:
  using Expr::Expr;
};

// An item of a FROM clause: a Measurement or a SubQuery.
class Source : public Node {
 public:
  static bool IsKind(NodeKind k) { return IsSourceKind(k); }

 protected:
  using Node::Node;
};

using ExprPtr = std::shared_ptr<Expr>;
using LiteralPtr = std::shared_ptr<Literal>;
using SourcePtr = std::shared_ptr<Source>;

// Kind tests and casts: As<BinaryExpr>(node) is the node as that kind, or
// null when it is another kind (or null). The families Expr, Literal,
// Source and Statement test their range of kinds.
template <typename T>
bool IsA(const Node* n) {
  if (n == nullptr) return false;
  if constexpr (requires { T::kKind; }) {
    return n->kind() == T::kKind;
  } else {
    return T::IsKind(n->kind());
  }
}
template <typename T>
T* As(Node* n) {
  return IsA<T>(n) ? static_cast<T*>(n) : nullptr;
}
template <typename T>
const T* As(const Node* n) {
  return IsA<T>(n) ? static_cast<const T*>(n) : nullptr;
}
template <typename T, typename U>
std::shared_ptr<T> AsPtr(const std::shared_ptr<U>& n) {
  return IsA<T>(n.get()) ? std::static_pointer_cast<T>(n) : nullptr;
}

// ---- Expressions ----------------------------------------------------------

// LHS Op RHS, with Op one of the operator tokens ADD .. GTE.
class BinaryExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::BinaryExpr;
  BinaryExpr(Token op, ExprPtr lhs, ExprPtr rhs)
      : Expr(kKind), Op(op), LHS(std::move(lhs)), RHS(std::move(rhs)) {}
  BinaryExpr(const BinaryExpr&) = default;
  BinaryExpr& operator=(const BinaryExpr&) = default;
  // Releases a long chain of left operands in a loop, not by nested
  // destructors.
  ~BinaryExpr() override;
  void AppendString(std::string* out) const override;

  Token Op;
  ExprPtr LHS;
  ExprPtr RHS;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
  // The same for a left operand that is itself binary, over the whole
  // chain of left operands; kept apart so that the recursion through right
  // operands has small frames.
  [[gnu::noinline]] void walkChain(Visitor* v);
  [[gnu::noinline]] void rewriteChain(Rewriter* r);
};

// An explicit pair of parentheses.
class ParenExpr final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::ParenExpr;
  explicit ParenExpr(ExprPtr expr) : vornql::Expr(kKind), Expr(std::move(expr)) {}
  void AppendString(std::string* out) const override;

  ExprPtr Expr;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

// A function call; the parser stores the name in lower case.
class Call final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::Call;
  explicit Call(std::string name, std::vector<ExprPtr> args = {})
      : Expr(kKind), Name(std::move(name)), Args(std::move(args)) {}
  void AppendString(std::string* out) const override;

  std::string Name;
  std::vector<ExprPtr> Args;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

// The operand of DISTINCT written as a keyword: DISTINCT value.
class Distinct final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::Distinct;
  explicit Distinct(std::string val) : Expr(kKind), Val(std::move(val)) {}
  void AppendString(std::string* out) const override;

  // The same as a call: distinct(value).
  std::shared_ptr<vornql::Call> NewCall() const;

  std::string Val;
};

// A reference to a field or tag by name, with the cast written after "::"
// (Unknown when none). A dotted reference keeps its segments joined by "."
// in Val.
class VarRef final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::VarRef;
  explicit VarRef(std::string val = "", DataType type = DataType::Unknown)
      : Expr(kKind), Val(std::move(val)), Type(type) {}
  void AppendString(std::string* out) const override;

  std::string Val;
  DataType Type;
};

// "*", "*::field" (Type FIELD) or "*::tag" (Type TAG).
class Wildcard final : public Expr {
 public:
  static constexpr NodeKind kKind = NodeKind::Wildcard;
  explicit Wildcard(Token type = Token::ILLEGAL) : Expr(kKind), Type(type) {}
  void AppendString(std::string* out) const override;

  Token Type;
};

// ---- Literals -------------------------------------------------------------

class NumberLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::NumberLiteral;
  explicit NumberLiteral(double val) : Literal(kKind), Val(val) {}
  // Three decimals, correctly rounded; "NaN", "+Inf", "-Inf".
  void AppendString(std::string* out) const override;

  double Val;
};

class IntegerLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::IntegerLiteral;
  explicit IntegerLiteral(int64_t val) : Literal(kKind), Val(val) {}
  void AppendString(std::string* out) const override;

  int64_t Val;
};

class UnsignedLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::UnsignedLiteral;
  explicit UnsignedLiteral(uint64_t val) : Literal(kKind), Val(val) {}
  void AppendString(std::string* out) const override;

  uint64_t Val;
};

class BooleanLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::BooleanLiteral;
  explicit BooleanLiteral(bool val) : Literal(kKind), Val(val) {}
  void AppendString(std::string* out) const override;

  bool Val;
};

class TimeLiteral;

class StringLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::StringLiteral;
  explicit StringLiteral(std::string val) : Literal(kKind), Val(std::move(val)) {}
  void AppendString(std::string* out) const override;

  // True when Val looks like a date ("2000-01-01") or starts like a
  // date-time.
  bool IsTimeLiteral() const;
  // The instant that Val denotes: a date and a time of day separated by a
  // blank, read in loc (UTC when none); else an RFC 3339 date-time, whose
  // own offset governs; else a bare date at midnight in loc. Anything else
  // fails with ErrInvalidTime.
  Result<std::shared_ptr<TimeLiteral>> ToTimeLiteral(const std::optional<timeutil::Zone>& loc) const;

  std::string Val;
};

// A point in time; it prints in UTC.
class TimeLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::TimeLiteral;
  explicit TimeLiteral(timeutil::Instant val) : Literal(kKind), Val(val) {}
  void AppendString(std::string* out) const override;

  timeutil::Instant Val;
};

// Signed nanoseconds.
class DurationLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::DurationLiteral;
  explicit DurationLiteral(int64_t val) : Literal(kKind), Val(val) {}
  void AppendString(std::string* out) const override;

  int64_t Val;
};

// A compiled pattern, or none; the pattern keeps its source text.
class RegexLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::RegexLiteral;
  explicit RegexLiteral(RegexPtr val = nullptr) : Literal(kKind), Val(std::move(val)) {}
  void AppendString(std::string* out) const override;

  RegexPtr Val;
};

// A parenthesised list of names (SHOW TAG VALUES ... WITH KEY IN (...)).
class ListLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::ListLiteral;
  explicit ListLiteral(std::vector<std::string> vals = {}) : Literal(kKind), Vals(std::move(vals)) {}
  void AppendString(std::string* out) const override;

  std::vector<std::string> Vals;
};

// The absent value.
class NilLiteral final : public Literal {
 public:
  static constexpr NodeKind kKind = NodeKind::NilLiteral;
  NilLiteral() : Literal(kKind) {}
  void AppendString(std::string* out) const override;
};

// ---- Operations on expressions ----------------------------------------------

// The binary expressions reached from e through left operands, e first: the
// shape of long operator chains (a AND b AND c ...), which the parser nests
// to the left. Walkers loop over it instead of recursing, so a chain's
// length costs no stack depth; they recurse only into right operands,
// parentheses and calls, whose nesting the parser bounds.
template <typename B>
std::vector<B*> leftSpine(B* e) {
  std::vector<B*> spine;
  for (B* b = e; b != nullptr; b = As<BinaryExpr>(b->LHS.get())) spine.push_back(b);
  return spine;
}

// A list of references by value, sortable by name and then type.
class VarRefs : public std::vector<VarRef> {
 public:
  using std::vector<VarRef>::vector;

  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
  // The names, in list order.
  std::vector<std::string> Strings() const;
};

// The order of VarRefs: by name byte-wise, then by type number.
bool VarRefLess(const VarRef& a, const VarRef& b);

// A node shown as a value in messages: its kind and its query text, as
// "Kind{text}"; "<null>" for a null node.
std::string DebugString(const Node* n);

// A name for an unaliased binary expression: the names of its references
// and calls, in walk order and joined by "_" (a + b gives a_b, mean(x) / 2
// gives mean).
std::string BinaryExprName(const BinaryExpr& e);

// A literal whose pattern is compiled afresh from r's source text; null for
// a null r, a literal without pattern for one without pattern.
std::shared_ptr<RegexLiteral> CloneRegexLiteral(const RegexLiteral* r);

// Fill modes of GROUP BY time intervals.
enum class FillOption : int {
  NullFill = 0,
  NoFill = 1,
  NumberFill = 2,
  PreviousFill = 3,
  LinearFill = 4,
};

// The time bounds of queries and storage, in nanoseconds since the epoch.
inline constexpr int64_t MinTime = INT64_MIN + 2;
inline constexpr int64_t MaxTime = INT64_MAX - 1;

}  // namespace vorn::vornql
