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

inline const Error ErrFormatNotFound = NewError("format not found");
inline const Error ErrUnknownEngineFormat = NewError("unknown engine format");
// An index read or write met an index that is closing.
inline const Error ErrIndexClosing = NewError("index is closing");
inline const Error ErrSeriesFileClosed = NewError("tsdb: series file closed");
// A series ID that no partition of the series file issues.
inline const Error ErrInvalidSeriesPartitionID = NewError("tsdb: invalid series partition id");
inline const Error ErrFieldOverflow = NewError("field overflow");
inline const Error ErrFieldNotFound = NewError("field not found");
inline const Error ErrFieldUnmappedID = NewError("field ID not mapped");
inline const Error ErrEngineClosed = NewError("engine is closed");
// A delete's condition that names fields: deletes select by tags and time only.
inline const Error ErrFieldsInDeleteCondition = NewError("fields not supported in WHERE clause during deletion");
inline const Error ErrShardDisabled = NewError("shard is disabled");
inline const Error ErrShardNotIdle = NewError("shard not idle");
inline const Error ErrShardNotFound = NewError("shard not found");
inline const Error ErrStoreClosed = NewError("store is closed");
inline const Error ErrShardDeletion = NewError("shard is being deleted");
inline const Error ErrMultipleIndexTypes = NewError(
    "cannot delete data. DB contains shards using both inmem and tsi1 indexes. Please convert all shards to use the "
    "same index type to delete data.");

}  // namespace vorn::tsdb
