// What every file of a TSI partition offers its readers: the elements that
// expose one measurement, tag key or tag value of a file, the iterators that
// stream them in ascending byte order, and the merges that read the
// iterators of several files as one.
//
// Elements are views: an element returned by an iterator is valid only until
// that iterator's next step (index-file iterators reuse one element whose
// bytes point into the mapped file), and a merged element only until the
// merge's next step. The bytes an element hands out stay valid while its
// file stays open and retained. A value iterator obtained from a tag key
// element stays usable after the key iterator has moved on.
//
// Iterators, elements, merges and adapters belong to one reader and take no
// locks. Files guard their own state and may be read by many readers at
// once, each holding a reference (Retain) while it reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/estimator/estimator.h"
#include "pkg/estimator/hll/hll.h"
#include "tsdb/index.h"
#include "tsdb/series_set.h"

namespace vorn::tsi1 {

class TagValueIterator;

class MeasurementElem {
 public:
  virtual ~MeasurementElem() = default;
  // True for a tombstone.
  virtual bool Deleted() const = 0;
  virtual std::string_view Name() const = 0;
  // True when a drop of the measurement in this file hides what older
  // files hold under its name: a tombstone, or a measurement that a log
  // file dropped and has listed again since (live, with only what came
  // after the drop).
  virtual bool HidesOlder() const { return Deleted(); }
};

class TagKeyElem {
 public:
  virtual ~TagKeyElem() = default;
  virtual bool Deleted() const = 0;
  virtual std::string_view Key() const = 0;
  // The key's values in ascending order; never null for the element of a
  // single file (it may yield nothing).
  virtual std::unique_ptr<tsi1::TagValueIterator> TagValueIterator() const = 0;
};

class TagValueElem {
 public:
  virtual ~TagValueElem() = default;
  virtual bool Deleted() const = 0;
  virtual std::string_view Value() const = 0;
};

// Each Next returns the next element in strictly ascending bytewise order,
// or null at the end and on every later call. An element that cannot be
// read ends the walk there too; Err then tells why (for an index file's
// element, naming the file and the element's offset), and is empty after a
// walk that reached its end.
class MeasurementIterator {
 public:
  virtual ~MeasurementIterator() = default;
  virtual const MeasurementElem* Next() = 0;
  virtual Error Err() const { return Error(); }
};

class TagKeyIterator {
 public:
  virtual ~TagKeyIterator() = default;
  virtual const TagKeyElem* Next() = 0;
  virtual Error Err() const { return Error(); }
};

class TagValueIterator {
 public:
  virtual ~TagValueIterator() = default;
  virtual const TagValueElem* Next() = 0;
  virtual Error Err() const { return Error(); }
};

// Merges of the iterators of several files, given newest first and none of
// them null. Each step yields the smallest pending name once, as a merged
// element listing the elements of every source that holds it, in source
// order; the first of them (the newest file's) decides Deleted. Null for an
// empty list; a merge also over a single source. A source that stops with
// an error stops the merge with it.
std::unique_ptr<MeasurementIterator> MergeMeasurementIterators(std::vector<std::unique_ptr<MeasurementIterator>> itrs);
std::unique_ptr<TagKeyIterator> MergeTagKeyIterators(std::vector<std::unique_ptr<TagKeyIterator>> itrs);
std::unique_ptr<TagValueIterator> MergeTagValueIterators(std::vector<std::unique_ptr<TagValueIterator>> itrs);

// ---- Adapters to the shard-core name streams ------------------------------

// The names of the live elements of a TSI iterator; deleted elements are
// skipped, and the iterator's error ends the stream. A name is valid until
// the next call. Close does nothing.
class tsdbMeasurementIteratorAdapter final : public tsdb::MeasurementIterator {
 public:
  explicit tsdbMeasurementIteratorAdapter(std::unique_ptr<tsi1::MeasurementIterator> itr) : itr_(std::move(itr)) {}
  Result<std::optional<std::string_view>> Next() override;
  Error Close() override { return Error(); }

 private:
  std::unique_ptr<tsi1::MeasurementIterator> itr_;
};

class tsdbTagKeyIteratorAdapter final : public tsdb::TagKeyIterator {
 public:
  explicit tsdbTagKeyIteratorAdapter(std::unique_ptr<tsi1::TagKeyIterator> itr) : itr_(std::move(itr)) {}
  Result<std::optional<std::string_view>> Next() override;
  Error Close() override { return Error(); }

 private:
  std::unique_ptr<tsi1::TagKeyIterator> itr_;
};

class tsdbTagValueIteratorAdapter final : public tsdb::TagValueIterator {
 public:
  explicit tsdbTagValueIteratorAdapter(std::unique_ptr<tsi1::TagValueIterator> itr) : itr_(std::move(itr)) {}
  Result<std::optional<std::string_view>> Next() override;
  Error Close() override { return Error(); }

 private:
  std::unique_ptr<tsi1::TagValueIterator> itr_;
};

std::unique_ptr<tsdb::MeasurementIterator> NewTSDBMeasurementIteratorAdapter(
    std::unique_ptr<tsi1::MeasurementIterator> itr);
std::unique_ptr<tsdb::TagKeyIterator> NewTSDBTagKeyIteratorAdapter(std::unique_ptr<tsi1::TagKeyIterator> itr);
std::unique_ptr<tsdb::TagValueIterator> NewTSDBTagValueIteratorAdapter(std::unique_ptr<tsi1::TagValueIterator> itr);

// ---- Files ----------------------------------------------------------------

// A cardinality sketch and the sketch of what was tombstoned.
struct Sketches {
  std::unique_ptr<estimator::Sketch> sketch;
  std::unique_ptr<estimator::Sketch> tombstone;
};

// A new, empty HyperLogLog++ sketch of precision 16, the one every TSI
// structure uses.
std::unique_ptr<hll::Plus> NewSketch();

// The references readers hold on a file: Close waits until all are
// released. Any thread may retain and release.
class FileRefs {
 public:
  void Retain() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) zero_.notify_all();
  }
  // Returns once no reference is held.
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t n_ = 0;
};

// The read interface of one file of a partition: a log file or an index
// file. Elements and iterators it hands out follow the contract above;
// lookups answer null for what the file does not hold. The sets returned by
// SeriesIDSet and TombstoneSeriesIDSet are only read by callers (a log file
// hands out its live sets).
class File {
 public:
  virtual ~File() = default;

  // Waits until every reference is released, then frees the file's
  // resources.
  virtual Error Close() = 0;
  // The sequence number of the file's name; 0 when it carries none.
  virtual int64_t ID() const = 0;
  // 0 for a log file, the level of its name for an index file.
  virtual int Level() const = 0;
  virtual std::string Path() const = 0;
  virtual void Retain() = 0;
  virtual void Release() = 0;
  virtual int64_t Size() const = 0;
  // Estimated memory of the in-memory structures.
  virtual int64_t bytes() const = 0;

  // The file's entry for a measurement, live or tombstone.
  virtual std::unique_ptr<MeasurementElem> Measurement(std::string_view name) const = 0;
  // Whether the file lists, under the measurement, an ID that ss holds.
  virtual bool MeasurementHasSeries(const tsdb::SeriesIDSet& ss, std::string_view name) const = 0;
  // Every measurement, tombstones included, ascending.
  virtual std::unique_ptr<tsi1::MeasurementIterator> MeasurementIterator() const = 0;
  // The measurement's series IDs, ascending; null when it lists none.
  virtual tsdb::SeriesIDIteratorPtr MeasurementSeriesIDIterator(std::string_view name) const = 0;
  virtual Result<Sketches> MeasurementsSketches() const = 0;

  virtual std::unique_ptr<TagKeyElem> TagKey(std::string_view name, std::string_view key) const = 0;
  // Null when the file has no such measurement.
  virtual std::unique_ptr<tsi1::TagKeyIterator> TagKeyIterator(std::string_view name) const = 0;
  // The IDs under any value of the key.
  virtual Result<tsdb::SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name,
                                                                   std::string_view key) const = 0;
  virtual std::unique_ptr<TagValueElem> TagValue(std::string_view name, std::string_view key,
                                                 std::string_view value) const = 0;
  // Null when the file has no such key.
  virtual std::unique_ptr<tsi1::TagValueIterator> TagValueIterator(std::string_view name,
                                                                   std::string_view key) const = 0;
  // Null when no series carry the value.
  virtual Result<std::shared_ptr<tsdb::SeriesIDSet>> TagValueSeriesIDSet(std::string_view name,
                                                                         std::string_view key,
                                                                         std::string_view value) const = 0;

  // The IDs the file holds as present, and those it records as deleted.
  virtual Result<std::shared_ptr<tsdb::SeriesIDSet>> SeriesIDSet() const = 0;
  virtual Result<std::shared_ptr<tsdb::SeriesIDSet>> TombstoneSeriesIDSet() const = 0;
  virtual Result<Sketches> SeriesSketches() const = 0;
};

// How many of the files, newest first, hold tag keys and values of the
// measurement that count: those above the newest file whose drop of the
// measurement hides older files, and that file too when it has listed the
// measurement again since (a log file that took the drop and new series).
// The drop hides every key and value that older files hold under the name
// (an older file may still list them live, and a merge of such files may
// carry them under the tombstone); keys written again after the drop live
// in newer files, or in the log file of the drop itself.
template <typename FileList>
size_t FilesAboveMeasurementTombstone(const FileList& files, std::string_view name) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto e = files[i]->Measurement(name); e && e->HidesOlder()) return e->Deleted() ? i : i + 1;
  }
  return files.size();
}

// The merged keys of the measurement, and the merged values of one of its
// keys, that count in the files (newest first): those of the files above
// its newest drop. Null when none of them gives an iterator.
template <typename FileList>
std::unique_ptr<TagKeyIterator> ShownTagKeys(const FileList& files, std::string_view name) {
  std::vector<std::unique_ptr<TagKeyIterator>> itrs;
  const size_t end = FilesAboveMeasurementTombstone(files, name);
  for (size_t i = 0; i < end; ++i) {
    if (auto itr = files[i]->TagKeyIterator(name)) itrs.push_back(std::move(itr));
  }
  return MergeTagKeyIterators(std::move(itrs));
}

template <typename FileList>
std::unique_ptr<TagValueIterator> ShownTagValues(const FileList& files, std::string_view name, std::string_view key) {
  std::vector<std::unique_ptr<TagValueIterator>> itrs;
  const size_t end = FilesAboveMeasurementTombstone(files, name);
  for (size_t i = 0; i < end; ++i) {
    if (auto itr = files[i]->TagValueIterator(name, key)) itrs.push_back(std::move(itr));
  }
  return MergeTagValueIterators(std::move(itrs));
}

// Walks two ascending streams as one: fn gets each name once, with the
// element of each stream that holds it (null for a stream that does not),
// before either stream moves on. A stream is anything with Next (an
// element or null at the end) and Err; either may be null. nameOf gives
// the name of an element of either stream. fn's first error ends the walk.
template <typename A, typename B, typename NameOf, typename Fn>
Error walkTogether(A* a, B* b, NameOf nameOf, Fn&& fn) {
  auto* x = a ? a->Next() : nullptr;
  auto* y = b ? b->Next() : nullptr;
  while (x != nullptr || y != nullptr) {
    const int c = x == nullptr ? 1 : y == nullptr ? -1 : std::string_view(nameOf(*x)).compare(nameOf(*y));
    VORN_RETURN_IF_ERROR(fn(c <= 0 ? x : nullptr, c >= 0 ? y : nullptr));
    if (c <= 0) x = a->Next();
    if (c >= 0) y = b->Next();
  }
  VORN_RETURN_IF_ERROR(a ? a->Err() : Error());
  return b ? b->Err() : Error();
}

// Files in a chosen order (newest first in a partition's file sets).
class Files : public std::vector<std::shared_ptr<File>> {
 public:
  using std::vector<std::shared_ptr<File>>::vector;
  // The files' IDs in list order.
  std::vector<int64_t> IDs() const;
  // Retain and Release of every file, in list order.
  void Retain() const;
  void Release() const;
};

}  // namespace vorn::tsi1
