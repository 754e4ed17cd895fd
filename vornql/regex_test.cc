/*
 * Compiles small patterns and checks that MatchString searches for a match anywhere in the text
 * unless anchors forbid it, including empty and non-UTF-8 text.
 */
#include "vornql/regex.h"

#include <gtest/gtest.h>

namespace vorn::vornql {
namespace {

TEST(MatchString, SearchesAnywhereUnlessAnchored) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"b", "abc", true},   {"^b", "abc", false}, {"c$", "abc", true}, {"^abc$", "abc", true},
      {"^$", "", true},     {"^$", "a", false},   {".*", "", true},    {"a|^$", "", true},
      {"x", "", false},     {"a.c", "a\nc", false},
  };
  for (const Case& c : cases) {
    auto re = CompileRegex(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern;
    EXPECT_EQ(MatchString(**re, c.text), c.want) << c.pattern << " in " << c.text;
  }
  // Text with bytes that are no UTF-8 is searched too.
  auto re = CompileRegex("b");
  ASSERT_TRUE(re.has_value());
  // The literal is split because \xffb would read b as a hex digit. The explicit length keeps the
  // NUL in the text.
  EXPECT_TRUE(MatchString(**re, std::string_view("\xff" "b\0", 3)));
}

}  // namespace
}  // namespace vorn::vornql
