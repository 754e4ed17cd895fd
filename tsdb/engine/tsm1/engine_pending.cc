// The operations of the shard engine interface that this engine does not
// offer yet; each fails with errNotSupported.
#include "tsdb/engine/tsm1/engine.h"

namespace vorn::tsm1 {

Error Engine::Backup(tar::Output&, const std::string&, tsdb::Clock::time_point) { return errNotSupported; }

Error Engine::DeleteMeasurement(std::string_view) { return errNotSupported; }

Error Engine::DeleteSeriesRange(tsdb::SeriesIterator&, int64_t, int64_t) { return errNotSupported; }

Error Engine::DeleteSeriesRangeWithPredicate(tsdb::SeriesIterator&, const tsdb::DeletePredicate&) {
  return errNotSupported;
}

Result<std::pair<std::unique_ptr<bufio::ReadSource>, int64_t>> Engine::Digest() { return Fail(errNotSupported); }

Error Engine::Export(tar::Output&, const std::string&, tsdb::Clock::time_point, tsdb::Clock::time_point) {
  return errNotSupported;
}

Error Engine::Import(bufio::ReadSource&, const std::string&) { return errNotSupported; }

Error Engine::Restore(bufio::ReadSource&, const std::string&) { return errNotSupported; }

}  // namespace vorn::tsm1
