#include "models/points.h"

#include <random>

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace vorn::models {
namespace {

// Tags as "k=v" strings, for compact expectations.
std::vector<std::string> Pairs(const Tags& tags) {
  std::vector<std::string> out;
  for (const Tag& t : tags) out.push_back(t.Key.str() + "=" + t.Value.str());
  return out;
}

TEST(ParseKeyTest, Cases) {
  struct Case {
    std::string key;
    std::string name;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"", "", {}},
      {",host=a", "", {}},
      {"cpu", "cpu", {}},
      {"cpu host=a,region=b", "cpu", {}},
      {" cpu,host=a", " cpu", {"host=a"}},
      {"cpu,host=a,region=b", "cpu", {"host=a", "region=b"}},
      {"c\\,p\\ u,host=a", "c,p u", {"host=a"}},
      {"c\\pu\\=,host=a", "c\\pu\\=", {"host=a"}},
      {"cpu,h\\,o\\ s\\=t=v\\,a\\ l\\=ue", "cpu", {"h,o s=t=v,a l=ue"}},
      {"cpu,host=a=b", "cpu", {"host=a=b"}},
      {"cpu,a=1,b=,c=3", "cpu", {"a=1", "c=3"}},
      {"cpu,a=1,b,c=3", "cpu", {"a=1", "b,c=3"}},  // a key runs to the next "="
      {"cpu,=v", "cpu", {"=v"}},
      {"cpu,", "cpu", {}},
      {"cpu,a\\b=c\\d", "cpu", {"a\\b=c\\d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto [name, tags] = ParseKey(c.key);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(Pairs(tags), c.tags);
    EXPECT_EQ(ParseName(c.key).view(), c.name);
  }
}

TEST(ParseKeyTest, ViewsWhereNothingIsUnescaped) {
  const std::string key = "cpu,host=a";
  auto [name, tags] = ParseKeyBytes(key);
  EXPECT_FALSE(name.owned());
  EXPECT_EQ(name.data(), key.data());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].Value.data(), key.data() + 9);

  // A backslash anywhere in the key makes the tags fresh copies.
  auto [name2, tags2] = ParseKeyBytes("c\\,pu,host=a");
  EXPECT_TRUE(name2.owned());
  EXPECT_EQ(name2.view(), "c,pu");
}

TEST(ParseKeyTest, ReusedBuffer) {
  auto [n1, buf] = ParseKeyBytesWithTags("cpu,a=1,b=2,c=3", Tags());
  ASSERT_EQ(buf.size(), 3u);
  const size_t cap = buf.capacity();
  const Tag* storage = &buf[0];

  // A key without tags leaves nothing of the earlier tags in the result.
  auto [n2, none] = ParseKeyBytesWithTags("mem", std::move(buf));
  EXPECT_EQ(n2.view(), "mem");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.capacity(), cap);

  // Fewer tags reuse the storage.
  auto [n3, two] = ParseKeyBytesWithTags("disk,x=1,y=2", std::move(none));
  EXPECT_EQ(Pairs(two), (std::vector<std::string>{"x=1", "y=2"}));
  EXPECT_EQ(&two[0], storage);

  // More commas than the storage holds: a larger list.
  auto [n4, four] = ParseKeyBytesWithTags("net,a=1,b=2,c=3,d=4", std::move(two));
  EXPECT_EQ(four.size(), 4u);
}

TEST(ParseTagsTest, WholeKey) {
  EXPECT_EQ(Pairs(ParseTags("cpu,host=a,r=b")), (std::vector<std::string>{"host=a", "r=b"}));
  EXPECT_TRUE(ParseTags(",host=a").empty());
  EXPECT_TRUE(ParseTags("").empty());
}

TEST(MakeKeyTest, Cases) {
  struct Case {
    std::string name;
    Tags tags;
    std::string key;
  };
  const Case cases[] = {
      {"cpu", {}, "cpu"},
      {"cpu", {{"host", "a"}, {"region", "b"}}, "cpu,host=a,region=b"},
      {"c,p u", {{"h,o s=t", "v,a l=e"}}, "c\\,p\\ u,h\\,o\\ s\\=t=v\\,a\\ l\\=e"},
      {"c\\,p\\ u", {}, "c\\,p\\ u"},
      {"cpu", {{"a", ""}, {"b", "2"}}, "cpu,b=2"},
      {"cpu", {{"a", ""}, {"b", ""}}, "cpu"},
      {"cpu", {{"", "v"}}, "cpu,=v"},
      {"c\"p\\u", {{"k\"", "v\\"}}, "c\"p\\u,k\"=v\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MakeKey(c.name, c.tags), c.key);
  }
  // Appending keeps what the destination held.
  EXPECT_EQ(AppendMakeKey("x#", "cpu", {{"a", "1"}}), "x#cpu,a=1");
}

TEST(MakeKeyTest, ManyTagsNeedingEscape) {
  Tags tags;
  std::string want = "m";
  for (int i = 0; i < 25; ++i) {
    std::string k = fmt::format("k {:02}", i), v = fmt::format("v,{}", i);
    tags.SetString(k, v);
    want += fmt::format(",k\\ {:02}=v\\,{}", i, i);
  }
  EXPECT_EQ(MakeKey("m", tags), want);
}

// Random names and tags built from the bytes that need escaping round-trip
// through MakeKey and ParseKey; tags with empty values are left out. A
// backslash is never escaped, so it appears only before a byte it cannot
// escape (a backslash followed by "a").
TEST(MakeKeyTest, RoundTripProperty) {
  const std::vector<std::string> alphabet = {"a", "Z", "0", ",", "=", " ", "\\a", "\"", "é", "水", "😀"};
  std::mt19937 rng(7);
  auto text = [&](size_t max) {
    std::string s;
    const size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int iter = 0; iter < 2000; ++iter) {
    std::string name = text(6);
    // A key without measurement (empty, or starting with a comma) has no tags.
    if (name.empty() || name[0] == ',') name = "m" + name;
    std::map<std::string, std::string> m;
    const size_t ntags = rng() % 5;
    for (size_t i = 0; i < ntags; ++i) m[text(5)] = text(5);
    Tags tags = NewTags(m);
    std::string key = MakeKey(name, tags);
    SCOPED_TRACE(key);
    auto [pname, ptags] = ParseKey(key);
    EXPECT_EQ(pname, name);
    std::vector<std::string> want;
    for (const auto& [k, v] : m) {
      if (!v.empty()) want.push_back(k + "=" + v);
    }
    EXPECT_EQ(Pairs(ptags), want);
  }
}

TEST(EscapeTest, MeasurementAndStringField) {
  EXPECT_EQ(EscapeMeasurement("a,b c=d").view(), "a\\,b\\ c=d");
  const std::string plain = "cpu";
  EXPECT_EQ(EscapeMeasurement(plain).data(), plain.data());
  EXPECT_EQ(EscapeStringField("say \"hi\" \\o/"), "say \\\"hi\\\" \\\\o/");
}

TEST(ValidKeyTokenTest, Cases) {
  struct Case {
    std::string s;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {" ", true},
      {"cpu_load-1.5%", true},
      {"é水😀", true},
      {"a\tb", false},
      {"a\u00a0b", false},
      {"a\ufffdb", false},
      {"a\xff", false},
      {"\xc0\x80", false},      // overlong NUL
      {"\xed\xa0\x80", false},  // surrogate
      {"\u0378", false},        // unassigned
      {"\u2028", false},        // line separator
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ValidKeyToken(c.s), c.valid);
  }
  // The ASCII characters agree with the library's categories L, M, N, P, S
  // (plus the blank).
  for (int c = 0; c < 0x80; ++c) {
    const int cat = utf8proc_category(c);
    const bool printable = c == ' ' || (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO);
    EXPECT_EQ(ValidKeyToken(std::string(1, char(c))), printable) << c;
  }
  EXPECT_TRUE(ValidKeyTokens("cpu", {{"host", "a b"}}));
  EXPECT_FALSE(ValidKeyTokens("cpu", {{"host", "a\tb"}}));
  EXPECT_FALSE(ValidKeyTokens("c\tpu", {}));
}

TEST(ErrorsTest, Texts) {
  EXPECT_EQ(ErrTimeOutOfRange.message(), "time outside range -9223372036854775806 - 9223372036854775806");
  EXPECT_EQ(ErrPointMustHaveAField.message(), "point without fields is unsupported");
  EXPECT_EQ(ErrInvalidConsistencyLevel.message(), "invalid consistency level");
}

}  // namespace
}  // namespace vorn::models
