// Heap snapshots: the JSON reader (and the gzip reader when the input starts
// with a gzip header), then the model's initialization and the aggregation,
// as one call of the add-on runs them. The reader reads each input twice, in
// its usual blocks and in blocks of one byte (where the JSON reader reads
// every number itself), and both readings must agree.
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
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  ParseResult parsed = ParseSnapshotStream(in, 64, archive, "fuzz-input");
  std::istringstream again(text);
  ParseResult bytewise = ParseSnapshotStream(again, 64, archive, "fuzz-input", 1);
  if (parsed.failed != bytewise.failed || parsed.message != bytewise.message ||
      (!parsed.failed && !SameContents(*parsed.snapshot, *bytewise.snapshot))) {
    __builtin_trap();
  }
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
