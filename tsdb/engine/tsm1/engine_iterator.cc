// CreateIterator: one iterator of the query engine over the series of one
// measurement, grouped by the index's tag sets.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/errors/panic.h"
#include "pkg/metrics/metrics.h"
#include "pkg/pool/task.h"
#include "pkg/tracing/span.h"
#include "pkg/tracing/spancontext.h"
#include "query/call_iterator.h"
#include "query/executor.h"
#include "query/factory.h"
#include "query/result.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/iterator.h"
#include "tsdb/engine/tsm1/metrics.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index_set.h"
#include "vornql/walk.h"

namespace vorn::tsm1 {
namespace {

// A null InterruptCh means the query cannot be interrupted, so this is then false. It only polls:
// callers check between units of work and close what they have built so far themselves.
bool interrupted(const query::IteratorOptions& opt) { return opt.InterruptCh != nullptr && opt.InterruptCh->Fired(); }

// The iterators built by one worker over its share of a tag set.
struct tagSetGroup {
  // Both spans view the tag set's own vectors and share an index, so filters[i] belongs to
  // keys[i]. The tag set must outlive the workers.
  std::span<const std::string> keys;
  std::span<const vornql::ExprPtr> filters;
  query::Iterators itrs;
  // Written only by the worker that owns this group and read after all workers are joined, which
  // is why no lock guards it.
  Error err;
};

}  // namespace

// Picks one of two plans from opt.Expr, a call or a plain field read, and hands the resulting
// iterators, one per tag set that yielded data, to newMergeFinalizerIterator. Success can still
// carry a null iterator, so callers must test the pointer as well as the error.
Result<query::IteratorPtr> Engine::CreateIterator(const context::Context& parent, std::string_view measurement,
                                                  const query::IteratorOptions& opt) {
  context::Context ctx = parent;
  std::shared_ptr<metrics::Group> group;
  const auto started = std::chrono::steady_clock::now();
  if (std::shared_ptr<tracing::Span> span = tracing::SpanFromContext(parent)) {
    const std::string shardID = std::to_string(id_);
    std::shared_ptr<tracing::Span> child = span->StartSpan("create_iterator");
    if (opt.Condition != nullptr) {
      const std::string cond = opt.Condition->String();
      child->SetLabels({"shard_id", shardID, "measurement", measurement, "cond", cond});
    } else {
      child->SetLabels({"shard_id", shardID, "measurement", measurement});
    }
    ctx = tracing::NewContextWithSpan(ctx, child);
    // The metrics group exists only when the parent context carries a span. Without one it stays
    // null and the planning timer records nothing.
    group = metrics::NewGroup(tsmGroup);
    ctx = metrics::NewContextWithGroup(ctx, group);
  }
  // Set on every way out, so a failed planning is timed too.
  struct planningTime {
    // A raw pointer is enough because group is declared before timer and so is destroyed after it.
    metrics::Group* g;
    std::chrono::steady_clock::time_point t;
    ~planningTime() {
      if (g != nullptr) g->GetTimer(planningTimer).UpdateSince(t);
    }
  } timer{group.get(), started};

  Result<query::Iterators> built = query::Iterators{};
  if (const auto* call = vornql::As<vornql::Call>(opt.Expr.get())) {
    // Without a time window, first and last need just one point, so they become an ordered read
    // with Limit 1 instead of an aggregation: ascending for first, descending for last. With a
    // window this would not do, because each window needs its own point.
    if (opt.Interval.Duration == 0 && (call->Name == "first" || call->Name == "last")) {
      query::IteratorOptions refOpt = opt;
      refOpt.Limit = 1;
      refOpt.Ascending = call->Name == "first";
      refOpt.Ordered = true;
      refOpt.Expr = call->Args.empty() ? nullptr : call->Args[0];
      built = createVarRefIterator(ctx, measurement, refOpt);
    } else {
      built = createCallIterator(ctx, measurement, *call, opt);
      // No tag set produced input for the call, which is reported as a null iterator rather than
      // an error.
      if (built && built->empty()) return query::IteratorPtr{};
    }
  } else {
    built = createVarRefIterator(ctx, measurement, opt);
  }
  if (!built) return Fail(built.error());
  return newMergeFinalizerIterator(ctx, std::move(*built), opt, logger_);
}

// Resolves the measurement to its tag sets in the order and range the query asks for. An unknown
// measurement gives an empty list, not an error.
Result<std::vector<query::TagSet>> Engine::iteratorTagSets(std::string_view measurement,
                                                           const query::IteratorOptions& opt) {
  Result<bool> exists = index_->MeasurementExists(measurement);
  if (!exists) return Fail(exists.error());
  if (!*exists) return std::vector<query::TagSet>{};

  Result<std::vector<query::TagSet>> tagSets = std::vector<query::TagSet>{};
  if (index_->Type() == "inmem") {
    const auto* view = dynamic_cast<const inmem::ShardIndex*>(index_.get());
    if (view == nullptr) Panic("tsm1 engine: an index of type inmem does not answer TagSets");
    tagSets = view->TagSets(measurement, opt);
  } else {
    tsdb::IndexSet is;
    is.Indexes = {index_.get()};
    is.SeriesFile = sfile_;
    tagSets = is.TagSets(sfile_, measurement, opt);
  }
  if (!tagSets) return Fail(tagSets.error());

  // This turns round each set, not the list of sets, so SLimit and SOffset below count over the
  // list in the order the index returned it.
  if (!opt.Ascending) {
    for (query::TagSet& t : *tagSets) t.Reverse();
  }
  std::span<query::TagSet> kept = query::LimitTagSets(std::span<query::TagSet>(*tagSets), opt.SLimit, opt.SOffset);
  // An equal size means nothing was cut and the vector can be returned whole. Otherwise kept is a
  // view into tagSets, so its elements are moved out before that vector dies.
  if (kept.size() == tagSets->size()) return tagSets;
  return std::vector<query::TagSet>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

// Builds one iterator per tag set by wrapping every series iterator in its own call iterator and
// merging the partial results in parallel. ref is null when the call has no arguments or its first
// one is not a plain field reference.
Result<query::Iterators> Engine::createCallIterator(const context::Context& ctx, std::string_view measurement,
                                                    const vornql::Call& call, const query::IteratorOptions& opt) {
  const vornql::VarRef* ref = call.Args.empty() ? nullptr : vornql::As<vornql::VarRef>(call.Args[0].get());
  Result<std::vector<query::TagSet>> tagSets = iteratorTagSets(measurement, opt);
  if (!tagSets) return Fail(tagSets.error());

  query::Iterators out;
  out.reserve(tagSets->size());
  for (const query::TagSet& t : *tagSets) {
    if (interrupted(opt)) {
      out.Close();
      return Fail(query::ErrQueryInterrupted);
    }
    Result<query::Iterators> inputs = createTagSetIterators(ctx, ref, measurement, t, opt);
    if (!inputs) {
      out.Close();
      return Fail(inputs.error());
    }
    if (inputs->empty()) continue;

    query::Iterators calls;
    calls.reserve(inputs->size());
    for (size_t i = 0; i < inputs->size(); ++i) {
      query::IteratorPtr input = std::move((*inputs)[i]);
      // The interrupt check goes beneath the call iterator, so that the reads an aggregation makes
      // of its input pass through it.
      if (opt.InterruptCh != nullptr) input = query::NewInterruptIterator(std::move(input), opt.InterruptCh);
      Result<query::IteratorPtr> c = query::NewCallIterator(std::move(input), opt);
      if (!c) {
        // The call iterator closes the input it refused.
        for (size_t j = i + 1; j < inputs->size(); ++j) (*inputs)[j]->Close();
        // Earlier inputs were moved into calls. If input 2 of 5 is refused, this closes 0 and 1,
        // while the loop above has closed 3 and 4.
        calls.Close();
        out.Close();
        return Fail(c.error());
      }
      calls.push_back(std::move(*c));
    }
    out.push_back(query::NewParallelMergeIterator(std::move(calls), opt, int(pool::Processors())));
  }
  return out;
}

Result<query::Iterators> Engine::createVarRefIterator(const context::Context& ctx, std::string_view measurement,
                                                      const query::IteratorOptions& opt) {
  const vornql::VarRef* ref = vornql::As<vornql::VarRef>(opt.Expr.get());
  Result<std::vector<query::TagSet>> tagSets = iteratorTagSets(measurement, opt);
  if (!tagSets) return Fail(tagSets.error());

  const bool limited = opt.Limit > 0 || opt.Offset > 0;
  // Only the number of dimensions is compared, not their names. It decides where the limit
  // applies: when equal, once on the merged tag set; otherwise on each series before the merge and
  // again on the merged stream.
  const bool grouped = opt.Dimensions.size() == opt.GroupBy.size();
  query::Iterators out;
  out.reserve(tagSets->size());
  for (const query::TagSet& t : *tagSets) {
    Result<query::Iterators> inputs = createTagSetIterators(ctx, ref, measurement, t, opt);
    if (!inputs) {
      out.Close();
      return Fail(inputs.error());
    }
    if (inputs->empty()) continue;

    if (limited && !grouped) {
      for (query::IteratorPtr& itr : *inputs) itr = newLimitIterator(std::move(itr), opt);
    }
    // Merge closes its inputs when it fails.
    Result<query::IteratorPtr> merged = std::move(*inputs).Merge(opt);
    if (!merged) {
      out.Close();
      return Fail(merged.error());
    }
    query::IteratorPtr itr = std::move(*merged);
    // A merge can succeed with a null iterator, which must be neither wrapped nor added to the
    // result.
    if (limited && itr != nullptr) {
      itr = grouped ? newLimitIterator(std::move(itr), opt) : query::NewLimitIterator(std::move(itr), opt);
    }
    if (itr != nullptr) out.push_back(std::move(itr));
  }
  return out;
}

// Splits the tag set's series into contiguous shares and plans them concurrently. t.Filters must
// be at least as long as t.SeriesKeys, because both are sliced with the same bounds.
Result<query::Iterators> Engine::createTagSetIterators(const context::Context& ctx, const vornql::VarRef* ref,
                                                       std::string_view name, const query::TagSet& t,
                                                       const query::IteratorOptions& opt) {
  const size_t n = t.SeriesKeys.size();
  size_t workers = iteratorWorkers_ > 0 ? size_t(iteratorWorkers_) : pool::Processors();
  // The cap gives every worker at least one series. With no series it makes workers zero, and the
  // return below then avoids dividing by it.
  if (workers > n) workers = n;
  if (workers == 0) return query::Iterators{};

  const std::span<const std::string> keys(t.SeriesKeys);
  const std::span<const vornql::ExprPtr> filters(t.Filters);
  const size_t share = n / workers;
  std::vector<tagSetGroup> groups(workers);
  for (size_t i = 0; i < workers; ++i) {
    const size_t from = i * share;
    // The last worker takes the remainder: 10 series over 4 workers give shares of 2, 2, 2 and 4.
    const size_t len = i + 1 == workers ? n - from : share;
    groups[i].keys = keys.subspan(from, len);
    groups[i].filters = filters.subspan(from, len);
  }

  auto run = [&, name](tagSetGroup& g) {
    const query::IteratorOptions own = opt;
    Result<query::Iterators> r = createTagSetGroupIterators(ctx, ref, name, g.keys, t, g.filters, own);
    if (r) {
      g.itrs = std::move(*r);
    } else {
      g.err = r.error();
    }
  };
  {
    // The calling thread handles group 0 itself, so a single worker starts no thread. Leaving this
    // scope joins the threads, and only then may groups be read.
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (size_t i = 1; i < workers; ++i) threads.emplace_back([&run, &g = groups[i]] { run(g); });
    run(groups[0]);
  }

  size_t total = 0;
  for (const tagSetGroup& g : groups) total += g.itrs.size();
  query::Iterators out;
  out.reserve(total);
  Error err;
  // Walking the groups in order keeps the series order of the tag set. Iterators are collected
  // from successful groups even if another failed, so that one Close releases them all. With
  // several errors, the last group's is returned.
  for (tagSetGroup& g : groups) {
    for (query::IteratorPtr& itr : g.itrs) out.push_back(std::move(itr));
    if (!g.err.ok()) err = g.err;
  }
  if (!err.ok()) {
    out.Close();
    return Fail(err);
  }
  return out;
}

Result<query::Iterators> Engine::createTagSetGroupIterators(const context::Context& ctx, const vornql::VarRef* ref,
                                                            std::string_view name,
                                                            std::span<const std::string> seriesKeys,
                                                            const query::TagSet& t,
                                                            std::span<const vornql::ExprPtr> filters,
                                                            const query::IteratorOptions& opt) {
  query::Iterators itrs;
  itrs.reserve(seriesKeys.size());
  for (size_t i = 0; i < seriesKeys.size(); ++i) {
    const vornql::ExprPtr& filter = i < filters.size() ? filters[i] : nullptr;
    const vornql::VarRefs conditionFields = filter != nullptr ? vornql::ExprNames(filter) : vornql::VarRefs{};
    query::IteratorPtr itr =
        createVarRefSeriesIterator(ctx, ref, name, seriesKeys[i], t, filter, conditionFields, opt);
    // A series without an iterator is skipped and does not count towards MaxSeriesN.
    if (itr == nullptr) continue;
    itrs.push_back(std::move(itr));

    // Checked after the push, so that closing itrs also covers the iterator just made.
    if (interrupted(opt)) {
      itrs.Close();
      return Fail(query::ErrQueryInterrupted);
    }
    // Zero or less means no limit. The count covers this worker's share only: with a limit of 100
    // and 4 workers, each may hold up to 100.
    if (opt.MaxSeriesN > 0 && int64_t(itrs.size()) > opt.MaxSeriesN) {
      const size_t got = itrs.size();
      itrs.Close();
      return Failf("max-select-series limit exceeded: ({}/{})", got, opt.MaxSeriesN);
    }
  }
  return itrs;
}

}  // namespace vorn::tsm1
