#include "pkg/tracing/spancontext.h"

namespace vorn::tracing {
namespace {

// The key of the current span in a request context: the address of the one
// value of a type private to this file, so no other package can use it.
struct spanContextKey {};
constexpr spanContextKey theSpanContextKey{};

}  // namespace

context::Context NewContextWithSpan(const context::Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(&theSpanContextKey, std::make_shared<const std::shared_ptr<Span>>(std::move(span)));
}

std::shared_ptr<Span> SpanFromContext(const context::Context& ctx) {
  // Only NewContextWithSpan stores a value under this key.
  const auto* held = static_cast<const std::shared_ptr<Span>*>(ctx.Value(&theSpanContextKey));
  return held == nullptr ? nullptr : *held;
}

}  // namespace vorn::tracing
