/*
 * Builds a group key in two passes: the first walks the sorted grouping keys and tags in step,
 * collecting the matching tags and their escaped length, and the second writes all keys, then all
 * values, into a string reserved once. Tag sets are ordered by comparing their Key.
 */
#include "tsdb/meta.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace vorn::tsdb {

namespace {

size_t escapedSize(std::string_view s) {
  size_t n = s.size();
  for (char c : s) n += (c == '|' || c == '\\');
  return n;
}

void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '|' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::string MakeTagsKey(std::span<const std::string> keys, const models::Tags& tags) {
  if (keys.empty() || tags.empty()) return std::string();
  std::vector<const models::Tag*> selected;
  size_t size = 0;
  for (size_t i = 0, j = 0; i < keys.size() && j < tags.size();) {
    const std::string_view k = keys[i], tk = tags[j].Key;
    if (k < tk) {
      ++i;
    } else if (k > tk) {
      ++j;
    } else {
      selected.push_back(&tags[j]);
      size += escapedSize(tk) + escapedSize(tags[j].Value);
      ++i;
      ++j;
    }
  }
  if (selected.empty()) return std::string();
  // One separator follows each key and one stands between values: for a=1 and c=3, 4 bytes of text
  // plus 3 make the 7 of a|c|1|3.
  size += 2 * selected.size() - 1;
  std::string out;
  out.reserve(size);
  for (const models::Tag* t : selected) {
    appendEscaped(out, t->Key);
    out.push_back('|');
  }
  for (size_t i = 0; i < selected.size(); ++i) {
    if (i > 0) out.push_back('|');
    appendEscaped(out, selected[i]->Value);
  }
  return out;
}

void byTagKey::Sort() {
  std::sort(sets->begin(), sets->end(), [](const query::TagSet& a, const query::TagSet& b) { return a.Key < b.Key; });
}

}  // namespace vorn::tsdb
