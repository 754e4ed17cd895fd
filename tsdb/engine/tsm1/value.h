// Timestamped values: the five value variants, the general value that holds
// any of them, and the list operations shared by `Values` and the typed lists
// (`FloatValues`, `IntegerValues`, `UnsignedValues`, `StringValues`,
// `BooleanValues`).
//
// Lists are plain vectors held by value. Operations that shorten or reorder a
// list work in its own storage; `Merge` takes both lists by value and returns
// the merged one, reusing whichever storage it can.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"
#include "vornql/data_type.h"

namespace vorn::tsm1 {

// Block type bytes.
inline constexpr uint8_t BlockFloat64 = 0;
inline constexpr uint8_t BlockInteger = 1;
inline constexpr uint8_t BlockBoolean = 2;
inline constexpr uint8_t BlockString = 3;
inline constexpr uint8_t BlockUnsigned = 4;

// Renders a timestamp in the local time zone as
// "2006-01-02 15:04:05.999999999 -0700 MST" (fraction trimmed, none when 0).
std::string FormatLocalTime(int64_t unixnano);

template <typename T, uint8_t BlockTypeByte, int FixedSize>
struct TypedValue {
  using value_type = T;
  static constexpr uint8_t kBlockType = BlockTypeByte;

  int64_t unixnano = 0;
  T value{};

  int64_t UnixNano() const { return unixnano; }
  const T& Value() const { return value; }
  // The bytes the value counts for in a cache.
  int Size() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return int(StringSize(value.size()));
    } else {
      return FixedSize;
    }
  }
  // The Size of a string value of len bytes: its time (8 bytes) and its
  // bytes.
  static constexpr uint64_t StringSize(uint64_t len)
    requires std::is_same_v<T, std::string>
  {
    return 8 + len;
  }
  // The time in the local zone, a blank, and the value in its plain form.
  std::string String() const;

  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

using FloatValue = TypedValue<double, BlockFloat64, 16>;
using IntegerValue = TypedValue<int64_t, BlockInteger, 16>;
using UnsignedValue = TypedValue<uint64_t, BlockUnsigned, 16>;
using BooleanValue = TypedValue<bool, BlockBoolean, 9>;
using StringValue = TypedValue<std::string, BlockString, 0>;

inline FloatValue NewFloatValue(int64_t t, double v) { return {t, v}; }
inline IntegerValue NewIntegerValue(int64_t t, int64_t v) { return {t, v}; }
inline UnsignedValue NewUnsignedValue(int64_t t, uint64_t v) { return {t, v}; }
inline BooleanValue NewBooleanValue(int64_t t, bool v) { return {t, v}; }
inline StringValue NewStringValue(int64_t t, std::string v) { return {t, std::move(v)}; }

// One value of any variant. A default-constructed Value holds none; the
// encoders refuse it ("unsupported value type <nil>").
class Value {
 public:
  using Variant = std::variant<std::monostate, FloatValue, IntegerValue, BooleanValue, StringValue, UnsignedValue>;

  Value() = default;
  Value(FloatValue v) : v_(std::move(v)) {}
  Value(IntegerValue v) : v_(std::move(v)) {}
  Value(UnsignedValue v) : v_(std::move(v)) {}
  Value(BooleanValue v) : v_(std::move(v)) {}
  Value(StringValue v) : v_(std::move(v)) {}

  bool empty() const { return v_.index() == 0; }
  int64_t UnixNano() const {
    return std::visit(
        [](const auto& x) -> int64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
            return 0;
          } else {
            return x.unixnano;
          }
        },
        v_);
  }
  int Size() const {
    return std::visit(
        [](const auto& x) -> int {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
            return 0;
          } else {
            return x.Size();
          }
        },
        v_);
  }
  std::string String() const;
  // The name of the held variant's type ("tsm1.FloatValue"), "<nil>" for none.
  std::string TypeName() const;

  template <typename V>
  const V* As() const {
    return std::get_if<V>(&v_);
  }
  template <typename V>
  V* As() {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

using Values = std::vector<Value>;

using FloatValues = std::vector<FloatValue>;
using IntegerValues = std::vector<IntegerValue>;
using UnsignedValues = std::vector<UnsignedValue>;
using BooleanValues = std::vector<BooleanValue>;
using StringValues = std::vector<StringValue>;

// The hash of a TSM key that places it in one of the cache's partitions:
// the xxHash64 of its bytes with seed 0.
uint64_t KeyHash(std::string_view key);

// A key's values as a write hands them on: a list of any values, whose
// kinds the receiver checks, or a list of one kind, which a write of many
// points collects without a Value per value.
using ValueList = std::variant<const Values*, const FloatValues*, const IntegerValues*, const UnsignedValues*,
                               const BooleanValues*, const StringValues*>;

// One key's values in a write, as the cache and the WAL take them: views
// that the caller keeps valid for the length of the call, and the key's
// KeyHash.
struct KeyValues {
  KeyValues(std::string_view k, const Values* v) : key(k), values(v), hash(KeyHash(k)) {}
  // For a caller that has the key's KeyHash already.
  KeyValues(std::string_view k, uint64_t h, ValueList v) : key(k), values(v), hash(h) {}

  std::string_view key;
  ValueList values;
  uint64_t hash;
};

// The keys and lists of a map, in its order.
std::vector<KeyValues> KeyValuesOf(const std::map<std::string, Values>& values);

// The number of values of a list.
size_t Len(const ValueList& list);
// The list's values as Values, appended to out.
void AppendValues(const ValueList& list, Values* out);

// ---- List operations, one template for all six list types -----------------

template <typename V>
int64_t MinTime(const std::vector<V>& a) {
  return a.front().UnixNano();
}
template <typename V>
int64_t MaxTime(const std::vector<V>& a) {
  return a.back().UnixNano();
}

template <typename V>
int64_t Size(const std::vector<V>& a) {
  int64_t sz = 0;
  for (const auto& v : a) sz += v.Size();
  return sz;
}
inline int64_t Size(const ValueList& list) {
  return std::visit([](const auto* l) { return Size(*l); }, list);
}

// Sorts by time (stable) and keeps, of each timestamp, the value that came
// last. A strictly ascending list is returned untouched.
template <typename V>
void Deduplicate(std::vector<V>& a) {
  if (a.size() <= 1) return;
  bool ascending = true;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i - 1].UnixNano() >= a[i].UnixNano()) {
      ascending = false;
      break;
    }
  }
  if (ascending) return;
  std::stable_sort(a.begin(), a.end(), [](const V& x, const V& y) { return x.UnixNano() < y.UnixNano(); });
  size_t w = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i].UnixNano() != a[w].UnixNano()) ++w;
    if (w != i) a[w] = std::move(a[i]);
  }
  a.resize(w + 1);
}

// The first position whose time is >= v, or the length.
template <typename V>
size_t search(const std::vector<V>& a, int64_t v) {
  size_t lo = 0, hi = a.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (a[mid].UnixNano() < v) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// (search(min), search(max)), or (-1, -1) when the list lies wholly outside
// [min, max]. Requires a sorted, deduplicated list.
template <typename V>
std::pair<int, int> FindRange(const std::vector<V>& a, int64_t min, int64_t max) {
  if (a.empty() || min > max) return {-1, -1};
  if (MaxTime(a) < min || MinTime(a) > max) return {-1, -1};
  return {int(search(a, min)), int(search(a, max))};
}

// Removes the values with min <= t <= max.
template <typename V>
void Exclude(std::vector<V>& a, int64_t min, int64_t max) {
  auto [rmin, rmax] = FindRange(a, min, max);
  if (rmin == -1 && rmax == -1) return;
  size_t lo = size_t(rmin), hi = size_t(rmax);
  if (hi < a.size()) {
    if (a[hi].UnixNano() == max) ++hi;
    // The range falls between two values: nothing to remove (and moving the
    // tail onto itself would empty strings).
    if (hi == lo) return;
    size_t rest = a.size() - hi;
    if (rest > 0) {
      std::move(a.begin() + long(hi), a.end(), a.begin() + long(lo));
      a.resize(lo + rest);
      return;
    }
  }
  a.resize(lo);
}

// Keeps only the values with min <= t <= max, moved to the front.
template <typename V>
void Include(std::vector<V>& a, int64_t min, int64_t max) {
  auto [rmin, rmax] = FindRange(a, min, max);
  if (rmin == -1 && rmax == -1) {
    a.clear();
    return;
  }
  size_t lo = size_t(rmin), hi = size_t(rmax);
  if (hi < a.size() && a[hi].UnixNano() == max) ++hi;
  if (lo > 0) std::move(a.begin() + long(lo), a.begin() + long(hi), a.begin());
  a.resize(hi - lo);
}

// Every timestamp of a and b once, sorted; b's value wins an equal timestamp.
template <typename V>
std::vector<V> Merge(std::vector<V> a, std::vector<V> b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  Deduplicate(a);
  Deduplicate(b);
  if (MaxTime(a) < MinTime(b)) {
    a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
    return a;
  }
  if (MaxTime(b) < MinTime(a)) {
    b.insert(b.end(), std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()));
    return b;
  }
  std::vector<V> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int64_t ta = a[i].UnixNano(), tb = b[j].UnixNano();
    if (ta < tb) {
      out.push_back(std::move(a[i++]));
    } else if (ta == tb) {
      ++i;  // b's value is taken on a later pass
    } else {
      out.push_back(std::move(b[j++]));
    }
  }
  for (; i < a.size(); ++i) out.push_back(std::move(a[i]));
  for (; j < b.size(); ++j) out.push_back(std::move(b[j]));
  return out;
}

// Query-language data type codes of a list's first value.
Result<vornql::DataType> VornQLType(const Values& a);

}  // namespace vorn::tsm1
