// Heap snapshots: the JSON reader (and the gzip reader when the input starts
// with a gzip header), then the model's initialization and the aggregation,
// as one call of the add-on runs them.
#include <cstdint>
#include <new>
#include <sstream>
#include <string>

#include "tamsel/src/worker/heap_snapshot/aggregate_snapshot_file.h"
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace {

void Aggregate(const uint8_t* data, size_t size) {
  using namespace tamsel;
  const bool archive = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  ParseResult parsed = ParseSnapshotStream(in, 64, archive, "fuzz-input");
  if (parsed.failed) return;
  const bool verbose = false;
  JsHeapSnapshot model(*parsed.snapshot, verbose);
  if (model.initialize().failed) return;
  (void)model.AggregateToJson();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The add-on answers running out of memory with a message; so does this.
  try {
    Aggregate(data, size);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
