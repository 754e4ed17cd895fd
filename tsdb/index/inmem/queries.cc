// The read queries of the database-wide in-memory index: measurement names
// by condition and by pattern, tag keys and values, the iterators that the
// shard core merges across shards, and the series selections of deletes.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/bytesutil/bytesutil.h"
#include "tsdb/errors.h"
#include "tsdb/index/inmem/inmem.h"

namespace vorn::inmem {

using vornql::As;
using vornql::BinaryExpr;
using vornql::Token;

namespace {

// Holds a measurement's read lock for a scope, so that a walk of one of its
// value indexes may read its series map without taking the measurement's
// lock inside the walk.
class measurementReadLock {
 public:
  // The guard stores a reference, so the measurement must outlive it. The destructor gives the
  // lock back, which covers early returns and exceptions in the scope as well.
  explicit measurementReadLock(const measurement& mm) : mm_(mm) { mm_.RLock(); }
  ~measurementReadLock() { mm_.RUnlock(); }
  // A copy would unlock a second time for a single RLock, so the guard cannot be copied.
  measurementReadLock(const measurementReadLock&) = delete;
  measurementReadLock& operator=(const measurementReadLock&) = delete;

 private:
  const measurement& mm_;
};

// The series of id that the measurement holds, or null. The caller holds
// the measurement's lock.
const series* heldSeries(const measurement& mm, uint64_t id) {
  const auto& byID = mm.SeriesByIDMap();
  auto it = byID.find(id);
  // The raw pointer does not keep the series alive, so callers use it within the locked walk and
  // do not store it. An id that a value index lists but this map lacks gives null, which callers
  // skip.
  return it == byID.end() ? nullptr : it->second.get();
}

// Copies the ids, so that an iterator built from the result does not refer to the index and can be
// read after the locks are released.
std::vector<uint64_t> idVector(const seriesIDs& ids) { return std::vector<uint64_t>(ids.begin(), ids.end()); }

}  // namespace

// Ignores negation: for != and !~ it still reports a plain match, and callers compare the answer
// with Negated(). With _name != 'cpu', mem gives false against true and is selected, while cpu
// gives true against true and is not. A pattern operator without a Regex matches nothing.
bool TagFilter::Matches(std::string_view text) const {
  if (Op == Token::EQREGEX || Op == Token::NEQREGEX) return Regex != nullptr && vornql::MatchString(*Regex, text);
  return text == Value;
}

// Checks the operator, then the left side, then the right side, and the first failure decides the
// message. The sides are not swapped, so 'a' = host is an error. A filter returned with a pattern
// operator has a non-null Regex.
Result<TagFilter> newTagFilter(const BinaryExpr& n) {
  if (n.Op != Token::EQ && n.Op != Token::NEQ && n.Op != Token::EQREGEX && n.Op != Token::NEQREGEX) {
    return Fail(NewError("invalid tag comparison operator"));
  }
  const std::string_view op = vornql::String(n.Op);
  const auto* ref = As<vornql::VarRef>(n.LHS.get());
  if (ref == nullptr) return Failf("left side of '{}' must be a tag key", op);
  TagFilter f;
  f.Op = n.Op;
  f.Key = ref->Val;
  if (n.Op == Token::EQREGEX || n.Op == Token::NEQREGEX) {
    const auto* re = As<vornql::RegexLiteral>(n.RHS.get());
    if (re == nullptr || re->Val == nullptr) return Failf("right side of '{}' must be a regular expression", op);
    f.Regex = re->Val;
  } else {
    const auto* s = As<vornql::StringLiteral>(n.RHS.get());
    if (s == nullptr) return Failf("right side of '{}' must be a tag value string", op);
    f.Value = s->Val;
  }
  return f;
}

// Takes no lock itself: the caller holds mu_. An unknown name gives null.
measurementPtr Index::measurementLocked(std::string_view name) const {
  auto it = measurements_.find(name);
  return it == measurements_.end() ? nullptr : it->second;
}

// ---- Measurement names --------------------------------------------------------

Result<std::vector<std::string>> Index::MeasurementNamesByExpr(const query::FineAuthorizer* auth,
                                                               const vornql::ExprPtr& expr) const {
  // Held for the whole evaluation, recursion included, so the operands of a condition see the same
  // set of measurements. The helpers ending in Locked do not take mu_ again.
  std::shared_lock lock(mu_);
  if (expr != nullptr) return namesByExprLocked(auth, expr.get());
  std::vector<std::string> names;
  for (const auto& [name, mm] : measurements_) {
    if (mm->Authorized(auth)) names.push_back(name);
  }
  bytesutil::Sort(names);
  return names;
}

Result<std::vector<std::string>> Index::namesByExprLocked(const query::FineAuthorizer* auth,
                                                          const vornql::Expr* expr) const {
  // A null node inside a condition selects nothing, unlike a null expression given to the public
  // method, which lists the measurements the reader may see.
  if (expr == nullptr) return std::vector<std::string>();
  if (const auto* p = As<vornql::ParenExpr>(expr)) return namesByExprLocked(auth, p->Expr.get());
  const auto* n = As<BinaryExpr>(expr);
  if (n == nullptr) return Fail(NewError(vornql::DebugString(expr)));

  if (n->Op == Token::AND || n->Op == Token::OR) {
    // A chain nests to the left: walk it in a loop, leftmost operand first,
    // so that its length costs no stack.
    std::vector<const BinaryExpr*> spine;
    // For a OR b OR c the spine holds the outer node, then the inner one, and leftmost ends at a.
    // The second loop runs backwards, so it adds b and then c. The descent stops at a parenthesis,
    // which the recursive call opens.
    const vornql::Expr* leftmost = expr;
    for (const BinaryExpr* b = n; b != nullptr && (b->Op == Token::AND || b->Op == Token::OR);
         b = As<BinaryExpr>(b->LHS.get())) {
      spine.push_back(b);
      leftmost = b->LHS.get();
    }
    // Operands are combined as sets of measurement names, so AND does not ask for one series that
    // meets both sides. A measurement with series host=a,region=east and host=b,region=west is
    // selected by host = 'a' AND region = 'west'.
    Result<std::vector<std::string>> acc = namesByExprLocked(auth, leftmost);
    for (size_t k = spine.size(); acc && k-- > 0;) {
      // Evaluated even when acc is already empty, so an invalid operand fails the query instead of
      // being hidden by an AND.
      Result<std::vector<std::string>> rhs = namesByExprLocked(auth, spine[k]->RHS.get());
      if (!rhs) return rhs;
      *acc = spine[k]->Op == Token::OR ? bytesutil::Union(*acc, *rhs) : bytesutil::Intersect(*acc, *rhs);
    }
    return acc;
  }

  Result<TagFilter> f = newTagFilter(*n);
  if (!f) return Fail(f.error());
  if (f->Key == "_name") return namesByNameFilterLocked(auth, *f);
  // Other system names select nothing but are no error, so _series = 'x' OR host = 'z' gives what
  // its right side gives.
  if (vornql::IsSystemName(f->Key)) return std::vector<std::string>();
  return namesByTagFilterLocked(auth, *f);
}

std::vector<std::string> Index::namesByNameFilterLocked(const query::FineAuthorizer* auth, const TagFilter& f) const {
  std::vector<std::string> names;
  for (const auto& [name, mm] : measurements_) {
    if (f.Matches(name) != f.Negated() && mm->Authorized(auth)) names.push_back(name);
  }
  bytesutil::Sort(names);
  return names;
}

// Decides per measurement, in two parts: tagMatch says whether any stored value matches,
// authorized whether the reader may learn of it. The final test needs authorized, and a match for
// = and =~ or no match for != and !~.
std::vector<std::string> Index::namesByTagFilterLocked(const query::FineAuthorizer* auth, const TagFilter& f) const {
  // The walk calls auth without a null test, which relies on open being true for an absent
  // authorizer.
  const bool open = query::AuthorizerIsOpen(auth);
  std::vector<std::string> names;
  for (const auto& entry : measurements_) {
    // Plain references rather than a structured binding: the lambda below
    // captures mm, which clang 14 does not allow for a binding.
    const std::string& name = entry.first;
    const auto& mm = entry.second;
    // A measurement without the key is left out, whatever the operator.
    const tagKeyValuePtr values = mm->SeriesByTagKeyValue(f.Key);
    if (values == nullptr) continue;
    bool tagMatch = false;
    bool authorized = open;
    {
      measurementReadLock mlock(*mm);
      values->Range([&](std::string_view value, const seriesIDs& ids) {
        if (!f.Matches(value)) return true;
        tagMatch = true;
        // An open authorizer settles at the first matching value without looking at its series, so
        // a value held by deleted series alone still counts.
        if (open) return false;
        // For = no second value can match, and for != or !~ the match already rules the
        // measurement out, so the walk ends after these ids. For =~ it goes on: if the reader may
        // see host b but not a, a is refused and b then sets authorized.
        for (uint64_t id : ids) {
          const series* s = heldSeries(*mm, id);
          if (s != nullptr && !s->Deleted() && auth->AuthorizeSeriesRead(database_, mm->NameBytes, s->Tags)) {
            authorized = true;
            return false;
          }
        }
        // Another value may still match a pattern.
        return f.Op == Token::EQREGEX;
      });
    }
    // With no match the walk has examined no series, so the measurement as a whole is asked. The
    // test is for a present authorizer, not for a closed one: the open authorizer also comes
    // through here, and can lose a measurement that an absent one keeps.
    if (f.Negated() && auth != nullptr && !tagMatch) authorized = mm->Authorized(auth);
    if (authorized && tagMatch != f.Negated()) names.push_back(name);
  }
  bytesutil::Sort(names);
  return names;
}

// Applies no authorizer and no check for live series, and leaves the names in the map's order.
// Callers that need an order sort the result.
std::vector<std::string> Index::MeasurementNamesByRegex(const vornql::Regex& re) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, mm] : measurements_) {
    if (vornql::MatchString(re, name)) names.push_back(name);
  }
  return names;
}

Result<std::unique_ptr<tsdb::MeasurementIterator>> Index::MeasurementIterator() const {
  // MeasurementNamesByExpr takes mu_, so this method must not hold it. The names arrive sorted and
  // are moved into the iterator, which then needs no lock.
  Result<std::vector<std::string>> names = MeasurementNamesByExpr(nullptr, nullptr);
  if (!names) return Fail(names.error());
  return tsdb::NewMeasurementSliceIterator(std::move(*names));
}

// ---- Tag keys and values ----------------------------------------------------

bool Index::TagKeyHasAuthorizedSeries(const query::FineAuthorizer* auth, std::string_view name,
                                      std::string_view key) const {
  const measurementPtr mm = Measurement(name);
  if (mm == nullptr) return false;
  const tagKeyValuePtr values = mm->SeriesByTagKeyValue(key);
  if (values == nullptr) return false;
  const bool open = query::AuthorizerIsOpen(auth);
  bool found = false;
  measurementReadLock mlock(*mm);
  values->Range([&](std::string_view, const seriesIDs& ids) {
    // Any stored value is enough for an open authorizer. A restricted one needs a readable series,
    // and the walk stops at the first.
    if (open) {
      found = true;
      return false;
    }
    // Deleted series count here: the key is still stored for them.
    for (uint64_t id : ids) {
      const series* s = heldSeries(*mm, id);
      if (s != nullptr && auth->AuthorizeSeriesRead(database_, mm->NameBytes, s->Tags)) {
        found = true;
        return false;
      }
    }
    return true;
  });
  return found;
}

Result<std::optional<stringSet>> Index::MeasurementTagKeysByExpr(std::string_view name,
                                                                 const vornql::ExprPtr& expr) const {
  const measurementPtr mm = Measurement(name);
  // An unknown measurement gives an empty optional, which callers can tell from a set without
  // keys.
  if (mm == nullptr) return std::optional<stringSet>();
  return mm->TagKeysByExpr(expr);
}

std::vector<std::vector<std::string>> Index::MeasurementTagKeyValuesByExpr(const query::FineAuthorizer* auth,
                                                                           std::string_view name,
                                                                           std::vector<std::string>& keys,
                                                                           const vornql::ExprPtr& expr,
                                                                           bool keysSorted) const {
  const measurementPtr mm = Measurement(name);
  if (mm == nullptr || keys.empty()) return {};
  // Sorts the caller's own vector, because results[i] answers keys[i] after the call. With
  // keysSorted the order is taken on trust, and the early break below depends on it.
  if (!keysSorted) std::sort(keys.begin(), keys.end());

  // An expression that fails to evaluate selects nothing.
  seriesIDs ids;
  if (Result<filteredSeriesIDs> r = mm->WalkWhereForSeriesIds(expr)) ids = std::move(r->ids);

  std::vector<std::vector<std::string>> results(keys.size());
  // Both tests matter: without an expression the values come straight from the measurement, while
  // a condition that selects no series goes on and gives one empty list per key.
  if (ids.empty() && expr == nullptr) {
    for (size_t i = 0; i < keys.size(); ++i) {
      results[i] = mm->TagValues(auth, keys[i]);
      std::sort(results[i].begin(), results[i].end());
    }
    return results;
  }

  std::unordered_map<std::string_view, size_t> position;
  // The views point into keys, which must not change from here on. For a repeated key emplace
  // keeps the first position, so values gathered below go to that list.
  for (size_t i = 0; i < keys.size(); ++i) position.emplace(keys[i], i);
  std::vector<std::unordered_set<std::string>> sets(keys.size());
  const std::string& last = keys.back();
  for (uint64_t id : ids) {
    const seriesPtr s = mm->SeriesByID(id);
    if (s == nullptr) continue;
    if (auth != nullptr && !auth->AuthorizeSeriesRead(database_, mm->NameBytes, s->Tags)) continue;
    for (const models::Tag& t : s->Tags) {
      const std::string_view k = t.Key;
      // Tags are walked in key order, so once a key passes the greatest wanted one, no later tag
      // can be wanted. For the key host alone, the walk ends at region.
      if (k > last) break;
      auto it = position.find(k);
      if (it != position.end()) sets[it->second].emplace(t.Value.str());
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    results[i].assign(sets[i].begin(), sets[i].end());
    std::sort(results[i].begin(), results[i].end());
  }
  return results;
}

// ---- Iterators ----------------------------------------------------------------

std::unique_ptr<tsdb::TagKeyIterator> Index::TagKeyIterator(std::string_view name) const {
  std::shared_lock lock(mu_);
  const measurementPtr mm = measurementLocked(name);
  // A null iterator means the measurement is unknown. A known measurement gives an iterator,
  // possibly an empty one; the other iterator methods below keep the same distinction.
  if (mm == nullptr) return nullptr;
  return tsdb::NewTagKeySliceIterator(mm->TagKeys());
}

std::unique_ptr<tsdb::TagValueIterator> Index::TagValueIterator(std::string_view name, std::string_view key) const {
  std::shared_lock lock(mu_);
  const measurementPtr mm = measurementLocked(name);
  if (mm == nullptr) return nullptr;
  // The null authorizer means that no series is checked for a reader here.
  std::vector<std::string> values = mm->TagValues(nullptr, key);
  std::sort(values.begin(), values.end());
  return tsdb::NewTagValueSliceIterator(std::move(values));
}

tsdb::SeriesIDIteratorPtr Index::TagKeySeriesIDIterator(std::string_view name, std::string_view key) const {
  std::shared_lock lock(mu_);
  const measurementPtr mm = measurementLocked(name);
  if (mm == nullptr) return nullptr;
  return tsdb::NewSeriesIDSliceIterator(idVector(mm->SeriesIDsByTagKey(key)));
}

tsdb::SeriesIDIteratorPtr Index::TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                          std::string_view value) const {
  std::shared_lock lock(mu_);
  const measurementPtr mm = measurementLocked(name);
  if (mm == nullptr) return nullptr;
  const tagKeyValuePtr values = mm->SeriesByTagKeyValue(key);
  return tsdb::NewSeriesIDSliceIterator(values == nullptr ? std::vector<uint64_t>() : idVector(values->Load(value)));
}

tsdb::SeriesIDIteratorPtr Index::MeasurementSeriesIDIterator(std::string_view name) const {
  // Without a condition nothing can fail.
  return std::move(*MeasurementSeriesKeysByExprIterator(name, nullptr));
}

// Returns bare ids, so it accepts only conditions that ids alone can express. The caller keeps the
// measurement valid, here by holding mu_.
Result<seriesIDs> Index::seriesIDsForDeletion(measurement& mm, const vornql::ExprPtr& condition) {
  if (condition == nullptr) return mm.SeriesIDs();
  Result<filteredSeriesIDs> r = mm.WalkWhereForSeriesIds(condition);
  if (!r) return Fail(r.error());
  // Must come before the count: a filter that is merely true restricts nothing, so region =~ /st$/
  // AND true is accepted. What remains, as from value > 1, depends on fields, and the returned ids
  // could not carry it.
  r->filters.DeleteBoolLiteralTrues();
  if (r->filters.Len() > 0) return Fail(tsdb::ErrFieldsInDeleteCondition);
  return std::move(r->ids);
}

Result<tsdb::SeriesIDIteratorPtr> Index::MeasurementSeriesKeysByExprIterator(std::string_view name,
                                                                             const vornql::ExprPtr& condition) const {
  std::shared_lock lock(mu_);
  const measurementPtr mm = measurementLocked(name);
  if (mm == nullptr) return tsdb::SeriesIDIteratorPtr();
  Result<seriesIDs> ids = seriesIDsForDeletion(*mm, condition);
  if (!ids) return Fail(ids.error());
  return tsdb::SeriesIDIteratorPtr(tsdb::NewSeriesIDSliceIterator(idVector(*ids)));
}

Result<std::vector<std::string>> Index::MeasurementSeriesKeysByExpr(std::string_view name,
                                                                    const vornql::ExprPtr& condition) const {
  std::shared_lock lock(mu_);
  const measurementPtr mm = measurementLocked(name);
  if (mm == nullptr) return std::vector<std::string>();
  // Without a condition the keys are read directly, skipping the detour through ids.
  if (condition == nullptr) return mm->SeriesKeys();
  Result<seriesIDs> ids = seriesIDsForDeletion(*mm, condition);
  if (!ids) return Fail(ids.error());
  return mm->SeriesKeysByID(*ids);
}

Result<std::vector<query::TagSet>> Index::TagSets(const tsdb::SeriesIDSet& shardSeriesIDs, std::string_view name,
                                                  const query::IteratorOptions& opt) const {
  std::shared_lock lock(mu_);
  const measurementPtr mm = measurementLocked(name);
  if (mm == nullptr) return std::vector<query::TagSet>();
  return mm->TagSets(shardSeriesIDs, opt);
}

}  // namespace vorn::inmem
