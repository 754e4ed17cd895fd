// Spans with fixed identities and start times, for the tests of the
// tracing package.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/tracing/trace.h"

namespace vorn::tracing {

inline constexpr SpanContext kRootParent{42, 0};

// Fixes parts of a span being started.
class setRaw final : public StartSpanOption {
 public:
  std::optional<uint64_t> id, parent;
  std::optional<Time> start;

  void applyStart(Span& span) const override {
    RawSpan& r = raw(span);
    if (id) r.Context.SpanID = *id;
    if (parent) r.ParentSpanID = *parent;
    if (start) r.Start = *start;
  }
};

// Starts a span of tr with the given identity, parent and start.
inline std::shared_ptr<Span> StartFixedSpan(Trace& tr, uint64_t id, uint64_t parent, std::string_view name,
                                            Time start = Time{0, 0}) {
  setRaw o;
  o.id = id;
  o.parent = parent;
  o.start = start;
  return tr.startSpan(name, kRootParent, {&o});
}

// Finishes a span of tr with the given identity, parent and start.
inline void AddSpan(Trace& tr, uint64_t id, uint64_t parent, std::string_view name, Time start = Time{0, 0}) {
  StartFixedSpan(tr, id, parent, name, start)->Finish();
}

}  // namespace vorn::tracing
