/*
 * Pins down the message texts of the shared error values and checks that the listed values differ
 * from each other. A table pairs each listed error with its expected text, and one pass over it
 * does both checks. The assertions at the end are settled at compile time, so they can only fail
 * the build.
 */
#include "tsdb/errors.h"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine.h"
#include "tsdb/series_index.h"
#include "tsdb/series_partition.h"
#include "tsdb/series_segment.h"

namespace vorn::tsdb {
namespace {

TEST(Errors, TextsOfTheSharedErrorValues) {
  // The table is local to the test, so the errors are copied after the global values have been
  // initialised.
  const std::vector<std::pair<Error, std::string>> cases = {
      {ErrFormatNotFound, "format not found"},
      {ErrUnknownEngineFormat, "unknown engine format"},
      {ErrIndexClosing, "index is closing"},
      {ErrSeriesFileClosed, "tsdb: series file closed"},
      {ErrInvalidSeriesPartitionID, "tsdb: invalid series partition id"},
      {ErrInvalidSeriesIndex, "invalid series index"},
      {ErrSeriesPartitionClosed, "tsdb: series partition closed"},
      {ErrSeriesPartitionCompactionCancelled, "tsdb: series partition compaction cancelled"},
      {ErrInvalidSeriesSegment, "invalid series segment"},
      {ErrInvalidSeriesSegmentVersion, "invalid series segment version"},
      {ErrSeriesSegmentNotWritable, "series segment not writable"},
      {ErrFieldOverflow, "field overflow"},
      {ErrFieldTypeConflict, "field type conflict"},
      {ErrFieldNotFound, "field not found"},
      {ErrFieldUnmappedID, "field ID not mapped"},
      {ErrEngineClosed, "engine is closed"},
      {ErrShardDisabled, "shard is disabled"},
      {ErrUnknownFieldsFormat, "unknown field index format"},
      {ErrUnknownFieldType, "unknown field type"},
      {ErrShardNotIdle, "shard not idle"},
      {ErrShardNotFound, "shard not found"},
      {ErrStoreClosed, "store is closed"},
      {ErrShardDeletion, "shard is being deleted"},
      {ErrMultipleIndexTypes,
       "cannot delete data. DB contains shards using both inmem and tsi1 indexes. Please convert all shards to use "
       "the same index type to delete data."},
  };
  // j stays below i, so a pair is compared once: 24 entries give 276 comparisons.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.message(), cases[i].second);
    // Values are told apart by identity, not by text.
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(cases[i].first == cases[j].first) << cases[i].second;
  }
}

// The options are copied into every index and engine they are given to;
// the hooks they carry are shared by the copies.
static_assert(std::is_copy_constructible_v<EngineOptions>);
// Both types must keep at least one pure virtual method; implementing the last one in the base
// class would stop this file from compiling.
static_assert(std::is_abstract_v<Engine> && std::is_abstract_v<Index>);

}  // namespace
}  // namespace vorn::tsdb
