// Tag keys, tag values and series keys of a measurement, and its series
// grouped into tag sets.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "models/points.h"
#include "pkg/bytesutil/bytesutil.h"
#include "query/executor.h"
#include "tsdb/errors.h"
#include "tsdb/index_set.h"
#include "tsdb/meta.h"
#include "tsdb/series_key.h"
#include "vornql/eval.h"
#include "vornql/reduce.h"
#include "vornql/valuer.h"
#include "vornql/walk.h"

namespace vorn::tsdb {

using query::FineAuthorizer;
using vornql::Token;

namespace {

// The condition on tag values that a condition holds: its comparisons of
// "value", with every other comparison left out and the rest folded.
vornql::ExprPtr valueCondition(const vornql::ExprPtr& expr) {
  // The rewrite works on a clone, so the caller's condition, which also selects the series, stays
  // as it was. For example, host = 'a' AND value = 'x' leaves value = 'x'.
  vornql::ExprPtr e = vornql::RewriteExpr(vornql::CloneExpr(expr), [](vornql::ExprPtr n) -> vornql::ExprPtr {
    const auto* b = vornql::As<vornql::BinaryExpr>(n.get());
    if (b == nullptr) return n;
    // AND, OR and the other operators stay in place here; only the four comparisons that can apply
    // to a tag value are judged below.
    if (b->Op != Token::EQ && b->Op != Token::NEQ && b->Op != Token::EQREGEX && b->Op != Token::NEQREGEX) return n;
    const auto* ref = vornql::As<vornql::VarRef>(b->LHS.get());
    if (ref == nullptr || ref->Val != "value") return nullptr;
    return n;
  });
  e = vornql::Reduce(e, nullptr);
  if (const auto* p = vornql::As<vornql::ParenExpr>(e.get())) return p->Expr;
  return e;
}

}  // namespace

// Hands each tag key of the measurement to fn until the keys end, the iterator fails or fn returns
// an error, which is passed on unchanged. A measurement without an iterator gives no calls and no
// error.
Error IndexSet::ForEachMeasurementTagKey(std::string_view name,
                                         const std::function<Error(std::string_view key)>& fn) const {
  // Declared before the iterator, so it is destroyed after it and the series file stays held while
  // the iterator lives.
  SeriesFileHold hold(SeriesFile);
  auto keys = tagKeyIterator(name);
  if (!keys) return keys.error();
  std::unique_ptr<tsdb::TagKeyIterator> itr = std::move(*keys);
  if (itr == nullptr) return Error();
  Error err;
  for (;;) {
    auto k = itr->Next();
    if (!k) {
      err = k.error();
      break;
    }
    // Two levels are tested: a missing result is an error, an empty optional inside a good result
    // is the end of the keys.
    if (!*k) break;
    if ((err = fn(**k))) break;
  }
  (void)itr->Close();
  return err;
}

// Gives the union of the keys that the indexes find. One failing index fails the whole call, and
// the keys gathered so far are dropped.
Result<std::set<std::string>> IndexSet::MeasurementTagKeysByExpr(std::string_view name,
                                                                 const vornql::ExprPtr& expr) const {
  SeriesFileHold hold(SeriesFile);
  std::set<std::string> keys;
  for (Index* idx : Indexes) {
    auto got = idx->MeasurementTagKeysByExpr(name, expr);
    if (!got) return Fail(got.error());
    keys.merge(*got);
  }
  return keys;
}

// Walks the series that the condition selects and rebuilds each one's text key from the series
// file. Any error discards the keys collected up to then.
Result<std::vector<std::string>> IndexSet::MeasurementSeriesKeysByExpr(std::string_view name,
                                                                       const vornql::ExprPtr& expr) const {
  SeriesFileHold hold(SeriesFile);
  auto series = measurementSeriesByExprIterator(name, expr);
  if (!series) return Fail(series.error());
  std::vector<std::string> keys;
  SeriesIDIteratorPtr itr = std::move(*series);
  if (itr == nullptr) return keys;
  Error err;
  for (;;) {
    auto e = itr->Next();
    if (!e) {
      err = e.error();
      break;
    }
    if (e->SeriesID == 0) break;
    // A condition still carried by a series depends on more than its tags, such as usage > 1 on a
    // field, and cannot be decided from the index, so it is refused. A literal true is let
    // through, as it restricts nothing.
    if (e->Expr != nullptr) {
      const auto* b = vornql::As<vornql::BooleanLiteral>(e->Expr.get());
      if (b == nullptr || !b->Val) {
        err = ErrFieldsInDeleteCondition;
        break;
      }
    }
    std::string_view key = SeriesFile->SeriesKey(e->SeriesID);
    if (key.empty()) continue;
    auto parsed = ParseSeriesKey(key);
    if (!parsed) {
      err = Wrapf(parsed.error(), "series {}", e->SeriesID);
      break;
    }
    keys.push_back(models::AppendMakeKey("", parsed->first, parsed->second));
  }
  (void)itr->Close();
  if (err) return Fail(err);
  // The walk goes series by series, not in key order, so the byte order of the result is made only
  // here.
  bytesutil::Sort(keys);
  return keys;
}

Result<std::vector<std::set<std::string>>> IndexSet::TagValuesByKeyAndExpr(const FineAuthorizer* auth,
                                                                           std::string_view name,
                                                                           const std::vector<std::string>& keys,
                                                                           const vornql::ExprPtr& expr) const {
  SeriesFileHold hold(SeriesFile);
  return tagValuesByKeyAndExpr(auth, name, keys, expr);
}

// Does the work without holding the series file itself, so a caller must hold it, as both callers
// here do. The full condition selects the series, and its part on "value" then selects among their
// tag values. The result has one set per key in the order of keys, but is wholly empty when there
// is no series iterator.
Result<std::vector<std::set<std::string>>> IndexSet::tagValuesByKeyAndExpr(const FineAuthorizer* auth,
                                                                           std::string_view name,
                                                                           const std::vector<std::string>& keys,
                                                                           const vornql::ExprPtr& expr) const {
  const std::string database = Database();
  const vornql::ExprPtr valueCond = valueCondition(expr);

  auto series = seriesByExprIterator(name, expr);
  if (!series) return Fail(series.error());
  SeriesIDIteratorPtr itr = FilterUndeletedSeriesIDIterator(SeriesFile, std::move(*series));
  std::vector<std::set<std::string>> sets;
  if (itr == nullptr) return sets;
  // Closes the iterator on each of the early returns below.
  detail::closeOnExit<SeriesIDIterator> close(itr);

  // The map's views point into keys, which must therefore stay unchanged while the map is in use.
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Ascending order is required because lastKey below must be the greatest key. Equal neighbours
    // pass, and the values then go to the position of the last one.
    if (i > 0 && keys[i] < keys[i - 1]) return Failf("keys [{}] are not in ascending order", fmt::join(keys, " "));
    position[keys[i]] = i;
  }
  sets.resize(keys.size());
  // Must come before keys.back(), which is undefined for an empty vector.
  if (keys.empty()) return sets;
  const std::string_view lastKey = keys.back();

  vornql::MapValuer values;
  for (;;) {
    auto e = itr->Next();
    if (!e) return Fail(e.error());
    if (e->SeriesID == 0) break;
    std::string_view key = SeriesFile->SeriesKey(e->SeriesID);
    if (key.empty()) continue;
    if (auth != nullptr) {
      // The full parse is paid for only when there is an authorizer to ask; the loop below reads
      // the tags without building a Tags object.
      auto parsed = ParseSeriesKey(key);
      if (!parsed) return Fail(Wrapf(parsed.error(), "series {}", e->SeriesID));
      if (!auth->AuthorizeSeriesRead(database, parsed->first, parsed->second)) continue;
    }
    // The tags straight from the key, in their stored (ascending) order.
    auto size = ReadSeriesKeyLen(key);
    if (!size) return Fail(size.error());
    auto rest = ReadSeriesKeyMeasurement(size->second);
    if (!rest) return Fail(rest.error());
    auto n = ReadSeriesKeyTagN(rest->second);
    if (!n) return Fail(n.error());
    std::string_view tags = n->second;
    for (uint64_t i = 0; i < n->first; ++i) {
      auto tag = ReadSeriesKeyTag(tags);
      if (!tag) return Fail(tag.error());
      // Moved on before the value is tested, so that the continue below goes to the next tag and
      // not to the same one again.
      tags = tag->rest;
      if (valueCond != nullptr) {
        // Overwrites the value of the previous tag, so the one map serves the whole walk.
        values.insert_or_assign("value", vornql::Value::String(std::string(tag->value)));
        if (!vornql::EvalBool(valueCond, values)) continue;
      }
      if (auto p = position.find(tag->key); p != position.end()) {
        sets[p->second].emplace(tag->value);
      } else if (tag->key > lastKey) {
        // Tags ascend by key, so no later tag can be wanted. With keys host and region, a tag az
        // is passed over, while zone ends the loop.
        break;
      }
    }
  }
  return sets;
}

// Gives one list of values per key, with lists[i] belonging to keys[i]. Unsorted keys are sorted
// in the caller's own vector, so the caller must read the lists against the new order. keysSorted
// is the caller's promise that this is already done.
Result<std::vector<std::vector<std::string>>> IndexSet::MeasurementTagKeyValuesByExpr(
    const FineAuthorizer* auth, std::string_view name, std::vector<std::string>& keys, const vornql::ExprPtr& expr,
    bool keysSorted) const {
  if (keys.empty()) return std::vector<std::vector<std::string>>();
  std::vector<std::vector<std::string>> lists(keys.size());
  if (!keysSorted) bytesutil::Sort(keys);
  SeriesFileHold hold(SeriesFile);

  if (expr != nullptr) {
    auto sets = tagValuesByKeyAndExpr(auth, name, keys, expr);
    if (!sets) return Fail(sets.error());
    // Runs over the sets rather than the keys, because there are no sets at all when no series
    // matched; the lists then stay empty.
    for (size_t i = 0; i < sets->size(); ++i) lists[i].assign((*sets)[i].begin(), (*sets)[i].end());
    return lists;
  }

  // An open reader gets each value without a look at its series, so the database name is needed
  // only for the other readers.
  const bool open = query::AuthorizerIsOpen(auth);
  const std::string database = open ? std::string() : Database();
  for (size_t i = 0; i < keys.size(); ++i) {
    auto values = tagValueIterator(name, keys[i]);
    if (!values) return Fail(values.error());
    std::unique_ptr<tsdb::TagValueIterator> valueItr = std::move(*values);
    if (valueItr == nullptr) continue;
    detail::closeOnExit<tsdb::TagValueIterator> close(valueItr);
    for (;;) {
      auto v = valueItr->Next();
      if (!v) return Fail(v.error());
      if (!*v) break;
      if (open) {
        lists[i].emplace_back(**v);
        continue;
      }
      auto ids = tagValueSeriesIDIterator(name, keys[i], **v);
      if (!ids) return Fail(ids.error());
      if (*ids == nullptr) continue;
      // A restricted reader sees a value only if the walk finds a series carrying it that the
      // reader may read.
      auto found = authorizedSeriesWalk(*auth, database, std::move(*ids), nullptr);
      if (!found) return Fail(found.error());
      if (*found) lists[i].emplace_back(**v);
    }
  }
  return lists;
}

// Groups the selected series by their values of the dimensions. Each group collects series keys
// together with the condition that is left to test on each series.
Result<std::vector<query::TagSet>> IndexSet::TagSets(const tsdb::SeriesFile* sfile, std::string_view name,
                                                     const query::IteratorOptions& opt) const {
  SeriesFileHold hold(SeriesFile);
  auto series = measurementSeriesByExprIterator(name, opt.Condition);
  if (!series) return Fail(series.error());
  SeriesIDIteratorPtr itr = std::move(*series);
  std::vector<query::TagSet> out;
  if (itr == nullptr) return out;
  detail::closeOnExit<SeriesIDIterator> close(itr);

  std::vector<std::string> dims;
  if (!opt.Dimensions.empty()) {
    dims = opt.Dimensions;
    // Sorted in a copy, since the options are const; the same dimensions given in another order
    // thus build the same group key.
    std::sort(dims.begin(), dims.end());
  }
  std::unordered_map<std::string, query::TagSet> groups;
  groups.reserve(64);
  const std::string database = Database();
  const int64_t limit = opt.MaxSeriesN > 0 ? opt.MaxSeriesN : INT64_MAX;
  const FineAuthorizer* auth = opt.Authorizer.get();
  int64_t count = 0;
  models::Tags tagsBuf;
  std::string keyBuf;

  for (;;) {
    auto e = itr->Next();
    if (!e) return Fail(e.error());
    if (e->SeriesID == 0) break;
    std::string_view key = sfile->SeriesKey(e->SeriesID);
    if (key.empty()) continue;
    // The interrupt is looked at once every 16384 series, without waiting.
    if ((count & 0x3FFF) == 0x3FFF && opt.InterruptCh != nullptr && opt.InterruptCh->Fired()) return Fail(query::ErrQueryInterrupted);
    if (count > limit) return Failf("max-select-series limit exceeded: ({}/{})", count, opt.MaxSeriesN);

    // The tag buffer is moved in and taken back, so its storage can serve the next series.
    auto parsed = ParseSeriesKeyInto(key, std::move(tagsBuf));
    if (!parsed) return Fail(Wrapf(parsed.error(), "series {}", e->SeriesID));
    tagsBuf = std::move(parsed->second);
    // Denied series are skipped before count is raised, so they do not use up the series limit.
    if (auth != nullptr && !auth->AuthorizeSeriesRead(database, name, tagsBuf)) continue;

    // Without dimensions the group key is empty for each series, so all land in one group.
    std::string groupKey = dims.empty() ? std::string() : MakeTagsKey(dims, tagsBuf);
    // try_emplace copies groupKey here, which is why it can still be moved into the new group on
    // the next line.
    auto [g, fresh] = groups.try_emplace(groupKey);
    if (fresh) g->second.Key = std::move(groupKey);
    keyBuf.clear();
    keyBuf = models::AppendMakeKey(std::move(keyBuf), name, tagsBuf);
    g->second.AddFilter(keyBuf, std::move(e->Expr));
    ++count;
  }

  out.reserve(groups.size());
  for (auto& [k, ts] : groups) {
    ts.Sort();
    out.push_back(std::move(ts));
  }
  // The hash map yields groups in no fixed order; this sort makes the result the same from run to
  // run.
  byTagKey{&out}.Sort();
  return out;
}

}  // namespace vorn::tsdb
