/*
 * Gives syntax tree nodes their names, their printed text and their way of passing children to
 * visitors and rewriters. Printing appends to one shared string, each node calling on its children
 * in turn. A chain such as a + b + c nests to the left, one level per operator, so printing,
 * walking, rewriting and destroying a BinaryExpr go along the left operands in loops and the stack
 * does not grow with the chain's length. Rewriting replaces children in place, in the node that
 * holds them.
 */
#include "vornql/ast.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/errors/panic.h"
#include "vornql/date.h"
#include "vornql/duration.h"
#include "vornql/quote.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// A name printed bare unless it would not read back as one identifier.
void appendBareName(std::string* out, std::string_view name) {
  // An empty name is quoted too, since printed bare it would leave nothing to read back.
  if (name.empty() || IdentNeedsQuotes(name)) {
    AppendIdent(out, name);
  } else {
    out->append(name);
  }
}

// A missing child prints as nothing, so a partly built tree can still be printed.
void appendExpr(std::string* out, const ExprPtr& e) {
  if (e) e->AppendString(out);
}

}  // namespace

// The match is exact and depends on case: "_name" is found, "_Name" is not.
bool IsSystemName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"_fieldKeys", "_measurements", "_name", "_series",
                                                "_tagKey",    "_tagKeys",      "_tags"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::string_view KindName(NodeKind k) {
  // Indexed by the value of NodeKind, so the order must follow the enum.
  static constexpr std::string_view kNames[] = {
      "BooleanLiteral",
      "DurationLiteral",
      "IntegerLiteral",
      "UnsignedLiteral",
      "NumberLiteral",
      "StringLiteral",
      "TimeLiteral",
      "RegexLiteral",
      "ListLiteral",
      "NilLiteral",
      "BinaryExpr",
      "ParenExpr",
      "Call",
      "Distinct",
      "VarRef",
      "Wildcard",
      "Measurement",
      "SubQuery",
      "SelectStatement",
      "DeleteSeriesStatement",
      "ExplainStatement",
      "ShowContinuousQueriesStatement",
      "ShowDatabasesStatement",
      "ShowDiagnosticsStatement",
      "ShowFieldKeyCardinalityStatement",
      "ShowFieldKeysStatement",
      "ShowGrantsForUserStatement",
      "ShowMeasurementCardinalityStatement",
      "ShowMeasurementsStatement",
      "ShowQueriesStatement",
      "ShowRetentionPoliciesStatement",
      "ShowSeriesStatement",
      "ShowSeriesCardinalityStatement",
      "ShowShardGroupsStatement",
      "ShowShardsStatement",
      "ShowStatsStatement",
      "ShowSubscriptionsStatement",
      "ShowTagKeyCardinalityStatement",
      "ShowTagKeysStatement",
      "ShowTagValuesStatement",
      "ShowTagValuesCardinalityStatement",
      "ShowUsersStatement",
      "CreateContinuousQueryStatement",
      "CreateDatabaseStatement",
      "CreateRetentionPolicyStatement",
      "CreateSubscriptionStatement",
      "CreateUserStatement",
      "DropContinuousQueryStatement",
      "DropDatabaseStatement",
      "DropMeasurementStatement",
      "DropRetentionPolicyStatement",
      "DropSeriesStatement",
      "DropShardStatement",
      "DropSubscriptionStatement",
      "DropUserStatement",
      "GrantStatement",
      "GrantAdminStatement",
      "RevokeStatement",
      "RevokeAdminStatement",
      "AlterRetentionPolicyStatement",
      "SetPasswordUserStatement",
      "KillQueryStatement",
      "Query",
      "Field",
      "Dimension",
      "SortField",
      "Target",
      "Statements",
      "Fields",
      "Dimensions",
      "SortFields",
      "Sources",
  };
  // This catches a missing or extra name but not two that are swapped, which would compile and
  // give wrong names.
  static_assert(std::size(kNames) == size_t(NodeKind::Sources) + 1);
  const size_t i = static_cast<size_t>(k);
  // The views refer to string literals and stay valid for the whole run. A value outside the enum
  // gives "unknown" instead of reading past the table.
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

// ---- Printing ---------------------------------------------------------------

void BinaryExpr::AppendString(std::string* out) const {
  // The spine runs from this node down to the deepest binary left operand. For (a + b) + c it is
  // read backwards: a first, then " + b", then " + c". No parentheses are added for precedence;
  // they appear only where the tree holds a ParenExpr.
  const auto spine = leftSpine(this);
  appendExpr(out, spine.back()->LHS);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    out->push_back(' ');
    out->append(vornql::String((*it)->Op));
    out->push_back(' ');
    appendExpr(out, (*it)->RHS);
  }
}

void ParenExpr::AppendString(std::string* out) const {
  out->push_back('(');
  appendExpr(out, Expr);
  out->push_back(')');
}

void Call::AppendString(std::string* out) const {
  // DISTINCT directly followed by "(" reads back as the call "distinct", so
  // that keyword needs no quotes here.
  if (Name == "distinct") {
    out->append(Name);
  } else {
    appendBareName(out, Name);
  }
  out->push_back('(');
  for (size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) out->append(", ");
    appendExpr(out, Args[i]);
  }
  out->push_back(')');
}

void Distinct::AppendString(std::string* out) const {
  out->append("DISTINCT ");
  appendBareName(out, Val);
}

void VarRef::AppendString(std::string* out) const {
  AppendIdent(out, Val);
  // The type is printed only when it is known, so a plain reference stays a plain name.
  if (Type != DataType::Unknown) {
    out->append("::");
    out->append(DataTypeString(Type));
  }
}

void Wildcard::AppendString(std::string* out) const {
  switch (Type) {
    case Token::FIELD: out->append("*::field"); break;
    case Token::TAG: out->append("*::tag"); break;
    // Any token other than FIELD or TAG counts as no restriction.
    default: out->push_back('*'); break;
  }
}

void NumberLiteral::AppendString(std::string* out) const {
  // Values that are not finite are handled first, to fix their spelling. The rest get exactly
  // three decimals: 2 prints as 2.000 and 0.0004 as 0.000.
  if (std::isnan(Val)) {
    out->append("NaN");
  } else if (std::isinf(Val)) {
    out->append(Val > 0 ? "+Inf" : "-Inf");
  } else {
    fmt::format_to(std::back_inserter(*out), "{:.3f}", Val);
  }
}

void IntegerLiteral::AppendString(std::string* out) const { fmt::format_to(std::back_inserter(*out), "{}", Val); }

void UnsignedLiteral::AppendString(std::string* out) const { fmt::format_to(std::back_inserter(*out), "{}", Val); }

void BooleanLiteral::AppendString(std::string* out) const { out->append(Val ? "true" : "false"); }

void StringLiteral::AppendString(std::string* out) const { AppendQuoteString(out, Val); }

void TimeLiteral::AppendString(std::string* out) const {
  out->push_back('\'');
  out->append(Val.Format());
  out->push_back('\'');
}

void DurationLiteral::AppendString(std::string* out) const { out->append(FormatDuration(Val)); }

void RegexLiteral::AppendString(std::string* out) const {
  // A literal without a compiled pattern prints nothing at all, not even the slashes.
  if (!Val) return;
  out->push_back('/');
  for (char c : Val->pattern()) {
    // A slash would end the literal early, so the pattern a/b prints as /a\/b/.
    if (c == '/') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('/');
}

void ListLiteral::AppendString(std::string* out) const {
  out->push_back('(');
  for (size_t i = 0; i < Vals.size(); ++i) {
    if (i > 0) out->append(", ");
    // The values are written as identifiers, not as quoted strings.
    AppendIdent(out, Vals[i]);
  }
  out->push_back(')');
}

void NilLiteral::AppendString(std::string* out) const { out->append("nil"); }

// ---- Children ---------------------------------------------------------------

BinaryExpr::~BinaryExpr() {
  // Each chained left operand that only this chain holds gives up its own
  // left operand before it goes, so no destructor runs inside another
  // along the chain.
  ExprPtr left = std::move(LHS);
  // A count of 1 means that nobody else holds the operand. The loop stops at a shared one, because
  // its other owners still need its left operand.
  while (left && left.use_count() == 1 && IsA<BinaryExpr>(left.get())) {
    ExprPtr next = std::move(static_cast<BinaryExpr*>(left.get())->LHS);
    // The assignment destroys the old node, whose left operand is null by now, so its own
    // destructor finds no chain to follow. A chain of 10,000 operators thus takes 10,000 turns
    // here, not 10,000 nested calls.
    left = std::move(next);
  }
}

void BinaryExpr::walkChildren(Visitor* v) {
  // Without a binary left operand there is no chain, and two plain walks do without the vector.
  if (!IsA<BinaryExpr>(LHS.get())) {
    Walk(v, LHS.get());
    Walk(v, RHS.get());
    return;
  }
  walkChain(v);
}

void BinaryExpr::walkChain(Visitor* v) {
  // In the order of a recursive walk: down the left operands, each binary
  // one visited before its own left operand, then the right operands from
  // the deepest up, each with the visitor its node was given.
  std::vector<std::pair<BinaryExpr*, Visitor*>> pending{{this, v}};
  Node* left = LHS.get();
  while (auto* b = As<BinaryExpr>(left)) {
    // This node was visited before its children were asked for, so visiting starts with its left
    // operand, using the visitor that the node above was given.
    Visitor* w = pending.back().second->Visit(b);
    // A null visitor declines the whole subtree. The operand is not put on the list, so its right
    // side is skipped as well: declining a + b in (a + b) * c leaves out a and b but still visits
    // c.
    if (w == nullptr) {
      left = nullptr;
      break;
    }
    pending.emplace_back(b, w);
    left = b->LHS.get();
  }
  // What remains in left is the first operand that is not binary, or null after a declined visit.
  Walk(pending.back().second, left);
  // For (a + b) + c the full order is a + b, a, b, c.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) Walk(it->second, it->first->RHS.get());
}

void BinaryExpr::rewriteChildren(Rewriter* r, const NodePtr&) {
  if (!IsA<BinaryExpr>(LHS.get())) {
    rewriteExprChild(r, &LHS, "BinaryExpr.LHS");
    rewriteExprChild(r, &RHS, "BinaryExpr.RHS");
    return;
  }
  rewriteChain(r);
}

void BinaryExpr::rewriteChain(Rewriter* r) {
  // Post-order down the left operands without recursing: the deepest
  // binary operand's children, then its own rewrite, which becomes the left
  // operand of the one above, and so on up to this node's right operand.
  std::vector<ExprPtr> spine;
  // The list holds owning pointers to each binary left operand, from the top down, without this
  // node itself.
  for (ExprPtr e = LHS; IsA<BinaryExpr>(e.get()); e = static_cast<BinaryExpr*>(e.get())->LHS) spine.push_back(e);
  rewriteExprChild(r, &static_cast<BinaryExpr*>(spine.back().get())->LHS, "BinaryExpr.LHS");
  // The order for (a + b) + c is a, b, a + b, c: each operand is rewritten after both its children
  // and before the right side of the node above.
  for (size_t i = spine.size(); i-- > 0;) {
    auto* b = static_cast<BinaryExpr*>(spine[i].get());
    rewriteExprChild(r, &b->RHS, "BinaryExpr.RHS");
    NodePtr got = r->Rewrite(std::move(spine[i]));
    // The slot can hold only an expression, so another kind of node stops here; the static cast
    // below relies on this check.
    if (!IsA<Expr>(got.get())) rewriteKindPanic("BinaryExpr.LHS", "an expression", got.get());
    // The holder of operand i is operand i - 1, whose pointer has not been moved away yet; the
    // topmost operand belongs to this node.
    ExprPtr& slot = i == 0 ? LHS : static_cast<BinaryExpr*>(spine[i - 1].get())->LHS;
    slot = std::static_pointer_cast<Expr>(std::move(got));
  }
  rewriteExprChild(r, &RHS, "BinaryExpr.RHS");
}

void ParenExpr::walkChildren(Visitor* v) { Walk(v, Expr.get()); }

void ParenExpr::rewriteChildren(Rewriter* r, const NodePtr&) { rewriteExprChild(r, &Expr, "ParenExpr.Expr"); }

void Call::walkChildren(Visitor* v) {
  for (const ExprPtr& a : Args) Walk(v, a.get());
}

void Call::rewriteChildren(Rewriter* r, const NodePtr&) {
  // Taken by reference so that a replacement lands in Args itself; the number of arguments stays
  // the same.
  for (ExprPtr& a : Args) rewriteExprChild(r, &a, "Call.Args");
}

// ---- Other operations -----------------------------------------------------------

std::shared_ptr<Call> Distinct::NewCall() const {
  // The new reference carries only the name, with no type passed on. The lower-case "distinct" is
  // the spelling that printing a Call leaves unquoted.
  return std::make_shared<Call>("distinct", std::vector<ExprPtr>{std::make_shared<VarRef>(Val)});
}

bool VarRefLess(const VarRef& a, const VarRef& b) {
  if (a.Val != b.Val) return a.Val < b.Val;
  // Equal names are ordered by the number of their type, so references that differ only in type do
  // not count as equal and sort the same way each time.
  return static_cast<int>(a.Type) < static_cast<int>(b.Type);
}

bool VarRefs::Less(size_t i, size_t j) const { return VarRefLess((*this)[i], (*this)[j]); }

void VarRefs::Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }

std::vector<std::string> VarRefs::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  // Types are dropped, so a name held with two types appears twice.
  for (const VarRef& r : *this) out.push_back(r.Val);
  return out;
}

std::string DebugString(const Node* n) {
  if (n == nullptr) return "<null>";
  // The kind goes in front because the text alone can be ambiguous; a null node gives "<null>".
  std::string out(KindName(n->kind()));
  out += '{';
  n->AppendString(&out);
  out += '}';
  return out;
}

// Joins the names of references and calls in walk order with underscores: a + mean(b) gives
// "a_mean". Literals add nothing.
std::string BinaryExprName(const BinaryExpr& e) {
  class namer final : public Visitor {
   public:
    Visitor* Visit(Node* n) override {
      if (const auto* ref = As<VarRef>(n)) {
        add(ref->Val);
      } else if (const auto* call = As<Call>(n)) {
        add(call->Name);
        // Returning null keeps the walk out of the arguments, so only the call's own name counts.
        return nullptr;
      }
      return this;
    }
    std::string name;

   private:
    void add(std::string_view s) {
      // A flag is used because name can still be empty after a first empty part; the next part
      // needs its underscore even then.
      if (!first_) name.push_back('_');
      first_ = false;
      name.append(s);
    }
    bool first_ = true;
  };
  namer v;
  // The walk only reads; it takes a non-const node for visitors in general.
  Walk(&v, const_cast<BinaryExpr*>(&e));
  return v.name;
}

std::shared_ptr<RegexLiteral> CloneRegexLiteral(const RegexLiteral* r) {
  if (r == nullptr) return nullptr;
  if (!r->Val) return std::make_shared<RegexLiteral>();
  // The pattern text is compiled again instead of copying the pointer in Val. The earlier returns
  // keep the two empty forms apart: null gives null, and a literal without a pattern gives another
  // such literal.
  auto re = CompileRegex(r->Val->pattern());
  if (!re) Panic(fmt::format("vornql: pattern /{}/ compiled before but not again: {}", r->Val->pattern(), re.error()));
  return std::make_shared<RegexLiteral>(std::move(*re));
}

}  // namespace vorn::vornql

namespace vorn::vornql {

// Decided by the form of the text alone, with or without a time of day.
bool StringLiteral::IsTimeLiteral() const { return isDateTimeString(Val) || isDateString(Val); }

Result<std::shared_ptr<TimeLiteral>> StringLiteral::ToTimeLiteral(const std::optional<timeutil::Zone>& loc) const {
  // The zone falls back to UTC when none is given. Text that does not parse comes back as an
  // error, so callers need not test the form first.
  auto t = ParseTimeString(Val, loc.value_or(timeutil::UTC()));
  if (!t) return Fail(t.error());
  return std::make_shared<TimeLiteral>(*t);
}

}  // namespace vorn::vornql
