/*
 * Checks tag list ordering, lookup, byte ownership and key text, and also the text forms of field
 * types, fields and statistics. Most expectations compare the whole rendered string, so order and
 * escaping are checked along with content.
 */
#include "models/tags.h"

#include <cmath>

#include <gtest/gtest.h>

#include "models/fields.h"
#include "models/statistic.h"

namespace vorn::models {
namespace {

TEST(TagsTest, BuildersKeepKeyOrder) {
  // "ab" falls between "a" and "b" because a prefix sorts before its longer forms.
  Tags t = NewTags({{"b", "2"}, {"a", "1"}, {"ab", "3"}});
  EXPECT_EQ(t.String(), "[{a 1} {ab 3} {b 2}]");
  EXPECT_TRUE(t[0].Key.owned());

  // Set stores views, which is sound here because string literals live for the whole program.
  t.Set("aa", "4");
  EXPECT_EQ(t.String(), "[{a 1} {aa 4} {ab 3} {b 2}]");
  t.Set("b", "5");  // replaced in place
  EXPECT_EQ(t.GetString("b"), "5");
  t.SetString("\xff", "6");  // unsigned byte order: 0xff after ASCII
  EXPECT_EQ(t.Keys().back(), "\xff");

  Tags m = t.Merge({{"a", "x"}, {"c", "y"}});
  EXPECT_EQ(m.String(), "[{a x} {aa 4} {ab 3} {b 5} {c y} {\xff 6}]");
  // Merge returned a new list, so t still holds its own value for "a".
  EXPECT_EQ(t.GetString("a"), "1");
}

TEST(TagsTest, LookupAndDelete) {
  // The initializer list is taken as it stands, unsorted and with "a" twice, to show that Get and
  // Delete act on the first match.
  Tags t{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(t.Get("a").view(), "1");
  EXPECT_EQ(t.Get("zz").data(), nullptr);
  EXPECT_EQ(t.GetString("zz"), "");
  t.Delete("a");
  EXPECT_EQ(t.String(), "[{b 2} {a 3}]");
  t.Delete("missing");
  EXPECT_EQ(t.Len(), 2u);
  EXPECT_EQ(t.Size(), 4u);
  EXPECT_EQ(t.Values(), (std::vector<std::string>{"2", "3"}));
  // The list is now b, a, so index 1 sorts before index 0.
  EXPECT_TRUE(t.Less(1, 0));
}

TEST(TagsTest, CloneOwnsItsBytes) {
  std::string k = "host", v = "a";
  Tags t{NewTag(k, v)};
  Tags c = t.Clone();
  // Writing in place changes the bytes that t's views point at, so t sees "Xost" while the clone
  // keeps "host".
  k[0] = 'X';
  v[0] = 'Y';
  EXPECT_EQ(t[0].Key.view(), "Xost");
  EXPECT_EQ(c[0].Key.view(), "host");
  EXPECT_EQ(c[0].Value.view(), "a");
  EXPECT_FALSE(c.Equal(t));
  EXPECT_TRUE(c.Equal(Tags{{"host", "a"}}));
  EXPECT_FALSE(c.Equal(Tags{{"host", "a"}, {"x", "y"}}));
  EXPECT_TRUE(Tags().Clone().empty());
}

TEST(TagsTest, HashKey) {
  EXPECT_EQ(Tags().HashKey(), "");
  // "b" disappears because its value is empty; the "=" in the key and the blank in the value each
  // gain a backslash.
  EXPECT_EQ((Tags{{"a", "1"}, {"b", ""}, {"c=", "x y"}}).HashKey(), ",a=1,c\\==x\\ y");
}

TEST(FieldTypeTest, Names) {
  EXPECT_EQ(FieldTypeString(Integer), "integer");
  EXPECT_EQ(FieldTypeString(Float), "float");
  EXPECT_EQ(FieldTypeString(Boolean), "boolean");
  EXPECT_EQ(FieldTypeString(String), "string");
  EXPECT_EQ(FieldTypeString(Empty), "empty");
  EXPECT_EQ(FieldTypeString(Unsigned), "unsigned");
  // Numbers outside the named types must still give readable text, including negative ones.
  EXPECT_EQ(FieldTypeString(FieldType(6)), "FieldType(6)");
  EXPECT_EQ(FieldTypeString(FieldType(-1)), "FieldType(-1)");
}

TEST(FieldsTest, MarshalBinary) {
  EXPECT_EQ(Fields().MarshalBinary(), "");
  // The fields are listed out of order, and the expected text is sorted by name. Large and small
  // doubles appear without an exponent, the uint32_t takes the signed suffix "i", and only the
  // uint64_t takes "u".
  Fields f{
      {"f64", 1e21},
      {"small", 1e-7},
      {"f32", 0.1f},
      {"i8", int8_t(-8)},
      {"u32", uint32_t(4000000000u)},
      {"u64", uint64_t(18446744073709551615u)},
      {"s", std::string("a \"q\" \\")},
      {"b", true},
      {"raw", RawBytes{"x,y"}},
      {"none", std::monostate{}},
      {"k ,=\"", false},
      {"nan", std::nan("")},
  };
  EXPECT_EQ(f.MarshalBinary(),
            "b=true,f32=0.1,f64=1000000000000000000000,i8=-8i,k\\ \\,\\=\\\"=false,nan=NaN,none=,raw=x,y,"
            "s=\"a \\\"q\\\" \\\\\",small=0.0000001,u32=4000000000i,u64=18446744073709551615u");
}

TEST(StatisticTest, JSON) {
  Statistic s{"tsm1_filestore", {{"path", "/d"}}, {{"numFiles", int64_t(3)}, {"ok", true}}};
  EXPECT_EQ(s.MarshalJSON(), R"({"name":"tsm1_filestore","tags":{"path":"/d"},"values":{"numFiles":3,"ok":true}})");
}

}  // namespace
}  // namespace vorn::models
