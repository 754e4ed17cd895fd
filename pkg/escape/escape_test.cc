/*
 * Tests escaping and its removal, including backslashes that must stay because no separator
 * follows them.
 */
#include "pkg/escape/escape.h"

#include <gtest/gtest.h>

namespace vorn::escape {
namespace {

TEST(EscapeTest, Bytes) {
  EXPECT_EQ(Bytes("a,b\"c d=e\\f"), "a\\,b\\\"c\\ d\\=e\\f");
  EXPECT_EQ(String(""), "");
}

TEST(EscapeTest, Unescape) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\\,b\\\"c\\ d\\=e", "a,b\"c d=e"},
      {"a\\b", "a\\b"},
      {"end\\", "end\\"},
      {"\\\\,", "\\,"},
  };
  for (const Case& c : cases) {
    std::string buf;
    EXPECT_EQ(Unescape(c.in, &buf), c.out) << c.in;
  }
  const std::string plain = "no backslash";
  std::string buf;
  // Equal data pointers prove that input without a backslash comes back as the same view, with no
  // copy through buf.
  EXPECT_EQ(Unescape(plain, &buf).data(), plain.data());
}

}  // namespace
}  // namespace vorn::escape
