// The interface of a shard's index, and the streams that index reads yield: ascending series IDs (each with the
// condition that its points must still pass) and ascending byte strings
// (measurement names, tag keys, tag values); the simple streams over lists
// and sets; and the combinators that merge the streams of several indexes
// and intersect, unite and subtract those of a condition's branches.
//
// The contract of every stream:
// - Next yields its items in strictly ascending order. After the last one it
//   gives the end (ID 0, or no name) with no error, and keeps giving it. A
//   failure is returned as an error, with no item.
// - Streams are owned by std::unique_ptr, and a null pointer is a stream that
//   yields nothing; every consumer and combinator takes one as empty.
// - A combinator owns its inputs and closes them when it is closed; closing
//   a second time does nothing. A stream is read by one consumer at a time
//   and takes no lock of its own.
// - A name is a view valid until the stream's next step or Close; a name
//   stream over names of its inputs hands them on without copying.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "models/tags.h"
#include "pkg/errors/error.h"
#include "pkg/estimator/estimator.h"
#include "tsdb/shard.h"
#include "vornql/ast.h"
#include "vornql/regex.h"

namespace vorn::tsdb {

class SeriesFile;
class SeriesIDSet;

// Something that holds resources until it is closed.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// ---- Series-ID streams -------------------------------------------------------

// One series of a stream. Expr is the condition its points must still pass;
// null means none. ID 0 names no series and ends a stream.
struct SeriesIDElem {
  uint64_t SeriesID = 0;
  vornql::ExprPtr Expr;
};

class SeriesIDIterator {
 public:
  virtual ~SeriesIDIterator() = default;
  // The next element; ID 0 at the end.
  virtual Result<SeriesIDElem> Next() = 0;
  virtual Error Close() = 0;
};

using SeriesIDIteratorPtr = std::unique_ptr<SeriesIDIterator>;

// A stream that also offers the whole set of its IDs, so that combinators
// can work on sets instead of walking.
class SeriesIDSetIterator : public SeriesIDIterator {
 public:
  virtual std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() const = 0;
};

// The stream as a set stream, or null when it is none or not one.
inline SeriesIDSetIterator* AsSeriesIDSetIterator(SeriesIDIterator* itr) {
  return dynamic_cast<SeriesIDSetIterator*>(itr);
}

// ---- Series streams ----------------------------------------------------------

// One series with its name and tags.
class SeriesElem {
 public:
  virtual ~SeriesElem() = default;
  virtual std::string_view Name() const = 0;
  virtual const models::Tags& Tags() const = 0;
  virtual bool Deleted() const = 0;
  virtual vornql::ExprPtr Expr() const = 0;
};

class SeriesIterator {
 public:
  virtual ~SeriesIterator() = default;
  // The next series, valid until the next call; null at the end.
  virtual Result<const SeriesElem*> Next() = 0;
  virtual Error Close() = 0;
};

// ---- Name streams ------------------------------------------------------------

// A stream of byte strings in ascending bytewise order. Kind tells the
// streams of measurement names, tag keys and tag values apart.
template <typename Kind>
class NameIterator {
 public:
  virtual ~NameIterator() = default;
  // The next string, valid until the next Next or Close; none at the end.
  // An empty string is a value like any other.
  virtual Result<std::optional<std::string_view>> Next() = 0;
  virtual Error Close() = 0;
};

struct MeasurementNames {};
struct TagKeyNames {};
struct TagValueNames {};
using MeasurementIterator = NameIterator<MeasurementNames>;
using TagKeyIterator = NameIterator<TagKeyNames>;
using TagValueIterator = NameIterator<TagValueNames>;

// ---- Lists of streams --------------------------------------------------------

// Streams owned together. Close closes every member in list order, also
// after one failed, and returns the first failure; a second Close does
// nothing.
template <typename T>
class IteratorList final : public Closer {
 public:
  IteratorList() = default;
  explicit IteratorList(std::vector<std::unique_ptr<T>> items) : items_(std::move(items)) {}
  IteratorList(IteratorList&&) noexcept = default;
  IteratorList& operator=(IteratorList&&) noexcept = default;

  Error Close() override {
    Error first;
    for (auto& itr : items_) {
      if (itr == nullptr) continue;
      Error err = itr->Close();
      if (err && !first) first = err;
    }
    items_.clear();
    return first;
  }

  // A new list of the members that are present, in their order.
  IteratorList filterNonNil() && {
    std::vector<std::unique_ptr<T>> out;
    for (auto& itr : items_) {
      if (itr != nullptr) out.push_back(std::move(itr));
    }
    items_.clear();
    return IteratorList(std::move(out));
  }

  void push_back(std::unique_ptr<T> itr) { items_.push_back(std::move(itr)); }
  void reserve(size_t n) { items_.reserve(n); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::unique_ptr<T>& operator[](size_t i) { return items_[i]; }
  const std::unique_ptr<T>& operator[](size_t i) const { return items_[i]; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::vector<std::unique_ptr<T>>& items() { return items_; }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

using SeriesIDIterators = IteratorList<SeriesIDIterator>;
using SeriesIDSetIterators = IteratorList<SeriesIDSetIterator>;
using MeasurementIterators = IteratorList<MeasurementIterator>;
using TagKeyIterators = IteratorList<TagKeyIterator>;
using TagValueIterators = IteratorList<TagValueIterator>;

// ---- Simple streams ----------------------------------------------------------

// The IDs of a list, which the caller has sorted ascending; no conditions.
class SeriesIDSliceIterator final : public SeriesIDSetIterator {
 public:
  explicit SeriesIDSliceIterator(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
  Result<SeriesIDElem> Next() override;
  Error Close() override { return Error(); }
  // A new set of the IDs not yet yielded, each cut to its low 32 bits.
  std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() const override;

 private:
  std::vector<uint64_t> ids_;
  size_t pos_ = 0;
};

std::unique_ptr<SeriesIDSliceIterator> NewSeriesIDSliceIterator(std::vector<uint64_t> ids);

// A stream over the members of a set, walked without the set's lock: the
// set must not change while the stream is in use. closer, when given, is
// closed by the stream's Close. None for a null set.
std::unique_ptr<SeriesIDSetIterator> NewSeriesIDSetIterator(std::shared_ptr<SeriesIDSet> ss);
std::unique_ptr<SeriesIDSetIterator> NewSeriesIDSetIteratorWithCloser(std::shared_ptr<SeriesIDSet> ss,
                                                                      std::unique_ptr<Closer> closer);

// The members as set streams, taking them over, when the list is not empty
// and every member is one; otherwise none, and the list is left as it was.
std::optional<SeriesIDSetIterators> NewSeriesIDSetIterators(SeriesIDIterators& itrs);

// A stream over names that the caller has sorted ascending.
template <typename Kind>
class NameSliceIterator final : public NameIterator<Kind> {
 public:
  explicit NameSliceIterator(std::vector<std::string> names) : names_(std::move(names)) {}
  Result<std::optional<std::string_view>> Next() override {
    if (pos_ >= names_.size()) return std::nullopt;
    return std::string_view(names_[pos_++]);
  }
  Error Close() override { return Error(); }

 private:
  std::vector<std::string> names_;
  size_t pos_ = 0;
};

inline std::unique_ptr<MeasurementIterator> NewMeasurementSliceIterator(std::vector<std::string> names) {
  return std::make_unique<NameSliceIterator<MeasurementNames>>(std::move(names));
}
inline std::unique_ptr<TagKeyIterator> NewTagKeySliceIterator(std::vector<std::string> keys) {
  return std::make_unique<NameSliceIterator<TagKeyNames>>(std::move(keys));
}
inline std::unique_ptr<TagValueIterator> NewTagValueSliceIterator(std::vector<std::string> values) {
  return std::make_unique<NameSliceIterator<TagValueNames>>(std::move(values));
}

// ---- Filter and adapters -----------------------------------------------------

// Skips the IDs that sfile reports deleted; none for a null input. sfile
// must outlive the stream.
SeriesIDIteratorPtr FilterUndeletedSeriesIDIterator(const SeriesFile* sfile, SeriesIDIteratorPtr itr);

// Puts expr on every element in place of the element's own condition; none
// for a null input.
SeriesIDIteratorPtr newSeriesIDExprIterator(SeriesIDIteratorPtr itr, vornql::ExprPtr expr);

// The series of the IDs with their names, tags and deleted marks; IDs whose
// key sfile does not know are skipped. sfile must outlive the stream; the
// names and tags are views of its segments.
std::unique_ptr<SeriesIterator> NewSeriesIteratorAdapter(const SeriesFile* sfile, SeriesIDIteratorPtr itr);

// ---- Combinators -------------------------------------------------------------
// Each takes its inputs over. When every input is a set stream the result is
// one set operation and again a set stream, whose elements carry no
// conditions.

// The IDs of all inputs, each once. Of inputs that hold the same ID, the
// element of the earliest one is yielded. An empty list gives none, a list
// of one that member itself.
SeriesIDIteratorPtr MergeSeriesIDIterators(SeriesIDIterators itrs);

// IDs in both; the condition of an ID is the folded AND of both sides'
// (either one when the other has none). None when either side is none (the
// other is closed).
SeriesIDIteratorPtr IntersectSeriesIDIterators(SeriesIDIteratorPtr itr0, SeriesIDIteratorPtr itr1);

// IDs in either; an ID in both carries the folded OR of both conditions when
// both have one, else none. A none side gives the other side itself.
SeriesIDIteratorPtr UnionSeriesIDIterators(SeriesIDIteratorPtr itr0, SeriesIDIteratorPtr itr1);

// IDs of the left side absent from the right, with their left conditions.
// None when the left side is none (the right is closed); the left itself
// when the right is none.
SeriesIDIteratorPtr DifferenceSeriesIDIterators(SeriesIDIteratorPtr itr0, SeriesIDIteratorPtr itr1);

// The strings of all inputs, ascending, each once. An empty list gives none,
// a list of one that member itself. Callers pass present members only.
template <typename Kind>
std::unique_ptr<NameIterator<Kind>> MergeNameIterators(IteratorList<NameIterator<Kind>> itrs);

inline std::unique_ptr<MeasurementIterator> MergeMeasurementIterators(MeasurementIterators itrs) {
  return MergeNameIterators(std::move(itrs));
}
inline std::unique_ptr<TagKeyIterator> MergeTagKeyIterators(TagKeyIterators itrs) {
  return MergeNameIterators(std::move(itrs));
}
inline std::unique_ptr<TagValueIterator> MergeTagValueIterators(TagValueIterators itrs) {
  return MergeNameIterators(std::move(itrs));
}

// ---- The index of a shard ---------------------------------------------------

// Two cardinality sketches: of what was added and of what was removed.
struct SketchPair {
  std::unique_ptr<estimator::Sketch> added;
  std::unique_ptr<estimator::Sketch> removed;
};

// The index of one shard: its series, measurements, tag keys and tag values.
// Implementations are used by several tasks at once and state their own
// locking. Names, keys and values are bytes; a stream or answer of none is a
// null pointer. Streams belong to the caller, who closes them.
class Index {
 public:
  virtual ~Index() = default;

  // Estimated memory use in bytes.
  virtual int64_t Bytes() = 0;
  virtual Error Close() = 0;
  // Adds one series given its text series key, name and tags; nothing
  // happens for a known series.
  virtual Error CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) = 0;
  // The same for parallel lists.
  virtual Error CreateSeriesListIfNotExists(std::span<const std::string_view> keys,
                                            std::span<const std::string_view> names,
                                            std::span<const models::Tags> tagsSlice) = 0;
  virtual std::string Database() = 0;
  virtual int64_t DiskSizeBytes() = 0;
  // Removes the measurement with its tag keys, values and series.
  virtual Error DropMeasurement(std::string_view name) = 0;
  // Removes the measurement only when no series of it remains; true when it
  // was removed.
  virtual Result<bool> DropMeasurementIfSeriesNotExist(std::string_view name) = 0;
  // Removes one series; with cascade also its measurement when no series of
  // it remains.
  virtual Error DropSeries(uint64_t seriesID, std::string_view key, bool cascade) = 0;
  // Removes a series from an index shared by the shards of the database.
  virtual Error DropSeriesGlobal(std::string_view key) = 0;
  virtual Error DropSeriesList(std::span<const uint64_t> seriesIDs, std::span<const std::string_view> keys,
                               bool cascade) = 0;
  // The field set attached to the index; may be null.
  virtual std::shared_ptr<MeasurementFieldSet> FieldSet() = 0;
  // Calls fn with each measurement name, ascending; the first failure stops
  // the walk and is returned.
  virtual Error ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) = 0;
  virtual Result<bool> HasTagKey(std::string_view name, std::string_view key) = 0;
  virtual Result<bool> HasTagValue(std::string_view name, std::string_view key, std::string_view value) = 0;
  // Hands over the series found when a shard's data is loaded.
  virtual Error InitializeSeries(std::span<const std::string_view> keys, std::span<const std::string_view> names,
                                 std::span<const models::Tags> tags) = 0;
  virtual Result<bool> MeasurementExists(std::string_view name) = 0;
  // All measurement names, ascending.
  virtual Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() = 0;
  // The measurement names that re finds a match in.
  virtual Result<std::vector<std::string>> MeasurementNamesByRegex(const vornql::Regex& re) = 0;
  virtual Result<SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view name) = 0;
  // The measurement's tag keys that a condition on tag keys selects.
  virtual Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name,
                                                                 const vornql::ExprPtr& expr) = 0;
  virtual Result<SketchPair> MeasurementsSketches() = 0;
  virtual Error Open() = 0;
  // Rebuilds the in-memory structures.
  virtual void Rebuild() = 0;
  // The IDs of every series of the index.
  virtual std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() = 0;
  virtual int64_t SeriesN() = 0;
  virtual Result<SketchPair> SeriesSketches() = 0;
  // Records a field name of the measurement.
  virtual void SetFieldName(std::string_view measurement, std::string_view name) = 0;
  // Attaches the shard's field set.
  virtual void SetFieldSet(std::shared_ptr<MeasurementFieldSet> fs) = 0;
  // The number of values of the tag key.
  virtual int TagKeyCardinality(std::string_view name, std::string_view key) = 0;
  // The measurement's tag keys, ascending.
  virtual Result<std::unique_ptr<tsdb::TagKeyIterator>> TagKeyIterator(std::string_view name) = 0;
  // The series that have the tag key.
  virtual Result<SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name, std::string_view key) = 0;
  // The key's values, ascending.
  virtual Result<std::unique_ptr<tsdb::TagValueIterator>> TagValueIterator(std::string_view name,
                                                                           std::string_view key) = 0;
  // The series with that tag value.
  virtual Result<SeriesIDIteratorPtr> TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                               std::string_view value) = 0;
  // The registered kind: "tsi1" or "inmem".
  virtual std::string Type() = 0;
  // The identity of the index object underneath: shard views of one shared
  // index report the same value.
  virtual uintptr_t UniqueReferenceID() = 0;
  virtual void WithLogger(const logger::Logger& log) = 0;
};

}  // namespace vorn::tsdb
