/*
 * Builds cursors and series iterators directly from an engine over a small in-process shard,
 * drains them, and compares times, values and concrete types with literals. The first fixture
 * fills one file and the cache, so its tests cover merging, casts, system names and refusals at
 * cursor level. The second one fills only the cache and goes a level up, where main, auxiliary and
 * condition cursors are combined and counted in a metrics group. Both fixtures load their data in
 * the constructor, so each test starts from the same shard, and both drain helpers close what they
 * have read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/points.h"
#include "query/point.h"
#include "query/result.h"
#include "tsdb/engine/tsm1/cast_cursor.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_read_test_util.h"
#include "tsdb/engine/tsm1/iterator.h"
#include "tsdb/engine/tsm1/literal_cursor.h"
#include "tsdb/engine/tsm1/metrics.h"
#include "tsdb/engine/tsm1/query_test_util.h"
#include "vornql/parser.h"
#include "vornql/walk.h"

namespace vorn::tsm1 {
namespace {

using testutil::ReadShard;
using vornql::DataType;
using Value = vornql::Value;
using Pairs = std::vector<std::pair<int64_t, Value>>;

// The key and the tag set below describe the same series and must be changed together: buildCursor
// takes them as separate arguments, and the tests expect "_seriesKey" to give this text and
// "_tagKey" and "_tagValue" to give the set.
const std::string kSeries = "cpu,host=a,region=b";
const models::Tags kTags = models::NewTags({{"host", "a"}, {"region", "b"}});



// Reads until the end marker and then closes the cursor, so a caller can drain it only once. The
// cap of 10000 turns a cursor that never ends into a failed comparison instead of a hanging test.
Pairs readAll(cursor& c) {
  Pairs out;
  for (int guard = 0; guard < 10000; ++guard) {
    auto p = c.next();
    // The end is signalled by a reserved time in the pair, so the value beside it is not recorded.
    if (p.first == tsdb::EOF_) break;
    out.push_back(std::move(p));
  }
  EXPECT_TRUE(c.close().ok());
  return out;
}

// The engine of series cpu,host=a,region=b: field "f" (float) in the file
// at 10, 20 and 30, and in the cache at 20 (overriding) and 25; "i"
// (integer) 3 and -1; "u" (unsigned) 7; "s" (string) "x"; "b" (boolean)
// true; each at 10 in the cache.
class BuildCursor : public ::testing::Test {
 protected:
  BuildCursor()
      : shard_({{kSeries + "#!~#f", {{FloatValue{10, 1.5}, FloatValue{20, 2.5}, FloatValue{30, 3.5}}}}}) {
    shard_.Field("cpu", "f", DataType::Float);
    shard_.Field("cpu", "i", DataType::Integer);
    shard_.Field("cpu", "u", DataType::Unsigned);
    shard_.Field("cpu", "s", DataType::String);
    shard_.Field("cpu", "b", DataType::Boolean);
    // The time 20 is also in the file, with 2.5, so the result shows which side wins; 25 exists
    // only here and must be slotted between the file's 20 and 30.
    shard_.Cache(kSeries + "#!~#f", {FloatValue{20, 20.5}, FloatValue{25, 25.5}});
    shard_.Cache(kSeries + "#!~#i", {IntegerValue{10, 3}, IntegerValue{20, -1}});
    shard_.Cache(kSeries + "#!~#u", {UnsignedValue{10, 7}});
    shard_.Cache(kSeries + "#!~#s", {StringValue{10, "x"}});
    shard_.Cache(kSeries + "#!~#b", {BooleanValue{10, true}});
    // Field "d" has a fraction on both sides of zero, so that the integer cast can tell truncation
    // from rounding down.
    shard_.Cache(kSeries + "#!~#d", {FloatValue{10, 1.9}, FloatValue{20, -1.9}});
    shard_.Field("cpu", "d", DataType::Float);
  }

  // The measurement is passed apart from the series key, which stays that of cpu. A test can
  // therefore ask for an unknown measurement such as "mem" without preparing another series.
  std::unique_ptr<cursor> build(const vornql::VarRef& ref, const query::IteratorOptions& opt,
                                std::string_view measurement = "cpu") {
    return shard_.engine().buildCursor(context::Context::Background(), measurement, kSeries, kTags, ref, opt);
  }

  ReadShard shard_;
};

TEST_F(BuildCursor, AStoredFieldMergesTheCacheOverTheFilesInBothDirections) {
  // The range from 15 leaves out the file's value at 10. What remains is 20 from the cache (20.5,
  // not the file's 2.5), 25 from the cache and 30 from the file.
  auto asc = build(vornql::VarRef("f"), testutil::RangeOptions(15, 100));
  ASSERT_NE(dynamic_cast<floatCursor*>(asc.get()), nullptr);
  EXPECT_EQ(readAll(*asc), (Pairs{{20, Value::Float(20.5)}, {25, Value::Float(25.5)}, {30, Value::Float(3.5)}}));
  // Descending from 25, the file's 30 is out of range and its 10 comes last. Asking for Float, the
  // stored type, must behave like the untyped reference above.
  auto desc = build(vornql::VarRef("f", DataType::Float), testutil::RangeOptions(0, 25, false));
  EXPECT_EQ(readAll(*desc), (Pairs{{25, Value::Float(25.5)}, {20, Value::Float(20.5)}, {10, Value::Float(1.5)}}));
  // Both cursor objects are still alive here, so it is the Close in readAll, not their
  // destruction, that has to let go of the files.
  EXPECT_FALSE(shard_.FilesInUse());
}

TEST_F(BuildCursor, EachStoredTypeGetsItsOwnCursor) {
  const auto opt = testutil::RangeOptions(0, 100);
  struct Case {
    std::string field;
    DataType want;
    Pairs values;
  };
  // Unknown and AnyField both mean that the stored type decides, while the boolean case names its
  // stored type outright.
  const Case cases[] = {
      {"i", DataType::Unknown, {{10, Value::Integer(3)}, {20, Value::Integer(-1)}}},
      {"u", DataType::AnyField, {{10, Value::Unsigned(7)}}},
      {"s", DataType::Unknown, {{10, Value::String("x")}}},
      {"s", DataType::AnyField, {{10, Value::String("x")}}},
      {"b", DataType::Boolean, {{10, Value::Boolean(true)}}},
  };
  for (const Case& c : cases) {
    auto cur = build(vornql::VarRef(c.field, c.want), opt);
    // Stops the test before a null cursor would be dereferenced on the next line.
    ASSERT_NE(cur, nullptr) << c.field;
    EXPECT_EQ(readAll(*cur), c.values) << c.field;
  }
  EXPECT_NE(dynamic_cast<stringCursor*>(build(vornql::VarRef("s"), opt).get()), nullptr);
}

TEST_F(BuildCursor, NumericFieldsReadAsAnotherNumericTypeThroughACast) {
  const auto opt = testutil::RangeOptions(0, 100);
  auto f = build(vornql::VarRef("i", DataType::Float), opt);
  ASSERT_NE(dynamic_cast<floatCastIntegerCursor*>(f.get()), nullptr);
  EXPECT_EQ(readAll(*f), (Pairs{{10, Value::Float(3.0)}, {20, Value::Float(-1.0)}}));
  auto u = build(vornql::VarRef("i", DataType::Unsigned), opt);
  ASSERT_NE(dynamic_cast<unsignedCastIntegerCursor*>(u.get()), nullptr);
  // The cast wraps modulo 2^64: -1 becomes 2^64 - 1, and 3 stays 3.
  EXPECT_EQ(readAll(*u), (Pairs{{10, Value::Unsigned(3)}, {20, Value::Unsigned(18446744073709551615u)}}));
  auto i = build(vornql::VarRef("d", DataType::Integer), opt);
  ASSERT_NE(dynamic_cast<integerCastFloatCursor*>(i.get()), nullptr);
  // The cast cuts towards zero: 1.9 gives 1 and -1.9 gives -1, where rounding down would give -2.
  EXPECT_EQ(readAll(*i), (Pairs{{10, Value::Integer(1)}, {20, Value::Integer(-1)}}));

  // The other three of the table, by their type.
  EXPECT_NE(dynamic_cast<floatCastUnsignedCursor*>(build(vornql::VarRef("u", DataType::Float), opt).get()), nullptr);
  EXPECT_NE(dynamic_cast<integerCastUnsignedCursor*>(build(vornql::VarRef("u", DataType::Integer), opt).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<unsignedCastFloatCursor*>(build(vornql::VarRef("f", DataType::Unsigned), opt).get()),
            nullptr);
}

TEST_F(BuildCursor, NoCursorForUnknownNamesOrUncastableTypes) {
  const auto opt = testutil::RangeOptions(0, 100);
  // Each entry pairs a reference with the measurement asked for. Numeric types cast among
  // themselves only, so a string or boolean on either side yields null, as does asking for a field
  // as a tag or a time. "_fieldKey" needs a known measurement, unlike "_name".
  const std::pair<vornql::VarRef, std::string> none[] = {
      {vornql::VarRef("f"), "mem"},  // unknown measurement
      {vornql::VarRef("_fieldKey"), "mem"},
      {vornql::VarRef("nope"), "cpu"},
      {vornql::VarRef("s", DataType::Float), "cpu"},
      {vornql::VarRef("f", DataType::String), "cpu"},
      {vornql::VarRef("f", DataType::Boolean), "cpu"},
      {vornql::VarRef("b", DataType::Integer), "cpu"},
      {vornql::VarRef("i", DataType::Tag), "cpu"},
      {vornql::VarRef("i", DataType::Time), "cpu"},
  };
  for (const auto& [ref, measurement] : none) {
    EXPECT_EQ(build(ref, opt, measurement), nullptr) << measurement << " " << ref.Val << " " << int(ref.Type);
  }
}

TEST_F(BuildCursor, SystemNamesAreListsOfTextsAtTimeZero) {
  auto opt = testutil::RangeOptions(0, 100);
  // Every text gets time 0, so a list of several entries repeats the same time and only the order
  // tells them apart.
  auto texts = [](std::vector<std::string> v) {
    Pairs out;
    for (std::string& s : v) out.emplace_back(0, Value::String(std::move(s)));
    return out;
  };
  // "_name" answers before any field lookup, whatever the type asked.
  EXPECT_EQ(readAll(*build(vornql::VarRef("_name", DataType::Float), opt, "mem")), texts({"mem"}));
  EXPECT_EQ(readAll(*build(vornql::VarRef("_tagKey"), opt)), texts({"host", "region"}));
  EXPECT_EQ(readAll(*build(vornql::VarRef("_tagValue"), opt)), texts({"a", "b"}));
  EXPECT_EQ(readAll(*build(vornql::VarRef("_seriesKey"), opt)), texts({kSeries}));
  // The names come back sorted, although the fixture registers them in the order f, i, u, s, b, d.
  EXPECT_EQ(readAll(*build(vornql::VarRef("_fieldKey"), opt)), texts({"b", "d", "f", "i", "s", "u"}));

  // The condition on the tag key narrows the values to those of host, so "b", the value of region,
  // drops out. The option stays set for the tagless case below.
  opt.Condition = testutil::ParseExpr("_tagKey = 'host'");
  auto tagValue = build(vornql::VarRef("_tagValue"), opt);
  ASSERT_NE(dynamic_cast<stringCursor*>(tagValue.get()), nullptr);
  EXPECT_EQ(readAll(*tagValue), texts({"a"}));

  auto noTags = shard_.engine().buildCursor(context::Context::Background(), "cpu", "cpu", models::Tags(),
                                            vornql::VarRef("_tagKey"), opt);
  // Without tags there is still a cursor, not null, and its first read is already the end.
  EXPECT_EQ(noTags->next(), (std::pair{tsdb::EOF_, Value::String("")}));
}

// The reference is untyped, so the stored type alone picks the cursor, and Tag is not among the
// five that can be stored. The death check runs the call in a child process and matches its error
// output.
TEST(BuildCursorDeathTest, AStoredTypeOutsideTheFiveStops) {
  ReadShard shard;
  shard.Field("cpu", "t", DataType::Tag);
  EXPECT_DEATH(shard.engine().buildCursor(context::Context::Background(), "cpu", "cpu", {}, vornql::VarRef("t"),
                                          testutil::RangeOptions(0, 1)),
               "unreachable");
}

// ---- series iterator construction ----------------------------------------------

// The values of the counters "cursors_ref", "cursors_aux", "cursors_cond".
std::vector<int64_t> cursorCounts(metrics::Group& g) {
  return {g.GetCounter(numberOfRefCursorsCounter).Value(), g.GetCounter(numberOfAuxCursorsCounter).Value(),
          g.GetCounter(numberOfCondCursorsCounter).Value()};
}

// P must be the point type the iterator really produces. A mismatch fails the check and returns an
// empty list, without closing the iterator.
template <typename P>
std::vector<P> drain(query::Iterator& itr) {
  auto* typed = dynamic_cast<query::TypedIterator<P>*>(&itr);
  EXPECT_NE(typed, nullptr);
  std::vector<P> out;
  if (typed == nullptr) return out;
  for (int guard = 0; guard < 10000; ++guard) {
    Result<P*> r = typed->Next();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A null pointer is the normal end; an error also ends the loop, after the check above has
    // recorded it.
    if (!r || *r == nullptr) break;
    // Next hands out a pointer to a point the iterator keeps, so a clone is stored that stays
    // valid after later reads and after the iterator is gone.
    out.push_back((*r)->Clone());
  }
  EXPECT_TRUE(itr.Close().ok());
  return out;
}

// Series cpu,host=a,region=b and cpu,dc=x (no host) of measurement cpu,
// fields v (float, at 0, 10 and 20: 0.5, 1.5, 2.5 on the first series),
// n (integer, 4 at 10 and 5 at 20 on the first series).
class SeriesIteratorConstruction : public ::testing::Test {
 protected:
  SeriesIteratorConstruction() {
    shard_.Field("cpu", "v", DataType::Float);
    shard_.Field("cpu", "n", DataType::Integer);
    shard_.Cache(kSeries + "#!~#v", {FloatValue{0, 0.5}, FloatValue{10, 1.5}, FloatValue{20, 2.5}});
    shard_.Cache(kSeries + "#!~#n", {IntegerValue{10, 4}, IntegerValue{20, 5}});
    shard_.Cache("cpu,dc=x#!~#v", {FloatValue{10, 9.5}});
    opt_ = testutil::RangeOptions(0, 100);
    // Cursor counters are read from the group carried by this context. The group belongs to the
    // fixture object, so counts start at zero in each test but add up over all iterators created
    // within it.
    ctx_ = metrics::NewContextWithGroup(context::Context::Background(), group_);
  }

  // A null ref asks for auxiliary fields only. The options are read from opt_ at each call, so
  // tests change them between calls, and condFields should list the names used in filter.
  query::IteratorPtr create(const vornql::VarRef* ref, std::string_view seriesKey = kSeries,
                            const vornql::ExprPtr& filter = nullptr, const vornql::VarRefs& condFields = {}) {
    return shard_.engine().createVarRefSeriesIterator(ctx_, ref, "cpu", seriesKey, query::TagSet(), filter,
                                                      condFields, opt_);
  }

  ReadShard shard_;
  query::IteratorOptions opt_;
  std::shared_ptr<metrics::Group> group_ = metrics::NewGroup(tsmGroup);
  context::Context ctx_ = context::Context::Background();
};

TEST_F(SeriesIteratorConstruction, AMissingFieldYieldsNoIteratorAndCountsNothing) {
  // The auxiliary field v does exist, so the zero counts show that a missing main field leaves no
  // auxiliary cursor counted either.
  opt_.Aux = {vornql::VarRef("v")};
  const vornql::VarRef ref("nope");
  EXPECT_EQ(create(&ref), nullptr);
  EXPECT_EQ(cursorCounts(*group_), (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(SeriesIteratorConstruction, AuxiliaryEntriesGetFieldsTagsOrTypedNulls) {
  // The entries cover a tag asked for as a tag, a field that does not exist, the same tag without
  // a type, a real field and a system name. The order here is the order of the values in each
  // point.
  opt_.Aux = {vornql::VarRef("host", DataType::Tag), vornql::VarRef("gone", DataType::Integer),
              vornql::VarRef("host"), vornql::VarRef("n"), vornql::VarRef("_name")};
  const vornql::VarRef ref("v");
  query::IteratorPtr itr = create(&ref);
  ASSERT_NE(itr, nullptr);
  std::vector<query::FloatPoint> points = drain<query::FloatPoint>(*itr);
  ASSERT_EQ(points.size(), 3u);
  const Value a = Value::String("a");
  const Value nullInt = Value::Null(DataType::Integer);
  const Value nullStr = Value::Null(DataType::String);
  // At time 0 field n has no value and yields an integer null, while "_name" has its only text at
  // this time. At 10 and 20 it is the other way round: n gives 4 and 5, and the name turns into a
  // string null.
  EXPECT_EQ(*points[0].Aux, (query::AuxValues{a, nullInt, a, nullInt, Value::String("cpu")}));
  EXPECT_EQ(*points[1].Aux, (query::AuxValues{a, nullInt, a, Value::Integer(4), nullStr}));
  EXPECT_EQ(*points[2].Aux, (query::AuxValues{a, nullInt, a, Value::Integer(5), nullStr}));
  EXPECT_EQ(points[2].Value, 2.5);
  // The main cursor, and the field cursors n and "_name".
  EXPECT_EQ(cursorCounts(*group_), (std::vector<int64_t>{1, 2, 0}));

  // Without host the tag is a string null.
  query::IteratorPtr other = create(&ref, "cpu,dc=x");
  points = drain<query::FloatPoint>(*other);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ((*points[0].Aux)[0], nullStr);
  EXPECT_EQ((*points[0].Aux)[2], nullStr);
}

TEST_F(SeriesIteratorConstruction, PointsCarryTheDimensionsAndTheNameUnlessStripped) {
  const vornql::VarRef ref("v");
  opt_.Dimensions = {"host", "dc"};
  std::vector<query::FloatPoint> points = drain<query::FloatPoint>(*create(&ref));
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points[0].Name.view(), "cpu");
  ASSERT_NE(points[0].Tags.KeyValues(), nullptr);
  // A dimension the series lacks, here dc, stays in the map with an empty value instead of being
  // left out.
  EXPECT_EQ(*points[0].Tags.KeyValues(), (query::Tags::Map{{"host", "a"}, {"dc", ""}}));

  opt_.Dimensions = {};
  opt_.StripName = true;
  points = drain<query::FloatPoint>(*create(&ref));
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points[0].Name.view(), "");
  EXPECT_TRUE(points[0].Tags.empty());
}

TEST_F(SeriesIteratorConstruction, ATagKeyConditionHoldsAndBuildsNoCursor) {
  const vornql::ExprPtr filter = testutil::ParseExpr("_tagKey = 'host' AND v > 1");
  const std::string before = filter->String();
  // The names include "_tagKey", so the engine is handed it as a condition field and has to take
  // it out itself.
  const vornql::VarRefs fields = vornql::ExprNames(filter);
  ASSERT_EQ(fields.Strings(), (std::vector<std::string>{"_tagKey", "v"}));
  const vornql::VarRef ref("n");
  std::vector<query::IntegerPoint> points = drain<query::IntegerPoint>(*create(&ref, kSeries, filter, fields));
  // v > 1 at 10 and 20; a literal "_tagKey" condition would reject all.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Time, 10);
  EXPECT_EQ(points[1].Value, 5);
  // The filter belongs to the caller, so resolving "_tagKey" must not alter the expression that
  // was passed in.
  EXPECT_EQ(filter->String(), before);
  // One condition cursor, for v; "_tagKey" adds none.
  EXPECT_EQ(cursorCounts(*group_), (std::vector<int64_t>{1, 0, 1}));
}

TEST_F(SeriesIteratorConstruction, ATagInTheFilterIsSeenAsItsValue) {
  const vornql::ExprPtr filter = testutil::ParseExpr("host = 'a' AND n >= 5");
  const vornql::VarRef ref("v");
  std::vector<query::FloatPoint> points =
      drain<query::FloatPoint>(*create(&ref, kSeries, filter, vornql::ExprNames(filter)));
  // The main field v has points at 0, 10 and 20, but n is absent at 0 and 4 at 10, so only 20,
  // where n is 5, passes. The tag host is compared as a plain value and opens no cursor, which
  // leaves one condition cursor for n.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Time, 20);
  EXPECT_EQ(cursorCounts(*group_), (std::vector<int64_t>{1, 0, 1}));
}

TEST_F(SeriesIteratorConstruction, TheMainCursorsTypeChoosesTheIterator) {
  const vornql::VarRef n("n"), cast("n", DataType::Float);
  EXPECT_NE(dynamic_cast<integerIterator*>(create(&n).get()), nullptr);
  std::vector<query::FloatPoint> points = drain<query::FloatPoint>(*create(&cast));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Value, 4.0);

  // Auxiliary fields only: a float iterator whatever their types.
  opt_.Aux = {vornql::VarRef("n")};
  // With no main field the times come from the auxiliary field, 10 and 20, and the point's own
  // value stays 0.0.
  query::IteratorPtr auxOnly = create(nullptr);
  ASSERT_NE(dynamic_cast<floatIterator*>(auxOnly.get()), nullptr);
  points = drain<query::FloatPoint>(*auxOnly);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(*points[0].Aux, (query::AuxValues{Value::Integer(4)}));
  EXPECT_EQ(points[0].Value, 0.0);
  // Two main cursors, for n and for its cast to float, and one auxiliary cursor; the iterator
  // without a main field adds nothing to the first count.
  EXPECT_EQ(cursorCounts(*group_), (std::vector<int64_t>{2, 1, 0}));
}

TEST(VarRefSlice, ContainsAndRemoveByName) {
  const vornql::VarRefs list = {vornql::VarRef("a"), vornql::VarRef("b", DataType::Tag), vornql::VarRef("a")};
  EXPECT_TRUE(varRefSliceContains(list, "b"));
  EXPECT_FALSE(varRefSliceContains(list, "c"));
  // Matching is by name alone, whatever the type, and removal takes out both entries named "a",
  // not just the first.
  EXPECT_EQ(varRefSliceRemove(list, "a").Strings(), std::vector<std::string>{"b"});
  EXPECT_EQ(varRefSliceRemove(list, "c").Strings(), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace vorn::tsm1
