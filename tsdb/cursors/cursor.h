// Interfaces through which a reader pulls runs of typed values from a series,
// batch by batch. The storage engine implements them.
#pragma once

#include <cstdint>
#include <string>

#include "models/tags.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "tsdb/cursors/arrays.h"

namespace vorn::cursors {

// The work done by a cursor.
struct CursorStats {
  int64_t ScannedValues = 0;
  int64_t ScannedBytes = 0;

  void Add(const CursorStats& other) {
    ScannedValues += other.ScannedValues;
    ScannedBytes += other.ScannedBytes;
  }
};

// What a reader asks a cursor iterator for.
struct CursorRequest {
  std::string Name;  // measurement name
  models::Tags Tags;  // the series' tags
  std::string Field;  // field key
  bool Ascending = true;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual void Close() = 0;
  virtual Error Err() = 0;
  virtual CursorStats Stats() = 0;
};

// A cursor over one value type. Next returns the cursor's own result array,
// refilled with the next batch; the same array comes back on every call, so
// a batch must be consumed before the next call. A batch of length 0 means
// the cursor is exhausted.
template <typename ArrayT>
class TypedArrayCursor : public Cursor {
 public:
  virtual ArrayT* Next() = 0;
};

using FloatArrayCursor = TypedArrayCursor<FloatArray>;
using IntegerArrayCursor = TypedArrayCursor<IntegerArray>;
using UnsignedArrayCursor = TypedArrayCursor<UnsignedArray>;
using StringArrayCursor = TypedArrayCursor<StringArray>;
using BooleanArrayCursor = TypedArrayCursor<BooleanArray>;

class CursorIterator {
 public:
  virtual ~CursorIterator() = default;
  // The typed cursor for the series and field of the request, or null when
  // the shard does not know the measurement or field (no error either). The
  // cursor stays the iterator's: it is valid until the next call of Next or
  // the end of the iterator, which may re-aim the same cursor at the next
  // request. Read it and Close it before asking for the next one.
  virtual Result<Cursor*> Next(const context::Context& ctx, const CursorRequest& req) = 0;
  virtual CursorStats Stats() = 0;
};

}  // namespace vorn::cursors
