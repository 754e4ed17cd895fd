#include "tsdb/meta.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::tsdb {
namespace {

using models::Tag;
using models::Tags;

TEST(MakeTagsKeyTest, SelectsTheGroupingTags) {
  struct Case {
    std::vector<std::string> keys;
    Tags tags;
    std::string want;
  };
  const Case cases[] = {
      {{"a", "c"}, Tags{Tag{"a", "1"}, Tag{"b", "2"}, Tag{"c", "3"}}, "a|c|1|3"},
      {{"x"}, Tags{Tag{"a", "1"}}, ""},
      {{"host", "region"}, Tags{Tag{"host", "a"}, Tag{"region", "b"}, Tag{"zone", "c"}}, "host|region|a|b"},
      {{"host", "region"}, Tags{Tag{"host", "a"}}, "host|a"},
      {{"host", "region"}, Tags{Tag{"zone", "c"}}, ""},
      {{}, Tags{Tag{"a", "1"}}, ""},
      {{"a"}, Tags{}, ""},
      // An empty value is still a selected tag.
      {{"a", "b"}, Tags{Tag{"a", ""}, Tag{"b", "2"}}, "a|b||2"},
      // "|" and "\" inside keys and values are escaped.
      {{"host"}, Tags{Tag{"host", "a|b"}}, "host|a\\|b"},
      {{"h|st"}, Tags{Tag{"h|st", "c:\\x"}}, "h\\|st|c:\\\\x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeTagsKey(c.keys, c.tags), c.want) << c.tags.String();
  }
}

TEST(MakeTagsKeyTest, DistinctTagsNeverShareAKey) {
  // Unescaped, both would be host|region|a|b.
  const std::vector<std::string> dims{"host", "region"};
  const std::string one = MakeTagsKey(dims, Tags{Tag{"host", "region|a|b"}});
  const std::string two = MakeTagsKey(dims, Tags{Tag{"host", "a"}, Tag{"region", "b"}});
  EXPECT_EQ(one, "host|region\\|a\\|b");
  EXPECT_EQ(two, "host|region|a|b");
  // A value ending in a backslash cannot swallow the separator after it.
  EXPECT_NE(MakeTagsKey(dims, Tags{Tag{"host", "a\\"}, Tag{"region", "b"}}),
            MakeTagsKey(dims, Tags{Tag{"host", "a|b"}}));
}

}  // namespace
}  // namespace vorn::tsdb
