// The file set: the read view of one index partition at one moment, its log
// files and index files in one list, newest first, read as one.
//
// The order of the list is the order of change: every file holds changes
// made after those of every file behind it. The first file that knows an
// element speaks for it; a file's series tombstones remove the series that
// it and older files list, never what newer files list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/index.h"
#include "tsdb/index/tsi1/file_names.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/index_files.h"
#include "tsdb/index/tsi1/log_file.h"
#include "tsdb/index/tsi1/tsi1.h"
#include "tsdb/series_file.h"
#include "vornql/ast.h"

namespace vorn::tsi1 {

// A set never changes once built, so any number of threads read it at once.
// It does not own its files: the partition (or the tool that opened them)
// does, and keeps them open while any set that holds them is retained.
// Retaining a set retains each of its files once. Elements and views read
// through a set are valid while it stays retained.
class FileSet {
 public:
  // levels is the partition's, shared and not copied (null for loose files
  // read by a tool); it and sfile must outlive the set.
  FileSet(const std::vector<CompactionLevel>* levels, tsdb::SeriesFile* sfile, tsi1::Files files)
      : levels_(levels), sfile_(sfile), files_(std::move(files)) {}
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // Retain and Release of every file, in list order.
  void Retain() const;
  void Release() const;
  // Closes every file in list order, all of them also after a failure;
  // returns the first failure.
  Error Close() const;

  tsdb::SeriesFile* SeriesFile() const { return sfile_; }
  // New sets with the same levels and series file; this one is unchanged
  // and nothing is retained. MustReplace swaps a run of files, given in
  // list order and compared by identity, for one file; a broken run stops
  // the program.
  std::shared_ptr<FileSet> PrependLogFile(std::shared_ptr<LogFile> f) const;
  std::shared_ptr<FileSet> MustReplace(const tsi1::Files& oldFiles, std::shared_ptr<File> newFile) const;

  // The sum of the files' sizes and the manifest's size (kept at 0).
  int64_t Size() const;
  int64_t bytes() const;
  // The largest file ID; 0 for an empty set.
  int64_t MaxID() const;
  const tsi1::Files& Files() const { return files_; }
  std::vector<std::shared_ptr<LogFile>> LogFiles() const;
  tsi1::IndexFiles IndexFiles() const;
  // The newest run of index files of the level at the old end of the list:
  // walking from the oldest file, files of higher levels are passed over
  // until the first file of the level is collected; after that any other
  // level ends the run, as does a lower level at any point. Newest first;
  // none for level 0.
  tsi1::IndexFiles LastContiguousIndexFilesByLevel(int level) const;
  // The files after f in the list, those older than it, newest first, and
  // the index files among them; none when f is not in the set.
  tsi1::Files FilesOlderThan(const std::shared_ptr<File>& f) const;
  tsi1::IndexFiles IndexFilesOlderThan(const std::shared_ptr<File>& f) const;

  // The newest file's entry decides: none when it is deleted or no file
  // has one.
  std::unique_ptr<MeasurementElem> Measurement(std::string_view name) const;
  bool HasTagKey(std::string_view name, std::string_view key) const;
  bool HasTagValue(std::string_view name, std::string_view key, std::string_view value) const;

  // Merges of the files' iterators, deleted entries yielded with their mark;
  // none when no file gives an iterator.
  std::unique_ptr<tsi1::MeasurementIterator> MeasurementIterator() const;
  std::unique_ptr<tsi1::TagKeyIterator> TagKeyIterator(std::string_view name) const;
  std::unique_ptr<tsi1::TagValueIterator> TagValueIterator(std::string_view name, std::string_view key) const;

  // The series the files list under the measurement, key or value, each
  // file's tombstones applied to what it and older files list; a set
  // iterator. The first two give none when no file gives an iterator; the
  // value's iterator is never none. The first read error ends the call.
  Result<tsdb::SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view name) const;
  Result<tsdb::SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name, std::string_view key) const;
  Result<tsdb::SeriesIDIteratorPtr> TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                             std::string_view value) const;

  // The live tag keys of the measurement that pass a condition on _tagKey:
  // every live key for no expression; none when the expression says
  // nothing about _tagKey.
  Result<std::optional<StringSet>> MeasurementTagKeysByExpr(std::string_view name,
                                                           const vornql::ExprPtr& expr) const;

  // The files' sketches merged.
  Result<Sketches> MeasurementsSketches() const;
  Result<Sketches> SeriesSketches() const;
  // The failure, in set order, that merging the measurement or series
  // sketches would meet: only the index files' stored sketches are read (a
  // log file computes its own and cannot fail).
  Error StoredSketchesError(bool measurements) const;

 private:
  StringSet tagKeysByFilter(std::string_view name, vornql::Token op, std::string_view value,
                            const vornql::Regex* pattern) const;
  template <typename Get>
  Result<tsdb::SeriesIDIteratorPtr> maskedSeries(Get&& get) const;

  // A file's tombstone set as maskedSeries reads it, or its failure. An
  // index file's set is decoded once and never changes, nor does that of a
  // log file opened read-only: whether it is empty is known then. Another
  // log file's is its live set.
  struct tombstones {
    Result<std::shared_ptr<tsdb::SeriesIDSet>> set;
    bool live = false;
    bool empty = false;
  };
  // Every file's, fetched when first asked for and kept with the set.
  const std::vector<tombstones>& fileTombstones() const;

  const std::vector<CompactionLevel>* levels_;
  tsdb::SeriesFile* sfile_;
  tsi1::Files files_;
  int64_t manifestSize_ = 0;
  mutable std::once_flag tombstonesOnce_;
  mutable std::vector<tombstones> tombstones_;
};

std::shared_ptr<FileSet> NewFileSet(const std::vector<CompactionLevel>* levels, tsdb::SeriesFile* sfile,
                                    tsi1::Files files);

// ---- Readers that hold a retained set ------------------------------------------

// Releases a retained set once, on the first Close or, failing that, when
// destroyed; any thread may close.
class fileSetHold {
 public:
  explicit fileSetHold(std::shared_ptr<FileSet> fs) : fs_(std::move(fs)) {}
  ~fileSetHold() { Release(); }
  fileSetHold(const fileSetHold&) = delete;
  fileSetHold& operator=(const fileSetHold&) = delete;
  void Release() {
    if (!released_.exchange(true) && fs_) fs_->Release();
  }

 private:
  std::atomic<bool> released_{false};
  std::shared_ptr<FileSet> fs_;
};

// A wrapper passes the wrapped iterator's answers through; Close releases
// the set the first time and closes the wrapped iterator every time.
template <typename Base>
class fileSetIterator : public Base {
 public:
  fileSetIterator(std::shared_ptr<FileSet> fs, std::unique_ptr<Base> itr) : hold_(std::move(fs)), itr_(std::move(itr)) {}
  decltype(std::declval<Base&>().Next()) Next() override { return itr_->Next(); }
  Error Close() override {
    hold_.Release();
    return itr_->Close();
  }

 protected:
  fileSetHold hold_;
  std::unique_ptr<Base> itr_;
};

using fileSetSeriesIDIterator = fileSetIterator<tsdb::SeriesIDIterator>;
using fileSetMeasurementIterator = fileSetIterator<tsdb::MeasurementIterator>;
using fileSetTagKeyIterator = fileSetIterator<tsdb::TagKeyIterator>;
using fileSetTagValueIterator = fileSetIterator<tsdb::TagValueIterator>;

// Also hands out the wrapped iterator's set.
class fileSetSeriesIDSetIterator final : public fileSetIterator<tsdb::SeriesIDSetIterator> {
 public:
  using fileSetIterator<tsdb::SeriesIDSetIterator>::fileSetIterator;
  std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() const override { return itr_->SeriesIDSet(); }
};

// Hands the retained set fs to a reader of itr. No iterator releases fs and
// gives none; a set iterator stays a set iterator.
tsdb::SeriesIDIteratorPtr newFileSetSeriesIDIterator(std::shared_ptr<FileSet> fs, tsdb::SeriesIDIteratorPtr itr);
std::unique_ptr<tsdb::MeasurementIterator> newFileSetMeasurementIterator(
    std::shared_ptr<FileSet> fs, std::unique_ptr<tsdb::MeasurementIterator> itr);
std::unique_ptr<tsdb::TagKeyIterator> newFileSetTagKeyIterator(std::shared_ptr<FileSet> fs,
                                                               std::unique_ptr<tsdb::TagKeyIterator> itr);
std::unique_ptr<tsdb::TagValueIterator> newFileSetTagValueIterator(std::shared_ptr<FileSet> fs,
                                                                   std::unique_ptr<tsdb::TagValueIterator> itr);

}  // namespace vorn::tsi1
