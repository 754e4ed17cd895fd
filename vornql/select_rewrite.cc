// The rewrites and analyses of SELECT statements: wildcard expansion and
// typing, DISTINCT and time fields, output column names, folding, the GROUP
// BY time interval and offset, and time ranges.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "vornql/eval_type.h"
#include "vornql/reduce.h"
#include "vornql/select.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// A literal without a compiled pattern matches nothing. The match is unanchored, so /host/ also
// takes host_name; a pattern has to bring its own ^ and $ to be exact.
bool matches(const RegexLiteral& re, std::string_view s) {
  return re.Val && RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re.Val);
}

// The candidate types that a call over a wildcard is expanded to, by the
// innermost call's name.
bool supportedType(std::string_view call, DataType t) {
  const bool number = t == DataType::Float || t == DataType::Integer || t == DataType::Unsigned;
  if (call == "count" || call == "first" || call == "last" || call == "distinct" || call == "elapsed" ||
      call == "mode" || call == "sample") {
    return number || t == DataType::String || t == DataType::Boolean;
  }
  // Booleans have an order here but strings do not: on m, max(/^u/) keeps the boolean up and drops
  // the string uname.
  if (call == "max" || call == "min") return number || t == DataType::Boolean;
  if (call == "holt_winters" || call == "holt_winters_with_fit") return t == DataType::Float || t == DataType::Integer;
  // Any other name takes numbers alone, so mean(*) over the float usage_idle and the string
  // host_name gives one field, for usage_idle.
  return number;
}

// Expands one field that is a call over * or a pattern (possibly inside
// calls, through first arguments) into one field per candidate, or keeps it.
Error expandCall(const Field& field, const VarRefs& candidates, Fields* out) {
  // The field's expression must be a call, which the caller has checked; inner would be null
  // otherwise. The copy serves as a template whose innermost first argument is replaced per
  // candidate, so the field passed in stays as it was.
  ExprPtr copy = CloneExpr(field.Expr);
  Call* inner = As<Call>(copy.get());
  while (!inner->Args.empty() && IsA<Call>(inner->Args[0].get())) inner = As<Call>(inner->Args[0].get());
  const Expr* first = inner->Args.empty() ? nullptr : inner->Args[0].get();
  const auto* wildcard = As<Wildcard>(first);
  const auto* pattern = As<RegexLiteral>(first);
  // Nothing to expand: the field goes out with its own expression and alias, not the copy.
  if (wildcard == nullptr && pattern == nullptr) {
    out->push_back(std::make_shared<Field>(field.Expr, field.Alias));
    return Error();
  }
  // Only an explicit *::tag is refused. A plain * or a pattern passes over tags silently in the
  // loop below.
  if (wildcard != nullptr && wildcard->Type == Token::TAG) return Errorf("unable to use tag wildcard in {}()", inner->Name);
  // The pattern is kept for the whole loop while the argument it sits in
  // is replaced.
  const ExprPtr keep = inner->Args[0];
  // The prefix is the alias if there is one, else the outermost call's name: count(*) AS c gives
  // c_host_name, and derivative(first(/^u/)) gives derivative_u8.
  const std::string name = field.Name();
  for (const VarRef& c : candidates) {
    if (c.Type == DataType::Tag || !supportedType(inner->Name, c.Type)) continue;
    if (pattern != nullptr && !matches(*pattern, c.Val)) continue;
    inner->Args[0] = std::make_shared<VarRef>(c.Val, c.Type);
    // The template is cloned for each field, since the next round replaces its argument again;
    // sharing it would leave all the new fields on the last candidate. If no candidate fits, the
    // field vanishes from the list without an error.
    out->push_back(std::make_shared<Field>(CloneExpr(copy), name + "_" + c.Val));
  }
  return Error();
}

}  // namespace

Result<std::shared_ptr<SelectStatement>> SelectStatement::RewriteFields(const FieldMapper* mapper) const {
  auto other = Clone();

  // Sub-queries come first because the typing and the expansion below read other->Sources, and so
  // must see inner statements that are already typed and expanded.
  for (SourcePtr& src : other->Sources) {
    auto* q = As<SubQuery>(src.get());
    if (q == nullptr || !q->Statement) continue;
    auto rewritten = q->Statement->RewriteFields(mapper);
    if (!rewritten) return rewritten;
    q->Statement = std::move(*rewritten);
  }

  // Every reference without a type, or cast to field, gets the type the
  // sources give it; one cast to field that is a tag stays field.
  auto typeRefs = [&](Node* n) {
    auto* ref = As<VarRef>(n);
    if (ref == nullptr || (ref->Type != DataType::Unknown && ref->Type != DataType::AnyField)) return;
    // The lookup uses a temporary reference, and the result is written back into the tree of the
    // copy, never into this statement.
    const DataType t = EvalType(std::make_shared<VarRef>(ref->Val, ref->Type), other->Sources, mapper);
    if (!(t == DataType::Tag && ref->Type == DataType::AnyField)) ref->Type = t;
  };
  // GROUP BY is not walked, so its references keep their form: GROUP BY host does not turn into
  // host::tag.
  WalkFunc(&other->Fields, typeRefs);
  WalkFunc(other->Condition.get(), typeRefs);

  const bool fieldWildcard = other->HasFieldWildcard();
  const bool dimensionWildcard = other->HasDimensionWildcard();
  // Without a wildcard or pattern the copy is finished, and the sources' field and tag lists are
  // not fetched below.
  if (!fieldWildcard && !dimensionWildcard) return other;

  auto fd = FieldDimensions(other->Sources, mapper);
  if (!fd) return Fail(fd.error());
  NameSet tags(fd->dimensions.begin(), fd->dimensions.end());
  // A tag already named in GROUP BY is not repeated as a column: SELECT * FROM cpu GROUP BY host
  // yields region but not host.
  if (!dimensionWildcard) {
    for (const auto& d : other->Dimensions) {
      if (const auto* r = As<VarRef>(d->Expr.get())) tags.erase(r->Val);
    }
  }

  VarRefs candidates;
  // Tags become candidates only beside at least one field. A source with tag keys alone expands *
  // to no fields at all.
  if (!fd->fields.empty()) {
    for (const auto& [name, t] : fd->fields) candidates.emplace_back(name, t);
    // The tags serve either the fields or GROUP BY. When GROUP BY has a wildcard or pattern they
    // stay in the set for it, and SELECT * yields fields only.
    if (!dimensionWildcard) {
      for (const std::string& tag : tags) candidates.emplace_back(tag, DataType::Tag);
      tags.clear();
    }
    // Fields and tags were added in two runs; sorting merges them, so * on cpu gives host,
    // host_name, region, usage_idle.
    std::sort(candidates.begin(), candidates.end(), VarRefLess);
  }
  const std::vector<std::string> dimensionNames = stringSetSlice(&tags);

  if (fieldWildcard) {
    // A new list is built because one field may turn into many or none, which would disturb the
    // loop if done in place.
    vornql::Fields fields;
    for (const auto& f : other->Fields) {
      const Expr* e = f->Expr.get();
      if (const auto* w = As<Wildcard>(e)) {
        for (const VarRef& c : candidates) {
          if (w->Type == Token::FIELD && c.Type == DataType::Tag) continue;
          if (w->Type == Token::TAG && c.Type != DataType::Tag) continue;
          fields.push_back(std::make_shared<Field>(std::make_shared<VarRef>(c.Val, c.Type)));
        }
      } else if (const auto* re = As<RegexLiteral>(e)) {
        for (const VarRef& c : candidates) {
          if (matches(*re, c.Val)) fields.push_back(std::make_shared<Field>(std::make_shared<VarRef>(c.Val, c.Type)));
        }
      } else if (IsA<Call>(e)) {
        if (Error err = expandCall(*f, candidates, &fields)) return Fail(err);
      } else if (IsA<BinaryExpr>(e)) {
        // An operator cannot be spread over several columns, so a wildcard or pattern at any depth
        // below it is an error, as in mean(*) + 1. With both present the wildcard is reported.
        bool wildcard = false, regex = false;
        WalkFunc(f->Expr.get(), [&](Node* n) {
          wildcard = wildcard || IsA<Wildcard>(n);
          regex = regex || IsA<RegexLiteral>(n);
        });
        if (wildcard) return Failf("unsupported expression with wildcard: {}", f->Expr->String());
        if (regex) return Failf("unsupported expression with regex field: {}", f->Expr->String());
        fields.push_back(f);
      } else {
        fields.push_back(f);
      }
    }
    other->Fields = std::move(fields);
  }

  if (dimensionWildcard) {
    vornql::Dimensions dims;
    for (const auto& d : other->Dimensions) {
      const Expr* e = d->Expr.get();
      if (IsA<Wildcard>(e)) {
        // The new references carry no type, so they print as plain names, like tags written by
        // hand.
        for (const std::string& name : dimensionNames) dims.push_back(std::make_shared<Dimension>(std::make_shared<VarRef>(name)));
      } else if (const auto* re = As<RegexLiteral>(e)) {
        for (const std::string& name : dimensionNames) {
          if (matches(*re, name)) dims.push_back(std::make_shared<Dimension>(std::make_shared<VarRef>(name)));
        }
      } else {
        // Other items, such as time(1m), keep their place among the expanded tags.
        dims.push_back(d);
      }
    }
    other->Dimensions = std::move(dims);
  }
  return other;
}

void SelectStatement::RewriteDistinct() {
  WalkFunc(&Fields, [&](Node* n) {
    if (auto* f = As<Field>(n)) {
      if (const auto* d = As<Distinct>(f->Expr.get())) {
        // NewCall has finished before the assignment releases the old expression that d points
        // into; the same holds for the arguments below.
        f->Expr = d->NewCall();
        IsRawQuery = false;
      }
    } else if (auto* c = As<Call>(n)) {
      // The raw-query flag is left alone here; only a DISTINCT that is the whole field clears it.
      for (ExprPtr& a : c->Args) {
        if (const auto* d = As<Distinct>(a.get())) a = d->NewCall();
      }
    }
  });
}

void SelectStatement::RewriteTimeFields() {
  vornql::Fields kept;
  for (const auto& f : Fields) {
    // The name alone is compared, so time::integer counts as the time field too, while time inside
    // a larger expression does not.
    if (const auto* r = As<VarRef>(f->Expr.get()); r != nullptr && r->Val == "time") {
      // Each time field overwrites the alias, even with an empty one: "time AS t, time" ends with
      // none. Without a time field TimeAlias keeps its value.
      TimeAlias = f->Alias;
    } else {
      kept.push_back(f);
    }
  }
  Fields = std::move(kept);
}

std::vector<std::string> SelectStatement::ColumnNames() const {
  // The column fields: top and bottom calls without INTO add a column per
  // reference among their further arguments.
  std::vector<std::shared_ptr<Field>> columns;
  for (const auto& f : Fields) {
    columns.push_back(f);
    const auto* call = As<Call>(f->Expr.get());
    if (Target || call == nullptr || (call->Name != "top" && call->Name != "bottom")) continue;
    // The first argument is the value being ranked and gets no column. For top(value, host, 3) the
    // loop adds host and passes over the literal 3.
    for (size_t i = 1; i < call->Args.size(); ++i) {
      if (IsA<VarRef>(call->Args[i].get())) columns.push_back(std::make_shared<Field>(call->Args[i]));
    }
  }

  const size_t offset = OmitTime ? 0 : 1;
  std::vector<std::string> names(columns.size() + offset);
  if (!OmitTime) names[0] = TimeFieldName();

  // Holds each name taken so far, with the next suffix to try for it.
  std::unordered_map<std::string, int64_t> counts;
  // Aliases claim their names in a pass of their own, before any name is generated, so a generated
  // name gives way even to an alias further right.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i]->Alias.empty()) continue;
    names[i + offset] = columns[i]->Alias;
    counts[columns[i]->Alias] = 1;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i]->Alias.empty()) continue;
    std::string name = columns[i]->Name();
    auto it = counts.find(name);
    if (it != counts.end()) {
      int64_t c = it->second;
      std::string candidate;
      // Starts at the remembered suffix and skips taken names: with mean in use and mean_1 an
      // alias, the second mean becomes mean_2, and a third would start at 3.
      for (;; ++c) {
        candidate = fmt::format("{}_{}", name, c);
        if (!counts.count(candidate)) break;
      }
      counts[name] = c + 1;
      name = std::move(candidate);
    }
    // The final name is recorded as well, suffixed or not, so a later reference spelled like a
    // generated name is renamed in turn.
    ++counts[name];
    names[i + offset] = std::move(name);
  }
  return names;
}

std::pair<int, ExprPtr> SelectStatement::FieldExprByName(std::string_view name) const {
  for (size_t i = 0; i < Fields.size(); ++i) {
    const auto& f = Fields[i];
    // The first field that fits wins, and its own output name is tried before its arguments.
    if (f->Name() == name) return {int(i), f->Expr};
    const auto* call = As<Call>(f->Expr.get());
    if (call == nullptr || (call->Name != "top" && call->Name != "bottom") || call->Args.size() <= 2) continue;
    // Stops before the last argument, the count. The position returned is the field's index in
    // Fields, not a column number from ColumnNames.
    for (size_t j = 1; j + 1 < call->Args.size(); ++j) {
      if (const auto* r = As<VarRef>(call->Args[j].get()); r != nullptr && r->Val == name) return {int(i), call->Args[j]};
    }
  }
  return {-1, nullptr};
}

namespace {

ExprPtr dropParens(ExprPtr e) {
  if (const auto* p = As<ParenExpr>(e.get())) return p->Expr;
  return e;
}

}  // namespace

std::shared_ptr<SelectStatement> SelectStatement::Reduce(const Valuer* valuer) const {
  auto other = Clone();
  // The vornql:: prefix is required: inside the class, the member Reduce hides the free function.
  other->Condition = dropParens(vornql::Reduce(other->Condition, valuer));
  for (auto& d : other->Dimensions) d->Expr = dropParens(vornql::Reduce(d->Expr, valuer));
  for (SourcePtr& src : other->Sources) {
    if (auto* q = As<SubQuery>(src.get()); q != nullptr && q->Statement) q->Statement = q->Statement->Reduce(valuer);
  }
  return other;
}

namespace {

const Call* timeDimension(const Dimensions& dims) {
  // The first time() call counts; later ones are ignored. The pointer is borrowed from dims and
  // must not outlive it.
  for (const auto& d : dims) {
    if (const auto* c = As<Call>(d->Expr.get()); c != nullptr && c->Name == "time") return c;
  }
  return nullptr;
}

}  // namespace

Result<int64_t> SelectStatement::GroupByInterval() {
  // A cached interval wins even if Dimensions has changed since. An interval of 0 looks the same
  // as "not known" and is worked out again on each call.
  if (groupByInterval != 0) return groupByInterval;
  const Call* call = timeDimension(Dimensions);
  if (call == nullptr) return int64_t{0};
  if (call->Args.empty() || call->Args.size() > 2) return Failf("time dimension expected 1 or 2 arguments");
  const auto* d = As<DurationLiteral>(call->Args[0].get());
  if (d == nullptr) return Failf("time dimension must have duration argument");
  groupByInterval = d->Val;
  return groupByInterval;
}

Result<int64_t> SelectStatement::GroupByOffset() {
  // This call also checks the arguments of time(), so below there are one or two of them and the
  // first is a duration.
  auto interval = GroupByInterval();
  if (!interval) return interval;
  const Call* call = timeDimension(Dimensions);
  if (call == nullptr || call->Args.size() != 2) return int64_t{0};
  const Expr* arg = call->Args[1].get();
  if (const auto* d = As<DurationLiteral>(arg)) {
    // A remainder by 0 is undefined, and by -1 it overflows for the smallest int64; its value by
    // -1 would be 0 anyway.
    if (*interval == 0 || *interval == -1) return int64_t{0};
    // The remainder keeps the offset's sign: by 1h, 75m gives 15m and -15m stays -15m.
    return d->Val % *interval;
  }
  if (const auto* t = As<TimeLiteral>(arg)) {
    if (*interval <= 0) return int64_t{0};
    // The time past the last window boundary at or before t, the windows
    // counted from the first instant of year 1.
    const __int128 since = (static_cast<__int128>(t->Val.sec) - timeutil::kZeroUnixSeconds) * timeutil::kNanosPerSecond +
                           t->Val.nsec;
    // The sum needs 128 bits: the year 2000 is about 6.3e19 ns after year 1, beyond the int64
    // limit of about 9.2e18.
    __int128 rem = since % *interval;
    // An instant before year 1 leaves a negative remainder. Ten minutes before it, with 1h
    // windows, -10m becomes 50m. The result is then below the interval and fits int64.
    if (rem < 0) rem += *interval;
    return static_cast<int64_t>(rem);
  }
  return Failf("invalid time dimension offset: {}", arg->String());
}

namespace {

// A copy of the condition with every comparison on time and every call
// replaced by true.
ExprPtr withoutTimeDimensions(const ExprPtr& cond) {
  if (!cond) return nullptr;
  NodePtr n = RewriteFunc(CloneExpr(cond), [](NodePtr n) -> NodePtr {
    // The left side is compared by its printed text, so a cast such as time::integer is not taken
    // for the time column.
    if (const auto* b = As<BinaryExpr>(n.get()); b != nullptr && b->LHS && b->LHS->String() == "time") {
      return std::make_shared<BooleanLiteral>(true);
    }
    if (IsA<Call>(n.get())) return std::make_shared<BooleanLiteral>(true);
    return n;
  });
  return std::static_pointer_cast<Expr>(std::move(n));
}

}  // namespace

std::string SelectStatement::rewriteWithoutTimeDimensions() const {
  ExprPtr e = withoutTimeDimensions(Condition);
  return e ? e->String() : "";
}

Error SelectStatement::SetTimeRange(const timeutil::Instant& start, const timeutil::Instant& end) {
  auto bound = [](Token op, const timeutil::Instant& t) {
    return std::make_shared<BinaryExpr>(op, std::make_shared<VarRef>("time"), std::make_shared<StringLiteral>(t.Format()));
  };
  // The tree that the text "<condition> AND time >= '<start>' AND time <
  // '<end>'" parses to, with the condition in parentheses when its top
  // operator is OR so that the range bounds all of it.
  ExprPtr range = bound(Token::GTE, start);
  // Old time comparisons are stripped first, so a second call replaces the earlier range rather
  // than narrowing it.
  if (ExprPtr cond = withoutTimeDimensions(Condition)) {
    // AND binds tighter than OR: without parentheses, "a = 1 OR b = 2" would put only b = 2 under
    // the range.
    if (const auto* b = As<BinaryExpr>(cond.get()); b != nullptr && b->Op == Token::OR) {
      cond = std::make_shared<ParenExpr>(std::move(cond));
    }
    range = std::make_shared<BinaryExpr>(Token::AND, std::move(cond), std::move(range));
  }
  range = std::make_shared<BinaryExpr>(Token::AND, std::move(range), bound(Token::LT, end));
  // Folding removes what the stripping left behind: "true AND host = 'a'" becomes host = 'a'
  // before the range. With a null valuer only constants are folded.
  Condition = dropParens(vornql::Reduce(range, nullptr));
  return Error();
}

}  // namespace vorn::vornql
