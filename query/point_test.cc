/*
 * Checks the zero-separated encoding that identifies tag maps, the comparison of shared byte
 * strings, the limiting and ordering of tag sets, and how points are cloned, copied and sorted.
 * Expected strings with a zero byte inside carry the s suffix, because a plain literal turned into
 * a string would end at the first zero. Several checks ask which record or array is held, not just
 * whether contents are equal: SameRecord, pointer comparison and an extra holder tell sharing from
 * an equal copy. Each test builds its own data, so none depends on the order they run in.
 */
#include "query/point.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "query/result.h"

namespace vorn::query {
namespace {

using namespace std::string_literals;
using vornql::Value;

Tags tags(std::initializer_list<std::pair<const std::string, std::string>> kv) { return NewTags(Tags::Map(kv)); }

TEST(TagsTest, IdentityBytes) {
  // The keys sort to host, region, and the values follow in key order, not their own. The length
  // is 15 bytes of text plus 2 * 2 - 1 = 3 zero bytes.
  EXPECT_EQ(encodeTags(Tags::Map{{"region", "west"}, {"host", "a"}}), "host\0region\0a\0west"s);
  // The zero after the key stays even when the value is empty, which keeps this map's identity
  // apart from that of the empty map.
  EXPECT_EQ(encodeTags(Tags::Map{{"host", ""}}), "host\0"s);
  EXPECT_EQ(encodeTags(Tags::Map{}), "");

  Tags::Map m1, m2;
  for (const char* k : {"a", "b", "c", "d"}) m1[k] = std::string(k) + "v";
  // The same entries inserted in reverse: a hash map may then iterate differently, and only the
  // sort of the keys makes the identities equal.
  for (const char* k : {"d", "c", "b", "a"}) m2[k] = std::string(k) + "v";
  EXPECT_EQ(NewTags(m1).ID(), NewTags(m2).ID());

  const Tags empty = NewTags({});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.KeyValues(), nullptr);
  EXPECT_TRUE(empty.Equal(Tags()));
}

TEST(TagsTest, Accessors) {
  const Tags t = tags({{"a", "z"}, {"b", "y"}});
  EXPECT_EQ(t.Keys(), (std::vector<std::string>{"a", "b"}));
  // Sorted on their own, so position i here does not match position i of Keys: a holds z, yet y
  // comes first.
  EXPECT_EQ(t.Values(), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(t.Value("a"), "z");
  EXPECT_EQ(t.Value("missing"), "");
  EXPECT_TRUE(Tags().Keys().empty());
  EXPECT_TRUE(Tags().Values().empty());
  EXPECT_EQ(Tags().Value("a"), "");

  const Tags same = tags({{"b", "y"}, {"a", "z"}});
  const Tags other = tags({{"a", "z"}, {"b", "x"}});
  EXPECT_TRUE(Tags::Equals(nullptr, nullptr));
  EXPECT_FALSE(Tags::Equals(&t, nullptr));
  EXPECT_FALSE(Tags::Equals(nullptr, &t));
  EXPECT_TRUE(Tags::Equals(&t, &same));
  EXPECT_FALSE(Tags::Equals(&t, &other));
}

TEST(TagsTest, Subset) {
  const Tags t = tags({{"host", "a"}, {"region", "west"}});
  const std::vector<std::string> none;
  EXPECT_TRUE(t.Subset(none).empty());

  // The receiver's own keys, in any order: the same record, nothing built.
  const std::vector<std::string> own = {"region", "host"};
  EXPECT_TRUE(t.Subset(own).SameRecord(t));

  const std::vector<std::string> host = {"host"};
  const Tags h = t.Subset(host);
  EXPECT_EQ(h.ID(), "host\0a"s);
  EXPECT_FALSE(h.SameRecord(t));

  // A key the receiver lacks appears with an empty value.
  const Tags lacking = tags({{"region", "west"}});
  EXPECT_EQ(lacking.Subset(host).ID(), "host\0"s);
  EXPECT_EQ(Tags().Subset(host).ID(), "host\0"s);

  // A key listed twice is stored once, also when the list is as long as
  // the map: the other key is not kept.
  const std::vector<std::string> twice = {"host", "host"};
  // Two listed keys, two map entries and both lookups succeed, so only the duplicate check
  // prevents the whole record from being returned.
  EXPECT_EQ(t.Subset(twice).ID(), "host\0a"s);
}

TEST(TagsTest, SubsetCacheKeepsTheLastRecordsSubset) {
  const std::vector<std::string> host = {"host"};
  SubsetCache c;
  // The empty Tags is looked up like any record, and its subset is not the
  // empty Tags.
  EXPECT_EQ(c.Get(Tags(), host).ID(), "host\0"s);
  const Tags& first = c.Get(Tags(), host);
  EXPECT_TRUE(c.Get(Tags(), host).SameRecord(first));
  const Tags a = tags({{"host", "a"}, {"x", "1"}});
  EXPECT_EQ(c.Get(a, host).ID(), "host\0a"s);
  // A copy of the handle, not a reference into the cache: it pins the record, so a subset computed
  // anew would be a different record and fail the next check.
  const Tags again = c.Get(a, host);
  EXPECT_TRUE(c.Get(a, host).SameRecord(again));
  // One record is remembered at a time, so coming back to the empty Tags computes its subset
  // again.
  EXPECT_EQ(c.Get(Tags(), host).ID(), "host\0"s);
}

TEST(SharedBytesTest, OrderAndEquality) {
  const SharedBytes one("cpu");
  const SharedBytes copy = one;
  EXPECT_EQ(one <=> copy, std::strong_ordering::equal);
  EXPECT_TRUE(one == SharedBytes("cpu"));  // another record, the same bytes
  EXPECT_FALSE(one == SharedBytes("cpu\0"s));
  EXPECT_EQ(SharedBytes("a") <=> SharedBytes("a\0"s), std::strong_ordering::less);
  // Bytes compare as unsigned: 0xff is 255, above the 97 of a. As signed chars it would be -1 and
  // sort first.
  EXPECT_EQ(SharedBytes("\xff") <=> SharedBytes("a"), std::strong_ordering::greater);
  EXPECT_EQ(SharedBytes() <=> SharedBytes(""), std::strong_ordering::equal);
  EXPECT_TRUE(EqualBytes("host\0a"s, "host\0a"s));
  EXPECT_FALSE(EqualBytes("host\0a"s, "host\0b"s));
}

TEST(TagSetTest, LimitTagSets) {
  struct Case {
    int64_t slimit, soffset;
    std::vector<int> want;
  };
  // Each row is limit, offset, expected sets. In the row with INT64_MAX and offset 3, limit plus
  // offset does not fit in int64_t, so the end of the range cannot be found by a plain sum.
  const Case cases[] = {
      {2, 1, {1, 2}},
      {10, 3, {3, 4}},
      {0, 5, {}},
      {1, 6, {}},
      {0, 0, {0, 1, 2, 3, 4}},
      {0, 2, {}},  // an offset without a limit gives nothing
      {INT64_MAX, 3, {3, 4}},
      {INT64_MAX, 0, {0, 1, 2, 3, 4}},
  };
  std::vector<int> sets = {0, 1, 2, 3, 4};
  for (const Case& c : cases) {
    std::span<int> got = LimitTagSets(std::span<int>(sets), c.slimit, c.soffset);
    EXPECT_EQ(std::vector<int>(got.begin(), got.end()), c.want) << c.slimit << " " << c.soffset;
    if (!got.empty()) {
      EXPECT_EQ(got.data(), sets.data() + c.soffset);  // a view, not a copy
    }
  }
}

TEST(TagSetTest, SortAndReverseKeepFiltersWithKeys) {
  auto f = [](std::string s) { return std::make_shared<vornql::StringLiteral>(std::move(s)); };
  TagSet s;
  s.AddFilter("cpu,host=b", f("b"));
  // A null filter is an entry too: added second, it must move to the front with its key when
  // sorted, and to the back when reversed.
  s.AddFilter("cpu,host=a", nullptr);
  s.AddFilter("cpu,host=c", f("c"));
  s.Sort();
  EXPECT_EQ(s.SeriesKeys, (std::vector<std::string>{"cpu,host=a", "cpu,host=b", "cpu,host=c"}));
  EXPECT_EQ(s.Filters[0], nullptr);
  EXPECT_EQ(s.Filters[1]->String(), "'b'");
  s.Reverse();
  EXPECT_EQ(s.SeriesKeys, (std::vector<std::string>{"cpu,host=c", "cpu,host=b", "cpu,host=a"}));
  EXPECT_EQ(s.Filters[0]->String(), "'c'");
  EXPECT_EQ(s.Filters[2], nullptr);

  TagSet empty;
  empty.Reverse();
  TagSet one;
  one.AddFilter("k", f("x"));
  one.Reverse();
  EXPECT_EQ(one.SeriesKeys, std::vector<std::string>{"k"});
}

// Every field except Nil differs from its default, so a copy that drops one of them shows up.
FloatPoint samplePoint() {
  FloatPoint p;
  p.Name = "cpu";
  p.Tags = tags({{"host", "a"}});
  p.Time = 10;
  p.Value = 1.5;
  p.Aux = std::make_shared<AuxValues>(AuxValues{Value::Integer(7), Value::String("s")});
  p.Aggregated = 4;
  return p;
}

TEST(PointTest, Clone) {
  // The template argument is spelled out because V cannot be deduced from nullptr.
  EXPECT_EQ(Clone<double>(nullptr), nullptr);

  const FloatPoint p = samplePoint();
  const auto c = Clone(&p);
  EXPECT_EQ(c->Name, "cpu");
  EXPECT_EQ(c->Time, 10);
  EXPECT_EQ(c->Value, 1.5);
  EXPECT_EQ(c->Aggregated, 4u);
  EXPECT_TRUE(Tags::Equals(&c->Tags, &p.Tags));
  EXPECT_TRUE(c->Tags.SameRecord(p.Tags));
  ASSERT_NE(c->Aux, p.Aux);
  EXPECT_EQ(*c->Aux, *p.Aux);
  EXPECT_EQ(c->Aux->capacity(), c->Aux->size());

  FloatPoint noAux = samplePoint();
  noAux.Aux = nullptr;
  EXPECT_EQ(Clone(&noAux)->Aux, nullptr);
  FloatPoint emptyAux = samplePoint();
  emptyAux.Aux = std::make_shared<AuxValues>();
  // Null and empty arrays mean different things, so a clone must keep an empty one present.
  ASSERT_NE(Clone(&emptyAux)->Aux, nullptr);
  EXPECT_TRUE(Clone(&emptyAux)->Aux->empty());
}

TEST(PointTest, HandlesOutliveARefilledPoint) {
  StringPoint p;
  p.Name = "cpu";
  p.Value = "first";
  const StringPoint kept = p;
  // Assignment points p at a new string and leaves the old bytes alone, so kept still reads them.
  p.Name = "mem";
  p.Value = "second";
  EXPECT_EQ(kept.Name, "cpu");
  EXPECT_EQ(kept.Value, "first");
  EXPECT_EQ(kept.value(), Value::StringView("first"));
  EXPECT_EQ(StringPoint().value(), Value::StringView(""));
}

TEST(PointTest, CopyTo) {
  const FloatPoint src = samplePoint();

  // Same length: the target's array is written in place, seen by its other
  // holders; the target keeps its own Aggregated.
  FloatPoint dst;
  dst.Aggregated = 9;
  dst.Aux = std::make_shared<AuxValues>(2);
  const AuxPtr holder = dst.Aux;
  src.CopyTo(&dst);
  EXPECT_EQ(dst.Aggregated, 9u);
  EXPECT_EQ(dst.Name, "cpu");
  EXPECT_EQ(dst.Time, 10);
  EXPECT_EQ(dst.Value, 1.5);
  EXPECT_EQ(dst.Aux, holder);
  EXPECT_EQ((*holder)[0], Value::Integer(7));

  // Another length: a new array.
  FloatPoint dst3;
  dst3.Aux = std::make_shared<AuxValues>(3);
  // Holding the old array also keeps its address from being reused, so the pointer comparison is
  // meaningful.
  const AuxPtr old3 = dst3.Aux;
  src.CopyTo(&dst3);
  EXPECT_NE(dst3.Aux, old3);
  EXPECT_EQ(dst3.Aux->size(), 2u);

  // No Aux on the source: the target's entries stay.
  FloatPoint noAux = samplePoint();
  noAux.Aux = nullptr;
  FloatPoint keep;
  keep.Aux = std::make_shared<AuxValues>(AuxValues{Value::Boolean(true)});
  noAux.CopyTo(&keep);
  ASSERT_NE(keep.Aux, nullptr);
  EXPECT_EQ(*keep.Aux, AuxValues{Value::Boolean(true)});

  // An empty but present Aux empties a target of another length.
  FloatPoint emptyAux = samplePoint();
  emptyAux.Aux = std::make_shared<AuxValues>();
  emptyAux.CopyTo(&keep);
  ASSERT_NE(keep.Aux, nullptr);
  EXPECT_TRUE(keep.Aux->empty());
}

TEST(PointTest, StableSortByTime) {
  std::vector<IntegerPoint> pts;
  int64_t v = 0;
  for (int64_t t : {5, 3, 5, 1}) {
    IntegerPoint p;
    p.Time = t;
    // The value records the input position, which tells the two points at time 5 apart: 0 and 2.
    p.Value = v++;
    pts.push_back(p);
  }
  integerPointsByTime view{&pts};
  EXPECT_EQ(view.Len(), 4u);
  EXPECT_FALSE(view.Less(0, 2));
  auto order = [](const std::vector<IntegerPoint>& v) {
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& p : v) got.emplace_back(p.Time, p.Value);
    return got;
  };
  std::vector<IntegerPoint> desc = pts;
  StableSortByTime(pts, false);
  EXPECT_EQ(order(pts), (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {3, 1}, {5, 0}, {5, 2}}));
  StableSortByTime(desc, true);
  // Descending order swaps the arguments of Less and does not reverse the ascending result, so 0
  // still precedes 2 at time 5.
  EXPECT_EQ(order(desc), (std::vector<std::pair<int64_t, int64_t>>{{5, 0}, {5, 2}, {3, 1}, {1, 3}}));
  // The view points to the vector itself and therefore sees the sorted records. Swapping first and
  // last brings the point {5, 2} to the front.
  view.Swap(0, 3);
  EXPECT_EQ(pts[0].Value, 2);
}

}  // namespace
}  // namespace vorn::query
