// The tag keys and tag values of one measurement, and the tag keys that a
// condition on "_tagKey" selects.
#include <algorithm>
#include <optional>
#include <vector>

#include "tsdb/index/inmem/meta.h"
#include "tsdb/tag_keys_expr.h"

namespace vorn::inmem {

using vornql::ExprPtr;
using vornql::Token;

// Only the copying happens under the lock; the sort works on the private copy. Callers must not
// hold mu_, because this method takes it itself.
std::vector<std::string> measurement::TagKeys() const {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    keys.reserve(seriesByTagKeyValue_.size());
    for (const auto& [key, values] : seriesByTagKeyValue_) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The shared lock covers the whole walk, since the callback also reads seriesByID_. An unknown key
// gives an empty list, and values keep the order in which RangeAll visits them.
std::vector<std::string> measurement::TagValues(const query::FineAuthorizer* authorizer, std::string_view key) const {
  const bool open = query::AuthorizerIsOpen(authorizer);
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  const tagKeyValuePtr values = tagKeyValueLocked(key);
  if (values == nullptr) return out;
  out.reserve(size_t(values->Cardinality()));
  values->RangeAll([&](std::string_view value, const seriesIDs& ids) {
    // An open authorizer needs no look at single series, so the value is taken at once.
    if (open) {
      out.emplace_back(value);
      return;
    }
    // The value is visible through its first permitted series that the
    // measurement still holds.
    for (uint64_t id : ids) {
      auto it = seriesByID_.find(id);
      if (it == seriesByID_.end()) continue;
      if (authorizer->AuthorizeSeriesRead(Database, NameBytes, it->second->Tags)) {
        out.emplace_back(value);
        return;
      }
    }
  });
  return out;
}

// Supplies three callbacks: all keys, the keys passing one comparison, and the joining of two
// results. {host, region} and {region} give both keys under OR and only region under any other
// operator.
Result<std::optional<stringSet>> measurement::TagKeysByExpr(const ExprPtr& expr) const {
  return tsdb::TagKeysByExpr<stringSet>(
      expr,
      [&] {
        stringSet all;
        for (const std::string& k : TagKeys()) all.add(k);
        return all;
      },
      [&](Token op, std::string_view value, const vornql::Regex* pattern) {
        return tagKeysByFilter(op, value, pattern);
      },
      [](Token op, const stringSet& l, const stringSet& r) { return op == Token::OR ? l.union_(r) : l.intersect(r); });
}

// Reads the keys through TagKeys, so it too must run without mu_ held.
stringSet measurement::tagKeysByFilter(Token op, std::string_view value, const vornql::Regex* pattern) const {
  stringSet out;
  for (const std::string& key : TagKeys()) {
    if (tsdb::TagKeyPasses(op, key, value, pattern)) out.add(key);
  }
  return out;
}

}  // namespace vorn::inmem
