/*
 * Implements the SELECT statement tree and its parts: printing nodes back to query text, naming
 * result columns, copying, and passing children to visitors and rewriters. Printing, walking and
 * cloning all start at the statement and go down through its lists to the expressions, and a
 * sub-query source leads back into the same code for its inner statement. Child nodes are held by
 * shared pointers, so a plain copy of a statement shares them with its source. Clone exists to
 * break that sharing, which matters because the rewriting methods change nodes in place.
 */
#include "vornql/select.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/format/format.h"
#include "vornql/quote.h"
#include "vornql/regex_syntax.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// Writes the items with ", " between them, as in "a, b, c". An empty list adds nothing, which is
// why the statement checks for empty lists before it writes a clause keyword.
template <typename List>
void appendJoined(std::string* out, const List& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out->append(", ");
    if (items[i]) items[i]->AppendString(out);
  }
}

}  // namespace

// ---- Fields -------------------------------------------------------------------

void Field::AppendString(std::string* out) const {
  if (Expr) Expr->AppendString(out);
  if (!Alias.empty()) {
    out->append(" AS ");
    AppendIdent(out, Alias);
  }
}

// Picks the column name: the alias if there is one, otherwise a name taken from the expression.
// Parentheses are peeled off by asking a temporary field without an alias, so ((max(x))) gives
// "max". A missing expression counts as NilLiteral and, like literals and wildcards, gives an
// empty name.
std::string Field::Name() const {
  if (!Alias.empty()) return Alias;
  switch (Expr ? Expr->kind() : NodeKind::NilLiteral) {
    case NodeKind::VarRef: return static_cast<const VarRef*>(Expr.get())->Val;
    case NodeKind::Call: return static_cast<const Call*>(Expr.get())->Name;
    case NodeKind::BinaryExpr: return BinaryExprName(*static_cast<const BinaryExpr*>(Expr.get()));
    case NodeKind::ParenExpr: return vornql::Field(static_cast<const ParenExpr*>(Expr.get())->Expr).Name();
    default: return "";
  }
}

void Field::walkChildren(Visitor* v) { Walk(v, Expr.get()); }

void Field::rewriteChildren(Rewriter* r, const NodePtr&) { rewriteExprChild(r, &Expr, "Field.Expr"); }

void Fields::AppendString(std::string* out) const { appendJoined(out, *this); }

// Collects the names used in the expressions and ignores aliases. A binary or parenthesised
// expression adds whatever walkNames finds in it, while a literal or wildcard adds nothing, so the
// result does not line up with the fields by index. For "max(x) AS m, 1" this returns {"max"},
// where AliasNames returns {"m", ""}.
std::vector<std::string> Fields::Names() const {
  std::vector<std::string> names;
  for (const auto& f : *this) {
    const vornql::Expr* e = f->Expr.get();
    if (const auto* c = As<Call>(e)) {
      names.push_back(c->Name);
    } else if (const auto* r = As<VarRef>(e)) {
      names.push_back(r->Val);
    } else if (IsA<BinaryExpr>(e) || IsA<ParenExpr>(e)) {
      for (std::string& n : walkNames(e)) names.push_back(std::move(n));
    }
  }
  return names;
}

// Gives exactly one entry per field, in field order and possibly empty, so an index into the
// result is also an index into the fields.
std::vector<std::string> Fields::AliasNames() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (const auto& f : *this) names.push_back(f->Name());
  return names;
}

// Orders by the same name that Name() reports, so an alias takes part in the comparison. Both
// indexes must be below size(), as nothing checks them here.
bool Fields::Less(size_t i, size_t j) const { return (*this)[i]->Name() < (*this)[j]->Name(); }

void Fields::walkChildren(Visitor* v) {
  for (const auto& f : *this) Walk(v, f.get());
}

void Fields::rewriteChildren(Rewriter* r, const NodePtr&) { rewriteElements<Field>(r, this, "Fields", "a Field"); }

// ---- Dimensions -----------------------------------------------------------------

void Dimension::AppendString(std::string* out) const {
  if (Expr) Expr->AppendString(out);
}

void Dimension::walkChildren(Visitor* v) { Walk(v, Expr.get()); }

void Dimension::rewriteChildren(Rewriter* r, const NodePtr&) { rewriteExprChild(r, &Expr, "Dimension.Expr"); }

void Dimensions::AppendString(std::string* out) const { appendJoined(out, *this); }

// Splits the GROUP BY list into a time interval and tag names. For "time(10m), host" it returns
// the 10m duration value and {"host"}. The name of the call is not looked at, and if several calls
// start with a duration the last one wins. The interval stays 0 when none does, and dimensions of
// other kinds, such as wildcards, are passed over.
std::pair<int64_t, std::vector<std::string>> Dimensions::Normalize() const {
  int64_t interval = 0;
  std::vector<std::string> tags;
  for (const auto& d : *this) {
    if (const auto* r = As<VarRef>(d->Expr.get())) {
      tags.push_back(r->Val);
    } else if (const auto* c = As<Call>(d->Expr.get())) {
      // A call whose first argument is not a duration sets no interval.
      if (!c->Args.empty()) {
        if (const auto* dur = As<DurationLiteral>(c->Args[0].get())) interval = dur->Val;
      }
    }
  }
  return {interval, std::move(tags)};
}

void Dimensions::walkChildren(Visitor* v) {
  for (const auto& d : *this) Walk(v, d.get());
}

void Dimensions::rewriteChildren(Rewriter* r, const NodePtr&) {
  rewriteElements<Dimension>(r, this, "Dimensions", "a Dimension");
}

// ---- Sort fields and targets ----------------------------------------------------------

void SortField::AppendString(std::string* out) const {
  // A sort field may have no name; then only the direction is printed, as in "ORDER BY DESC".
  if (!Name.empty()) {
    out->append(Name);
    out->push_back(' ');
  }
  out->append(Ascending ? "ASC" : "DESC");
}

void SortFields::AppendString(std::string* out) const { appendJoined(out, *this); }

void SortFields::walkChildren(Visitor* v) {
  for (const auto& s : *this) Walk(v, s.get());
}

void Target::AppendString(std::string* out) const {
  out->append("INTO ");
  if (!Measurement) return;
  Measurement->AppendString(out);
  // An empty name is printed as this suffix after whatever the measurement itself wrote, so a
  // target without a fixed name can be told from a named one in the text.
  if (Measurement->Name.empty()) out->append(":MEASUREMENT");
}

void Target::walkChildren(Visitor* v) { Walk(v, Measurement.get()); }

// ---- Sub-queries ---------------------------------------------------------------------

void SubQuery::AppendString(std::string* out) const {
  out->push_back('(');
  if (Statement) Statement->AppendString(out);
  out->push_back(')');
}

void SubQuery::walkChildren(Visitor* v) { Walk(v, Statement.get()); }

void SubQuery::rewriteChildren(Rewriter* r, const NodePtr&) {
  NodePtr got = Rewrite(r, Statement);
  auto stmt = AsPtr<SelectStatement>(got);
  // A rewriter may swap the inner statement for another one, but only for a SelectStatement. For a
  // different kind AsPtr gives null, and this is reported before Statement is overwritten; `got`
  // keeps the rejected node alive for the message.
  if (!stmt) rewriteKindPanic("SubQuery.Statement", "a SelectStatement", got.get());
  Statement = std::move(stmt);
}

// ---- The statement ------------------------------------------------------------------------

void SelectStatement::AppendString(std::string* out) const {
  // Clauses are written in the order the query language expects them, each with its own leading
  // space and only when present. A new clause has to be added at its place in that order, or the
  // text will not parse back.
  out->append("SELECT ");
  Fields.AppendString(out);
  if (Target) {
    out->push_back(' ');
    Target->AppendString(out);
  }
  if (!Sources.empty()) {
    out->append(" FROM ");
    Sources.AppendString(out);
  }
  if (Condition) {
    out->append(" WHERE ");
    Condition->AppendString(out);
  }
  if (!Dimensions.empty()) {
    out->append(" GROUP BY ");
    Dimensions.AppendString(out);
  }
  // The default option prints nothing, so a query without fill() does not gain one.
  switch (Fill) {
    case FillOption::NoFill: out->append(" fill(none)"); break;
    case FillOption::NumberFill:
      out->append(" fill(");
      // Integers are written directly and not by way of a double, which could not hold a value
      // such as 9007199254740993 exactly.
      if (FillValue.kind() == Value::Kind::Integer) {
        fmt::format_to(std::back_inserter(*out), "{}", FillValue.integer());
      } else if (FillValue.kind() == Value::Kind::Float) {
        out->append(format::FormatFloat(FillValue.float64()));
      }
      out->push_back(')');
      break;
    case FillOption::PreviousFill: out->append(" fill(previous)"); break;
    case FillOption::LinearFill: out->append(" fill(linear)"); break;
    default: break;
  }
  if (!SortFields.empty()) {
    out->append(" ORDER BY ");
    SortFields.AppendString(out);
  }
  // Zero stands for "not set" in these four numbers, so a limit or offset of 0 leaves no trace in
  // the text.
  if (Limit > 0) fmt::format_to(std::back_inserter(*out), " LIMIT {}", Limit);
  if (Offset > 0) fmt::format_to(std::back_inserter(*out), " OFFSET {}", Offset);
  if (SLimit > 0) fmt::format_to(std::back_inserter(*out), " SLIMIT {}", SLimit);
  if (SOffset > 0) fmt::format_to(std::back_inserter(*out), " SOFFSET {}", SOffset);
  if (Location) fmt::format_to(std::back_inserter(*out), " TZ('{}')", Location->name());
}

// Starts from what the sources need and returns their error unchanged if that fails. A statement
// with INTO also needs write access to the target's database, added at the end of the list. The
// database name is empty when the target has no measurement.
Result<ExecutionPrivileges> SelectStatement::RequiredPrivileges() const {
  auto privs = Sources.RequiredPrivileges();
  if (!privs) return privs;
  if (Target) {
    privs->push_back(ExecutionPrivilege{false, Target->Measurement ? Target->Measurement->Database : "",
                                        Privilege::WritePrivilege});
  }
  return privs;
}

std::shared_ptr<SelectStatement> SelectStatement::Clone() const {
  // This copy takes over the plain values such as limits, fill and time zone, but its lists and
  // pointers still refer to the source's nodes. The lines below replace them one by one, clearing
  // each list first because the copy has already filled it. A new member that holds nodes must be
  // added here as well, or a rewrite of the clone would also change the original.
  auto s = std::make_shared<SelectStatement>(*this);
  s->Fields.clear();
  for (const auto& f : Fields) s->Fields.push_back(std::make_shared<Field>(CloneExpr(f->Expr), f->Alias));
  s->Dimensions.clear();
  for (const auto& d : Dimensions) s->Dimensions.push_back(std::make_shared<Dimension>(CloneExpr(d->Expr)));
  s->Sources = cloneSources(Sources);
  s->SortFields.clear();
  for (const auto& f : SortFields) s->SortFields.push_back(std::make_shared<SortField>(f->Name, f->Ascending));
  s->Condition = CloneExpr(Condition);
  if (Target) {
    // Every field of the INTO measurement is carried, so that a rewritten
    // copy still writes where its source does.
    s->Target = std::make_shared<vornql::Target>();
    if (const auto& m = Target->Measurement) {
      auto c = m->Clone();
      // Set separately, so that the copy holds its own regex literal whatever m->Clone() put
      // there.
      c->Regex = CloneRegexLiteral(m->Regex.get());
      s->Target->Measurement = std::move(c);
    }
  }
  return s;
}

// Only the first sort field counts, and its name is not checked. Without ORDER BY the order is
// ascending.
bool SelectStatement::TimeAscending() const { return SortFields.empty() || SortFields[0]->Ascending; }

std::string SelectStatement::TimeFieldName() const { return TimeAlias.empty() ? "time" : TimeAlias; }

// Searches the whole expression trees, so a wildcard inside a call, as in mean(*), is found too. A
// regex literal counts as a wildcard.
bool SelectStatement::HasFieldWildcard() const {
  bool found = false;
  // The walk only reads; it takes non-const nodes for visitors in general.
  WalkFunc(const_cast<vornql::Fields*>(&Fields), [&](Node* n) {
    found = found || IsA<Wildcard>(n) || IsA<RegexLiteral>(n);
  });
  return found;
}

// Unlike the field check, this looks only at the dimension's own expression and not inside calls
// or parentheses.
bool SelectStatement::HasDimensionWildcard() const {
  for (const auto& d : Dimensions) {
    if (IsA<Wildcard>(d->Expr.get()) || IsA<RegexLiteral>(d->Expr.get())) return true;
  }
  return false;
}

// Replaces regex comparisons that can match only a fixed set of strings with plain comparisons.
// With a and b as the set, host =~ becomes (host = 'a' OR host = 'b'), and host !~ becomes (host
// != 'a' AND host != 'b'), since a negated match must differ from every string. Patterns that
// matchExactRegex does not report as exact stay as they are. Nodes are changed in place, so clone
// the statement first if the original is still needed.
void SelectStatement::RewriteRegexConditions() {
  Condition = RewriteExpr(Condition, [](ExprPtr e) -> ExprPtr {
    auto* b = As<BinaryExpr>(e.get());
    if (b == nullptr || (b->Op != Token::EQREGEX && b->Op != Token::NEQREGEX)) return e;
    const auto* re = As<RegexLiteral>(b->RHS.get());
    if (re == nullptr || !re->Val) return e;
    auto [values, exact] = matchExactRegex(re->Val->pattern());
    if (!exact) return e;
    const bool eq = b->Op == Token::EQREGEX;
    // Must come before the comparisons are built, because each of them copies the operator from
    // this node.
    b->Op = eq ? Token::EQ : Token::NEQ;
    if (values.size() <= 1) {
      // An exact pattern without strings becomes a comparison with the empty string. With at most
      // one value the existing node can be kept, and past this point values has at least two
      // elements.
      b->RHS = std::make_shared<StringLiteral>(values.empty() ? "" : values[0]);
      return e;
    }
    // One comparison per string, all on the same left operand, joined from
    // the left.
    auto compare = [&](std::string v) {
      return std::make_shared<BinaryExpr>(b->Op, b->LHS, std::make_shared<StringLiteral>(std::move(v)));
    };
    ExprPtr chain = compare(std::move(values[0]));
    for (size_t i = 1; i < values.size(); ++i) {
      chain = std::make_shared<BinaryExpr>(eq ? Token::OR : Token::AND, std::move(chain), compare(std::move(values[i])));
    }
    // The parentheses keep the chain together inside a larger condition: without them, x AND host
    // =~ ... would print as x AND host = 'a' OR host = 'b', which groups differently when parsed.
    return std::make_shared<ParenExpr>(std::move(chain));
  });
  // Around the whole condition the parentheses are not needed, so one outer pair is dropped,
  // including one the query had itself. The assignment takes its own reference to the inner
  // expression before it lets go of the ParenExpr holding it.
  if (auto* p = As<ParenExpr>(Condition.get())) Condition = p->Expr;
}

// Visitors see the dimensions before the sources, which differs from the printed order. The lists
// are visited even when empty, so a visitor meets them in every statement.
void SelectStatement::walkChildren(Visitor* v) {
  Walk(v, &Fields);
  // The target is offered even when there is none.
  if (Target) {
    Walk(v, Target.get());
  } else {
    v->Visit(nullptr);
  }
  Walk(v, &Dimensions);
  Walk(v, &Sources);
  Walk(v, Condition.get());
  Walk(v, &SortFields);
}

// The three lists are members of the statement and not separate objects, so the pointer to the
// statement itself is handed along with their addresses. The target and the sort fields are not
// offered to the rewriter.
void SelectStatement::rewriteChildren(Rewriter* r, const NodePtr& self) {
  rewriteListChild(r, self, &Fields, "SelectStatement.Fields");
  rewriteListChild(r, self, &Dimensions, "SelectStatement.Dimensions");
  rewriteListChild(r, self, &Sources, "SelectStatement.Sources");
  // A statement without WHERE has a null condition, so null has to be accepted here.
  rewriteExprChild(r, &Condition, "SelectStatement.Condition", /*allowNull=*/true);
}

// Keeps the number and order of the sources, so positions in the copy match those in the original.
Sources cloneSources(const Sources& sources) {
  Sources out;
  out.reserve(sources.size());
  for (const SourcePtr& s : sources) out.push_back(cloneSource(s));
  return out;
}

// A sub-query is copied with its inner statement, whose Clone comes back here for its own sources,
// so nesting of any depth is covered. A source that is neither a sub-query nor a measurement gives
// null.
SourcePtr cloneSource(const SourcePtr& source) {
  if (const auto* q = As<SubQuery>(source.get())) {
    return std::make_shared<SubQuery>(q->Statement ? q->Statement->Clone() : nullptr);
  }
  if (const auto* m = As<Measurement>(source.get())) return m->Clone();
  return nullptr;
}

}  // namespace vorn::vornql
