// Fills a raw snapshot from a heap-snapshot JSON text already in memory, by
// parsing it in place into a document tree and copying the sections out by
// member name. Strings are kept whole (no length limit).
#pragma once

#include "tamsel/src/worker/heap_snapshot/raw_heap_snapshot.h"

namespace tamsel {

// The text is a writable NUL-terminated block that the loader does not own;
// parsing changes it, and it may be released once LoadFromText has returned.
// The loader must be allocated with new: a successful result owns it.
class InMemorySnapshotLoader : public RawHeapSnapshot {
 public:
  explicit InMemorySnapshotLoader(char* text) : text_(text) {}
  InMemorySnapshotLoader(const InMemorySnapshotLoader&) = delete;
  InMemorySnapshotLoader& operator=(const InMemorySnapshotLoader&) = delete;

  // A missing section loads as an empty list or a count of 0. Text that is
  // not JSON, or a member holding values of another kind than the snapshot
  // format has there, fails the load with a message; on failure the caller
  // still owns the loader.
  ParseResult LoadFromText();

 private:
  char* text_;
};

}  // namespace tamsel
