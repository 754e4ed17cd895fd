// The identity of a span, and the carrying of the current span down a
// request in its request context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace vorn::tracing {

class Span;

// Names a span: the trace it belongs to and its own identifier.
struct SpanContext {
  uint64_t TraceID = 0;
  uint64_t SpanID = 0;

  // The message wire.SpanContext; the all-zero context is no bytes.
  std::string MarshalBinary() const;
  // Sets both identifiers from the message (an absent one to 0); on an
  // error the context is left as it was.
  Error UnmarshalBinary(std::string_view b);

  bool operator==(const SpanContext&) const = default;
};

// A context derived from ctx that carries span as the current span; ctx is
// not changed. The context keeps the span alive.
context::Context NewContextWithSpan(const context::Context& ctx, std::shared_ptr<Span> span);

// The current span carried by ctx, or null when it carries none.
std::shared_ptr<Span> SpanFromContext(const context::Context& ctx);

}  // namespace vorn::tracing
