/*
 * Turns the stream's state after a final flush into an Error.
 */
#include "cmd/output.h"

#include <ostream>

namespace vorn::cmd {

Error FlushOutput(std::ostream& out) {
  out.flush();
  return out.good() ? Error() : ErrWriteStdout;
}

}  // namespace vorn::cmd
