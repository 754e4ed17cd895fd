// The series of a measurement selected by a WHERE condition.
#include "tsdb/index_set.h"

namespace vorn::tsdb {

using vornql::As;
using vornql::AsPtr;
using vornql::BinaryExpr;
using vornql::DataType;
using vornql::Token;
using vornql::VarRef;

namespace {

// The key "_name" compares the measurement name, never a tag.
constexpr std::string_view kNameKey = "_name";

}  // namespace

Result<SeriesIDIteratorPtr> IndexSet::MeasurementSeriesByExprIterator(std::string_view name,
                                                                      const vornql::ExprPtr& expr) const {
  SeriesFileHold hold(SeriesFile);
  return measurementSeriesByExprIterator(name, expr);
}

Result<SeriesIDIteratorPtr> IndexSet::MatchTagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                                    const vornql::Regex& re, bool matches) const {
  SeriesFileHold hold(SeriesFile);
  return undeleted(matchTagValueSeriesIDIterator(name, key, re, matches));
}

Result<SeriesIDIteratorPtr> IndexSet::measurementSeriesByExprIterator(std::string_view name,
                                                                      const vornql::ExprPtr& expr) const {
  return undeleted(expr == nullptr ? measurementSeriesIDIterator(name) : seriesByExprIterator(name, expr));
}

Result<SeriesIDIteratorPtr> IndexSet::allSeriesCarrying(std::string_view name, vornql::ExprPtr expr) const {
  auto itr = measurementSeriesIDIterator(name);
  if (!itr) return itr;
  return newSeriesIDExprIterator(std::move(*itr), std::move(expr));
}

Result<SeriesIDIteratorPtr> IndexSet::seriesByExprIterator(std::string_view name, const vornql::ExprPtr& expr) const {
  if (auto n = AsPtr<BinaryExpr>(expr)) {
    if (n->Op != Token::AND && n->Op != Token::OR) return seriesByBinaryExprIterator(name, n);
    auto lhs = seriesByExprIterator(name, n->LHS);
    if (!lhs) return lhs;
    auto rhs = seriesByExprIterator(name, n->RHS);
    if (!rhs) {
      if (*lhs != nullptr) (void)(*lhs)->Close();
      return rhs;
    }
    if (n->Op == Token::AND) return IntersectSeriesIDIterators(std::move(*lhs), std::move(*rhs));
    return UnionSeriesIDIterators(std::move(*lhs), std::move(*rhs));
  }
  if (const auto* p = As<vornql::ParenExpr>(expr.get())) return seriesByExprIterator(name, p->Expr);
  if (const auto* b = As<vornql::BooleanLiteral>(expr.get()); b != nullptr && b->Val) {
    return measurementSeriesIDIterator(name);
  }
  // Any other term, the literal false included, selects nothing.
  return SeriesIDIteratorPtr();
}

Result<SeriesIDIteratorPtr> IndexSet::seriesByBinaryExprIterator(std::string_view name,
                                                                 const std::shared_ptr<BinaryExpr>& n) const {
  // Arithmetic on either side: the index cannot decide it.
  if (vornql::IsA<BinaryExpr>(n->LHS.get()) || vornql::IsA<BinaryExpr>(n->RHS.get())) {
    return allSeriesCarrying(name, n);
  }

  // The key is the reference; with references on both sides, the left one.
  // The operator is used as written.
  const VarRef* key = As<VarRef>(n->LHS.get());
  const vornql::Expr* value = n->RHS.get();
  if (key == nullptr) {
    key = As<VarRef>(n->RHS.get());
    value = n->LHS.get();
  }
  if (key == nullptr) return allSeriesCarrying(name, n);

  // A field on either side: the points decide.
  const bool keyIsField = key->Val != kNameKey && ((key->Type == DataType::Unknown && HasField(name, key->Val)) ||
                                                   (key->Type != DataType::Tag && key->Type != DataType::Unknown));
  if (keyIsField) return allSeriesCarrying(name, n);
  const VarRef* valueRef = As<VarRef>(value);
  if (valueRef != nullptr && valueRef->Val != kNameKey &&
      ((valueRef->Type == DataType::Unknown && HasField(name, valueRef->Val)) || key->Type == DataType::AnyField ||
       (valueRef->Type != DataType::Tag && valueRef->Type != DataType::Unknown))) {
    return allSeriesCarrying(name, n);
  }

  if (const auto* s = As<vornql::StringLiteral>(value)) {
    return seriesByBinaryExprStringIterator(name, key->Val, s->Val, n->Op);
  }
  if (const auto* r = As<vornql::RegexLiteral>(value); r != nullptr && r->Val != nullptr) {
    return seriesByBinaryExprRegexIterator(name, key->Val, *r->Val, n->Op);
  }
  if (valueRef != nullptr) return seriesByBinaryExprVarRefIterator(name, key->Val, *valueRef, n->Op);
  return allSeriesCarrying(name, n);
}

Result<SeriesIDIteratorPtr> IndexSet::seriesByBinaryExprStringIterator(std::string_view name, std::string_view key,
                                                                       std::string_view value, Token op) const {
  if (key == kNameKey) {
    if ((op == Token::EQ && value == name) || (op == Token::NEQ && value != name)) {
      return measurementSeriesIDIterator(name);
    }
    return SeriesIDIteratorPtr();
  }
  if (op == Token::EQ && !value.empty()) return tagValueSeriesIDIterator(name, key, value);
  if (op != Token::EQ && value.empty()) return tagKeySeriesIDIterator(name, key);

  // A series without the value: all series minus those with it (for an
  // empty value, those with any value for the key). Every operator but "="
  // acts as "!=".
  auto all = measurementSeriesIDIterator(name);
  if (!all) return all;
  auto with = value.empty() ? tagKeySeriesIDIterator(name, key) : tagValueSeriesIDIterator(name, key, value);
  if (!with) {
    if (*all != nullptr) (void)(*all)->Close();
    return with;
  }
  return DifferenceSeriesIDIterators(std::move(*all), std::move(*with));
}

Result<SeriesIDIteratorPtr> IndexSet::seriesByBinaryExprRegexIterator(std::string_view name, std::string_view key,
                                                                      const vornql::Regex& re, Token op) const {
  // Every operator but "=~" acts as "!~".
  if (key != kNameKey) return matchTagValueSeriesIDIterator(name, key, re, op == Token::EQREGEX);
  const bool match = vornql::MatchString(re, name);
  if ((op == Token::EQREGEX && match) || (op == Token::NEQREGEX && !match)) {
    return allSeriesCarrying(name, std::make_shared<vornql::BooleanLiteral>(true));
  }
  return SeriesIDIteratorPtr();
}

Result<SeriesIDIteratorPtr> IndexSet::seriesByBinaryExprVarRefIterator(std::string_view name, std::string_view key,
                                                                       const VarRef& other, Token op) const {
  // Compares which keys a series has, never their values.
  auto s0 = tagKeySeriesIDIterator(name, key);
  if (!s0) return s0;
  auto s1 = tagKeySeriesIDIterator(name, other.Val);
  if (!s1) {
    if (*s0 != nullptr) (void)(*s0)->Close();
    return s1;
  }
  if (op == Token::EQ) return IntersectSeriesIDIterators(std::move(*s0), std::move(*s1));
  return DifferenceSeriesIDIterators(std::move(*s0), std::move(*s1));
}

Result<SeriesIDIteratorPtr> IndexSet::matchTagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                                    const vornql::Regex& re, bool matches) const {
  // A series without the key has the empty value. With E whether the pattern
  // matches the empty text, "=~" and "!~" each either unite the series of
  // the values they select (no series for no value), or take those of the
  // values they reject away from all series (all series for no value): the
  // patterns are tested once per distinct value, never per series.
  const bool emptyMatches = vornql::MatchString(re, "");
  const bool collectMatching = !emptyMatches;
  const bool difference = matches == emptyMatches;

  auto values = tagValueIterator(name, key);
  if (!values) return Fail(values.error());
  if (*values == nullptr) {
    if (difference) return measurementSeriesIDIterator(name);
    return SeriesIDIteratorPtr();
  }
  std::unique_ptr<tsdb::TagValueIterator> valueItr = std::move(*values);

  SeriesIDIterators collected;
  auto fail = [&](Error err) -> Result<SeriesIDIteratorPtr> {
    (void)collected.Close();
    (void)valueItr->Close();
    return Fail(std::move(err));
  };
  for (;;) {
    auto v = valueItr->Next();
    if (!v) return fail(v.error());
    if (!*v) break;
    if (vornql::MatchString(re, **v) != collectMatching) continue;
    auto itr = tagValueSeriesIDIterator(name, key, **v);
    if (!itr) return fail(itr.error());
    if (*itr != nullptr) collected.push_back(std::move(*itr));
  }
  (void)valueItr->Close();

  SeriesIDIteratorPtr merged = MergeSeriesIDIterators(std::move(collected));
  if (!difference) return merged;
  auto all = measurementSeriesIDIterator(name);
  if (!all) {
    if (merged != nullptr) (void)merged->Close();
    return all;
  }
  return DifferenceSeriesIDIterators(std::move(*all), std::move(merged));
}

}  // namespace vorn::tsdb
