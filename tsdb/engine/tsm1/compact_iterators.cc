/*
 * Builds compaction errors, wrapping the cause when there is one, and folds an error list into a
 * single result.
 */
#include "tsdb/engine/tsm1/compact_iterators.h"

#include <fmt/format.h>

namespace vorn::tsm1 {

Error compactionAborted(Error cause) {
  if (!cause) return errCompactionAborted;
  return Wrapf(std::move(cause), "compaction aborted");
}

Error errBlockRead(std::string_view file, Error cause) {
  if (!cause) return Errorf("block read error on {}", file);
  return Wrapf(std::move(cause), "block read error on {}", file);
}

Error TSMErrors::AsError() const {
  if (errs_.empty()) return Error();
  if (errs_.size() == 1) return errs_.front();
  std::string msg;
  for (const Error& e : errs_) {
    if (!msg.empty()) msg += ", ";
    msg += e.message();
  }
  // With two or more errors only their texts survive in the new one; the originals stay reachable
  // through errors().
  return NewError(std::move(msg));
}

}  // namespace vorn::tsm1
