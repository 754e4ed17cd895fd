/*
 * Checks reducers by feeding them short lists of points and comparing the point they emit. The
 * helpers form a chain: at builds a point, runFunc wraps a reduce function in a reducer, and run
 * drives the reducer through Aggregate and Emit. The cases cover counts and sums, weighted means,
 * the tie rules of the selectors, and the auxiliary values that a selected point carries along.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "query/functions.h"
#include "query/iterator_test_util.h"

namespace vorn::query {
namespace {

using testing::Pt;
using vornql::Value;

// A point with an aggregated count of 0 weighs as one point in the reducers; a larger count stands
// for that many points already folded into it.
template <typename P>
P at(int64_t t, typename P::ValueType v, uint32_t aggregated = 0) {
  P p = Pt<typename P::ValueType>("m", Tags(), t, v);
  p.Aggregated = aggregated;
  return p;
}

// Feeds the points to a reducer and returns its one emitted point.
template <typename In, typename Out>
Out run(Reducer<In, Out>&& r, const std::vector<In>& points) {
  for (const In& p : points) r.Aggregate(&p);
  std::vector<Out> out = r.Emit();
  EXPECT_EQ(out.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty result falls back to a default point instead of
  // indexing an empty vector.
  return out.empty() ? Out() : out[0];
}

template <typename In, typename Out>
Out runFunc(ReduceFunc<In, Out> fn, const std::vector<In>& points, bool preset = false) {
  std::optional<Out> start;
  // With preset the fold begins from a default point at ZeroTime, which counts and sums keep as
  // their time. Without it there is no running result, as the selectors need: a default value of 0
  // could otherwise win a minimum.
  if (preset) {
    start.emplace();
    start->Time = ZeroTime;
  }
  return run(FuncReducer<In, Out>(fn, start), points);
}

TEST(ReducersTest, CountAndSum) {
  const IntegerPoint c =
      runFunc<FloatPoint, IntegerPoint>(CountReduce<FloatPoint>, {at<FloatPoint>(1, 9, 1), at<FloatPoint>(2, 9, 0),
                                                                  at<FloatPoint>(3, 9, 5)},
                                        true);
  // The count is the number of points, not their values of 9. The weights 1, 0 and 5 add up to 1 +
  // 1 + 5 = 7.
  EXPECT_EQ(c.Value, 3);
  EXPECT_EQ(c.Aggregated, 7u);
  EXPECT_EQ(c.Time, ZeroTime);

  const IntegerPoint s = runFunc<IntegerPoint, IntegerPoint>(
      SumReduce<IntegerPoint>, {at<IntegerPoint>(1, INT64_MAX), at<IntegerPoint>(2, 1)}, true);
  // Integer sums wrap around: the largest value plus 1 gives the smallest, and in the unsigned
  // case below the maximum plus 2 gives 1.
  EXPECT_EQ(s.Value, INT64_MIN);
  EXPECT_EQ(s.Time, ZeroTime);
  const UnsignedPoint u = runFunc<UnsignedPoint, UnsignedPoint>(
      SumReduce<UnsignedPoint>, {at<UnsignedPoint>(1, UINT64_MAX), at<UnsignedPoint>(2, 2)}, true);
  EXPECT_EQ(u.Value, 1u);
  const FloatPoint f = runFunc<FloatPoint, FloatPoint>(
      SumReduce<FloatPoint>, {at<FloatPoint>(1, 0.5), at<FloatPoint>(2, 0.25)}, true);
  EXPECT_EQ(f.Value, 0.75);
}

TEST(ReducersTest, Means) {
  FloatPoint m = run(FloatMeanReducer(), {at<FloatPoint>(1, 2.0, 3), at<FloatPoint>(2, 6.0, 0)});
  // Each value is weighted by its count: (2 * 3 + 6 * 1) / 4 = 3.
  EXPECT_EQ(m.Value, 3.0);
  EXPECT_EQ(m.Aggregated, 4u);
  EXPECT_EQ(m.Time, ZeroTime);
  EXPECT_EQ(run(IntegerMeanReducer(), {at<IntegerPoint>(1, 1), at<IntegerPoint>(2, 2)}).Value, 1.5);
  // Sums beyond 64 bits do not wrap.
  EXPECT_EQ(run(IntegerMeanReducer(), {at<IntegerPoint>(1, INT64_MAX), at<IntegerPoint>(2, INT64_MAX)}).Value,
            9.223372036854776e+18);
  // The weights are 1 and 3, so the sum is four times -2^63, and dividing by 4 gives -2^63 again.
  EXPECT_EQ(run(IntegerMeanReducer(), {at<IntegerPoint>(1, INT64_MIN), at<IntegerPoint>(2, INT64_MIN, 3)}).Value,
            -9.223372036854775808e+18);
  EXPECT_EQ(run(UnsignedMeanReducer(), {at<UnsignedPoint>(1, UINT64_MAX), at<UnsignedPoint>(2, UINT64_MAX)}).Value,
            1.8446744073709552e+19);
  // The weighted sum is -4 * 2 + 1 = -7 over 3 points.
  EXPECT_EQ(run(IntegerMeanReducer(), {at<IntegerPoint>(1, -4, 2), at<IntegerPoint>(2, 1)}).Value, -7.0 / 3);
}

struct SelectCase {
  const char* name;
  ReduceFunc<IntegerPoint, IntegerPoint> fn;
  std::vector<std::pair<int64_t, int64_t>> points;  // time, value
  std::pair<int64_t, int64_t> want;
};

// Equal values in min and max go to the earlier time, whatever the input order. Equal times in
// first and last go to the greater value, so 7 beats 3 in both.
TEST(ReducersTest, Selectors) {
  const SelectCase cases[] = {
      {"min", MinReduce<IntegerPoint>, {{20, 5}, {10, 5}}, {10, 5}},
      {"min", MinReduce<IntegerPoint>, {{10, 5}, {20, 4}, {5, 9}}, {20, 4}},
      {"max", MaxReduce<IntegerPoint>, {{20, 5}, {10, 5}}, {10, 5}},
      {"max", MaxReduce<IntegerPoint>, {{10, 5}, {20, 6}}, {20, 6}},
      {"first", FirstReduce<IntegerPoint>, {{10, 3}, {10, 7}}, {10, 7}},
      {"first", FirstReduce<IntegerPoint>, {{10, 3}, {5, 1}}, {5, 1}},
      {"last", LastReduce<IntegerPoint>, {{10, 3}, {10, 7}}, {10, 7}},
      {"last", LastReduce<IntegerPoint>, {{10, 3}, {5, 9}}, {10, 3}},
      {"first, all equal", FirstReduce<IntegerPoint>, {{1, 1}, {1, 1}}, {1, 1}},
  };
  for (const SelectCase& c : cases) {
    std::vector<IntegerPoint> pts;
    for (auto [t, v] : c.points) pts.push_back(at<IntegerPoint>(t, v));
    const IntegerPoint got = runFunc<IntegerPoint, IntegerPoint>(c.fn, pts);
    EXPECT_EQ(std::make_pair(got.Time, got.Value), c.want) << c.name;
  }
}

TEST(ReducersTest, BooleanFloatAndStringSelectors) {
  using B = BooleanPoint;
  auto bools = [](ReduceFunc<B, B> fn, std::vector<B> pts) { return runFunc<B, B>(fn, pts).Value; };
  // Both input orders are tried because a tie of time must not depend on arrival: first settles on
  // false and last on true.
  for (bool firstTrue : {true, false}) {
    std::vector<B> pts = {at<B>(1, firstTrue), at<B>(1, !firstTrue)};
    EXPECT_FALSE(bools(FirstReduce<B>, pts));
    EXPECT_TRUE(bools(LastReduce<B>, pts));
  }
  EXPECT_FALSE(bools(MinReduce<B>, {at<B>(1, true), at<B>(2, true), at<B>(3, false)}));
  EXPECT_TRUE(bools(MaxReduce<B>, {at<B>(1, false), at<B>(2, true)}));

  using F = FloatPoint;
  auto runF = [](ReduceFunc<F, F> fn, std::vector<F> pts) { return runFunc<F, F>(fn, pts); };
  // Comparisons with NaN are false, so a NaN that arrives first stays and one that arrives later
  // never replaces a number.
  EXPECT_TRUE(std::isnan(runF(MinReduce<F>, {at<F>(1, NAN), at<F>(2, 1.0)}).Value));
  EXPECT_EQ(runF(MinReduce<F>, {at<F>(1, 1.0), at<F>(2, NAN)}).Value, 1.0);
  EXPECT_TRUE(std::isnan(runF(MaxReduce<F>, {at<F>(1, NAN), at<F>(2, 1.0)}).Value));
  // A tie of time where a value is NaN keeps the running result.
  EXPECT_EQ(runF(FirstReduce<F>, {at<F>(1, 1.0), at<F>(1, NAN)}).Value, 1.0);

  using S = StringPoint;
  auto runS = [](ReduceFunc<S, S> fn, std::vector<S> pts) { return runFunc<S, S>(fn, pts); };
  // At equal times the greater string wins, and "b" sorts after "ab" although it is shorter.
  EXPECT_EQ(runS(FirstReduce<S>, {at<S>(1, "b"), at<S>(1, "ab")}).Value, "b");
  EXPECT_EQ(runS(FirstReduce<S>, {at<S>(1, "ab"), at<S>(1, "b")}).Value, "b");
  EXPECT_EQ(runS(LastReduce<S>, {at<S>(1, "b"), at<S>(2, "a")}).Value, "a");
}

TEST(ReducersTest, SelectedPointKeepsItsAux) {
  using F = FloatPoint;
  F low = at<F>(10, 1.0, 2);
  low.Aux = std::make_shared<AuxValues>(AuxValues{Value::StringView("low")});
  F high = at<F>(20, 2.0);
  high.Aux = std::make_shared<AuxValues>(AuxValues{Value::StringView("high")});

  FloatFuncReducer r(MinReduce<F>);
  r.Aggregate(&low);
  r.Aggregate(&high);  // does not replace the running result
  (*low.Aux)[0] = Value::StringView("changed");
  // The change above goes through the vector that low shares, after Aggregate has seen it. The
  // emitted point must still read "low", so the reducer has to hold its own copy of the values.
  const F got = r.Emit()[0];
  EXPECT_EQ(got.Time, 10);
  EXPECT_EQ(got.Value, 1.0);
  ASSERT_NE(got.Aux, nullptr);
  EXPECT_EQ(*got.Aux, AuxValues{Value::StringView("low")});
  // The point that lost still counts: 2 from low plus 1 from high.
  EXPECT_EQ(got.Aggregated, 3u);
  EXPECT_EQ(got.Name, "");
  EXPECT_TRUE(got.Tags.empty());

  // A point without auxiliary values gives none.
  FloatFuncReducer none(MaxReduce<F>);
  const F plain = at<F>(1, 1.0);
  none.Aggregate(&plain);
  EXPECT_EQ(none.Emit()[0].Aux, nullptr);
}

}  // namespace
}  // namespace vorn::query
