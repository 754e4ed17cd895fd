// The reporttsi command: the exact series cardinality of one database from
// the TSI indexes of its shards. It finds the shards by walking the database
// directory, opens the database's series file and every shard's index for
// reading only, counts each shard's series per measurement on a pool of
// workers, then prints the database summary (a series held by several
// shards counts once) and one table per shard in ascending shard ID order.
// Nothing on disk is created or changed.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/vorn_inspect/reporttsi/cardinality.h"
#include "pkg/errors/error.h"
#include "tsdb/index.h"
#include "tsdb/series_file.h"

namespace vorn::reporttsi {

// The shard ID of a directory name: the whole name is a signed 64-bit
// decimal (an optional sign, then digits), taken as an unsigned number.
std::optional<uint64_t> parseShardID(std::string_view name);

// Safe for one caller; the workers it starts meet only in the ways stated at
// the fields. Stdout and Stderr must outlive Run.
struct Command {
  std::ostream* Stderr = nullptr;  // the "No shards" notice and the series file's log
  std::ostream* Stdout = nullptr;  // the report, usage and flag messages

  // Parses the flags (a bad flag or -h ends the process with status 2),
  // finds the shards and reports on them.
  Error Run(const std::vector<std::string>& args);

  // ---- The steps of Run, with the state they share ----

  std::string dbPath;
  // The directory of each shard found by the walk.
  std::unordered_map<uint64_t, std::string> shardPaths;
  // The open index of each shard; owned by run. Filled before any worker
  // starts and only read while they run.
  std::unordered_map<uint64_t, tsdb::Index*> shardIdxs;
  // The records of each shard by measurement name. The outer map is filled
  // before the workers start; each inner map belongs to the one worker that
  // counts its shard.
  std::unordered_map<uint64_t, std::unordered_map<std::string, std::unique_ptr<cardinality>>> cardinalities;
  std::string seriesFilePath;
  // The database's series file; owned by run.
  tsdb::SeriesFile* sfile = nullptr;
  int64_t topN = 0;
  // Accepted for compatibility: the report is always by measurement.
  bool byMeasurement = true;
  int64_t concurrency = 1;

  // Opens the series file and every shard's index (ascending shard ID),
  // counts, prints, and closes the indexes in reverse order, then the
  // series file.
  Error run();
  // Counts every shard of shardIdxs, then prints the summary and the shard
  // tables; nothing is printed when a shard fails.
  Error countAndPrint();
  // Runs fn once for every shard of shardIdxs on workers() tasks and
  // returns the first failure received.
  Error calculateCardinalities(const std::function<Error(uint64_t shardID)>& fn);
  // The tasks that open and count shards: concurrency, at least one and at
  // most one per processor.
  size_t workers() const;
  // Counts one shard's series per measurement into its inner map.
  Error cardinalityByMeasurement(uint64_t shardID);
  // The database summary: every measurement's distinct series across the
  // shards, largest count first.
  Error printSummaryByMeasurement();
  // One shard's table; nothing for a shard without records.
  Error printShardByMeasurement(uint64_t shardID);
};

// A command on the process's standard output and error, with concurrency
// set to the number of processors the process may use.
Command NewCommand();

}  // namespace vorn::reporttsi
