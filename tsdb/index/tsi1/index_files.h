// Several index files read as one, and their merge into one new index file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/pool/signal.h"
#include "tsdb/index.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/tsi1.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"

namespace vorn::tsi1 {

// What the file system says of a list of index files.
struct IndexFilesInfo {
  int64_t MaxSize = 0;  // the largest file
  int64_t Size = 0;     // the sum of the sizes
  int64_t ModTime = 0;  // the latest modification, nanoseconds since the epoch
};

// Open index files, newest first (the last is the oldest). The list does
// not own its files: the caller keeps them retained while it uses the list
// and anything read through it.
class IndexFiles : public std::vector<std::shared_ptr<IndexFile>> {
 public:
  using std::vector<std::shared_ptr<IndexFile>>::vector;

  std::vector<int64_t> IDs() const;
  void Retain() const;
  void Release() const;
  // The same files as Files, in the same order.
  tsi1::Files Files() const;

  // Every measurement of the files once, ascending, the newest file that
  // holds it deciding Deleted; null for an empty list.
  std::unique_ptr<tsi1::MeasurementIterator> MeasurementIterator() const;
  // The names of MeasurementIterator, copied, ascending; deleted ones too.
  std::vector<std::string> MeasurementNames() const;
  // The merged keys of the files that hold a tag block for the name; null
  // when none does. Never an error.
  Result<std::unique_ptr<tsi1::TagKeyIterator>> TagKeyIterator(std::string_view name) const;
  // The union of the files' series of the measurement.
  tsdb::SeriesIDIteratorPtr MeasurementSeriesIDIterator(std::string_view name) const;
  // A new set of the union of the files' series of the value; deleted marks
  // and tombstone sets are not consulted. The first error is returned.
  Result<std::shared_ptr<tsdb::SeriesIDSet>> TagValueSeriesIDSet(std::string_view name, std::string_view key,
                                                                 std::string_view value) const;
  // The size and modification time of each file's path; files that no
  // longer exist are skipped, any other failure is returned.
  Result<IndexFilesInfo> Stat() const;

  // Writes the merge of every file of the list to w as one index file and
  // sets *n to the bytes written, which on success is the file's length.
  // Every measurement, key and value appears once with the union of its
  // series, deleted exactly when the newest file that holds it says so; the
  // series and tombstone sets are combined from the oldest file to the
  // newest, so that the newest file that mentions a series decides. The
  // sketches hold the text keys of the series the series file still knows.
  //
  // The merged file holds what the files show together: where one of them
  // holds a measurement marked deleted, the keys and values that it and
  // older files of the list hold under the name are left out, and only
  // those of the newer files are written. older are the index files of the
  // partition older than the list and outside the merge, newest first:
  // what they hold under a measurement that the merge shows live again
  // above such a drop is written as deleted keys and values, so that the
  // merged file keeps hiding it once the drop itself is gone. The caller
  // keeps older retained for the call too.
  //
  // m and k (the target level's settings) are not used. Once cancel has
  // fired the merge stops with ErrCompactionInterrupted; on any error the
  // output is incomplete and is not to be used. The output goes through a
  // buffer of 4096 bytes (w itself when it is a buffered writer at least
  // that large), flushed before a successful return.
  Error CompactTo(bufio::WriteSink* w, const tsdb::SeriesFile* sfile, uint64_t m, uint64_t k,
                  const pool::Signal* cancel, int64_t* n, const IndexFiles& older = {}) const;

 private:
  struct indexCompactInfo {
    const pool::Signal* cancel = nullptr;
    std::map<std::string, TagBlockSection, std::less<>> tagSets;
  };
  // The tag block of one measurement of the merge, deleted there or not.
  Error writeTagsetTo(bufio::BufferedWriter& w, std::string_view name, bool deleted, const IndexFiles& older,
                      indexCompactInfo* info, int64_t* n) const;
  Error writeMeasurementBlockTo(bufio::BufferedWriter& w, indexCompactInfo* info, int64_t* n) const;
  // The combined series set S and tombstone set T.
  Error buildSeriesIDSets(std::shared_ptr<tsdb::SeriesIDSet>* s, std::shared_ptr<tsdb::SeriesIDSet>* t) const;
};

}  // namespace vorn::tsi1
