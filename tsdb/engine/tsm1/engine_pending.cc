// The operations of the shard engine interface that this engine does not
// offer yet; each fails with errNotSupported.
#include "tsdb/engine/tsm1/engine.h"

namespace vorn::tsm1 {

Error Engine::DeleteMeasurement(std::string_view) { return errNotSupported; }

Error Engine::DeleteSeriesRange(tsdb::SeriesIterator&, int64_t, int64_t) { return errNotSupported; }

Error Engine::DeleteSeriesRangeWithPredicate(tsdb::SeriesIterator&, const tsdb::DeletePredicate&) {
  return errNotSupported;
}

}  // namespace vorn::tsm1
