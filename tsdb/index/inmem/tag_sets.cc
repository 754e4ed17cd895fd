// The tag sets of one measurement: its matching series grouped by the
// values of the GROUP BY tags.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "pkg/pool/signal.h"
#include "tsdb/index/inmem/meta.h"
#include "tsdb/meta.h"
#include "tsdb/series_set.h"

namespace vorn::inmem {

Result<std::vector<query::TagSet>> measurement::TagSets(const tsdb::SeriesIDSet& shardSeriesIDs,
                                                        const query::IteratorOptions& options) {
  Result<filteredSeriesIDs> matched = filters(options.Condition);
  if (!matched) return Fail(matched.error());
  const seriesIDs& ids = matched->ids;
  const FilterExprs& filterMap = matched->filters;

  std::vector<std::string> dims = options.Dimensions;
  std::sort(dims.begin(), dims.end());
  // Polled without waiting; an absent signal never fires.
  const pool::Signal* interrupt = options.InterruptCh.get();
  const auto interrupted = [interrupt] { return interrupt != nullptr && interrupt->Fired(); };
  const query::FineAuthorizer* authorizer = options.Authorizer.get();

  std::unordered_map<std::string, query::TagSet> groups;
  groups.reserve(64);
  {
    std::shared_lock lock(mu_);
    int64_t n = 0;
    for (uint64_t id : ids) {
      if (interrupted()) return Fail(query::ErrQueryInterrupted);
      // The limit looks at the series grouped so far, so one series beyond
      // it is still grouped when no further candidate follows.
      if (options.MaxSeriesN > 0 && n > options.MaxSeriesN) {
        return Failf("max-select-series limit exceeded: ({}/{})", n, options.MaxSeriesN);
      }
      auto it = seriesByID_.find(id);
      if (it == seriesByID_.end()) continue;
      const series& s = *it->second;
      if (s.Deleted() || !shardSeriesIDs.Contains(id)) continue;
      if (authorizer != nullptr && !authorizer->AuthorizeSeriesRead(Database, NameBytes, s.Tags)) continue;

      std::string key = dims.empty() ? std::string() : tsdb::MakeTagsKey(dims, s.Tags);
      auto [g, created] = groups.try_emplace(key);
      if (created) g->second.Key = std::move(key);
      auto f = filterMap.find(id);
      g->second.AddFilter(s.Key, f == filterMap.end() ? nullptr : f->second);
      ++n;
    }
  }

  std::vector<query::TagSet> out;
  out.reserve(groups.size());
  for (auto& [key, set] : groups) {
    if (interrupted()) return Fail(query::ErrQueryInterrupted);
    set.Sort();
    out.push_back(std::move(set));
  }
  byTagKey{&out}.Sort();
  return out;
}

}  // namespace vorn::inmem
