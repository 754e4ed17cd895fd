// The report-disk command: the disk use of the TSM files below a directory as
// a JSON document on standard output, per shard from file sizes alone, and
// with -detailed per measurement of each retention policy from the sizes of
// its blocks in the file indexes.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::reportdisk {

struct ShardDetails {
  int64_t size = 0;   // bytes of the shard's files
  int64_t files = 0;  // number of the shard's files
};

// Per-shard figures, visited in byte order of database, retention policy and
// shard id.
class ShardSizes {
 public:
  void AddTsmFileWithSize(const std::string& db, const std::string& rp, const std::string& id, int64_t size);
  void ForEach(
      const std::function<void(const std::string& db, const std::string& rp, const std::string& id,
                               const ShardDetails& d)>& fn) const;

  int64_t files = 0;
  int64_t shards = 0;
  int64_t totalSize = 0;

 private:
  std::map<std::string, std::map<std::string, std::map<std::string, ShardDetails>>> m;
};

struct MeasurementDetails {
  int64_t size = 0;  // bytes of the measurement's blocks
};

// Per-measurement figures of each retention policy, visited in byte order of
// database, retention policy and measurement name.
class MeasurementSizes {
 public:
  void AddSize(const std::string& db, const std::string& rp, std::string_view measurement, int64_t size);
  void ForEach(const std::function<void(const std::string& db, const std::string& rp,
                                        const std::string& measurement, const MeasurementDetails& d)>& fn) const;

 private:
  std::map<std::string, std::map<std::string, std::map<std::string, MeasurementDetails, std::less<>>>> m;
};

// Progress lines that overwrite each other on a terminal: each ends with a
// carriage return and is padded with blanks to the longest line so far. The
// writer must outlive the reporter.
class ProgressReporter {
 public:
  explicit ProgressReporter(std::ostream* w) : w_(w) {}
  void Report(std::string_view line);

 private:
  size_t maxLength_ = 0;
  std::ostream* w_;
};

// The JSON value of a shard id: bare when it reads as a signed 64-bit decimal
// and prints back exactly as written, else a JSON string.
std::string shardIDValue(const std::string& id);

struct Command {
  std::ostream* Stderr = nullptr;  // progress, diagnostics, timing; must outlive Run
  std::ostream* Stdout = nullptr;  // usage and the document; must outlive Run

  // Parses the flags (a flag error or -h ends the process with status 2),
  // then writes the document for the directory named by the first positional
  // argument. Fails when the tree cannot be walked; nothing is written to
  // Stdout then.
  Error Run(const std::vector<std::string>& args);

 private:
  void printUsage();

  std::string dir;
  std::string pattern;
  bool detailed = false;
};

}  // namespace vorn::reportdisk
