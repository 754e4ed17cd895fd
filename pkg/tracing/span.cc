/*
 * Implements a live span as locked edits of its own data, while its trace starts children, stores
 * finished copies and builds trees. StartSpan and Tree need only the fixed identity, so they skip
 * the span's lock. Label and field changes stay local until Finish hands the data over.
 */
#include "pkg/tracing/span.h"

#include <chrono>

#include "pkg/tracing/trace.h"

namespace vorn::tracing {

Time Time::Now() {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division truncates toward zero, so an instant before the epoch needs a borrow: -1 ns gives sec
  // 0 and nsec -1, which becomes sec -1 and nsec 999,999,999.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return Time{sec, static_cast<int32_t>(nsec)};
}

RawSpan& StartSpanOption::raw(Span& span) { return span.raw_; }

std::shared_ptr<Span> Span::StartSpan(std::string_view name, std::initializer_list<const StartSpanOption*> options) {
  return tracer_->startSpan(name, Context(), options);
}

void Span::SetLabels(std::initializer_list<std::string_view> args) {
  std::lock_guard lock(mu_);
  raw_.Labels = labels::New(args);
}

void Span::MergeLabels(std::initializer_list<std::string_view> args) {
  // Built before locking, so the lock covers only the merge.
  labels::Labels add = labels::New(args);
  std::lock_guard lock(mu_);
  labels::Merge(raw_.Labels, add);
}

void Span::SetFields(fields::Fields list) {
  std::lock_guard lock(mu_);
  raw_.Fields = std::move(list);
}

void Span::MergeFields(std::vector<fields::Field> list) {
  fields::Fields add = fields::New(std::move(list));
  std::lock_guard lock(mu_);
  fields::Merge(raw_.Fields, add);
}

void Span::Finish() {
  // The trace's lock is taken under the span's: two Finish calls of one span
  // reach the trace in the order they took the span's lock.
  std::lock_guard lock(mu_);
  tracer_->addRawSpan(raw_);
}

std::unique_ptr<TreeNode> Span::Tree() const { return tracer_->TreeFrom(Context().SpanID); }

}  // namespace vorn::tracing
