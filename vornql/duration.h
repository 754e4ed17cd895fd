// Duration literals of the query language: "1h30m", "-2w", "10ns".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::vornql {

inline const Error ErrInvalidDuration = NewError("invalid duration");

// Reads a duration: an optional leading "-", then one or more components of
// decimal digits and a unit (ns, u or µ, ms, s, m, h, d, w), in any order.
// Malformed text fails with ErrInvalidDuration; a total beyond the signed
// 64-bit range fails with "overflowed duration <n><unit>: choose a smaller
// duration or INF", naming the last component.
Result<int64_t> ParseDuration(std::string_view s);

// The shortest text of d in the largest unit that divides it; "0s" for 0.
std::string FormatDuration(int64_t d);

}  // namespace vorn::vornql
