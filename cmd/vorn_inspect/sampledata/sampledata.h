// A generator of sample storage directories for tests, benchmarks and the
// demonstration run: TSM files with tombstones, laid out by database,
// retention policy and shard, and the databases' series files, written
// through the project's own writers.
//
// The same options always give the same bytes: every value comes from a
// fixed-seed generator, and times start at a fixed instant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::sampledata {

struct Options {
  uint64_t seed = 20260101;
  // Hosts per shard; each host is one series per field of the "cpu"
  // measurement (fields of all five value kinds).
  int hosts = 2;
  // Points per series and TSM file.
  int points = 2500;
  // TSM files per shard (generations 1, 2, ...).
  int files_per_shard = 2;
  // Points per block.
  int block_points = 1000;
  // Float values with random mantissas, which compress poorly, instead of a
  // smooth walk: for large data sets measured by size.
  bool noisy = false;
};

// The shard directories written below DIR/data, in this order.
struct ShardDir {
  std::string db, rp, id;
};
std::vector<ShardDir> Shards();

// Writes DIR/data/<db>/<rp>/<shard>/<generation>-<sequence>.tsm for every
// shard of Shards(), and a tombstone file beside the first TSM file of each
// shard deleting part of one series. Directories are created as needed;
// existing files of the same names are replaced.
Error Generate(const std::string& dir, const Options& opts = {});

// Writes the WAL segments of every shard of Shards() through the WAL below
// DIR/wal/<db>/<rp>/<shard>: one segment per shard holding points of the
// first host's "usage" field after the last TSM file's points (a series both
// in the TSM files and in the WAL), and of a "mem" series per host that only
// the WAL holds.
Error GenerateWAL(const std::string& dir, const Options& opts = {});

// Writes the series file of each database of Shards(), DIR/data/<db>/_series
// with its eight partition directories, holding the series of the TSM keys
// Generate writes for that database.
Error GenerateSeriesFiles(const std::string& dir, const Options& opts = {});

// Writes a series file at path holding the given binary series keys, each
// in its partition, in batches through the series partitions. Keys already
// there keep their IDs.
Error WriteSeriesFile(const std::string& path, std::span<const std::string> keys);

// The binary series keys of a database's sample data.
std::vector<std::string> SampleSeriesKeys(const Options& opts = {});

// The paths of the TSM files Generate writes, in walk order.
std::vector<std::string> TSMFiles(const std::string& dir, const Options& opts = {});

// One block of a hand-made TSM file.
struct Block {
  std::string key;
  int64_t min = 0, max = 0;
  std::vector<uint8_t> data;  // type byte first
};

// Writes a TSM file holding the blocks in the order given (keys ascending).
Error WriteTSMFile(const std::string& path, const std::vector<Block>& blocks);

// One encoded block of each value kind; times and values pair up.
Result<std::vector<uint8_t>> FloatBlock(std::span<const int64_t> times, std::span<const double> values);
Result<std::vector<uint8_t>> IntegerBlock(std::span<const int64_t> times, std::span<const int64_t> values);
Result<std::vector<uint8_t>> UnsignedBlock(std::span<const int64_t> times, std::span<const uint64_t> values);
Result<std::vector<uint8_t>> BooleanBlock(std::span<const int64_t> times, const std::vector<bool>& values);
Result<std::vector<uint8_t>> StringBlock(std::span<const int64_t> times, const std::vector<std::string>& values);

}  // namespace vorn::sampledata
