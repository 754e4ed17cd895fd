// The end marker of the storage engine's cursors.
#pragma once

#include <cstdint>
#include <limits>

namespace vorn::tsdb {

// The timestamp a cursor returns once it has nothing more to read: the
// smallest signed 64-bit value. The trailing underscore: EOF is a macro of
// the C library.
inline constexpr int64_t EOF_ = std::numeric_limits<int64_t>::min();

}  // namespace vorn::tsdb
