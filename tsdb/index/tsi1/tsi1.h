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
// Iterators, elements and merges belong to one reader and take no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vorn::tsi1 {

class TagValueIterator;

class MeasurementElem {
 public:
  virtual ~MeasurementElem() = default;
  // True for a tombstone.
  virtual bool Deleted() const = 0;
  virtual std::string_view Name() const = 0;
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
// or null at the end and on every later call.
class MeasurementIterator {
 public:
  virtual ~MeasurementIterator() = default;
  virtual const MeasurementElem* Next() = 0;
};

class TagKeyIterator {
 public:
  virtual ~TagKeyIterator() = default;
  virtual const TagKeyElem* Next() = 0;
};

class TagValueIterator {
 public:
  virtual ~TagValueIterator() = default;
  virtual const TagValueElem* Next() = 0;
};

// Merges of the iterators of several files, given newest first and none of
// them null. Each step yields the smallest pending name once, as a merged
// element listing the elements of every source that holds it, in source
// order; the first of them (the newest file's) decides Deleted. Null for an
// empty list; a merge also over a single source.
std::unique_ptr<MeasurementIterator> MergeMeasurementIterators(std::vector<std::unique_ptr<MeasurementIterator>> itrs);
std::unique_ptr<TagKeyIterator> MergeTagKeyIterators(std::vector<std::unique_ptr<TagKeyIterator>> itrs);
std::unique_ptr<TagValueIterator> MergeTagValueIterators(std::vector<std::unique_ptr<TagValueIterator>> itrs);

}  // namespace vorn::tsi1
