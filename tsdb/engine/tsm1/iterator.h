// The engine's query iterators: one typed iterator per series over the
// series' main, auxiliary and condition cursors, and the wrappers the
// engine puts around them: a per-series limit, a finaliser that closes an
// iterator tree dropped unclosed, and the recording of the request's
// metrics on its trace span.
//
// Every iterator here keeps the contract of query/iterator.h. Each family
// is one template over the value type (series iterators) or the point kind
// (wrappers), with the five members named by aliases.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/metrics/metrics.h"
#include "pkg/tracing/fields/fields.h"
#include "pkg/tracing/span.h"
#include "query/iterator.h"
#include "query/iterator_options.h"
#include "query/math.h"
#include "query/point.h"
#include "tsdb/cursor.h"
#include "tsdb/engine/tsm1/cursor.h"
#include "vornql/eval.h"
#include "vornql/valuer.h"

namespace vorn::tsm1 {

// Stats are published to Stats readers every this many points.
inline constexpr int statsBufferCopyIntervalN = 100;

// The query point of a cursor value type T.
template <typename T>
using pointOf = query::Point<std::conditional_t<std::is_same_v<T, std::string>, query::SharedBytes, T>>;

// The name of a point kind in messages: "Float", "Integer", ...
template <typename P>
inline constexpr std::string_view kindName = "";
template <>
inline constexpr std::string_view kindName<query::FloatPoint> = "Float";
template <>
inline constexpr std::string_view kindName<query::IntegerPoint> = "Integer";
template <>
inline constexpr std::string_view kindName<query::UnsignedPoint> = "Unsigned";
template <>
inline constexpr std::string_view kindName<query::StringPoint> = "String";
template <>
inline constexpr std::string_view kindName<query::BooleanPoint> = "Boolean";

// The iterator of one series: one point per timestamp of the main cursor
// (or, without one, per timestamp that an auxiliary cursor proposes) within
// the options' time range, carrying the auxiliary cursors' values at that
// time, and kept only when the options' condition holds over the condition
// cursors' values. The options' Condition is the series' own filter.
//
// Next returns one point record, with one Aux list, for every call. At the
// end it returns the first failure that one of its cursors kept (main,
// then auxiliary, then condition cursors), or the end when none did. Stats
// may be called from another thread while Next runs. The iterator owns its
// cursors; destroying it closes them.
template <typename T>
class seriesIterator final : public query::TypedIterator<pointOf<T>> {
 public:
  using P = pointOf<T>;

  // cur may be null (a read of auxiliary fields only); conds and condNames
  // are parallel lists.
  seriesIterator(query::SharedBytes name, query::Tags tags, const query::IteratorOptions& opt,
                 std::unique_ptr<typedCursor<T>> cur, cursorsAt aux, cursorsAt conds,
                 std::vector<std::string> condNames);
  seriesIterator(const seriesIterator&) = delete;
  seriesIterator& operator=(const seriesIterator&) = delete;
  ~seriesIterator() override { (void)Close(); }

  Result<P*> Next() override;
  query::IteratorStats Stats() const override {
    std::lock_guard<std::mutex> lock(statsLock_);
    return stats_;
  }
  // Closes every cursor and forgets them; returns the main cursor's result
  // (the failures of the others are dropped). Later calls do nothing, and
  // Next then returns the end.
  Error Close() override;

 private:
  void copyStats() {
    std::lock_guard<std::mutex> lock(statsLock_);
    stats_ = statsBuf_;
  }
  // The first failure kept by a cursor, main cursor first.
  Error cursorFailure() const;

  std::unique_ptr<typedCursor<T>> cur_;
  cursorsAt aux_;
  struct {
    std::vector<std::string> names;
    cursorsAt curs;
  } conds_;
  query::IteratorOptions opt_;
  // The condition fields' current values; slots_[i] is the entry of
  // conds_.names[i].
  vornql::MapValuer m_;
  std::vector<vornql::Value*> slots_;
  P point_;

  mutable std::mutex statsLock_;
  query::IteratorStats stats_;
  query::IteratorStats statsBuf_;

  query::MathValuer math_;
  vornql::multiValuer valuers_;
  vornql::ValuerEval valuer_;
};

using floatIterator = seriesIterator<double>;
using integerIterator = seriesIterator<int64_t>;
using unsignedIterator = seriesIterator<uint64_t>;
using stringIterator = seriesIterator<std::string>;
using booleanIterator = seriesIterator<bool>;

template <typename T>
std::unique_ptr<seriesIterator<T>> newSeriesIterator(query::SharedBytes name, query::Tags tags,
                                                     const query::IteratorOptions& opt,
                                                     std::unique_ptr<typedCursor<T>> cur, cursorsAt aux,
                                                     cursorsAt conds, std::vector<std::string> condNames) {
  return std::make_unique<seriesIterator<T>>(std::move(name), std::move(tags), opt, std::move(cur),
                                             std::move(aux), std::move(conds), std::move(condNames));
}

inline constexpr auto* newFloatIterator = &newSeriesIterator<double>;
inline constexpr auto* newIntegerIterator = &newSeriesIterator<int64_t>;
inline constexpr auto* newUnsignedIterator = &newSeriesIterator<uint64_t>;
inline constexpr auto* newStringIterator = &newSeriesIterator<std::string>;
inline constexpr auto* newBooleanIterator = &newSeriesIterator<bool>;

// Passes the input's points on until n - Offset exceeds Limit, so at most
// Limit + Offset + 1 points: it skips none, leaving offsets to the
// iterators above it. Stats and Close are the input's.
template <typename P>
class limitIterator final : public query::TypedIterator<P> {
 public:
  limitIterator(query::TypedIteratorPtr<P> input, const query::IteratorOptions& opt)
      : input_(std::move(input)), opt_(opt) {}

  Result<P*> Next() override {
    if (n_ - opt_.Offset > opt_.Limit) return nullptr;
    Result<P*> r = input_->Next();
    if (!r || *r == nullptr) return r;
    ++n_;
    return r;
  }
  query::IteratorStats Stats() const override { return input_->Stats(); }
  Error Close() override { return input_->Close(); }

 private:
  query::TypedIteratorPtr<P> input_;
  const query::IteratorOptions opt_;
  int64_t n_ = 0;
};

using floatLimitIterator = limitIterator<query::FloatPoint>;
using integerLimitIterator = limitIterator<query::IntegerPoint>;
using unsignedLimitIterator = limitIterator<query::UnsignedPoint>;
using stringLimitIterator = limitIterator<query::StringPoint>;
using booleanLimitIterator = limitIterator<query::BooleanPoint>;

// Closes the wrapped iterator when it is destroyed while still armed,
// logging "<Kind>Iterator finalized by GC" at error level first; Close
// disarms it. So a tree that its holder drops without Close still releases
// its cursors and the files they read.
template <typename P>
class finalizerIterator final : public query::TypedIterator<P> {
 public:
  finalizerIterator(query::TypedIteratorPtr<P> itr, logger::Logger logger)
      : itr_(std::move(itr)), logger_(std::move(logger)) {}
  finalizerIterator(const finalizerIterator&) = delete;
  finalizerIterator& operator=(const finalizerIterator&) = delete;
  ~finalizerIterator() override {
    if (!armed_) return;
    logger_.Error(std::string(kindName<P>) + "Iterator finalized by GC");
    (void)Close();
  }

  Result<P*> Next() override { return itr_->Next(); }
  query::IteratorStats Stats() const override { return itr_->Stats(); }
  Error Close() override {
    armed_ = false;
    return itr_->Close();
  }

 private:
  query::TypedIteratorPtr<P> itr_;
  logger::Logger logger_;
  bool armed_ = true;
};

using floatFinalizerIterator = finalizerIterator<query::FloatPoint>;
using integerFinalizerIterator = finalizerIterator<query::IntegerPoint>;
using unsignedFinalizerIterator = finalizerIterator<query::UnsignedPoint>;
using stringFinalizerIterator = finalizerIterator<query::StringPoint>;
using booleanFinalizerIterator = finalizerIterator<query::BooleanPoint>;

// The trace fields of a request's metrics group: every counter in
// registration order as a 64-bit integer field, then every timer as a
// duration field, each named after its metric. A metric of another kind
// stops the program with "unexpected metrics".
tracing::fields::Fields groupFields(metrics::Group& group);
tracing::fields::Field metricField(metrics::Metric& m);

// On its first Close sets the metrics group's fields as the span's fields
// (replacing earlier ones) and finishes the span, then closes the wrapped
// iterator. It keeps the request context, and with it the group, alive.
// Dropped without Close it records nothing.
template <typename P>
class instrumentedIterator final : public query::TypedIterator<P> {
 public:
  instrumentedIterator(query::TypedIteratorPtr<P> itr, std::shared_ptr<tracing::Span> span,
                       metrics::Group* group, context::Context ctx)
      : itr_(std::move(itr)), span_(std::move(span)), group_(group), ctx_(std::move(ctx)) {}
  instrumentedIterator(const instrumentedIterator&) = delete;
  instrumentedIterator& operator=(const instrumentedIterator&) = delete;

  Result<P*> Next() override { return itr_->Next(); }
  query::IteratorStats Stats() const override { return itr_->Stats(); }
  Error Close() override {
    if (span_ != nullptr) {
      span_->SetFields(groupFields(*group_));
      span_->Finish();
      span_ = nullptr;
    }
    return itr_->Close();
  }

 private:
  query::TypedIteratorPtr<P> itr_;
  std::shared_ptr<tracing::Span> span_;
  metrics::Group* group_;
  context::Context ctx_;
};

using floatInstrumentedIterator = instrumentedIterator<query::FloatPoint>;
using integerInstrumentedIterator = instrumentedIterator<query::IntegerPoint>;
using unsignedInstrumentedIterator = instrumentedIterator<query::UnsignedPoint>;
using stringInstrumentedIterator = instrumentedIterator<query::StringPoint>;
using booleanInstrumentedIterator = instrumentedIterator<query::BooleanPoint>;

// The limit iterator of the input's kind. An input of no kind, or none,
// stops the program with "unsupported limit iterator type: %T".
query::IteratorPtr newLimitIterator(query::IteratorPtr input, const query::IteratorOptions& opt);

// The finaliser of the input's kind, or null for no input. An input of no
// kind stops the program with "unsupported finalizer iterator type: %T".
query::IteratorPtr newFinalizerIterator(query::IteratorPtr itr, logger::Logger logger);

// The instrumented wrapper of the input's kind over the trace span and
// metrics group of ctx; the input itself when ctx carries no span or no
// group; null for no input. An input of no kind stops the program with
// "unsupported instrumented iterator type: %T".
query::IteratorPtr newInstrumentedIterator(const context::Context& ctx, query::IteratorPtr itr);

// The inputs merged under opt (Iterators::Merge), with the finaliser and
// the instrumented wrapper on top; null when no input is present. A failed
// merge has closed every input and is returned.
Result<query::IteratorPtr> newMergeFinalizerIterator(const context::Context& ctx, query::Iterators inputs,
                                                     const query::IteratorOptions& opt, logger::Logger logger);

}  // namespace vorn::tsm1
