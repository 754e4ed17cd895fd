// The contracts of the engine's cursors over one field of one series, and
// what each of the five value types brings to them.
//
// A cursor yields (timestamp, value) pairs one at a time in its direction
// and (tsdb::EOF_, the zero value) once it has nothing more. A cursor
// belongs to one reader at a time and takes no locks.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/cursor.h"
#include "vornql/value.h"
#include "tsdb/engine/tsm1/key_cursor.h"
#include "tsdb/engine/tsm1/value.h"
#include "vornql/data_type.h"

namespace vorn::tsm1 {

class cursor {
 public:
  virtual ~cursor() = default;
  // Ends the cursor and releases the files it reads. The first close
  // returns the first failed read of the cursor, if any; a later close does
  // nothing and succeeds.
  virtual Error close() = 0;
  // The next pair, the value as a dynamic value of the cursor's kind.
  virtual std::pair<int64_t, vornql::Value> next() = 0;
  // The first failed read, kept until the cursor is destroyed. After a
  // failed read the cursor delivers no more values from the files.
  virtual Error err() const = 0;
};

// A cursor of one value type T (double, int64_t, uint64_t, std::string,
// bool), read as plain values.
template <typename T>
class typedCursor : public cursor {
 public:
  using value_type = T;

  virtual std::pair<int64_t, T> nextTyped() = 0;

  std::pair<int64_t, double> nextFloat() requires std::same_as<T, double> { return nextTyped(); }
  std::pair<int64_t, int64_t> nextInteger() requires std::same_as<T, int64_t> { return nextTyped(); }
  std::pair<int64_t, uint64_t> nextUnsigned() requires std::same_as<T, uint64_t> { return nextTyped(); }
  std::pair<int64_t, std::string> nextString() requires std::same_as<T, std::string> { return nextTyped(); }
  std::pair<int64_t, bool> nextBoolean() requires std::same_as<T, bool> { return nextTyped(); }
};

using floatCursor = typedCursor<double>;
using integerCursor = typedCursor<int64_t>;
using unsignedCursor = typedCursor<uint64_t>;
using stringCursor = typedCursor<std::string>;
using booleanCursor = typedCursor<bool>;

// A cursor read by the timestamps another cursor chooses.
class cursorAt {
 public:
  virtual ~cursorAt() = default;
  virtual Error close() = 0;
  // The value stamped exactly seek, or a null of the cursor's kind when it
  // has none.
  virtual vornql::Value nextAt(int64_t seek) = 0;
  // The next pair, left to be read again.
  virtual std::pair<int64_t, vornql::Value> peek() = 0;
  virtual Error err() const = 0;
};

// The auxiliary or condition cursors of one series, in the order of the
// names they answer. Entries are shared because the literal cursors of
// missing fields serve every iterator at once.
class cursorsAt : public std::vector<std::shared_ptr<cursorAt>> {
 public:
  using std::vector<std::shared_ptr<cursorAt>>::vector;

  // Closes every cursor in order; their failures are dropped.
  void close() {
    for (const std::shared_ptr<cursorAt>& c : *this) {
      if (c != nullptr) (void)c->close();
    }
  }
};

// Per value type: the cache's element type, the key cursor's two batch
// reads, the query language's kind and the wrapping as a dynamic value.
template <typename T>
struct cursorKind;
template <>
struct cursorKind<double> {
  using value = FloatValue;
  static constexpr vornql::DataType type = vornql::DataType::Float;
  static constexpr auto readBlock = &KeyCursor::ReadFloatBlock;
  static constexpr auto readArrayBlock = &KeyCursor::ReadFloatArrayBlock;
  static vornql::Value dynamic(double v) { return vornql::Value::Float(v); }
};
template <>
struct cursorKind<int64_t> {
  using value = IntegerValue;
  static constexpr vornql::DataType type = vornql::DataType::Integer;
  static constexpr auto readBlock = &KeyCursor::ReadIntegerBlock;
  static constexpr auto readArrayBlock = &KeyCursor::ReadIntegerArrayBlock;
  static vornql::Value dynamic(int64_t v) { return vornql::Value::Integer(v); }
};
template <>
struct cursorKind<uint64_t> {
  using value = UnsignedValue;
  static constexpr vornql::DataType type = vornql::DataType::Unsigned;
  static constexpr auto readBlock = &KeyCursor::ReadUnsignedBlock;
  static constexpr auto readArrayBlock = &KeyCursor::ReadUnsignedArrayBlock;
  static vornql::Value dynamic(uint64_t v) { return vornql::Value::Unsigned(v); }
};
template <>
struct cursorKind<std::string> {
  using value = StringValue;
  static constexpr vornql::DataType type = vornql::DataType::String;
  static constexpr auto readBlock = &KeyCursor::ReadStringBlock;
  static constexpr auto readArrayBlock = &KeyCursor::ReadStringArrayBlock;
  static vornql::Value dynamic(std::string v) { return vornql::Value::String(std::move(v)); }
};
template <>
struct cursorKind<bool> {
  using value = BooleanValue;
  static constexpr vornql::DataType type = vornql::DataType::Boolean;
  static constexpr auto readBlock = &KeyCursor::ReadBooleanBlock;
  static constexpr auto readArrayBlock = &KeyCursor::ReadBooleanArrayBlock;
  static vornql::Value dynamic(bool v) { return vornql::Value::Boolean(v); }
};

// Where a read from seek starts in a time-sorted list of n elements whose
// times timeAt(i) gives: ascending, the first position whose time is >=
// seek (n when none is); descending, the last one whose time is <= seek
// (-1 when none is). Binary search.
template <bool Ascending, typename TimeAt>
int seekPosition(int n, int64_t seek, const TimeAt& timeAt) {
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (timeAt(mid) < seek) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if constexpr (!Ascending) {
    if (lo >= n || timeAt(lo) != seek) --lo;
  }
  return lo;
}

// Stops the program with "unreachable: <type of v>".
[[noreturn]] void unreachableValue(const Value& v);

// The typed element of a cache value. The cache keeps one type per key and
// the cursor is chosen by that type, so another element is a broken
// invariant that stops the program.
template <typename T>
typename cursorKind<T>::value& cacheElement(Value& v) {
  auto* p = v.As<typename cursorKind<T>::value>();
  if (p == nullptr) [[unlikely]] unreachableValue(v);
  return *p;
}

}  // namespace vorn::tsm1
