// Span identifiers.
#pragma once

#include <cstdint>

namespace vorn::tracing {

// A uniformly drawn identifier from 0 to 2^63-1, from one generator for the
// whole process, seeded from the wall clock. Safe to call from any thread.
uint64_t randomID();

}  // namespace vorn::tracing
