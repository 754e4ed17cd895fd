/*
 * Steps the cursors of one series in time order to build query points, and stacks wrappers on
 * finished iterators. Next takes a time from the main cursor or from the auxiliary ones, reads the
 * other cursors at that time, and hands out the point if the condition holds. The running count
 * sits in statsBuf_ and reaches other threads only through the locked copyStats. The wrapper
 * factories go through query::ByKind to pick the template for the input's point kind; the merge
 * factory puts the finaliser inside the instrumented wrapper.
 */
#include "tsdb/engine/tsm1/iterator.h"

#include "pkg/errors/panic.h"
#include "pkg/tracing/spancontext.h"

namespace vorn::tsm1 {

// valuer_ points at valuers_, which points at math_ and m_ in the same object, so an iterator must
// stay at the address where it was built.
template <typename T>
seriesIterator<T>::seriesIterator(query::SharedBytes name, query::Tags tags, const query::IteratorOptions& opt,
                                  std::unique_ptr<typedCursor<T>> cur, cursorsAt aux, cursorsAt conds,
                                  std::vector<std::string> condNames)
    : cur_(std::move(cur)),
      aux_(std::move(aux)),
      conds_{std::move(condNames), std::move(conds)},
      opt_(opt),
      valuers_({&math_, &m_}),
      valuer_{&valuers_, false} {
  point_.Name = std::move(name);
  point_.Tags = std::move(tags);
  statsBuf_ = query::IteratorStats{1, 0};
  stats_ = statsBuf_;
  if (!aux_.empty()) point_.Aux = std::make_shared<query::AuxValues>(aux_.size());
  if (opt_.Condition != nullptr) m_.reserve(aux_.size() + conds_.curs.size());
  // The entries exist from the start, so Next writes through stable
  // pointers; a name listed twice shares one entry, the later cursor
  // winning.
  for (size_t i = 0; i < conds_.curs.size(); ++i) slots_.push_back(&m_[conds_.names.at(i)]);
}

// A turn of the loop settles one candidate time: it ends the iterator, drops the point or returns
// it. After Close no cursor is left to propose a time, so seek stays EOF_ and the end follows.
template <typename T>
Result<typename seriesIterator<T>::P*> seriesIterator<T>::Next() {
  const bool ascending = opt_.Ascending;
  for (;;) {
    int64_t seek = tsdb::EOF_;
    if (cur_ != nullptr) {
      auto [t, v] = cur_->nextTyped();
      point_.Time = t;
      point_.Value = std::move(v);
      seek = t;
    } else {
      // The nearest timestamp that an auxiliary cursor proposes; Value
      // keeps the zero of its type.
      for (const std::shared_ptr<cursorAt>& a : aux_) {
        const int64_t k = a->peek().first;
        if (k == tsdb::EOF_) continue;
        if (seek == tsdb::EOF_ || (ascending && k < seek) || (!ascending && k > seek)) seek = k;
      }
      point_.Time = seek;
    }

    // Only the far end of the range is tested, inclusively: ascending with EndTime 20, a value at
    // 20 passes and one at 21 ends the iterator.
    if (point_.Time == tsdb::EOF_ || (ascending && point_.Time > opt_.EndTime) ||
        (!ascending && point_.Time < opt_.StartTime)) {
      copyStats();
      if (Error err = cursorFailure()) return Fail(std::move(err));
      return nullptr;
    }

    // These reads must come before the condition can drop the point: without a main cursor they
    // are what moves the auxiliary cursors past seek, and the next peek would otherwise propose
    // the same time again.
    for (size_t i = 0; i < aux_.size(); ++i) (*point_.Aux)[i] = aux_[i]->nextAt(seek);
    for (size_t i = 0; i < slots_.size(); ++i) *slots_[i] = conds_.curs[i]->nextAt(seek);
    if (opt_.Condition != nullptr && !valuer_.EvalBool(opt_.Condition.get())) continue;

    // Points dropped by the condition do not get here, so PointN counts returned ones; the 100th,
    // the 200th and so on publish the count.
    if (++statsBuf_.PointN % statsBufferCopyIntervalN == 0) copyStats();
    return &point_;
  }
}

template <typename T>
Error seriesIterator<T>::cursorFailure() const {
  if (cur_ != nullptr) {
    if (Error err = cur_->err()) return err;
  }
  for (const cursorsAt* list : {&aux_, &conds_.curs}) {
    for (const std::shared_ptr<cursorAt>& c : *list) {
      if (Error err = c->err()) return err;
    }
  }
  return Error();
}

template <typename T>
Error seriesIterator<T>::Close() {
  aux_.close();
  aux_.clear();
  conds_.curs.close();
  conds_.curs.clear();
  // Next indexes conds_.curs by the length of slots_, so the two lists have to be emptied
  // together.
  slots_.clear();
  if (cur_ == nullptr) return Error();
  Error err = cur_->close();
  cur_ = nullptr;
  return err;
}

// The constructor, Next and Close are defined in this source file, so other files can link only
// against the value types instantiated here.
template class seriesIterator<double>;
template class seriesIterator<int64_t>;
template class seriesIterator<uint64_t>;
template class seriesIterator<std::string>;
template class seriesIterator<bool>;

tracing::fields::Field metricField(metrics::Metric& m) {
  if (auto* c = dynamic_cast<metrics::Counter*>(&m)) return tracing::fields::Int64(c->Name(), c->Value());
  if (auto* t = dynamic_cast<metrics::Timer*>(&m)) return tracing::fields::Duration(t->Name(), t->Value());
  Panic("unexpected metrics");
}

tracing::fields::Fields groupFields(metrics::Group& group) {
  tracing::fields::Fields out;
  group.ForEach([&](metrics::Metric& m) { out.push_back(metricField(m)); });
  return out;
}

query::IteratorPtr newLimitIterator(query::IteratorPtr input, const query::IteratorOptions& opt) {
  return query::ByKind("limit", std::move(input), [&]<typename P>(query::TypedIteratorPtr<P> in) -> query::IteratorPtr {
    return std::make_unique<limitIterator<P>>(std::move(in), opt);
  });
}

query::IteratorPtr newFinalizerIterator(query::IteratorPtr itr, logger::Logger logger) {
  if (itr == nullptr) return nullptr;
  return query::ByKind("finalizer", std::move(itr), [&]<typename P>(query::TypedIteratorPtr<P> in) -> query::IteratorPtr {
    return std::make_unique<finalizerIterator<P>>(std::move(in), std::move(logger));
  });
}

query::IteratorPtr newInstrumentedIterator(const context::Context& ctx, query::IteratorPtr itr) {
  if (itr == nullptr) return nullptr;
  std::shared_ptr<tracing::Span> span = tracing::SpanFromContext(ctx);
  metrics::Group* group = metrics::GroupFromContext(ctx);
  if (span == nullptr || group == nullptr) return itr;
  return query::ByKind("instrumented", std::move(itr),
                       [&]<typename P>(query::TypedIteratorPtr<P> in) -> query::IteratorPtr {
                         return std::make_unique<instrumentedIterator<P>>(std::move(in), std::move(span), group, ctx);
                       });
}

Result<query::IteratorPtr> newMergeFinalizerIterator(const context::Context& ctx, query::Iterators inputs,
                                                     const query::IteratorOptions& opt, logger::Logger logger) {
  // Merge closes everything it was handed when it fails.
  Result<query::IteratorPtr> merged = std::move(inputs).Merge(opt);
  if (!merged) return Fail(merged.error());
  // Dropping the stack unclosed destroys the finaliser inside the instrumented wrapper, which then
  // logs and closes the tree. A null merge result passes through both factories as null.
  return newInstrumentedIterator(ctx, newFinalizerIterator(std::move(*merged), std::move(logger)));
}

}  // namespace vorn::tsm1
