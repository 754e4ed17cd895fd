/*
 * Exercises the series iterators, the limit, finaliser and instrumented wrappers, and the merge
 * factory. The series tests build cursors over in-memory values with cur and at, or over a shard
 * file with a damaged block, and mostly collect the points through drain. The wrapper tests wrap
 * Slice inputs whose shared Probe counts reads and closes, so that forwarding and closing can be
 * checked after the iterator has gone. Log output is caught in a CapturedLog, and the metrics are
 * read back from the finished span's tree. Paths that stop the program run as death tests.
 */
#include "tsdb/engine/tsm1/iterator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/tracing/spancontext.h"
#include "pkg/tracing/trace.h"
#include "pkg/tracing/tree.h"
#include "query/iterator_test_util.h"
#include "tsdb/engine/tsm1/key_cursor_test_util.h"
#include "tsdb/engine/tsm1/literal_cursor.h"
#include "tsdb/engine/tsm1/metrics.h"
#include "tsdb/engine/tsm1/query_test_util.h"
#include "tsdb/engine/tsm1/value_cursor.h"
#include "vornql/parser.h"

namespace vorn::tsm1 {
namespace {

using query::FloatPoint;
using query::IteratorOptions;
using query::IteratorStats;
using query::testing::Probe;
using query::testing::Pt;
using query::testing::Slice;
using vornql::DataType;
using Value = vornql::Value;



// A cursor over cache values only, (t, v) each, read from the options'
// seek time.
template <typename T>
std::unique_ptr<typedCursor<T>> cur(const IteratorOptions& opt, std::vector<std::pair<int64_t, T>> values) {
  // Callers list the values in ascending time even for a descending read; the direction of reading
  // comes from opt.Ascending.
  Values cache;
  for (auto& [t, v] : values) cache.push_back(typename cursorKind<T>::value{t, std::move(v)});
  return newValueCursor<T>(opt.SeekTime(), opt.Ascending, std::move(cache), nullptr);
}
// Puts the same kind of cursor behind the cursorAt interface that auxiliary and condition cursors
// need. The buffer is given the same direction as the cursor under it.
template <typename T>
std::shared_ptr<cursorAt> at(const IteratorOptions& opt, std::vector<std::pair<int64_t, T>> values) {
  return newBufCursor(cur<T>(opt, std::move(values)), opt.Ascending);
}

// The points up to the end, each cloned with its own Aux list; the end
// must then repeat.
template <typename P>
std::vector<P> drain(query::TypedIterator<P>& itr) {
  std::vector<P> out;
  // The guard keeps an iterator that never ends from hanging the test: the loop stops, and the
  // check for a repeated end below then fails.
  for (int guard = 0; guard < 100000; ++guard) {
    Result<P*> r = itr.Next();
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r || *r == nullptr) break;
    // The iterator overwrites one point record and one Aux list on every call; without the clone,
    // earlier entries would share the Aux list of the last point.
    out.push_back((*r)->Clone());
  }
  Result<P*> again = itr.Next();
  EXPECT_TRUE(again.has_value() && *again == nullptr);
  return out;
}

std::vector<int64_t> times(const std::vector<FloatPoint>& points) {
  std::vector<int64_t> out;
  for (const FloatPoint& p : points) out.push_back(p.Time);
  return out;
}

// ---- series iterators ----------------------------------------------------------

TEST(SeriesIterator, WithoutAMainCursorTheAuxiliaryCursorsProposeTheTimes) {
  // Ascending, the proposed times come as 10 then 20, descending as 20 then 10. At each time the
  // cursor that has no value there contributes a null of its own type.
  for (bool ascending : {true, false}) {
    const IteratorOptions opt = testutil::RangeOptions(0, 100, ascending);
    cursorsAt aux = {at<double>(opt, {{10, 1.5}}), at<int64_t>(opt, {{20, 7}})};
    auto itr = newFloatIterator("cpu", query::testing::T({{"host", "a"}}), opt, nullptr, std::move(aux), {}, {});
    const std::vector<FloatPoint> got = drain(*itr);
    ASSERT_EQ(got.size(), 2u);
    const FloatPoint& at10 = got[ascending ? 0 : 1];
    const FloatPoint& at20 = got[ascending ? 1 : 0];
    EXPECT_EQ(at10.Time, 10);
    EXPECT_EQ(*at10.Aux, (query::AuxValues{Value::Float(1.5), Value::Null(DataType::Integer)}));
    EXPECT_EQ(at20.Time, 20);
    EXPECT_EQ(*at20.Aux, (query::AuxValues{Value::Null(DataType::Float), Value::Integer(7)}));
    for (const FloatPoint& p : got) {
      EXPECT_EQ(p.Value, 0);
      EXPECT_EQ(p.Name.view(), "cpu");
      EXPECT_EQ(p.Tags.Value("host"), "a");
      EXPECT_FALSE(p.Nil);
      EXPECT_EQ(p.Aggregated, 0u);
    }
  }
}

// A literal cursor has a value to give but proposes no time of its own, so Next finds seek still
// at EOF_ and ends on the first call.
TEST(SeriesIterator, LiteralAuxiliaryCursorsAloneYieldNoPoint) {
  const IteratorOptions opt = testutil::RangeOptions(0, 100);
  auto itr = newStringIterator("cpu", {}, opt, nullptr,
                               {nilFloatLiteralValueCursor, std::make_shared<literalValueCursor>(Value::Integer(3))},
                               {}, {});
  EXPECT_TRUE(drain(*itr).empty());
}

// The main cursor alone decides the times 1, 2 and 4. The boolean cursor has nothing at 1, which
// gives a null, and its value at 3 falls between two points, so it shows up nowhere.
TEST(SeriesIterator, AuxiliaryValuesComeAtTheMainCursorsTimes) {
  const IteratorOptions opt = testutil::RangeOptions(0, 100);
  auto literal = std::make_shared<literalValueCursor>(Value::String("lit"));
  auto itr = newFloatIterator("cpu", {}, opt, cur<double>(opt, {{1, 0.5}, {2, 1.5}, {4, 2.5}}),
                              {at<bool>(opt, {{2, true}, {3, false}, {4, false}}), literal}, {}, {});
  // The point record and its Aux list are the same for every call.
  Result<FloatPoint*> first = itr->Next();
  ASSERT_TRUE(first.has_value() && *first != nullptr);
  // Holding the list of the first call across the second makes the reuse visible: its first entry
  // turns from null to true.
  const query::AuxPtr aux = (*first)->Aux;
  EXPECT_EQ(*aux, (query::AuxValues{Value::Null(DataType::Boolean), Value::String("lit")}));
  Result<FloatPoint*> second = itr->Next();
  ASSERT_TRUE(second.has_value() && *second == *first);
  EXPECT_EQ((*second)->Aux, aux);
  EXPECT_EQ((*second)->Time, 2);
  EXPECT_EQ((*second)->Value, 1.5);
  EXPECT_EQ(*aux, (query::AuxValues{Value::Boolean(true), Value::String("lit")}));
  // Two points are already taken, so drain sees only the one at 4, where the boolean cursor holds
  // false.
  const std::vector<FloatPoint> rest = drain(*itr);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(*rest[0].Aux, (query::AuxValues{Value::Boolean(false), Value::String("lit")}));
}

TEST(SeriesIterator, TheConditionFiltersByTheConditionCursorsValues) {
  const IteratorOptions base = testutil::RangeOptions(0, 100);
  std::vector<std::pair<int64_t, double>> values;
  // The main cursor offers a point at each time from 1 to 6, so a time absent from the result was
  // removed by the condition.
  for (int64_t t = 1; t <= 6; ++t) values.emplace_back(t, double(t));
  struct Case {
    std::string condition;
    std::vector<int64_t> want;
  };
  // load is -7 at 5 and 8 at 6. At 6 the second condition holds through load although state is
  // 'off', while at 5 neither side holds. For the third, abs(-7) is 7 and abs(8) is 8, so both
  // times pass.
  const Case cases[] = {
      {"state = 'on'", {2, 4}},
      {"state = 'on' OR load > 5", {2, 4, 6}},
      // Calls are answered by the math functions.
      {"abs(load) >= 6", {5, 6}},
      // A field the series lacks has no value.
      {"missing = 'on'", {}},
  };
  for (const Case& c : cases) {
    IteratorOptions opt = base;
    opt.Condition = testutil::ParseExpr(c.condition);
    auto state = at<std::string>(opt, {{2, "on"}, {3, "off"}, {4, "on"}, {6, "off"}});
    auto load = at<int64_t>(opt, {{5, -7}, {6, 8}});
    auto itr = newFloatIterator("cpu", {}, opt, cur<double>(opt, values), {}, {state, load}, {"state", "load"});
    EXPECT_EQ(times(drain(*itr)), c.want) << c.condition;
    // The count covers kept points only, 2 for the first case and 0 for the last. It is readable
    // below a hundred points because reaching the end publishes it.
    EXPECT_EQ(itr->Stats(), (IteratorStats{1, int64_t(c.want.size())})) << c.condition;
  }
}

// The values 1, 2 and 3 all fail x > 100, so the first call to Next runs through the whole main
// cursor before it returns the end.
TEST(SeriesIterator, AConditionFalseEverywhereEndsWithNoPointCounted) {
  IteratorOptions opt = testutil::RangeOptions(0, 100);
  opt.Condition = testutil::ParseExpr("x > 100");
  auto itr = newFloatIterator("cpu", {}, opt, cur<double>(opt, {{1, 1}, {2, 2}, {3, 3}}), {},
                              {at<double>(opt, {{1, 1}, {2, 2}, {3, 3}})}, {"x"});
  EXPECT_TRUE(drain(*itr).empty());
  EXPECT_EQ(itr->Stats(), (IteratorStats{1, 0}));
}

// With 250 points the count is published four times: 0 from the constructor, then 100, 200, and
// 250 when the end is reached.
TEST(SeriesIterator, StatsArePublishedEveryHundredPointsAndAtTheEnd) {
  const IteratorOptions opt = testutil::RangeOptions(0, 1000);
  std::vector<std::pair<int64_t, double>> values;
  for (int64_t t = 0; t < 250; ++t) values.emplace_back(t, 1.0);
  auto itr = newFloatIterator("cpu", {}, opt, cur<double>(opt, values), {}, {}, {});
  EXPECT_EQ(itr->Stats(), (IteratorStats{1, 0}));
  for (int i = 0; i < 250; ++i) {
    Result<FloatPoint*> r = itr->Next();
    ASSERT_TRUE(r.has_value() && *r != nullptr);
    // Index 99 is the hundredth call, the first whose point brings PointN to a multiple of the
    // interval.
    if (i == 99) {
      EXPECT_EQ(itr->Stats(), (IteratorStats{1, 100}));
    }
  }
  // All 250 points are out, but the last 50 are still only in the private buffer; the next call,
  // which finds the end, publishes them.
  EXPECT_EQ(itr->Stats(), (IteratorStats{1, 200}));
  Result<FloatPoint*> end = itr->Next();
  ASSERT_TRUE(end.has_value() && *end == nullptr);
  EXPECT_EQ(itr->Stats(), (IteratorStats{1, 250}));
}

// Both directions run with a main cursor and with only an auxiliary one, because Next obtains the
// time by a different path in each case before the shared range test.
TEST(SeriesIterator, TheTimeRangeEndsTheIteratorInclusively) {
  struct Case {
    bool ascending;
    bool mainCursor;
    std::vector<int64_t> want;
  };
  // Values at 9 to 21 over the range [10, 20].
  const Case cases[] = {
      {true, true, {10, 11, 20}},
      {false, true, {20, 11, 10}},
      {true, false, {10, 11, 20}},
      {false, false, {20, 11, 10}},
  };
  for (const Case& c : cases) {
    // Ascending, the read starts at 10 and the value at 21 ends it; descending, it starts at 20
    // and the value at 9 ends it. Both bounds, 10 and 20, belong to the result.
    const IteratorOptions opt = testutil::RangeOptions(10, 20, c.ascending);
    const std::vector<std::pair<int64_t, double>> values = {{9, 0}, {10, 1}, {11, 2}, {20, 3}, {21, 4}};
    std::unique_ptr<floatIterator> itr;
    if (c.mainCursor) {
      itr = newFloatIterator("m", {}, opt, cur<double>(opt, values), {}, {}, {});
    } else {
      itr = newFloatIterator("m", {}, opt, nullptr, {at<double>(opt, values)}, {}, {});
    }
    // The cursors start at the seek time, so only the far end is the
    // iterator's to stop at.
    EXPECT_EQ(times(drain(*itr)), c.want) << c.ascending << c.mainCursor;
  }
}

TEST(SeriesIterator, CloseTwiceSucceedsAndNextAfterCloseEnds) {
  const IteratorOptions opt = testutil::RangeOptions(0, 100);
  auto itr = newFloatIterator("m", {}, opt, cur<double>(opt, {{1, 1}, {2, 2}}), {at<double>(opt, {{1, 5}})}, {},
                              {});
  // Leaves one point returned but its count unpublished, and a second value in the main cursor
  // that must not appear after Close.
  ASSERT_TRUE(itr->Next().has_value());
  EXPECT_TRUE(itr->Close().ok());
  EXPECT_TRUE(itr->Close().ok());
  Result<FloatPoint*> r = itr->Next();
  EXPECT_TRUE(r.has_value() && *r == nullptr);
  // Close itself publishes nothing. The count of 1 becomes visible through the call to Next just
  // above, which takes the end path and copies the stats.
  EXPECT_EQ(itr->Stats(), (IteratorStats{1, 1}));
}

// The shard's one file holds a readable block 0..9 and a damaged one.
class FailingCursor : public ::testing::Test {
 protected:
  void SetUp() override { testutil::WriteReadableThenDamagedBlock(shard_); }
  // The cache part is empty, so the values come from the shard's file alone, read ascending from
  // time 0.
  std::unique_ptr<floatCursor> failing() { return newFloatCursor(0, true, {}, shard_.Cursor(0, true)); }
  // The shard outlives the iterators over its file, because those are locals of the test body and
  // are destroyed before the fixture's members.
  testutil::KeyShard shard_;
  const IteratorOptions opt_ = testutil::RangeOptions(0, 100);
};

TEST_F(FailingCursor, AMainCursorsFailureEndsTheIteratorAndComesFromClose) {
  auto itr = newFloatIterator("m", {}, opt_, failing(), {}, {}, {});
  int n = 0;
  Result<FloatPoint*> r;
  for (r = itr->Next(); r.has_value() && *r != nullptr; r = itr->Next()) ++n;
  // The ten points are the times 0 to 9 of the readable block; the failure appears only when the
  // read moves on to the damaged one.
  EXPECT_EQ(n, 10);
  ASSERT_FALSE(r.has_value());
  const Error err = r.error();
  // The failure repeats, and Close reports it.
  Result<FloatPoint*> again = itr->Next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), err);
  // The stats are copied before the failure is looked up, so the ten points are visible although
  // the iterator did not end normally.
  EXPECT_EQ(itr->Stats(), (IteratorStats{1, 10}));
  EXPECT_EQ(itr->Close(), err);
  // A Close that returns a failure must still let go of the file, or the file would stay marked as
  // in use.
  EXPECT_FALSE((*shard_.store().Files())[0]->InUse());
  // The first Close dropped the main cursor along with its failure, so the second has nothing to
  // report.
  EXPECT_TRUE(itr->Close().ok());
}

TEST_F(FailingCursor, AnAuxiliaryOrConditionCursorsFailureEndsTheIteratorButNotClose) {
  for (bool asCondition : {false, true}) {
    IteratorOptions opt = opt_;
    std::unique_ptr<floatIterator> itr;
    // The broken cursor can serve times 0 to 9 and fails after that. The main cursor asks for 5,
    // inside the readable block, and for 50, beyond it.
    std::shared_ptr<cursorAt> broken = newBufCursor(failing(), true);
    if (asCondition) {
      opt.Condition = testutil::ParseExpr("x >= 0");
      itr = newFloatIterator("m", {}, opt, cur<double>(opt, {{5, 1}, {50, 2}}), {}, {broken}, {"x"});
    } else {
      itr = newFloatIterator("m", {}, opt, cur<double>(opt, {{5, 1}, {50, 2}}), {broken}, {}, {});
    }
    Result<FloatPoint*> r = itr->Next();
    ASSERT_TRUE(r.has_value() && *r != nullptr);
    EXPECT_EQ((*r)->Time, 5);
    // At 50 the broken cursor has failed: without a value there the
    // condition drops the point, the auxiliary read gives a null.
    r = itr->Next();
    // As an auxiliary cursor, the failure surfaces one call later: the point at 50 still comes
    // out, and the following call meets the end of the main cursor. As a condition cursor, the
    // dropped point at 50 lets the same call run on to that end.
    if (!asCondition) {
      ASSERT_TRUE(r.has_value() && *r != nullptr);
      EXPECT_EQ((*(*r)->Aux)[0], Value::Null(DataType::Float));
      r = itr->Next();
    }
    ASSERT_FALSE(r.has_value()) << asCondition;
    // Close returns only the main cursor's result, and that cursor is healthy here; the failure
    // was already delivered by Next.
    EXPECT_TRUE(itr->Close().ok());
    EXPECT_FALSE((*shard_.store().Files())[0]->InUse());
  }
}

// One iterator per value type reads its cursor's values into its points.
template <typename T>
class SeriesIteratorTypes : public ::testing::Test {};
// Runs each test of the suite once for every type in testutil::ValueTypes.
TYPED_TEST_SUITE(SeriesIteratorTypes, testutil::ValueTypes);

TYPED_TEST(SeriesIteratorTypes, PointsCarryTheCursorsValues) {
  using T = TypeParam;
  // The read is descending, so the points arrive at 2 and then 1 although the values are listed
  // the other way round.
  const IteratorOptions opt = testutil::RangeOptions(0, 100, false);
  auto itr = newSeriesIterator<T>("m", {}, opt,
                                  cur<T>(opt, {{1, testutil::fileValue<T>(1)}, {2, testutil::fileValue<T>(2)}}), {},
                                  {}, {});
  const auto got = drain(*itr);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Index 0 maps to time 2 and index 1 to time 1, following the descending read.
    const int64_t t = 2 - int64_t(i);
    EXPECT_EQ(got[i].Time, t);
    // A string cursor yields std::string, but its point holds SharedBytes, so the comparison goes
    // through a view.
    if constexpr (std::is_same_v<T, std::string>) {
      EXPECT_EQ(got[i].Value.view(), testutil::fileValue<T>(t));
    } else {
      EXPECT_EQ(got[i].Value, testutil::fileValue<T>(t));
    }
    // With no auxiliary cursors the constructor allocates no list, so Aux is null and not an empty
    // list.
    EXPECT_EQ(got[i].Aux, nullptr);
  }
}

TEST(SeriesIterator, StatsCanBeReadWhileNextRuns) {
  const IteratorOptions opt = testutil::RangeOptions(0, 1 << 20);
  std::vector<std::pair<int64_t, double>> values;
  // The total of 5000 is a multiple of the publishing interval. With 5050 points, the copy made at
  // the end could show the reader a count that breaks its modulo check.
  for (int64_t t = 0; t < 5000; ++t) values.emplace_back(t, 1.0);
  auto itr = newFloatIterator("m", {}, opt, cur<double>(opt, values), {at<double>(opt, values)}, {}, {});
  std::atomic<bool> done{false};
  // Reads Stats in a tight loop against the running Next. Nothing between here and the join may
  // leave the test early, since destroying a joinable std::thread terminates the program.
  std::thread reader([&] {
    int64_t last = 0;
    while (!done.load()) {
      const IteratorStats s = itr->Stats();
      EXPECT_EQ(s.SeriesN, 1);
      // Published counts must not go backwards; the lock makes each read a complete copy of one
      // publication.
      EXPECT_GE(s.PointN, last);
      EXPECT_EQ(s.PointN % statsBufferCopyIntervalN, 0);
      last = s.PointN;
    }
  });
  int64_t n = 0;
  for (Result<FloatPoint*> r = itr->Next(); r.has_value() && *r != nullptr; r = itr->Next()) ++n;
  // The reader loops until this flag is set, so it has to be set before the join or the join would
  // wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(n, 5000);
  EXPECT_EQ(itr->Stats(), (IteratorStats{1, 5000}));
}

// ---- limit --------------------------------------------------------------------

std::vector<FloatPoint> tenPoints() {
  std::vector<FloatPoint> out;
  for (int64_t t = 0; t < 10; ++t) out.push_back(Pt<double>("m", {}, t, double(t)));
  return out;
}

TEST(LimitIterator, PassesUpToLimitPlusOffsetPlusOnePointsAndSkipsNone) {
  struct Case {
    int64_t limit, offset;
    std::vector<int64_t> want;
  };
  // With limit 2 and offset 1 the fourth point brings n_ to 4, and 4 - 1 = 3 exceeds 2, so the
  // fifth call ends. A limit of 0 does not mean unlimited here: with offset 0 it passes one point.
  const Case cases[] = {
      {2, 1, {0, 1, 2, 3}},
      {0, 3, {0, 1, 2, 3}},
      {0, 0, {0}},
      {20, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    IteratorOptions opt;
    opt.Limit = c.limit;
    opt.Offset = c.offset;
    auto probe = std::make_shared<Probe>();
    query::IteratorPtr itr = newLimitIterator(Slice(tenPoints(), probe), opt);
    // The factory returns the untyped base pointer. The cast gives access to the typed Next and
    // also proves that the wrapper of the float kind was chosen.
    auto* typed = dynamic_cast<floatLimitIterator*>(itr.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(times(drain(*typed)), c.want) << c.limit << " " << c.offset;
    // Once the limit is reached the input is not read again.
    if (c.want.size() < 10) {
      // Checked only where the limit cuts the input off. With limit 20 the input runs out first,
      // so calls past the last point still go through to it.
      EXPECT_EQ(probe->reads.load(), int(c.want.size())) << c.limit << " " << c.offset;
    }
    EXPECT_TRUE(itr->Close().ok());
    EXPECT_EQ(probe->closes.load(), 1);
  }
}

TEST(LimitIterator, PassesTheInputsFailureAndStats) {
  IteratorOptions opt;
  opt.Limit = 5;
  auto in = Slice(tenPoints());
  // The failure sits at index 1, so the first read succeeds and the second fails, well before the
  // limit of 5 could end the iterator.
  in->FailAt(1, NewError("boom")).WithStats({3, 4});
  query::IteratorPtr itr = newLimitIterator(std::move(in), opt);
  auto& typed = dynamic_cast<floatLimitIterator&>(*itr);
  ASSERT_TRUE(typed.Next().has_value());
  Result<FloatPoint*> r = typed.Next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_EQ(itr->Stats(), (IteratorStats{3, 4}));
}

// An iterator of none of the five kinds.
class kindlessIterator final : public query::Iterator {
 public:
  Error Close() override { return Error(); }
  IteratorStats Stats() const override { return {}; }
};

// Each EXPECT_DEATH runs its statement in a child process, so the test goes on after every stop.
// Only the limit factory is tried with a null input, because the other two return null for it. The
// .* in the patterns absorbs the way the type name spells the anonymous namespace.
TEST(WrapperDeathTest, AnInputOfNoKindStopsTheProgram) {
  EXPECT_DEATH(newLimitIterator(nullptr, {}), "unsupported limit iterator type: <nil>");
  EXPECT_DEATH(newLimitIterator(std::make_unique<kindlessIterator>(), {}),
               "unsupported limit iterator type: vorn::tsm1::.*kindlessIterator");
  EXPECT_DEATH(newFinalizerIterator(std::make_unique<kindlessIterator>(), {}),
               "unsupported finalizer iterator type: vorn::tsm1::.*kindlessIterator");
  tracing::Trace trace;
  // Both a span and a group are needed here; with either one absent the factory would return the
  // input before looking at its kind.
  context::Context ctx = metrics::NewContextWithGroup(
      tracing::NewContextWithSpan(context::Context::Background(), trace.startSpan("q", {})),
      metrics::NewGroup(tsmGroup));
  EXPECT_DEATH(newInstrumentedIterator(ctx, std::make_unique<kindlessIterator>()),
               "unsupported instrumented iterator type: vorn::tsm1::.*kindlessIterator");
}

// ---- finaliser ------------------------------------------------------------------

// A logger into a string, in logfmt.
struct CapturedLog {
  // output writes to out through its address, so out is declared first and a CapturedLog has to
  // stay in place while its logger is in use.
  std::ostringstream out;
  logger::StreamOutput output{&out};
  logger::Logger log{output, logger::Encoding::kLogfmt, logger::Level::kDebug};

  int count(std::string_view text) const {
    const std::string s = out.str();
    int n = 0;
    // Each search resumes one character after the previous match, so overlapping matches count
    // too: "aa" occurs twice in "aaa".
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }
};

TEST(FinalizerIterator, AMergedTreeDroppedUnclosedLogsOnceAndIsClosed) {
  auto captured = std::make_unique<CapturedLog>();  // see engine_test_util.h
  CapturedLog& log = *captured;
  auto a = std::make_shared<Probe>(), b = std::make_shared<Probe>();
  query::Iterators inputs;
  inputs.push_back(Slice(tenPoints(), a));
  inputs.push_back(Slice(tenPoints(), b));
  Result<query::IteratorPtr> merged =
      newMergeFinalizerIterator(context::Context::Background(), std::move(inputs), {}, log.log);
  ASSERT_TRUE(merged.has_value());
  // The background context carries no span and no group, so no instrumented wrapper is added and
  // the finaliser itself is on top.
  auto* fin = dynamic_cast<floatFinalizerIterator*>(merged->get());
  ASSERT_NE(fin, nullptr);
  // One read first, so that the tree is dropped halfway through its points.
  ASSERT_TRUE(fin->Next().has_value());
  // Destroying the still armed finaliser logs the message and then closes the merge, which must
  // reach each of the two inputs exactly once.
  merged->reset();
  EXPECT_EQ(log.count("lvl=error msg=\"FloatIterator finalized by GC\"\n"), 1) << log.out.str();
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 1);
}

TEST(FinalizerIterator, CloseDisarmsIt) {
  auto captured = std::make_unique<CapturedLog>();  // see engine_test_util.h
  CapturedLog& log = *captured;
  auto probe = std::make_shared<Probe>();
  query::IteratorPtr itr = newFinalizerIterator(Slice(tenPoints(), probe), log.log);
  EXPECT_TRUE(itr->Close().ok());
  // Destroyed after Close, the finaliser neither logs nor closes again, so the log stays empty and
  // the close count stays at 1.
  itr.reset();
  EXPECT_EQ(log.out.str(), "");
  EXPECT_EQ(probe->closes.load(), 1);
  EXPECT_EQ(newFinalizerIterator(nullptr, log.log), nullptr);
}

TEST(FinalizerIterator, TheMessageNamesTheKind) {
  auto captured = std::make_unique<CapturedLog>();  // see engine_test_util.h
  CapturedLog& log = *captured;
  // reset on the returned temporary destroys the finaliser at once, unclosed, which triggers the
  // message. The float kind is covered by the merged tree above.
  newFinalizerIterator(Slice(std::vector<query::IntegerPoint>{}), log.log).reset();
  newFinalizerIterator(Slice(std::vector<query::UnsignedPoint>{}), log.log).reset();
  newFinalizerIterator(Slice(std::vector<query::StringPoint>{}), log.log).reset();
  newFinalizerIterator(Slice(std::vector<query::BooleanPoint>{}), log.log).reset();
  for (const char* msg : {"IntegerIterator finalized by GC", "UnsignedIterator finalized by GC",
                          "StringIterator finalized by GC", "BooleanIterator finalized by GC"}) {
    EXPECT_EQ(log.count(msg), 1) << msg;
  }
}

// ---- instrumented ---------------------------------------------------------------

TEST(InstrumentedIterator, WithoutASpanOrAGroupTheInputIsReturned) {
  tracing::Trace trace;
  const context::Context bg = context::Context::Background();
  const context::Context spanOnly = tracing::NewContextWithSpan(bg, trace.startSpan("q", {}));
  const context::Context groupOnly = metrics::NewContextWithGroup(bg, metrics::NewGroup(tsmGroup));
  for (const context::Context* ctx : {&bg, &spanOnly, &groupOnly}) {
    auto in = Slice(tenPoints());
    // The address is taken before the move, because in is null afterwards. Finding the same
    // address in the result shows that no wrapper was added.
    query::Iterator* raw = in.get();
    EXPECT_EQ(newInstrumentedIterator(*ctx, std::move(in)).get(), raw);
  }
  // The null input is answered before the context is examined, so it makes no difference what the
  // context carries.
  EXPECT_EQ(newInstrumentedIterator(spanOnly, nullptr), nullptr);
}

TEST(InstrumentedIterator, CloseRecordsTheGroupOnTheSpanInOrder) {
  tracing::Trace trace;
  std::shared_ptr<tracing::Span> span = trace.startSpan("create_iterator", {});
  // Set in advance so that its absence from the final list shows that Close replaces the span's
  // fields and does not append to them.
  span->SetFields({tracing::fields::Int64("stale", 1)});
  std::shared_ptr<metrics::Group> group = metrics::NewGroup(tsmGroup);
  // One metric from the start of the counters, one from their end and one timer get values, so the
  // result shows both the order and that counters precede timers.
  group->GetCounter(numberOfRefCursorsCounter).Add(3);
  group->GetCounter(booleanBlocksSizeCounter).Add(40);
  group->GetTimer(planningTimer).Update(std::chrono::microseconds(1500));
  const context::Context ctx =
      metrics::NewContextWithGroup(tracing::NewContextWithSpan(context::Context::Background(), span), group);

  auto probe = std::make_shared<Probe>();
  query::IteratorPtr itr = newInstrumentedIterator(ctx, Slice(tenPoints(), probe));
  ASSERT_NE(dynamic_cast<floatInstrumentedIterator*>(itr.get()), nullptr);
  EXPECT_EQ(span->Tree(), nullptr);  // not finished before Close
  group.reset();                     // the wrapper keeps the group alive
  EXPECT_TRUE(itr->Close().ok());
  EXPECT_EQ(probe->closes.load(), 1);

  // The span gives a tree only once it is finished, which the Close above has done.
  std::unique_ptr<tracing::TreeNode> tree = span->Tree();
  ASSERT_NE(tree, nullptr);
  std::vector<std::string> got;
  for (const tracing::fields::Field& f : tree->Raw.Fields) got.push_back(f.String());
  // Counters that were never touched are recorded too, with the value 0. The timer's 1500
  // microseconds print as 1.5ms.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "cursors_ref: 3", "cursors_aux: 0", "cursors_cond: 0", "float_blocks_decoded: 0",
                     "float_blocks_size_bytes: 0", "integer_blocks_decoded: 0", "integer_blocks_size_bytes: 0",
                     "unsigned_blocks_decoded: 0", "unsigned_blocks_size_bytes: 0", "string_blocks_decoded: 0",
                     "string_blocks_size_bytes: 0", "boolean_blocks_decoded: 0", "boolean_blocks_size_bytes: 40",
                     "planning_time: 1.5ms"}));
  // The typed values are compared as well as the text: the timer is a duration, 1500 microseconds
  // being 1,500,000 nanoseconds, and the counter a 64-bit integer.
  EXPECT_EQ(tree->Raw.Fields.back().Value(), tracing::fields::FieldValue(std::chrono::nanoseconds(1500000)));
  EXPECT_EQ(tree->Raw.Fields.front().Value(), tracing::fields::FieldValue(int64_t(3)));
  // The first Close dropped the span pointer, so this one skips the recording and goes straight to
  // the wrapped iterator.
  EXPECT_TRUE(itr->Close().ok());
}

// A metric of neither kind.
class gauge final : public metrics::Metric {
 public:
  std::string_view Name() const override { return "gauge"; }
};

TEST(InstrumentedIteratorDeathTest, AMetricOfAnotherKindStopsTheProgram) {
  gauge g;
  // gauge is neither a Counter nor a Timer, so both casts in metricField give null and control
  // falls through to Panic.
  EXPECT_DEATH(metricField(g), "unexpected metrics");
}

// ---- merge ---------------------------------------------------------------------

TEST(MergeFinalizerIterator, WrapsTheMergeInBothWrappers) {
  tracing::Trace trace;
  std::shared_ptr<tracing::Span> span = trace.startSpan("q", {});
  const context::Context ctx = metrics::NewContextWithGroup(
      tracing::NewContextWithSpan(context::Context::Background(), span), metrics::NewGroup(tsmGroup));
  auto captured = std::make_unique<CapturedLog>();  // see engine_test_util.h
  CapturedLog& log = *captured;
  query::Iterators inputs;
  inputs.push_back(Slice(tenPoints()));
  inputs.push_back(Slice(tenPoints()));
  Result<query::IteratorPtr> r = newMergeFinalizerIterator(ctx, std::move(inputs), {}, log.log);
  ASSERT_TRUE(r.has_value());
  auto* top = dynamic_cast<floatInstrumentedIterator*>(r->get());
  ASSERT_NE(top, nullptr);
  // Both inputs hold the same ten times, and the merge keeps the duplicates: 10 + 10 points.
  EXPECT_EQ(drain(*top).size(), 20u);
  EXPECT_TRUE((*r)->Close().ok());
  r->reset();
  // The Close on the instrumented wrapper went through the finaliser beneath it and disarmed it,
  // so destroying the stack logs nothing.
  EXPECT_EQ(log.out.str(), "");
  EXPECT_NE(span->Tree(), nullptr);

  // Merging no inputs succeeds with a null iterator, which both wrapper factories hand on as null
  // even though this context has a span and a group.
  Result<query::IteratorPtr> none = newMergeFinalizerIterator(ctx, {}, {}, log.log);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
}

TEST(MergeFinalizerIterator, AFailedMergeClosesEveryInput) {
  IteratorOptions opt;
  // A call name the engine does not know makes the merge fail after it has already taken over the
  // inputs.
  opt.Expr = testutil::ParseExpr("nosuchcall(value)");
  auto a = std::make_shared<Probe>(), b = std::make_shared<Probe>();
  query::Iterators inputs;
  inputs.push_back(Slice(tenPoints(), a));
  inputs.push_back(Slice(tenPoints(), b));
  Result<query::IteratorPtr> r = newMergeFinalizerIterator(context::Context::Background(), std::move(inputs), opt, {});
  ASSERT_FALSE(r.has_value());
  // The merge's own error comes back unchanged, and no wrapper is built.
  EXPECT_EQ(r.error().message(), "unsupported function call: nosuchcall");
  // The caller gave its inputs away and cannot close them itself, so the failed merge has to close
  // each one, and only once.
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 1);
}

}  // namespace
}  // namespace vorn::tsm1
