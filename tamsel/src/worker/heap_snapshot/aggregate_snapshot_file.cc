#include "tamsel/src/worker/heap_snapshot/aggregate_snapshot_file.h"

#include <fstream>
#include <memory>
#include <new>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"
#include "tamsel/src/worker/heap_snapshot/snapshot_parser.h"

namespace tamsel {

AggregateResult FailedAggregateResult(const std::string& message) { return AggregateResult{true, message, {}}; }

ParseResult ParseSnapshotStream(std::istream& source, uint32_t maxStringLength, bool archive,
                                const std::string& sourceName, size_t blockSize) {
  std::unique_ptr<SnapshotParser> parser;
  if (archive) {
    parser = std::make_unique<ArchiveSnapshotParser>(source, maxStringLength, sourceName, blockSize);
  } else {
    parser = std::make_unique<SnapshotParser>(source, maxStringLength, blockSize);
  }
  ParseResult result = parser->Parse();
  // On success the result has taken the parser over.
  if (!result.failed) parser.release();
  return result;
}

namespace {

AggregateResult Aggregate(const char* path, uint32_t maxStringLength, uint32_t format, bool verbose) {
  ParseResult parsed;
  {
    // A stream that failed to open delivers no bytes: the reader then
    // reports an empty document.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    parsed = ParseSnapshotStream(file, maxStringLength, format == kGzipFormat, path);
  }
  if (parsed.failed) return FailedAggregateResult(parsed.message);
  JsHeapSnapshot model(*parsed.snapshot, verbose);
  Status status = model.initialize();
  if (status.failed) return FailedAggregateResult(status.message);
  std::string json = model.AggregateToJson();
  // The raw snapshot goes before the model, which must not touch it again.
  parsed.snapshot.reset();
  return AggregateResult{false, "", std::move(json)};
}

}  // namespace

AggregateResult AggregateSnapshotFile(const char* path, uint32_t maxStringLength, uint32_t format, bool verbose) {
  // Memory is the one thing that can run out in here; the host must get an
  // answer, not an exception.
  try {
    return Aggregate(path, maxStringLength, format, verbose);
  } catch (const std::bad_alloc&) {
    return FailedAggregateResult(std::string("tamsel: not enough memory to aggregate ") + path);
  }
}

}  // namespace tamsel
