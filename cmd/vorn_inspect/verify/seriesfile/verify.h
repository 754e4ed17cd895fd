// The series-file verifier: checks one series file on disk in four levels,
// the series file (a directory of partitions), each partition (segments and
// an index file), each segment entry by entry, and each partition's index
// against what its segments say. Partitions are verified in parallel.
//
// Every level returns a verdict and an error. Problems in the data are
// logged at level error and make the verdict "not valid"; errors report a
// directory that cannot be listed, a segment that cannot be opened for the
// index check, or a segment or index file that is not a regular file.
// Nothing is written: segments and index files are mapped read-only as they
// are, and the index is brought up to date in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "logger/logger.h"
#include "pkg/errors/error.h"
#include "pkg/pool/signal.h"
#include "tsdb/series_index.h"

namespace vorn::seriesfile {

// One level's outcome.
struct verifyResult {
  bool valid = false;
  Error err;
};

// What the segments of a partition say about one series ID.
struct IDData {
  int64_t Offset = 0;  // of the ID's insert entry, as tsdb::JoinSeriesOffset forms it
  std::string Key;     // a copy of the entry's binary series key
  bool Deleted = false;  // a tombstone of the ID was seen
};

using IDMap = std::unordered_map<uint64_t, IDData>;

// A cursor over a segment's bytes: the bytes consumed and those not yet.
struct buffer {
  int64_t offset = 0;
  std::string_view data;

  // Drops n bytes from the front; fails with "unable to advance %d bytes: %d
  // remaining" and changes nothing when fewer remain.
  Error advance(int64_t n);
};

inline buffer newBuffer(std::string_view data) { return buffer{0, data}; }

// Passed and copied by value: each level works on a copy of its own with
// more logger fields. The logger is shared by all workers.
struct Verify {
  // Workers for the partitions of one series file (at least one runs).
  int Concurrent = 1;
  logger::Logger Logger;
  // The cancellation signal of the series file being verified; none until
  // VerifySeriesFile makes one.
  std::shared_ptr<pool::Signal> done;

  verifyResult VerifySeriesFile(const std::string& filePath) const;
  verifyResult VerifyPartition(const std::string& partitionPath) const;
  // Walks one segment file, recording its IDs in ids when given.
  verifyResult VerifySegment(const std::string& segmentPath, IDMap* ids) const;
  // Compares the index file at indexPath, brought up to date from the open
  // segments, with ids.
  verifyResult VerifyIndex(const std::string& indexPath, tsdb::SeriesSegments segments, const IDMap& ids) const;

 private:
  bool cancelled() const { return done != nullptr && done->Fired(); }
  // The levels inside their guards. verifySeriesFile keeps its verdict in
  // *out as it goes, so that a caught failure leaves an error already set.
  verifyResult verifySeriesFile(const std::string& filePath, verifyResult* out);
  verifyResult verifyPartition(const std::string& partitionPath) const;
  verifyResult walkSegment(uint16_t segmentID, buffer* buf, IDMap* ids) const;
  verifyResult verifyIndex(const std::string& indexPath, tsdb::SeriesSegments segments, const IDMap& ids) const;
};

// A verifier with one worker per processor and a logger that discards.
Verify NewVerify();


}  // namespace vorn::seriesfile
