/*
 * Tells the point kind of an iterator at run time and works on whole lists of iterators. To type a
 * list, coerce takes the kind of the first entry from dataType and hands the list to
 * newTypedIterators, which picks out the entries of that kind. Stats and Close call into entries
 * without a null test, so a list that may hold nulls has to go through filterNonNil first.
 */
#include "query/iterator.h"

#include "pkg/errors/panic.h"
#include "pkg/format/type_name.h"

namespace vorn::query {

void PanicUnsupportedIterator(std::string_view what, const Iterator* itr) {
  Panic("unsupported " + std::string(what) + " iterator type: " + format::TypeNameOf(itr));
}

// A dynamic_cast of a null pointer gives null, so a null iterator fails every test and ends as
// Unknown.
vornql::DataType IteratorDataType(const Iterator* itr) {
  if (dynamic_cast<const FloatIterator*>(itr) != nullptr) return vornql::DataType::Float;
  if (dynamic_cast<const IntegerIterator*>(itr) != nullptr) return vornql::DataType::Integer;
  if (dynamic_cast<const UnsignedIterator*>(itr) != nullptr) return vornql::DataType::Unsigned;
  if (dynamic_cast<const StringIterator*>(itr) != nullptr) return vornql::DataType::String;
  if (dynamic_cast<const BooleanIterator*>(itr) != nullptr) return vornql::DataType::Boolean;
  return vornql::DataType::Unknown;
}

IteratorStats Iterators::Stats() const {
  IteratorStats s;
  for (const IteratorPtr& itr : *this) s.Add(itr->Stats());
  return s;
}

Error Iterators::Close() {
  for (IteratorPtr& itr : *this) (void)itr->Close();
  return Error();
}

Iterators Iterators::filterNonNil() && {
  Iterators out;
  out.reserve(size());
  for (IteratorPtr& itr : *this) {
    if (itr != nullptr) out.push_back(std::move(itr));
  }
  return out;
}

vornql::DataType Iterators::dataType() const {
  if (empty()) return vornql::DataType::Unknown;
  return IteratorDataType(front().get());
}

CoercedIterators Iterators::coerce() && {
  // For entries of kinds Float, Integer, Float the result holds the two Float iterators, and the
  // Integer one is closed.
  switch (dataType()) {
    case vornql::DataType::Float: return newTypedIterators<FloatPoint>(std::move(*this));
    case vornql::DataType::Integer: return newTypedIterators<IntegerPoint>(std::move(*this));
    case vornql::DataType::Unsigned: return newTypedIterators<UnsignedPoint>(std::move(*this));
    case vornql::DataType::String: return newTypedIterators<StringPoint>(std::move(*this));
    case vornql::DataType::Boolean: return newTypedIterators<BooleanPoint>(std::move(*this));
    default: return std::move(*this);
  }
}

}  // namespace vorn::query
