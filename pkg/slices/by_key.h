// Lists of records kept sorted by a byte-string key with one record per key:
// building one from any list, and merging two of them.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace vorn::slices {

// Sorts `list` by key(record) and drops every record whose key equals that of
// the record before it, so one record per key remains. Which of several
// records with one key survives is not fixed. Keys compare as unsigned bytes.
template <typename T, typename KeyOf>
void SortUniqueByKey(std::vector<T>& list, KeyOf key) {
  std::sort(list.begin(), list.end(),
            [&](const T& x, const T& y) { return std::string_view(key(x)) < std::string_view(key(y)); });
  auto same = [&](const T& x, const T& y) { return std::string_view(key(x)) == std::string_view(key(y)); };
  list.erase(std::unique(list.begin(), list.end(), same), list.end());
}

// The merge of two lists sorted by key, in fresh storage; on equal keys the
// record of `b` is taken and that of `a` dropped. Equal keys within one list
// are not folded: each record is compared and appended in turn.
template <typename T, typename KeyOf>
std::vector<T> MergeByKey(const std::vector<T>& a, const std::vector<T>& b, KeyOf key) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const int c = std::string_view(key(a[i])).compare(std::string_view(key(b[j])));
    if (c < 0) {
      out.push_back(a[i++]);
    } else {
      if (c == 0) ++i;
      out.push_back(b[j++]);
    }
  }
  out.insert(out.end(), a.begin() + i, a.end());
  out.insert(out.end(), b.begin() + j, b.end());
  return out;
}

}  // namespace vorn::slices
