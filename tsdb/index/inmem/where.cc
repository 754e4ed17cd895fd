// WHERE conditions over one measurement: the series a condition selects
// and the residual field filter of each.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "pkg/radix/tree.h"
#include "tsdb/index/inmem/meta.h"
#include "vornql/reduce.h"

namespace vorn::inmem {

using vornql::As;
using vornql::BinaryExpr;
using vornql::BooleanLiteral;
using vornql::DataType;
using vornql::Expr;
using vornql::ExprPtr;
using vornql::IsA;
using vornql::ParenExpr;
using vornql::RegexLiteral;
using vornql::StringLiteral;
using vornql::Token;
using vornql::VarRef;

namespace {

bool isAndOr(Token op) { return op == Token::AND || op == Token::OR; }
// A range test, so it depends on the order of the enumerators from EQ to GTE. Arithmetic operators
// fall outside it, and walkOperand then drops the residual.
bool isComparison(Token op) { return op >= Token::EQ && op <= Token::GTE; }

bool isTrueLiteral(const Expr* e) {
  const auto* b = As<BooleanLiteral>(e);
  return b != nullptr && b->Val;
}

// The match is unanchored: the pattern a accepts "cat", and a pattern that must cover the whole
// text has to carry its own ^ and $.
bool matches(const vornql::Regex& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The lists of the values that keep accepts, joined and sorted once.
seriesIDs joinValues(const tagKeyValue* values, size_t room,
                     const std::function<bool(std::string_view)>& keep) {
  // No index for the key means that there are no values to join.
  if (values == nullptr) return seriesIDs();
  std::vector<uint64_t> ids;
  // The room is a capacity hint, so 0 is valid and merely lets the vector grow.
  ids.reserve(room);
  values->RangeAll([&](std::string_view value, const seriesIDs& l) {
    if (keep(value)) ids.insert(ids.end(), l.begin(), l.end());
  });
  // The lists arrive value by value, not in ID order: a {1, 3} and b {2} give 1, 3, 2. The sort
  // must come before unique, which removes adjacent duplicates only, and the merges below need
  // ascending IDs.
  radix::SortUint64s(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return seriesIDs(std::move(ids));
}

// all without the series of the values that drop accepts: one eviction
// list, marked with each such value's list.
seriesIDs evictValues(const seriesIDs& all, const tagKeyValue* values,
                      const std::function<bool(std::string_view)>& drop) {
  // Without an index nothing is marked and all the series remain. With IDs 1 to 5 and a dropped
  // value listing {1, 3}, the result is 2, 4, 5.
  evictSeriesIDs e = newEvictSeriesIDs(all);
  if (values != nullptr) {
    values->RangeAll([&](std::string_view value, const seriesIDs& l) {
      if (drop(value)) e.mark(l);
    });
  }
  return e.evict();
}

// Two residuals joined by op and simplified, without one enclosing pair of
// parentheses. The inputs of one merge mostly share their residuals, so the
// last pair is remembered.
class residualJoiner {
 public:
  explicit residualJoiner(Token op) : op_(op) {}

  ExprPtr operator()(const ExprPtr& l, const ExprPtr& r) {
    // Compared by address, not by text. This works because walkOperand gives one shared node to
    // all the IDs of a comparison.
    if (l.get() == lastL_ && r.get() == lastR_) return last_;
    ExprPtr e = vornql::Reduce(std::make_shared<BinaryExpr>(op_, l, r), nullptr);
    if (const auto* p = As<ParenExpr>(e.get())) e = p->Expr;
    lastL_ = l.get();
    lastR_ = r.get();
    last_ = e;
    return e;
  }

 private:
  Token op_;
  // Bare addresses that own nothing. They identify a pair as long as the filter maps being merged
  // stay alive, so a joiner must not be carried over to another merge.
  const Expr* lastL_ = nullptr;
  const Expr* lastR_ = nullptr;
  ExprPtr last_;
};

// Null means that the series has no residual and matches unconditionally. Otherwise the pointer
// leads into f and is valid while that entry exists.
const ExprPtr* findFilter(const FilterExprs& f, uint64_t id) {
  if (f.empty()) return nullptr;
  auto it = f.find(id);
  return it == f.end() ? nullptr : &it->second;
}

}  // namespace

// An ID without an entry already counts as matching, so removing a literal true changes no result.
// The ID list is separate and is not touched here.
void FilterExprs::DeleteBoolLiteralTrues() {
  std::erase_if(*this, [](const auto& entry) { return isTrueLiteral(entry.second.get()); });
}

// Walks both lists in step, which requires each to be ascending. An ID survives if both lists hold
// it, and its residuals are joined by AND; a residual on one side alone is taken over as it is.
filteredSeriesIDs intersectSeriesFilters(const seriesIDs& lids, const seriesIDs& rids, const FilterExprs& lfilters,
                                         const FilterExprs& rfilters) {
  // Tag-only conditions have no residuals: the plain merge.
  if (lfilters.empty() && rfilters.empty()) return {lids.Intersect(rids), {}};
  std::vector<uint64_t> ids;
  ids.reserve(std::min(lids.size(), rids.size()));
  FilterExprs filters;
  filters.reserve(std::min(lfilters.size(), rfilters.size()));
  residualJoiner join(Token::AND);
  size_t i = 0, j = 0;
  while (i < lids.size() && j < rids.size()) {
    const uint64_t l = lids[i], r = rids[j];
    if (l < r) {
      ++i;
      continue;
    }
    if (r < l) {
      ++j;
      continue;
    }
    ids.push_back(l);
    const ExprPtr* lf = findFilter(lfilters, l);
    const ExprPtr* rf = findFilter(rfilters, l);
    if (lf && rf) {
      filters.emplace(l, join(*lf, *rf));
    } else if (lf) {
      filters.emplace(l, *lf);
    } else if (rf) {
      filters.emplace(l, *rf);
    }
    ++i;
    ++j;
  }
  return {seriesIDs(std::move(ids)), std::move(filters)};
}

// Same walk as the intersection, but IDs of either side are kept. For host = 'a' OR value > 10,
// IDs 1 and 3 match by tag and end without a residual, while 2, 4 and 5 keep the field comparison.
filteredSeriesIDs unionSeriesFilters(const seriesIDs& lids, const seriesIDs& rids, const FilterExprs& lfilters,
                                     const FilterExprs& rfilters) {
  if (lfilters.empty() && rfilters.empty()) return {lids.Union(rids), {}};
  std::vector<uint64_t> ids;
  ids.reserve(lids.size() + rids.size());
  FilterExprs filters;
  filters.reserve(std::min(lfilters.size(), rfilters.size()));
  residualJoiner join(Token::OR);
  // An ID of one side only keeps that side's residual.
  const auto takeOne = [&](uint64_t id, const FilterExprs& f) {
    ids.push_back(id);
    if (const ExprPtr* e = findFilter(f, id)) filters.emplace(id, *e);
  };
  size_t i = 0, j = 0;
  while (i < lids.size() && j < rids.size()) {
    const uint64_t l = lids[i], r = rids[j];
    if (l < r) {
      takeOne(l, lfilters);
      ++i;
    } else if (r < l) {
      takeOne(r, rfilters);
      ++j;
    } else {
      // A side without a residual matches unconditionally, and so does the OR.
      ids.push_back(l);
      const ExprPtr* lf = findFilter(lfilters, l);
      const ExprPtr* rf = findFilter(rfilters, l);
      if (lf && rf) filters.emplace(l, join(*lf, *rf));
      ++i;
      ++j;
    }
  }
  // At most one of these two loops has anything left, and what remains is larger than the IDs
  // already taken, so the output stays ascending.
  for (; i < lids.size(); ++i) takeOne(lids[i], lfilters);
  for (; j < rids.size(); ++j) takeOne(rids[j], rfilters);
  return {seriesIDs(std::move(ids)), std::move(filters)};
}

// The order of the tests matters: _name is never a field, whatever its type. An explicit type then
// decides, and the measurement's known fields are asked just for an untyped reference.
bool measurement::isField(const VarRef& ref) const {
  if (ref.Val == "_name") return false;
  if (ref.Type == DataType::Tag) return false;
  if (ref.Type != DataType::Unknown) return true;
  return HasField(ref.Val);
}

// Picks out the reference and the operand it is compared with. What the index cannot decide
// returns all the series with n as residual, so that no possible match is lost.
residualSeriesIDs measurement::idsForExpr(const std::shared_ptr<BinaryExpr>& n) {
  // Nested operators, or no reference on either side: not decidable here.
  if (IsA<BinaryExpr>(n->LHS.get()) || IsA<BinaryExpr>(n->RHS.get())) return {SeriesIDs(), n};
  const VarRef* ref = As<VarRef>(n->LHS.get());
  const Expr* other = n->RHS.get();
  // 'a' = host is read as host = 'a'. The operator is not mirrored, which is harmless because the
  // tag comparisons below support symmetric operators and select nothing for the ordered ones.
  if (ref == nullptr) {
    ref = As<VarRef>(n->RHS.get());
    other = n->LHS.get();
  }
  if (ref == nullptr || other == nullptr) return {SeriesIDs(), n};
  if (isField(*ref)) return {SeriesIDs(), n};
  // A tag compared with a field depends on stored values, so it stays a residual as well.
  if (const auto* v = As<VarRef>(other); v != nullptr && isField(*v)) return {SeriesIDs(), n};
  return idsForTagComparison(n, *ref, *other);
}

residualSeriesIDs measurement::idsForTagComparison(const std::shared_ptr<BinaryExpr>& n, const VarRef& ref,
                                                    const Expr& other) {
  const bool isName = ref.Val == "_name";
  // The owning pointer is kept for the whole call, because tv is a bare pointer into the same
  // object. It may be null when the key is unknown.
  const tagKeyValuePtr values = SeriesByTagKeyValue(ref.Val);
  const tagKeyValue* tv = values.get();
  const Token op = n->Op;

  if (const auto* lit = As<StringLiteral>(&other)) {
    const std::string& v = lit->Val;
    if (isName) {
      // The name is the same for the whole measurement, so the answer is all the series or none.
      if (op == Token::EQ) return {v == Name ? SeriesIDs() : seriesIDs(), nullptr};
      if (op == Token::NEQ) return {v != Name ? SeriesIDs() : seriesIDs(), nullptr};
      return {};
    }
    if (op == Token::EQ) {
      if (!v.empty()) return {tv ? tv->Load(v) : seriesIDs(), nullptr};
      // The series that lack the key.
      return {evictValues(SeriesIDs(), tv, [](std::string_view) { return true; }), nullptr};
    }
    if (op == Token::NEQ) {
      if (v.empty()) {
        // The series that carry the key.
        return {joinValues(tv, 0, [](std::string_view) { return true; }), nullptr};
      }
      // Starting from all the series includes those that lack the key: with host=a on {1, 3} out
      // of 1 to 5, host != 'a' gives 2, 4, 5.
      seriesIDs ids = SeriesIDs();
      const seriesIDs drop = tv ? tv->Load(v) : seriesIDs();
      if (!drop.empty()) ids = ids.Reject(drop);
      return {std::move(ids), nullptr};
    }
    return {};
  }

  if (const auto* lit = As<RegexLiteral>(&other)) {
    // A literal without a compiled pattern selects nothing.
    if (lit->Val == nullptr) return {};
    const vornql::Regex& re = *lit->Val;
    if (isName) {
      // The residual true is what the walk drops again.
      const bool m = matches(re, Name);
      if (op == Token::EQREGEX) {
        return m ? residualSeriesIDs{SeriesIDs(), std::make_shared<BooleanLiteral>(true)} : residualSeriesIDs{};
      }
      if (op == Token::NEQREGEX) {
        return !m ? residualSeriesIDs{SeriesIDs(), std::make_shared<BooleanLiteral>(true)} : residualSeriesIDs{};
      }
      return {};
    }
    if (op != Token::EQREGEX && op != Token::NEQREGEX) return {};
    const auto isMatch = [&](std::string_view value) { return matches(re, value); };
    const auto isNoMatch = [&](std::string_view value) { return !matches(re, value); };
    const seriesIDs all = SeriesIDs();
    // Whether the pattern accepts the empty text decides where to start. If it does, series
    // without the key match =~, so the non-matching values are evicted from all; if not, they
    // match !~ and the matching values are evicted. With IDs 4 and 5 lacking host, host =~ /^$/
    // evicts a and b and leaves 4, 5.
    if (matches(re, "")) {
      // Series without the key match as the empty text does.
      if (op == Token::EQREGEX) return {evictValues(all, tv, isNoMatch), nullptr};
      return {joinValues(tv, all.size(), isNoMatch), nullptr};
    }
    if (op == Token::EQREGEX) return {joinValues(tv, all.size(), isMatch), nullptr};
    return {evictValues(all, tv, isMatch), nullptr};
  }

  if (const auto* second = As<VarRef>(&other)) {
    // A tag compared with a tag: the series whose two tags have one value.
    seriesIDs ids;
    // NEQ starts full and loses the equal series, EQ starts empty and gains them. Any other
    // operator leaves the list empty.
    if (op == Token::NEQ) ids = SeriesIDs();
    std::vector<std::pair<std::string, seriesIDs>> firsts;
    if (tv != nullptr) {
      tv->RangeAll([&](std::string_view value, const seriesIDs& l) { firsts.emplace_back(std::string(value), l); });
    }
    // The range over the first key's index has ended before the second's is read.
    const tagKeyValuePtr secondValues = SeriesByTagKeyValue(second->Val);
    for (const auto& [x, l] : firsts) {
      // The series that carry x under both keys. With a=x {1, 2}, b=x {1}, a=y {3, 4} and b=y {2,
      // 3} the parts are {1} and {3}: EQ gives 1, 3 and NEQ leaves 2, 4.
      const seriesIDs c = secondValues ? l.Intersect(secondValues->Load(x)) : seriesIDs();
      if (op == Token::EQ) {
        ids = ids.Union(c);
      } else if (op == Token::NEQ) {
        ids = ids.Reject(c);
      }
    }
    return {std::move(ids), nullptr};
  }

  // Numbers, booleans, durations, times, calls and the rest.
  return {SeriesIDs(), n};
}

Result<filteredSeriesIDs> measurement::WalkWhereForSeriesIds(const ExprPtr& expr) {
  // An AND/OR chain nests to the left: walk it in a loop, leftmost operand
  // first, so that its length costs no stack.
  std::vector<const BinaryExpr*> spine;
  const ExprPtr* leftmost = &expr;
  for (const auto* b = As<BinaryExpr>(expr.get()); b != nullptr && isAndOr(b->Op);
       b = As<BinaryExpr>(b->LHS.get())) {
    // Outermost operator first, so the loop below reads the spine backwards to apply the innermost
    // one first.
    spine.push_back(b);
    leftmost = &b->LHS;
  }
  Result<filteredSeriesIDs> acc = walkOperand(*leftmost);
  for (size_t k = spine.size(); acc && k-- > 0;) {
    // Right operands do recurse, so nesting on the right or in parentheses still uses stack. They
    // are walked even when acc is already empty, and an error there ends the walk.
    Result<filteredSeriesIDs> rhs = WalkWhereForSeriesIds(spine[k]->RHS);
    if (!rhs) return rhs;
    if (spine[k]->Op == Token::AND) {
      *acc = intersectSeriesFilters(acc->ids, rhs->ids, acc->filters, rhs->filters);
    } else {
      *acc = unionSeriesFilters(acc->ids, rhs->ids, acc->filters, rhs->filters);
    }
  }
  return acc;
}

// Handles one operand of the chain. Parentheses go back to the walk, since they may enclose
// another AND or OR.
Result<filteredSeriesIDs> measurement::walkOperand(const ExprPtr& expr) {
  if (auto n = vornql::AsPtr<BinaryExpr>(expr)) {
    residualSeriesIDs r = idsForExpr(n);
    // host + 1 keeps the IDs but passes on no residual.
    if (!isComparison(n->Op)) return filteredSeriesIDs{std::move(r.ids), {}};
    if (r.ids.empty()) return filteredSeriesIDs{};
    filteredSeriesIDs out{std::move(r.ids), {}};
    if (r.residual != nullptr && !isTrueLiteral(r.residual.get())) {
      out.filters.reserve(out.ids.size());
      // All the IDs share one expression node; the tree is not copied.
      for (uint64_t id : out.ids) out.filters.emplace(id, r.residual);
    }
    return out;
  }
  if (const auto* p = As<ParenExpr>(expr.get())) return WalkWhereForSeriesIds(p->Expr);
  if (isTrueLiteral(expr.get())) return filteredSeriesIDs{SeriesIDs(), {}};
  // The literal false, a bare reference and a bare string end here and select nothing.
  return filteredSeriesIDs{};
}

Result<filteredSeriesIDs> measurement::filters(const ExprPtr& condition) {
  if (condition == nullptr) return filteredSeriesIDs{SeriesIDs(), {}};
  return WalkWhereForSeriesIds(condition);
}

Result<seriesIDs> measurement::SeriesIDsAllOrByExpr(const ExprPtr& expr) {
  if (expr == nullptr) return SeriesIDs();
  // Returns before the expression is looked at.
  if (!HasSeries()) return seriesIDs();
  Result<filteredSeriesIDs> r = WalkWhereForSeriesIds(expr);
  if (!r) return Fail(r.error());
  // The residuals are discarded, so the IDs are candidates: host = 'b' OR value > 1 returns the
  // series that still depend on value, too.
  return std::move(r->ids);
}

seriesIDs measurement::SeriesIDsByTagKey(std::string_view key) {
  const tagKeyValuePtr values = SeriesByTagKeyValue(key);
  return joinValues(values.get(), 0, [](std::string_view) { return true; });
}

// An unknown key and an unknown value both give an empty list.
seriesIDs measurement::SeriesIDsByTagValue(std::string_view key, std::string_view value) {
  const tagKeyValuePtr values = SeriesByTagKeyValue(key);
  return values ? values->Load(value) : seriesIDs();
}

}  // namespace vorn::inmem
