/*
 * Creates spans and keeps the finished ones by SpanID. A started span stays out of spans_ until
 * its Finish calls addRawSpan, so a tree built earlier does not show it.
 */
#include "pkg/tracing/trace.h"

#include "pkg/tracing/util.h"

namespace vorn::tracing {

std::shared_ptr<Span> Trace::startSpan(std::string_view name, SpanContext parent,
                                       std::initializer_list<const StartSpanOption*> options) {
  // make_shared cannot be used here, since Span's constructor is private.
  std::shared_ptr<Span> span(new Span(this));
  RawSpan& raw = span->raw_;
  raw.Name = name;
  raw.Context.SpanID = randomID();
  raw.Context.TraceID = parent.TraceID;
  raw.ParentSpanID = parent.SpanID;
  // Options run after the identifiers are set, so an option can replace them.
  for (const StartSpanOption* o : options) o->applyStart(*span);
  if (raw.Start.IsZero()) raw.Start = Time::Now();
  return span;
}

void Trace::addRawSpan(const RawSpan& raw) {
  std::lock_guard lock(mu_);
  spans_.insert_or_assign(raw.Context.SpanID, raw);
}

std::unique_ptr<TreeNode> Trace::Tree() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, raw] : spans_) {
    // Calls treeFrom, not TreeFrom, because mu_ is already held and is not recursive.
    if (raw.ParentSpanID == 0) return treeFrom(id);
  }
  return nullptr;
}

std::unique_ptr<TreeNode> Trace::TreeFrom(uint64_t id) const {
  std::lock_guard lock(mu_);
  return treeFrom(id);
}

void Trace::Merge(const Trace& other) {
  if (&other == this) return;
  for (const auto& [id, raw] : other.spans_) spans_.insert_or_assign(id, raw);
}

}  // namespace vorn::tracing
