// The group key of a query's GROUP BY: the bytes that name the group of
// series whose grouping tags agree; and the order of the groups.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "models/tags.h"
#include "query/result.h"

namespace vorn::tsdb {

// The group key of tags for the grouping keys: the tags whose keys are in
// keys, each key followed by "|", then their values joined by "|". A "|" or
// "\" inside a key or value is written with a backslash before it, so that
// distinct tag combinations never share a key. Empty when keys or tags are
// empty or no tag is selected. Both keys and tags must be ascending by key;
// this is not checked.
std::string MakeTagsKey(std::span<const std::string> keys, const models::Tags& tags);

// The order of tag sets: ascending by Key, byte-wise.
struct byTagKey {
  std::vector<query::TagSet>* sets;

  size_t Len() const { return sets->size(); }
  bool Less(size_t i, size_t j) const { return (*sets)[i].Key < (*sets)[j].Key; }
  void Swap(size_t i, size_t j) { std::swap((*sets)[i], (*sets)[j]); }
  // Sorts the sets by Key.
  void Sort();
};

}  // namespace vorn::tsdb
