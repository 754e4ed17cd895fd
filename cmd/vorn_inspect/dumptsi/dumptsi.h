// The dumptsi command: lists the series of a database's series file and the
// measurements, tag keys, tag values and tag-value series held in the TSI
// index and log files of one index directory or of loose ".tsi" and ".tsl"
// files, or, without a listing flag, summarises every file.
//
// Everything is opened for reading only: the command creates, rewrites,
// removes and compacts nothing, in the index, the loose files or the series
// file.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/tabwriter/tabwriter.h"
#include "tsdb/index/tsi1/file_set.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/log_file.h"
#include "tsdb/series_file.h"
#include "vornql/regex.h"

namespace vorn::dumptsi {

struct Command {
  std::ostream* Stderr = nullptr;  // the series file's log; must outlive Run
  std::ostream* Stdout = nullptr;  // listings, summaries, usage; must outlive Run
  // Threads that render the listings side by side; 0 means one per
  // processor, and no more than that are started. The output does not
  // depend on it.
  int Workers = 0;

  // Parses the flags (a bad flag or -h ends the process with status 2),
  // compiles the filters, checks -series-file and the paths, then dumps.
  // Without a path prints a notice and the usage and succeeds.
  Error Run(const std::vector<std::string>& args);

  // Writes the usage text to Stdout.
  void printUsage() const;

 private:
  Error run();
  // Opens the index directory read-only, or the loose files, which come
  // back in a retained set. The series file must outlive what it returns.
  struct opened;
  Result<opened> readFileSet(tsdb::SeriesFile* sfile) const;

  class orderedOutput;
  // The threads of the listings, at least one.
  unsigned workers() const;
  Error printSeries(const tsdb::SeriesFile& sfile) const;
  // The nested listing of fs: its text goes to out in order, the values'
  // parts rendered by out's workers.
  Error printMeasurements(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs) const;
  void printTagKeys(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs, std::string_view name,
                    orderedOutput& out) const;
  void printTagValues(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs, std::string_view name,
                      std::string_view key, orderedOutput& out) const;
  // The lines of one value and, with -tag-value-series, of its series,
  // through tw, a flushed column writer over out (flushed again after).
  Error printTagValue(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs, std::string_view name,
                      std::string_view key, std::string_view value, bool deleted, tabwriter::Writer& tw,
                      std::ostream& out) const;
  Error printTagValueSeries(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs, std::string_view name,
                            std::string_view key, std::string_view value, tabwriter::Writer& tw,
                            std::ostream& out) const;
  bool matchSeries(std::string_view name, const models::Tags& tags) const;
  // The series listing, then each partition's listing or summaries, in
  // partition order; closes the index.
  Error printIndex(const tsdb::SeriesFile& sfile, tsi1::Index* index) const;
  // The listing of fs, or the summaries of its files without a listing flag.
  Error printFileSet(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs) const;

  Error printFileSummaries(const tsi1::FileSet& fs) const;
  Error printLogFileSummary(const tsi1::LogFile& f) const;
  Error printIndexFileSummary(const tsi1::IndexFile& f) const;

  std::string seriesFilePath;
  std::vector<std::string> paths;
  bool showSeries = false;
  bool showMeasurements = false;
  bool showTagKeys = false;
  bool showTagValues = false;
  bool showTagValueSeries = false;
  vornql::RegexPtr measurementFilter;
  vornql::RegexPtr tagKeyFilter;
  vornql::RegexPtr tagValueFilter;
};

// The counts of an index file's summary: its measurement elements and their
// series, its tag keys and values and the values' series. A series list size
// is the length of the element's delta-encoded IDs; bitmap-encoded IDs add 0.
struct IndexFileCounts {
  uint64_t measurements = 0;
  uint64_t measurementSeries = 0;
  uint64_t measurementSeriesSize = 0;
  uint64_t tagKeys = 0;
  uint64_t tagValues = 0;
  uint64_t valueSeries = 0;
  uint64_t valueSeriesSize = 0;
};

// Walks every measurement element of an open index file (deleted ones
// included), and for each the key and value elements of its tag block, in
// stored order. An element that does not fit its block fails the walk with
// an error naming the file and the element's offset in it. The file stays
// open and retained by the caller meanwhile.
Result<IndexFileCounts> CountIndexFile(const tsi1::IndexFile& f);

// A byte count in the largest of b, kb, mb, gb and tb (powers of 1024) that
// keeps it below 1024, tb at most, with one decimal: "1.5kb", "1024.0tb".
std::string formatSize(uint64_t v);

}  // namespace vorn::dumptsi
