// The records that travel through the query engine: shared byte strings,
// tag maps with their identity, and the five kinds of query point.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/bytesutil/bytesutil.h"
#include "vornql/valuer.h"
#include "vornql/value.h"

namespace vorn::query {

// Three-way comparison of byte strings by unsigned bytes, a proper prefix
// being the smaller: for the names and tag identities that iterators compare
// for every point and heap step.
inline int CompareBytes(std::string_view a, std::string_view b) { return bytesutil::Compare(a, b); }

inline bool EqualBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareBytes(a, b) == 0;
}

// An immutable byte string shared by all its copies: copying adds a
// reference and never copies the bytes, so a holder stays valid whatever
// happens to the record it was copied from. The empty string holds nothing.
class SharedBytes {
 public:
  SharedBytes() = default;
  // These copy the bytes once, into the new shared string.
  SharedBytes(std::string s) : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  SharedBytes(std::string_view s) : SharedBytes(std::string(s)) {}
  SharedBytes(const char* s) : SharedBytes(std::string(s)) {}
  explicit SharedBytes(std::shared_ptr<const std::string> s) : p_(std::move(s)) {}

  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }
  // The shared string itself; null for the empty string.
  const std::shared_ptr<const std::string>& shared() const { return p_; }
  // The same shared string (both empty included).
  bool SameRecord(const SharedBytes& other) const { return p_ == other.p_; }

  // By bytes, unsigned; a proper prefix is the smaller.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.p_ == b.p_ || equalBytes(a, b);
  }
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) {
    if (a.p_ == b.p_) return std::strong_ordering::equal;
    return CompareBytes(a.view(), b.view()) <=> 0;
  }

 private:
  // Out of line: copies of one record, the common case, compare inline.
  [[gnu::noinline]] static bool equalBytes(const SharedBytes& a, const SharedBytes& b) {
    return EqualBytes(a.view(), b.view());
  }

  std::shared_ptr<const std::string> p_;
};

// The tag map of a point with its identity: the encoding of the map by
// encodeTags. A Tags is one immutable shared record; copies share the record
// (identity and map), which never changes once made. The empty Tags (no
// identity, no map) equals every other empty one.
class Tags {
 public:
  using Map = std::unordered_map<std::string, std::string, vornql::NameHash, std::equal_to<>>;

  Tags() = default;

  // The identity; empty for the empty Tags.
  const std::string& ID() const { return rep_ ? rep_->id : noID(); }
  // The map itself; null for the empty Tags.
  const Map* KeyValues() const { return rep_ ? &rep_->m : nullptr; }
  bool empty() const { return rep_ == nullptr; }

  // Equal identities.
  bool Equal(const Tags& other) const { return ID() == other.ID(); }
  // Both null, or both present with equal identities.
  static bool Equals(const Tags* a, const Tags* b);

  // The keys, sorted by bytes.
  std::vector<std::string> Keys() const;
  // The values, sorted by bytes among themselves (not in key order).
  std::vector<std::string> Values() const;
  // The value of key k; empty when the map lacks it.
  std::string_view Value(std::string_view k) const;

  // The tags restricted to keys: the empty Tags for no keys; this same
  // record when keys are exactly the map's keys (each listed once);
  // otherwise a new record holding each listed key once, with an empty value
  // where this map lacks it.
  Tags Subset(std::span<const std::string> keys) const;

  // The same record.
  bool SameRecord(const Tags& other) const { return rep_ == other.rep_; }
  // The address of the record, null for the empty Tags: a key for caches of
  // what was computed from a record, valid while a copy of it is held.
  const void* Record() const { return rep_.get(); }

 private:
  friend Tags NewTags(Map m);
  static const std::string& noID() {
    static const std::string empty;
    return empty;
  }
  struct Rep {
    std::string id;
    Map m;
  };
  std::shared_ptr<const Rep> rep_;
};

// The subset of the tags record seen last: records never change, so the
// subset is computed again only when another record comes. For one holder
// at a time; it keeps the record it was computed from.
class SubsetCache {
 public:
  const Tags& Get(const Tags& tags, std::span<const std::string> keys) const {
    if (!valid_ || !tags.SameRecord(src_)) {
      subset_ = tags.Subset(keys);
      src_ = tags;
      valid_ = true;
    }
    return subset_;
  }

 private:
  mutable Tags src_;
  mutable Tags subset_;
  mutable bool valid_ = false;  // the empty Tags is a record like any other once seen
};

// The identity encoding of a map: the keys sorted by bytes, each followed by
// a zero byte, then the values in the same order, separated by zero bytes,
// with no zero byte after the last. Nothing is escaped. Empty for an empty
// map.
std::string encodeTags(const Tags::Map& m);

// A Tags holding m (not a copy); the empty Tags for an empty map.
Tags NewTags(Tags::Map m);

// The auxiliary values of a point. Entry i is the value of the i-th
// auxiliary reference of the options at the point's time, or none.
using AuxValues = std::vector<vornql::Value>;
// A point's auxiliary array: null when there are no auxiliary references
// (which differs from an empty array). The array is shared by reference: a
// point that copies another with CopyTo writes into an array of the same
// length in place, and every holder sees it.
using AuxPtr = std::shared_ptr<AuxValues>;

// One value of one series at one instant. V is double, int64_t, uint64_t,
// SharedBytes or bool. Name, Tags and a string Value are shared handles, so
// copying a point never copies their bytes.
template <typename V>
struct Point {
  using ValueType = V;

  SharedBytes Name;
  query::Tags Tags;
  // Nanoseconds since the epoch; ZeroTime means no time is set.
  int64_t Time = 0;
  V Value{};
  AuxPtr Aux;
  // Raw points combined into this one; 0 and 1 both mean a single point.
  uint32_t Aggregated = 0;
  // No value; Value is then not meaningful.
  bool Nil = false;

  std::string_view name() const { return Name.view(); }
  int64_t time() const { return Time; }
  vornql::Value value() const;
  const AuxPtr& aux() const { return Aux; }
  bool nil() const { return Nil; }

  // A copy of every field with its own Aux array of the same entries (none
  // when this point has none).
  Point Clone() const {
    Point p = *this;
    if (Aux) p.Aux = std::make_shared<AuxValues>(*Aux);
    return p;
  }

  // Overwrites other with this point's Name, Tags, Time, Value and Nil; other
  // keeps its Aggregated. A present Aux is copied into other's array, which
  // is replaced only when the lengths differ; an absent Aux leaves other's
  // as it was.
  void CopyTo(Point* other) const {
    other->Name = Name;
    other->Tags = Tags;
    other->Time = Time;
    other->Value = Value;
    other->Nil = Nil;
    if (Aux) {
      if (!other->Aux || other->Aux->size() != Aux->size()) {
        other->Aux = std::make_shared<AuxValues>(Aux->size());
      }
      std::copy(Aux->begin(), Aux->end(), other->Aux->begin());
    }
  }
};

using FloatPoint = Point<double>;
using IntegerPoint = Point<int64_t>;
using UnsignedPoint = Point<uint64_t>;
using StringPoint = Point<SharedBytes>;
using BooleanPoint = Point<bool>;

// A new copy of *p (Point::Clone), or null for a null p.
template <typename V>
std::unique_ptr<Point<V>> Clone(const Point<V>* p) {
  if (p == nullptr) return nullptr;
  return std::make_unique<Point<V>>(p->Clone());
}

template <typename V>
vornql::Value Point<V>::value() const {
  if constexpr (std::is_same_v<V, double>) {
    return vornql::Value::Float(Value);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return vornql::Value::Integer(Value);
  } else if constexpr (std::is_same_v<V, uint64_t>) {
    return vornql::Value::Unsigned(Value);
  } else if constexpr (std::is_same_v<V, bool>) {
    return vornql::Value::Boolean(Value);
  } else {
    if (Value.shared() == nullptr) return vornql::Value::StringView(std::string_view());
    return vornql::Value::SharedString(Value.shared());
  }
}

// A sortable view by time over an array of point records: Less compares
// Time alone, Swap exchanges whole records.
template <typename P>
struct PointsByTime {
  std::vector<P>* points;

  size_t Len() const { return points->size(); }
  bool Less(size_t i, size_t j) const { return (*points)[i].Time < (*points)[j].Time; }
  void Swap(size_t i, size_t j) { std::swap((*points)[i], (*points)[j]); }
};

// Sorts points by time with a stable sort through the by-time view,
// ascending or, through a reversing adapter, descending: equal times keep
// their order.
template <typename P>
void StableSortByTime(std::vector<P>& points, bool descending) {
  PointsByTime<P> view{&points};
  std::vector<size_t> order(points.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    return descending ? view.Less(j, i) : view.Less(i, j);
  });
  std::vector<P> sorted;
  sorted.reserve(points.size());
  for (size_t i : order) sorted.push_back(std::move(points[i]));
  points = std::move(sorted);
}

using floatPointsByTime = PointsByTime<FloatPoint>;
using integerPointsByTime = PointsByTime<IntegerPoint>;
using unsignedPointsByTime = PointsByTime<UnsignedPoint>;
using stringPointsByTime = PointsByTime<StringPoint>;
using booleanPointsByTime = PointsByTime<BooleanPoint>;

}  // namespace vorn::query
