// A trace: the finished spans of one request, by span identifier, which can
// be turned into a tree of spans and rendered as indented text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/errors/error.h"
#include "pkg/tracing/span.h"
#include "pkg/tracing/spancontext.h"
#include "pkg/tracing/tree.h"

namespace vorn::tracing {

// Shared by reference by its spans, which must not outlive it. Any number of
// threads may start, label and finish spans of one trace and build its tree
// at once; Merge is the exception (see there).
class Trace {
 public:
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Starts a span of this trace as a child of parent: it takes parent's
  // TraceID, parent's SpanID as its ParentSpanID and a new random SpanID,
  // then the options apply, then an unset Start becomes the current time. A
  // parent with SpanID 0 makes a root span. The span joins the trace when
  // it is finished.
  std::shared_ptr<Span> startSpan(std::string_view name, SpanContext parent,
                                  std::initializer_list<const StartSpanOption*> options = {});

  // The tree from a finished root span (ParentSpanID 0), or null when there
  // is none. With several roots, any one is taken.
  std::unique_ptr<TreeNode> Tree() const;
  // The tree from the finished span id, or null when no span has that id.
  std::unique_ptr<TreeNode> TreeFrom(uint64_t id) const;

  // Copies every span of other into this trace, replacing a span with the
  // same identifier; other is not changed. Takes no lock: the caller runs it
  // only while no other operation uses either trace.
  void Merge(const Trace& other);

  // The stored spans in their binary form (pkg/tracing/wire), in no fixed
  // order. Fails only for a span whose start lies outside the years 1 to
  // 9999. Takes no lock, like Merge.
  Result<std::string> MarshalBinary() const;
  // Replaces the stored spans with those decoded from b (a later span with
  // the same identifier replacing an earlier one); on an error the trace is
  // left as it was. Takes no lock, like Merge.
  Error UnmarshalBinary(std::string_view b);

 private:
  friend class Span;

  // Stores raw under its SpanID, replacing what was stored there.
  void addRawSpan(const RawSpan& raw);
  // Builds the tree from span id; the caller holds mu_.
  std::unique_ptr<TreeNode> treeFrom(uint64_t id) const;

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, RawSpan> spans_;
};

}  // namespace vorn::tracing
