// Measurement names by condition and by reader's permission.
#include <algorithm>
#include <functional>
#include <optional>

#include "pkg/bytesutil/bytesutil.h"
#include "query/executor.h"
#include "tsdb/index_set.h"
#include "vornql/token.h"

namespace vorn::tsdb {

using query::FineAuthorizer;
using vornql::Token;

namespace {

// Picks the measurement names that a condition and a reader's permissions allow. The public entry
// points hold the series file, then a recursive planner breaks the condition down to single
// comparisons. Each comparison scans the merged measurement names with a yes-or-no test per name
// and yields a sorted list, and AND and OR combine those lists. Tests that must look at series end
// in one shared walk, which stops at the first live series that is permitted and passes, and which
// closes its stream. The planner and the filters take no hold of their own, so they must run under
// the caller's.
constexpr size_t kNameChunk = 1000;

// The planner fails on any other operator, so the filters below only ever get these four from it.
bool isComparison(Token op) {
  return op == Token::EQ || op == Token::NEQ || op == Token::EQREGEX || op == Token::NEQREGEX;
}

// Copies of the names in buffers of up to 1000 names each.
slices::ChunkedByteSlices copyNames(const std::vector<std::string>& names) {
  // The views point into names, which must stay unchanged until the copy is done.
  std::vector<std::string_view> views(names.begin(), names.end());
  return slices::CopyChunkedByteSlices(views, kNameChunk);
}

}  // namespace

// Takes over itr and closes it on every path that read from it. A missing stream answers false,
// not a failure.
Result<bool> IndexSet::authorizedSeriesWalk(const FineAuthorizer& auth, const std::string& database,
                                            SeriesIDIteratorPtr itr, const TagTest& test, bool testFirst) const {
  SeriesIDIteratorPtr live = FilterUndeletedSeriesIDIterator(SeriesFile, std::move(itr));
  if (live == nullptr) return false;
  const bool open = auth.IsOpen();
  Result<bool> found = false;
  for (;;) {
    auto e = live->Next();
    if (!e) {
      found = Fail(e.error());
      break;
    }
    // ID 0 marks the end of the stream; it is never a series.
    if (e->SeriesID == 0) break;
    // With nothing to check per series, being live is enough, so the series' name and tags are not
    // looked up.
    if (open && !test) {
      found = true;  // any live series
      break;
    }
    auto series = SeriesFile->Series(e->SeriesID);
    // Without its name and tags a series can be neither tested nor authorized, so it is passed
    // over and the walk goes on.
    if (!series) continue;
    const auto& [name, tags] = *series;
    // Both checks must hold in either order; the order only decides which one is skipped. With
    // testFirst the authorizer is asked only about series that pass the test.
    const bool ok = testFirst ? test(tags) && (open || auth.AuthorizeSeriesRead(database, name, tags))
                              : (open || auth.AuthorizeSeriesRead(database, name, tags)) && (!test || test(tags));
    if (ok) {
      found = true;
      break;
    }
  }
  // Every way out of the loop leads here. A read failure already in found is kept, while a failing
  // close replaces even a yes.
  Error err = live->Close();
  if (found.has_value() && err) return Fail(err);
  return found;
}

bool IndexSet::measurementAuthorizedSeries(const FineAuthorizer* auth, std::string_view name,
                                           const TagTest& test) const {
  // Answers without touching any series, so here an open reader gets yes for every name.
  if (query::AuthorizerIsOpen(auth) && !test) return true;
  // A null authorizer reaches this point when there is a test; the open one stands in so that it
  // can be dereferenced below.
  if (auth == nullptr) auth = &query::OpenAuthorizer;
  auto itr = measurementSeriesIDIterator(name);
  if (!itr || *itr == nullptr) return false;
  auto found = authorizedSeriesWalk(*auth, Database(), std::move(*itr), test);
  // A failure answers no: the reader is shown nothing it may not see.
  return found.has_value() && *found;
}

Result<bool> IndexSet::measurementHasTagValue(const FineAuthorizer* auth, std::string_view name,
                                              std::string_view key, std::string_view value) const {
  // An empty value stands for a missing key, which is found by looking at the series' tags instead
  // of the value lookup.
  if (value.empty()) return measurementHasEmptyTagValue(auth, name, key);
  auto has = HasTagValue(name, key, value);
  // Passes on a failure as well as a plain no.
  if (!has || !*has) return has;
  if (query::AuthorizerIsOpen(auth)) return true;
  auto itr = tagValueSeriesIDIterator(name, key, value);
  if (!itr) return Fail(itr.error());
  if (*itr == nullptr) return false;
  return authorizedSeriesWalk(*auth, Database(), std::move(*itr), nullptr);
}

Result<bool> IndexSet::measurementHasEmptyTagValue(const FineAuthorizer* auth, std::string_view name,
                                                   std::string_view key) const {
  auto itr = measurementSeriesIDIterator(name);
  if (!itr) return Fail(itr.error());
  if (*itr == nullptr) return false;
  const bool open = query::AuthorizerIsOpen(auth);
  // A series without a value for the key; with a reader's limits, one the
  // reader may see.
  const std::string database = open ? std::string() : Database();
  // For the key "region", a series tagged only host=a yields the empty text and passes. The final
  // true runs this test before the authorizer.
  return authorizedSeriesWalk(open ? query::OpenAuthorizer : *auth, database, std::move(*itr),
                              [&](const models::Tags& tags) { return tags.Get(key).empty(); }, true);
}

Result<bool> IndexSet::measurementHasTagValueRegex(const FineAuthorizer* auth, std::string_view name,
                                                   std::string_view key, const vornql::Regex& re) const {
  // A pattern such as "a*" also matches the empty text, so a series without the key counts. The
  // stored values cannot show such a series, so it is looked for first; a no here still leaves the
  // stored values to try.
  if (vornql::MatchString(re, "")) {
    auto empty = measurementHasEmptyTagValue(auth, name, key);
    if (!empty || *empty) return empty;
  }
  auto values = tagValueIterator(name, key);
  if (!values) return Fail(values.error());
  std::unique_ptr<tsdb::TagValueIterator> valueItr = std::move(*values);
  if (valueItr == nullptr) return false;
  // Covers each return inside the loop, failures included.
  detail::closeOnExit<tsdb::TagValueIterator> close(valueItr);
  const bool open = query::AuthorizerIsOpen(auth);
  const std::string database = open ? std::string() : Database();
  for (;;) {
    auto v = valueItr->Next();
    if (!v) return Fail(v.error());
    if (!*v) return false;
    if (!vornql::MatchString(re, **v)) continue;
    if (open) return true;
    auto itr = tagValueSeriesIDIterator(name, key, **v);
    if (!itr) return Fail(itr.error());
    if (*itr == nullptr) continue;
    auto found = authorizedSeriesWalk(*auth, database, std::move(*itr), nullptr);
    // A no for this value only moves on to the next matching one.
    if (!found || *found) return found;
  }
}

// The name stream stays open while keep runs, and the first failure drops the names gathered so
// far. The result keeps the stream's order.
Result<std::vector<std::string>> IndexSet::keepMeasurements(
    const std::function<Result<bool>(std::string_view name)>& keep) const {
  auto names = measurementIterator();
  if (!names) return Fail(names.error());
  std::unique_ptr<tsdb::MeasurementIterator> itr = std::move(*names);
  std::vector<std::string> out;
  if (itr == nullptr) return out;
  detail::closeOnExit<tsdb::MeasurementIterator> close(itr);
  for (;;) {
    auto n = itr->Next();
    if (!n) return Fail(n.error());
    if (!*n) break;
    auto kept = keep(**n);
    if (!kept) return Fail(kept.error());
    if (*kept) out.emplace_back(**n);
  }
  return out;
}

Result<std::vector<std::string>> IndexSet::measurementNamesByNameFilter(const FineAuthorizer* auth, Token op,
                                                                        std::string_view value,
                                                                        const vornql::Regex* re) const {
  auto out = keepMeasurements([&](std::string_view name) -> Result<bool> {
    // The name is compared first, so permissions are looked up only for selected names. The regex
    // cases rely on the planner having set re.
    bool selected = false;
    switch (op) {
      case Token::EQ: selected = name == value; break;
      case Token::NEQ: selected = name != value; break;
      case Token::EQREGEX: selected = vornql::MatchString(*re, name); break;
      case Token::NEQREGEX: selected = !vornql::MatchString(*re, name); break;
      default: break;
    }
    return selected && measurementAuthorizedSeries(auth, name, nullptr);
  });
  if (out) bytesutil::Sort(*out);
  return out;
}

// Judges the measurement as a whole by its stored values. With hosts a and b stored, host = 'a'
// keeps it if a series with a is permitted, host != 'a' drops it although b exists, and host !=
// 'c' keeps it if any of its series is permitted.
Result<std::vector<std::string>> IndexSet::measurementNamesByTagFilter(const FineAuthorizer* auth, Token op,
                                                                       std::string_view key, std::string_view value,
                                                                       const vornql::Regex* re) const {
  const bool open = query::AuthorizerIsOpen(auth);
  const std::string database = open ? std::string() : Database();
  const bool equality = op == Token::EQ || op == Token::EQREGEX;
  auto out = keepMeasurements([&](std::string_view m) -> Result<bool> {
    const std::string name(m);
    auto hasKey = hasTagKey(name, key);
    // A measurement without the key is dropped for "!=" and "!~" too.
    if (!hasKey || !*hasKey) return hasKey;

    bool authorized = open;
    bool tagMatch = false;
    auto values = tagValueIterator(name, key);
    if (!values) return Fail(values.error());
    if (std::unique_ptr<tsdb::TagValueIterator> valueItr = std::move(*values)) {
      detail::closeOnExit<tsdb::TagValueIterator> close(valueItr);
      for (;;) {
        auto v = valueItr->Next();
        if (!v) return Fail(v.error());
        if (!*v) break;
        const bool match = re == nullptr ? **v == value : vornql::MatchString(*re, **v);
        if (!match) continue;
        // Set before permission is looked at, so for "!=" and "!~" a matching value rules the
        // measurement out whoever may read its series.
        tagMatch = true;
        if (open) break;
        auto ids = tagValueSeriesIDIterator(name, key, **v);
        if (!ids) return Fail(ids.error());
        if (*ids == nullptr) continue;
        auto found = authorizedSeriesWalk(*auth, database, std::move(*ids), nullptr);
        if (!found) return Fail(found.error());
        if (*found) {
          authorized = true;
          break;
        }
      }
      // Closed by hand so that a failing close is reported; the reset then keeps the scope guard
      // from closing it a second time.
      Error err = valueItr->Close();
      valueItr.reset();
      if (err) return Fail(err);
    }
    // No matching value means no series was checked above, so permission comes from any series of
    // the measurement.
    if (!equality && !tagMatch) authorized = measurementAuthorizedSeries(auth, name, nullptr);
    return authorized && tagMatch == equality;
  });
  if (out) bytesutil::Sort(*out);
  return out;
}

// Judges single series, unlike the tag filter: with hosts a and b stored, host != 'a' keeps the
// measurement through the series with b, and a series without host passes as well. The tests
// capture the arguments by reference and are used only during this call.
Result<std::vector<std::string>> IndexSet::measurementNamesByTagPredicate(const FineAuthorizer* auth, Token op,
                                                                          std::string_view key,
                                                                          std::string_view value,
                                                                          const vornql::Regex* re) const {
  std::function<Result<bool>(std::string_view)> test;
  switch (op) {
    case Token::EQ:
      test = [&](std::string_view m) { return measurementHasTagValue(auth, m, key, value); };
      break;
    case Token::NEQ:
      test = [&](std::string_view m) -> Result<bool> {
        return measurementAuthorizedSeries(auth, m, [&](const models::Tags& t) { return t.Get(key) != value; });
      };
      break;
    case Token::EQREGEX:
      test = [&](std::string_view m) { return measurementHasTagValueRegex(auth, m, key, *re); };
      break;
    case Token::NEQREGEX:
      test = [&](std::string_view m) -> Result<bool> {
        return measurementAuthorizedSeries(auth, m,
                                           [&](const models::Tags& t) { return !vornql::MatchString(*re, t.Get(key)); });
      };
      break;
    default: return Failf("unsupported operand: {}", vornql::String(op));
  }
  auto out = keepMeasurements(test);
  if (out) bytesutil::Sort(*out);
  return out;
}

Result<std::vector<std::string>> IndexSet::measurementNamesByCondition(const FineAuthorizer* auth,
                                                                       const vornql::Expr* expr,
                                                                       bool predicate) const {
  // Reached for an absent operand and selects nothing, whereas a wholly absent condition is
  // handled by measurementNames and selects by permission alone.
  if (expr == nullptr) return std::vector<std::string>();
  if (const auto* p = vornql::As<vornql::ParenExpr>(expr)) return measurementNamesByCondition(auth, p->Expr.get(), predicate);
  const auto* n = vornql::As<vornql::BinaryExpr>(expr);
  if (n == nullptr) return Fail(NewError(vornql::DebugString(expr)));
  if (n->Op == Token::AND || n->Op == Token::OR) {
    auto lhs = measurementNamesByCondition(auth, n->LHS.get(), predicate);
    if (!lhs) return lhs;
    // The right side is evaluated even when the left is empty, so a malformed right side still
    // fails the query.
    auto rhs = measurementNamesByCondition(auth, n->RHS.get(), predicate);
    if (!rhs) return rhs;
    // The lists hold names, not series: host = 'a' AND region = 'b' keeps a measurement where one
    // series has the host and a different one has the region.
    return n->Op == Token::OR ? bytesutil::Union(*lhs, *rhs) : bytesutil::Intersect(*lhs, *rhs);
  }
  if (!isComparison(n->Op)) return Fail(NewError("invalid tag comparison operator"));
  // The sides are not swapped: 'a' = host fails.
  const auto* key = vornql::As<vornql::VarRef>(n->LHS.get());
  if (key == nullptr) return Failf("left side of '{}' must be a tag key", vornql::String(n->Op));

  // Only one of these is set below. Both point into the expression, which must outlive the
  // filters.
  std::string_view value;
  const vornql::Regex* re = nullptr;
  if (n->Op == Token::EQREGEX || n->Op == Token::NEQREGEX) {
    const auto* r = vornql::As<vornql::RegexLiteral>(n->RHS.get());
    if (r == nullptr || r->Val == nullptr) {
      return Failf("right side of '{}' must be a regular expression", vornql::String(n->Op));
    }
    re = r->Val.get();
  } else {
    const auto* s = vornql::As<vornql::StringLiteral>(n->RHS.get());
    if (s == nullptr) return Failf("right side of '{}' must be a tag value string", vornql::String(n->Op));
    value = s->Val;
  }

  // Comes before the system name check, which would otherwise be free to discard "_name" as well.
  if (key->Val == "_name") return measurementNamesByNameFilter(auth, n->Op, value, re);
  if (vornql::IsSystemName(key->Val)) return std::vector<std::string>();
  if (predicate) return measurementNamesByTagPredicate(auth, n->Op, key->Val, value, re);
  return measurementNamesByTagFilter(auth, n->Op, key->Val, value, re);
}

Result<slices::ChunkedByteSlices> IndexSet::measurementNames(const FineAuthorizer* auth, const vornql::ExprPtr& expr,
                                                            bool predicate) const {
  // Lasts until the names are copied, covering every series lookup made under it.
  SeriesFileHold hold(SeriesFile);
  if (expr != nullptr) {
    auto names = measurementNamesByCondition(auth, expr.get(), predicate);
    if (!names) return Fail(names.error());
    return copyNames(*names);
  }
  // The merged stream is already ascending, so this list needs no sort.
  auto names = keepMeasurements(
      [&](std::string_view name) -> Result<bool> { return measurementAuthorizedSeries(auth, name, nullptr); });
  if (!names) return Fail(names.error());
  return copyNames(*names);
}

Result<slices::ChunkedByteSlices> IndexSet::MeasurementNamesByExpr(const FineAuthorizer* auth,
                                                                  const vornql::ExprPtr& expr) const {
  // False selects the rules that judge a measurement by its stored values.
  return measurementNames(auth, expr, false);
}

Result<slices::ChunkedByteSlices> IndexSet::MeasurementNamesByPredicate(const FineAuthorizer* auth,
                                                                       const vornql::ExprPtr& expr) const {
  // True selects the rules that judge each series by its own value for the key.
  return measurementNames(auth, expr, true);
}

Result<bool> IndexSet::TagKeyHasAuthorizedSeries(const FineAuthorizer* auth, std::string_view name,
                                                 std::string_view tagKey) const {
  const bool open = query::AuthorizerIsOpen(auth);
  // This yes comes before any lookup, so it does not show that the measurement has the key.
  if (!HasInmemIndex() && open) return true;
  SeriesFileHold hold(SeriesFile);
  auto itr = tagKeySeriesIDIterator(name, tagKey);
  if (!itr) return Fail(itr.error());
  // No index has a series with this key, which is a plain no.
  if (*itr == nullptr) return false;
  // With an open reader the first live series answers.
  return authorizedSeriesWalk(open ? query::OpenAuthorizer : *auth, open ? std::string() : Database(),
                              std::move(*itr), nullptr);
}

}  // namespace vorn::tsdb
