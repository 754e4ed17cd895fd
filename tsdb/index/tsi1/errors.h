// Errors of the TSI index shared by its files, partitions and the index
// itself. Each is compared by identity.
#pragma once

#include "pkg/errors/error.h"

namespace vorn::tsi1 {

// A compaction's cancellation signal has fired.
inline const Error ErrCompactionInterrupted = NewError("tsi1: compaction interrupted");

}  // namespace vorn::tsi1
