// The iterators of the query engine: the interfaces every iterator
// implements, and lists of iterators.
//
// The contract of every iterator of the engine:
// - Next returns a point while points remain, a null point at the end, and
//   an error (with no point) when the iteration fails. After the end, Next
//   returns the end again; where an iterator's own rules leave open what
//   follows an error, Next returns that error again.
// - A point returned by Next stays valid until the next Next or Close of
//   that iterator; a caller that keeps it longer takes a Clone. The Name,
//   Tags and string Value of a point are shared handles: a copy of them
//   stays valid on its own.
// - An iterator owns the inputs it was built from (std::unique_ptr) and
//   closes them in Close; destroying an iterator releases its inputs as
//   Close does. A second Close is harmless.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"
#include "query/iterator_options.h"
#include "query/point.h"
#include "vornql/data_type.h"

namespace vorn::query {

// The base of all iterators.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // Releases the iterator and the inputs it owns.
  virtual Error Close() = 0;
  // The series and points processed so far.
  virtual IteratorStats Stats() const = 0;
};

// An iterator of one point kind. Every concrete iterator implements exactly
// one of the five.
template <typename P>
class TypedIterator : public Iterator {
 public:
  using PointType = P;
  // The next point; null at the end.
  virtual Result<P*> Next() = 0;

  // The next points several at a time, so that a reader pays one call for a
  // run of points instead of one call for each: at least one while points
  // remain, none at the end, an error (and no points) when the iteration
  // fails. Next and NextBatch read one stream: a batch holds the points that
  // as many calls of Next would have returned, in their order, and the call
  // after it goes on from there. The records stay valid until the next
  // Next, NextBatch or Close of this iterator, as a point of Next does.
  //
  // By default the one point that Next returns; an iterator that holds its
  // next points in an array hands out more.
  virtual Result<std::span<P>> NextBatch() { return OnePoint(Next()); }

 protected:
  // The point of r as a batch of one, none at the end, or r's error.
  static Result<std::span<P>> OnePoint(const Result<P*>& r) {
    if (!r) return Fail(r.error());
    return *r == nullptr ? std::span<P>() : std::span<P>(*r, 1);
  }
};

using FloatIterator = TypedIterator<FloatPoint>;
using IntegerIterator = TypedIterator<IntegerPoint>;
using UnsignedIterator = TypedIterator<UnsignedPoint>;
using StringIterator = TypedIterator<StringPoint>;
using BooleanIterator = TypedIterator<BooleanPoint>;

using IteratorPtr = std::unique_ptr<Iterator>;
template <typename P>
using TypedIteratorPtr = std::unique_ptr<TypedIterator<P>>;

// The kind of an iterator: its dynamic type tested against the typed
// interfaces in the order float, integer, unsigned, string, boolean. Unknown
// for a null iterator or one of no kind.
vornql::DataType IteratorDataType(const Iterator* itr);

// The iterator as its typed interface, taking ownership; the iterator
// must be of that kind.
template <typename P>
TypedIteratorPtr<P> AsTyped(IteratorPtr itr) {
  return TypedIteratorPtr<P>(static_cast<TypedIterator<P>*>(itr.release()));
}

// Stops the program with "unsupported <what> iterator type: <%T of itr>".
[[noreturn]] void PanicUnsupportedIterator(std::string_view what, const Iterator* itr);

// fn applied to the iterator as its typed interface, for the iterator's
// kind: fn is called with a TypedIteratorPtr<P> and its result returned. A
// null iterator or one of no kind stops the program through
// PanicUnsupportedIterator(what, itr).
template <typename F>
IteratorPtr ByKind(std::string_view what, IteratorPtr itr, F&& fn) {
  switch (IteratorDataType(itr.get())) {
    case vornql::DataType::Float: return fn(AsTyped<FloatPoint>(std::move(itr)));
    case vornql::DataType::Integer: return fn(AsTyped<IntegerPoint>(std::move(itr)));
    case vornql::DataType::Unsigned: return fn(AsTyped<UnsignedPoint>(std::move(itr)));
    case vornql::DataType::String: return fn(AsTyped<StringPoint>(std::move(itr)));
    case vornql::DataType::Boolean: return fn(AsTyped<BooleanPoint>(std::move(itr)));
    default: PanicUnsupportedIterator(what, itr.get());
  }
}

class Iterators;
// A list of iterators as coerce() gives it: a typed list of one kind, or
// the untyped list itself when its kind is Unknown.
using CoercedIterators =
    std::variant<Iterators, std::vector<TypedIteratorPtr<FloatPoint>>, std::vector<TypedIteratorPtr<IntegerPoint>>,
                 std::vector<TypedIteratorPtr<UnsignedPoint>>, std::vector<TypedIteratorPtr<StringPoint>>,
                 std::vector<TypedIteratorPtr<BooleanPoint>>>;

// A list of iterators in the caller's order; entries may be null.
class Iterators : public std::vector<IteratorPtr> {
 public:
  using std::vector<IteratorPtr>::vector;

  // The sums over all entries (all present).
  IteratorStats Stats() const;
  // Closes every entry (all present), ignores their errors, and succeeds.
  Error Close();
  // The list without its null entries, in order.
  Iterators filterNonNil() &&;
  // The kind of the first entry: Unknown for an empty list, a null first
  // entry or one of no kind.
  vornql::DataType dataType() const;
  // The list as a typed list of its kind (dataType): the entries of that
  // kind in order, every other entry closed and dropped; for Unknown the
  // list itself, unchanged. The entries must be present.
  CoercedIterators coerce() &&;

  // The list combined into one iterator for opt (null when it has no
  // present entries). A raw expression with Ordered set gives a sorted
  // merge; anything else a merge, and for a call expression the call
  // computed once more over the merged partial results (count as sum, the
  // caller's options unchanged). Either is made interruptible when opt
  // carries an interrupt signal. Only the call iterator can fail; then
  // everything merged is closed. (factory.cc)
  Result<IteratorPtr> Merge(const IteratorOptions& opt) &&;
};

// The sums of the inputs' statistics.
template <typename P>
IteratorStats SumStats(const std::vector<TypedIteratorPtr<P>>& inputs) {
  IteratorStats s;
  for (const TypedIteratorPtr<P>& in : inputs) s.Add(in->Stats());
  return s;
}

// The entries of kind P in their order; every other entry is closed and
// dropped. The entries must be present.
template <typename P>
std::vector<TypedIteratorPtr<P>> newTypedIterators(Iterators itrs) {
  std::vector<TypedIteratorPtr<P>> out;
  out.reserve(itrs.size());
  for (IteratorPtr& itr : itrs) {
    if (dynamic_cast<TypedIterator<P>*>(itr.get()) != nullptr) {
      out.push_back(AsTyped<P>(std::move(itr)));
    } else {
      (void)itr->Close();
    }
  }
  return out;
}

}  // namespace vorn::query
