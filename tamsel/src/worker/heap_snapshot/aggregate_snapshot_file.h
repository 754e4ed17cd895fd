// One aggregation: read a heap-snapshot file (plain JSON, or one gzip member
// when `format` is 2), build and process the heap graph, and answer the
// per-constructor totals as JSON text or the first failure's message.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "tamsel/src/worker/heap_snapshot/json_input_stream.h"
#include "tamsel/src/worker/heap_snapshot/raw_heap_snapshot.h"

namespace tamsel {

inline constexpr uint32_t kGzipFormat = 2;

struct AggregateResult {
  bool failed = false;
  std::string message;
  std::optional<std::string> json;  // present only on success
};

AggregateResult FailedAggregateResult(const std::string& message);

// Reads a snapshot from `source` (gzip when `archive`) in blocks of
// `blockSize` bytes of text; `sourceName` names it in messages about a
// damaged gzip member. The result owns the parser on success.
ParseResult ParseSnapshotStream(std::istream& source, uint32_t maxStringLength, bool archive,
                                const std::string& sourceName = "",
                                size_t blockSize = BufferedInputStream::kDefaultBufferSize);

// `path` is UTF-8. A file that cannot be opened reads as empty.
AggregateResult AggregateSnapshotFile(const char* path, uint32_t maxStringLength, uint32_t format, bool verbose);

}  // namespace tamsel
