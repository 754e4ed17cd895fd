/*
 * Checks JSON quoting against a table of exact outputs, with HTML escaping turned off, and by a
 * round trip through RapidJSON.
 */
#include "pkg/format/json.h"

#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace vorn::format {
namespace {

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"caf\u00e9 \u65e5 \U0001F600", "\"caf\u00e9 \u65e5 \U0001F600\""},
      {"\xff", R"("\ufffd")"},
      // Each byte of an invalid sequence is replaced on its own.
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is valid
  };
  for (const Case& c : cases) {
    // PrintToString keeps control and non-ASCII bytes readable in a failure message.
    EXPECT_EQ(JSONString(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(JSONStringTest, HTMLEscapingCanBeTurnedOff) {
  EXPECT_EQ(JSONString("<a>&\"", false), R"("<a>&\"")");
}

TEST(JSONStringTest, AppendsAndParsesBack) {
  std::string all;
  // In ascending order the bytes from 0x80 up never form a valid sequence: 0x80 to 0xbf have no
  // lead byte before them, and a lead such as 0xc3 is followed by 0xc4, which is no continuation
  // byte.
  for (int b = 0; b < 256; b++) all.push_back(static_cast<char>(b));
  all += "\u2028\xe2\x82\xac";
  std::string doc = "[";
  // doc already holds the bracket, so this also shows that the call appends and does not
  // overwrite.
  AppendJSONString(&doc, all);
  doc += "]";
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  ASSERT_FALSE(d.HasParseError()) << doc;
  ASSERT_TRUE(d.IsArray() && d.Size() == 1 && d[0].IsString());
  // The length is passed explicitly because the text begins with a NUL byte.
  std::string got(d[0].GetString(), d[0].GetStringLength());
  // Bytes 0x00..0x7f come back as they were; 0x80..0xff are each U+FFFD.
  std::string want = all.substr(0, 128);
  for (int b = 128; b < 256; b++) want += "\xef\xbf\xbd";
  want += "\u2028\xe2\x82\xac";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorn::format
