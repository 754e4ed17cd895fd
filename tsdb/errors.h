// Error values shared by the shard core, the indexes, the cache and the
// storage engine, compared by identity. The errors of the series file's
// formats and partitions live beside them (series_segment.h,
// series_index.h, series_partition.h).
#pragma once

#include "pkg/errors/error.h"

namespace vorn::tsdb {

// A value's kind differs from the kind already recorded for its field.
inline const Error ErrFieldTypeConflict = NewError("field type conflict");

// A field whose values have no known kind.
inline const Error ErrUnknownFieldType = NewError("unknown field type");

// A field set file that does not start with the field set magic.
inline const Error ErrUnknownFieldsFormat = NewError("unknown field index format");

// A series ID that no partition of the series file issues.
inline const Error ErrInvalidSeriesPartitionID = NewError("tsdb: invalid series partition id");

}  // namespace vorn::tsdb
