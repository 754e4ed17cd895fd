// The operations of the shard engine interface that this engine does not
// offer yet; each fails with errNotSupported.
#include "tsdb/engine/tsm1/engine.h"

namespace vorn::tsm1 {

Error Engine::Backup(tar::Output&, const std::string&, tsdb::Clock::time_point) { return errNotSupported; }

Result<std::unique_ptr<cursors::CursorIterator>> Engine::CreateCursorIterator(const context::Context&) {
  return Fail(errNotSupported);
}

Result<query::IteratorPtr> Engine::CreateIterator(const context::Context&, std::string_view,
                                                  const query::IteratorOptions&) {
  return Fail(errNotSupported);
}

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
