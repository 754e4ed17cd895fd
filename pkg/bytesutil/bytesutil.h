// Ordering, searching, merging and packing of byte strings.
//
// Byte strings compare bytewise as unsigned bytes; a proper prefix orders
// before the longer string. Lists hold strings (std::string or views) and are
// reordered or shortened in place without copying string contents.
#pragma once

#include "pkg/errors/panic.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::bytesutil {

// Three-way comparison (-1, 0, 1) in byte order, eight bytes at a time and
// inline: for keys, names and identities that are compared again and again
// and often share a long prefix.
inline int Compare(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}


namespace internal {
template <typename T>
std::string_view View(const T& s) {
  return std::string_view(s);
}
template <typename T>
bool Before(const T& a, const T& b) {
  return View(a) < View(b);
}
}  // namespace internal

// Sorts the list ascending; equal strings may change places.
template <typename T>
void Sort(std::vector<T>& a) {
  std::sort(a.begin(), a.end(), internal::Before<T>);
}

// True when no element orders strictly before the one in front of it.
template <typename T>
bool IsSorted(const std::vector<T>& a) {
  return std::is_sorted(a.begin(), a.end(), internal::Before<T>);
}

// Sorts and removes duplicates in place, keeping the last of each run of
// equal strings; the list is shortened to the distinct elements.
template <typename T>
void SortDedup(std::vector<T>& a) {
  if (a.size() < 2) return;
  Sort(a);
  size_t i = 0;
  for (size_t j = 1; j < a.size(); ++j) {
    if (internal::View(a[j - 1]) != internal::View(a[j])) {
      if (i != j - 1) a[i] = std::move(a[j - 1]);
      ++i;
    }
  }
  if (i != a.size() - 1) a[i] = std::move(a.back());
  a.resize(i + 1);
}

// In a sorted list, the position of the first element not less than x; the
// list's length when there is none.
template <typename T>
size_t SearchBytes(const std::vector<T>& a, std::string_view x) {
  size_t lo = 0, hi = a.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (internal::View(a[mid]) < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Binary search over a sequence of sz-byte records for the first record for
// which fn is true; fn must be false for a leading run and true after it.
// Returns that record's byte offset, or the offset of the last record when
// fn is true for none (the caller tests the record itself), or 0 for an
// empty sequence. A length that is not a multiple of sz stops the program.
size_t SearchBytesFixed(std::span<const uint8_t> a, size_t sz,
                        const std::function<bool(std::span<const uint8_t>)>& fn);

namespace internal {
// Walks two sorted lists by their heads into a new list with room for the
// longer one: equal heads go to both(a's head); a head that orders before
// the other goes to only_a or only_b. What remains of either list afterwards
// goes to the same functions.
template <typename T, typename Both, typename OnlyA, typename OnlyB>
std::vector<T> MergeHeads(const std::vector<T>& a, const std::vector<T>& b, Both both, OnlyA only_a, OnlyB only_b) {
  std::vector<T> out;
  out.reserve(std::max(a.size(), b.size()));
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::string_view x = View(a[i]), y = View(b[j]);
    if (x == y) {
      both(&out, a[i++]);
      ++j;
    } else if (x < y) {
      only_a(&out, a[i++]);
    } else {
      only_b(&out, b[j++]);
    }
  }
  for (; i < a.size(); ++i) only_a(&out, a[i]);
  for (; j < b.size(); ++j) only_b(&out, b[j]);
  return out;
}
}  // namespace internal

// A new sorted list of every element of two sorted lists; equal heads are
// taken once (from a). Duplicates inside one list stay.
template <typename T>
std::vector<T> Union(const std::vector<T>& a, const std::vector<T>& b) {
  auto keep = [](std::vector<T>* out, const T& v) { out->push_back(v); };
  return internal::MergeHeads(a, b, keep, keep, keep);
}

// A new sorted list of the elements present in both sorted lists.
template <typename T>
std::vector<T> Intersect(const std::vector<T>& a, const std::vector<T>& b) {
  auto keep = [](std::vector<T>* out, const T& v) { out->push_back(v); };
  auto drop = [](std::vector<T>*, const T&) {};
  return internal::MergeHeads(a, b, keep, drop, drop);
}

// Removes in place the width-byte records whose first byte is val, keeping
// the order of the rest; returns the shortened sequence. Only the first byte
// of a record is examined.
std::span<uint8_t> Pack(std::span<uint8_t> a, size_t width, uint8_t val);

// A new string with b's bytes; none for none.
inline std::optional<std::string> Clone(std::optional<std::string_view> b) {
  if (!b) return std::nullopt;
  return std::string(*b);
}

// Hash of string keys for maps that are searched by string_view without
// building a std::string: std::unordered_map<std::string, V, StringHash,
// std::equal_to<>>. The call is deliberately not noexcept: the standard
// library's table then keeps each entry's hash beside it, as it does for
// std::hash<std::string>, instead of hashing stored keys again on every
// lookup that walks a bucket and on every rehash.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace vorn::bytesutil
