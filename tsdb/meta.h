// The group key of a query's GROUP BY: the bytes that name the group of
// series whose grouping tags agree.
#pragma once

#include <span>
#include <string>

#include "models/tags.h"

namespace vorn::tsdb {

// The group key of tags for the grouping keys: the tags whose keys are in
// keys, each key followed by "|", then their values joined by "|". A "|" or
// "\" inside a key or value is written with a backslash before it, so that
// distinct tag combinations never share a key. Empty when keys or tags are
// empty or no tag is selected. Both keys and tags must be ascending by key;
// this is not checked.
std::string MakeTagsKey(std::span<const std::string> keys, const models::Tags& tags);

}  // namespace vorn::tsdb
