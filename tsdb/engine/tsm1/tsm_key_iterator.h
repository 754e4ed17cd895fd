// Merges the blocks of several TSM files into the blocks of one new file,
// key by key in ascending key order. Clean blocks leave as stored, without
// being decoded; blocks that overlap in time, carry tombstones, were partly
// consumed, or (unless `fast` is set) hold fewer than `size` points are
// decoded, merged by timestamp (on equal timestamps the later input wins),
// cut by their tombstones and re-encoded in chunks of `size` points.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tsdb/engine/tsm1/compact_iterators.h"
#include "tsdb/engine/tsm1/reader.h"

namespace vorn::tsm1 {

// The readers belong to the caller and must stay open while the iterator
// is in use (blocks that pass through are views into their mappings);
// `tsmFiles` names them position for position. Close closes the readers.
// Errors never stop the iteration: they are collected and returned by
// every later Read, and by Err.
std::unique_ptr<KeyIterator> NewTSMBatchKeyIterator(int size, bool fast, Interrupt interrupt,
                                                    std::vector<std::string> tsmFiles,
                                                    std::vector<TSMReader*> readers);

}  // namespace vorn::tsm1
