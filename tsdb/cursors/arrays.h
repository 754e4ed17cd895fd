// Typed value arrays: a column of ascending timestamps and a parallel column
// of values of one field type. Block codecs decode into them, key cursors
// trim them by tombstones and time ranges, and compaction merges them.
//
// Every operation relies on, and none checks, two invariants: both columns
// have the same length, and timestamps strictly ascend.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn::cursors {

// Batch length of the storage engine's array cursors.
inline constexpr int DefaultMaxPointsPerBlock = 1000;

namespace detail {
template <typename T>
inline int64_t ValueSize(const T&) {
  return 8;
}
template <>
inline int64_t ValueSize<bool>(const bool&) {
  return 1;
}
template <>
inline int64_t ValueSize<std::string>(const std::string& s) {
  return int64_t(s.size());
}
}  // namespace detail

// The array of one value type. Callers fill and cut both columns directly.
template <typename T>
struct Array {
  using value_type = T;

  std::vector<int64_t> Timestamps;
  std::vector<T> Values;

  Array() = default;
  explicit Array(size_t n) : Timestamps(n), Values(n) {}

  int Len() const { return int(Timestamps.size()); }
  // Requires a non-empty array.
  int64_t MinTime() const { return Timestamps.front(); }
  int64_t MaxTime() const { return Timestamps.back(); }

  // 8 bytes per timestamp plus the value bytes of the type.
  int64_t Size() const {
    int64_t sz = 8 * int64_t(Timestamps.size());
    if constexpr (std::is_same_v<T, std::string>) {
      for (const auto& v : Values) sz += detail::ValueSize(v);
    } else {
      sz += detail::ValueSize(T{}) * int64_t(Values.size());
    }
    return sz;
  }

  // The positions of the first timestamps >= min and >= max, or (-1, -1)
  // when the array lies wholly outside [min, max].
  std::pair<int, int> FindRange(int64_t min, int64_t max) const {
    if (Len() == 0 || min > max) return {-1, -1};
    if (MaxTime() < min || MinTime() > max) return {-1, -1};
    return {search(min), search(max)};
  }

  // Removes, in place, every element with min <= t <= max.
  void Exclude(int64_t min, int64_t max) {
    auto [rmin, rmax] = FindRange(min, max);
    if (rmin == -1 && rmax == -1) return;
    if (rmax < Len()) {
      if (Timestamps[size_t(rmax)] == max) ++rmax;
      // The range falls between two elements: nothing to remove (and moving
      // the tail onto itself would empty strings).
      if (rmax == rmin) return;
      int rest = Len() - rmax;
      if (rest > 0) {
        std::move(Timestamps.begin() + rmax, Timestamps.end(), Timestamps.begin() + rmin);
        std::move(Values.begin() + rmax, Values.end(), Values.begin() + rmin);
        Timestamps.resize(size_t(rmin + rest));
        Values.resize(size_t(rmin + rest));
        return;
      }
    }
    Timestamps.resize(size_t(rmin));
    Values.resize(size_t(rmin));
  }

  // Keeps, in place, only the elements with min <= t <= max.
  void Include(int64_t min, int64_t max) {
    auto [rmin, rmax] = FindRange(min, max);
    if (rmin == -1 && rmax == -1) {
      Timestamps.clear();
      Values.clear();
      return;
    }
    if (rmax < Len() && Timestamps[size_t(rmax)] == max) ++rmax;
    if (rmin > 0) {
      std::move(Timestamps.begin() + rmin, Timestamps.begin() + rmax, Timestamps.begin());
      std::move(Values.begin() + rmin, Values.begin() + rmax, Values.begin());
    }
    Timestamps.resize(size_t(rmax - rmin));
    Values.resize(size_t(rmax - rmin));
  }

  // Merges b into this array; on equal timestamps b's value wins. b is
  // consumed: its buffers may be taken over.
  void Merge(Array&& b) {
    if (Len() == 0) {
      Timestamps = std::move(b.Timestamps);
      Values = std::move(b.Values);
      return;
    }
    if (b.Len() == 0) return;
    if (MaxTime() < b.MinTime()) {
      Timestamps.insert(Timestamps.end(), b.Timestamps.begin(), b.Timestamps.end());
      Values.insert(Values.end(), std::make_move_iterator(b.Values.begin()),
                    std::make_move_iterator(b.Values.end()));
      return;
    }
    if (b.MaxTime() < MinTime()) {
      b.Timestamps.insert(b.Timestamps.end(), Timestamps.begin(), Timestamps.end());
      b.Values.insert(b.Values.end(), std::make_move_iterator(Values.begin()),
                      std::make_move_iterator(Values.end()));
      Timestamps = std::move(b.Timestamps);
      Values = std::move(b.Values);
      return;
    }
    std::vector<int64_t> ts;
    std::vector<T> vs;
    ts.reserve(Timestamps.size() + b.Timestamps.size());
    vs.reserve(Timestamps.size() + b.Timestamps.size());
    size_t i = 0, j = 0;
    while (i < Timestamps.size() && j < b.Timestamps.size()) {
      if (Timestamps[i] < b.Timestamps[j]) {
        ts.push_back(Timestamps[i]);
        vs.push_back(std::move(Values[i]));
        ++i;
      } else if (Timestamps[i] == b.Timestamps[j]) {
        ts.push_back(b.Timestamps[j]);
        vs.push_back(std::move(b.Values[j]));
        ++i;
        ++j;
      } else {
        ts.push_back(b.Timestamps[j]);
        vs.push_back(std::move(b.Values[j]));
        ++j;
      }
    }
    for (; i < Timestamps.size(); ++i) {
      ts.push_back(Timestamps[i]);
      vs.push_back(std::move(Values[i]));
    }
    for (; j < b.Timestamps.size(); ++j) {
      ts.push_back(b.Timestamps[j]);
      vs.push_back(std::move(b.Values[j]));
    }
    Timestamps = std::move(ts);
    Values = std::move(vs);
  }

  // The first position whose timestamp is >= v, or Len() when none is.
  int search(int64_t v) const {
    size_t lo = 0, hi = Timestamps.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (Timestamps[mid] < v) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return int(lo);
  }
};

using FloatArray = Array<double>;
using IntegerArray = Array<int64_t>;
using UnsignedArray = Array<uint64_t>;
using StringArray = Array<std::string>;
using BooleanArray = Array<bool>;

inline FloatArray NewFloatArrayLen(int n) { return FloatArray(size_t(n)); }
inline IntegerArray NewIntegerArrayLen(int n) { return IntegerArray(size_t(n)); }
inline UnsignedArray NewUnsignedArrayLen(int n) { return UnsignedArray(size_t(n)); }
inline StringArray NewStringArrayLen(int n) { return StringArray(size_t(n)); }
inline BooleanArray NewBooleanArrayLen(int n) { return BooleanArray(size_t(n)); }

}  // namespace vorn::cursors
