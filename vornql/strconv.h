// Decimal numbers of query text and of bound parameters.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::vornql {

// A decimal signed 64-bit integer with an optional "-".
Result<int64_t> parseInt64(std::string_view s);

// A decimal unsigned 64-bit integer, without a sign.
Result<uint64_t> parseUint64(std::string_view s);

// A decimal 64-bit float: digits with an optional "-", fraction and
// exponent.
Result<double> parseFloat64(std::string_view s);

}  // namespace vorn::vornql
