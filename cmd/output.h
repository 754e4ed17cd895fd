// The end of every command's output: what was written must have arrived.
#pragma once

#include <iosfwd>

#include "pkg/errors/error.h"

namespace vorn::cmd {

// A command's standard output could not be written or flushed.
inline const Error ErrWriteStdout = NewError("write to standard output failed");

// Flushes `out` and returns ErrWriteStdout when any write to it, or the
// flush, failed. The front end calls it after every command, so that lost
// output never ends a run as a success.
Error FlushOutput(std::ostream& out);

}  // namespace vorn::cmd
