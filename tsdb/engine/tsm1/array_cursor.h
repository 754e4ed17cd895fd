// Cursors over one field of one series that merge the shard's cache with
// its TSM files in batches of up to cursors::DefaultMaxPointsPerBlock
// values, from a seek time to an end time, both inclusive: ascending from
// seek up to end, or descending from seek down to end. Where the cache and
// a file hold the same timestamp the cache's value is delivered.
//
// A cursor is made once and aimed at any number of reads in turn: reset,
// then Next until it returns an empty array, then Close. Its result array
// and decode buffer are made once and kept across reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "tsdb/cursors/arrays.h"
#include "tsdb/cursors/cursor.h"
#include "tsdb/engine/tsm1/cursor.h"
#include "tsdb/engine/tsm1/key_cursor.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

template <typename T, bool Ascending>
class arrayCursor final : public cursors::TypedArrayCursor<cursors::Array<T>> {
 public:
  using array = cursors::Array<T>;

  arrayCursor();
  ~arrayCursor() override { Close(); }
  arrayCursor(const arrayCursor&) = delete;
  arrayCursor& operator=(const arrayCursor&) = delete;

  // Aims the cursor at a new read. cacheValues are the key's cache values,
  // sorted by time with one value per timestamp; the key cursor, owned from
  // now on and possibly null for a key without files, must be positioned at
  // seek in the cursor's direction. A key cursor left from the previous
  // read is closed first.
  void reset(int64_t seek, int64_t end, Values cacheValues, std::unique_ptr<KeyCursor> keyCursor);

  // The cursor's own result array, refilled with the next batch: valid
  // until the next call, reset or Close. Empty once the read is done.
  array* Next() override;
  // Ends the read: releases the key cursor and its files and drops the
  // values still held.
  void Close() override;
  // The first failed batch read of the current read. After it the files
  // deliver nothing more; the cache's values still are.
  Error Err() override { return err_; }
  cursors::CursorStats Stats() override { return {}; }

 private:
  // Moves to the key cursor's next batch; a failure is kept and leaves the
  // batch empty, which ends the file side.
  void nextTSM();
  void readTSM();
  // The position of the first (ascending) or last (descending) element of
  // a batch of n elements; outside [0, n) when it is empty.
  static int batchStart(int n) { return Ascending ? 0 : n - 1; }

  struct {
    Values values;
    int pos = 0;
  } cache_;
  struct {
    array buf;  // the current batch, and the key cursor's decode buffer
    int pos = 0;
    std::unique_ptr<KeyCursor> keyCursor;
  } tsm_;
  int64_t end_ = 0;
  array res_;
  Error err_;
};

using floatArrayAscendingCursor = arrayCursor<double, true>;
using floatArrayDescendingCursor = arrayCursor<double, false>;
using integerArrayAscendingCursor = arrayCursor<int64_t, true>;
using integerArrayDescendingCursor = arrayCursor<int64_t, false>;
using unsignedArrayAscendingCursor = arrayCursor<uint64_t, true>;
using unsignedArrayDescendingCursor = arrayCursor<uint64_t, false>;
using stringArrayAscendingCursor = arrayCursor<std::string, true>;
using stringArrayDescendingCursor = arrayCursor<std::string, false>;
using booleanArrayAscendingCursor = arrayCursor<bool, true>;
using booleanArrayDescendingCursor = arrayCursor<bool, false>;

}  // namespace vorn::tsm1
