/*
 * Tests the arithmetic of iterator options, above all Window, which maps a time to the half-open
 * span around it. The window tests build up from hand-worked cases to a fixed zone, the days on
 * which Berlin changes its offset, and the ends of the int64 range. The others cover scan
 * direction, the choice of dimensions and the default intervals of function calls. Times are
 * nanoseconds, except for the Berlin midnights, which are seconds and get multiplied where used.
 */
#include "query/iterator_options.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "query/iterator_cost.h"

namespace vorn::query {
namespace {

constexpr int64_t kHour = 3600 * secToNs;
constexpr int64_t kDay = 24 * kHour;
using vornql::MaxTime;
using vornql::MinTime;
using W = std::pair<int64_t, int64_t>;

IteratorOptions withInterval(int64_t d, int64_t o = 0) {
  IteratorOptions opt;
  opt.Interval = {d, o};
  return opt;
}

TEST(IteratorOptionsTest, WindowWithoutZone) {
  IteratorOptions whole;
  whole.StartTime = 100;
  whole.EndTime = 200;
  // With no interval the window is the whole range, whatever t is. EndTime is inclusive and the
  // window's end is not, hence 200 becomes 201.
  EXPECT_EQ(whole.Window(5), W(100, 201));
  EXPECT_EQ(whole.Window(1000), W(100, 201));

  struct Case {
    int64_t d, o, t;
    W want;
  };
  // The start is t less the offset, rounded down to a multiple of d, plus the offset: for t = 22
  // and offset 3, 19 rounds to 10 and gives 13. Negative times round down too, so -5 falls in -10
  // to 0. The last two windows are cut at MinTime and MaxTime and are 6 long instead of 10.
  const Case cases[] = {
      {10, 0, 25, {20, 30}},
      {10, 0, -5, {-10, 0}},
      {10, 0, 20, {20, 30}},
      {10, 3, 25, {23, 33}},
      {10, 3, 22, {13, 23}},
      {10, 0, MinTime + 3, {MinTime, MinTime + 6}},
      {10, 0, MaxTime - 1, {MaxTime - 6, MaxTime}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withInterval(c.d, c.o).Window(c.t), c.want) << c.d << " " << c.o << " " << c.t;
  }
}

TEST(IteratorOptionsTest, WindowFixedZone) {
  IteratorOptions opt = withInterval(kDay);
  // At one hour ahead, time 0 is 01:00 local, so the day began an hour before it. FixedZone takes
  // seconds, while Zone answers in nanoseconds.
  opt.Location = timeutil::FixedZone("plus1", 3600);
  // Local midnight to local midnight.
  EXPECT_EQ(opt.Window(0), W(-kHour, 23 * kHour));
  EXPECT_EQ(opt.Zone(0), (std::pair<std::string, int64_t>("plus1", kHour)));
  EXPECT_EQ(IteratorOptions().Zone(0), (std::pair<std::string, int64_t>("", 0)));
}

// Local midnights in Europe/Berlin around the changes of 2021 (zdump -v:
// 2021-03-28 01:00:00 UT to CEST, 2021-10-31 01:00:00 UT to CET).
constexpr int64_t kMar27 = 1616799600;  // 2021-03-26T23:00:00Z
constexpr int64_t kMar28 = 1616886000;  // 2021-03-27T23:00:00Z
constexpr int64_t kMar29 = 1616968800;  // 2021-03-28T22:00:00Z
constexpr int64_t kMar30 = 1617055200;  // 2021-03-29T22:00:00Z
constexpr int64_t kOct30 = 1635544800;  // 2021-10-29T22:00:00Z
constexpr int64_t kOct31 = 1635631200;  // 2021-10-30T22:00:00Z
constexpr int64_t kNov01 = 1635721200;  // 2021-10-31T23:00:00Z
constexpr int64_t kNov02 = 1635807600;  // 2021-11-01T23:00:00Z

TEST(IteratorOptionsTest, WindowAcrossOffsetChanges) {
  IteratorOptions opt = withInterval(kDay);
  opt.Location = timeutil::LoadZone("Europe/Berlin").value();
  const int64_t days[][2] = {{kMar27, kMar28}, {kMar28, kMar29}, {kMar29, kMar30},
                             {kOct30, kOct31}, {kOct31, kNov01}, {kNov01, kNov02}};
  for (const auto& [from, to] : days) {
    const W want(from * secToNs, to * secToNs);
    // Quarter hours hit the moment of the change itself; the 23-hour day takes 92 steps, the
    // 25-hour day 100.
    for (int64_t t = want.first; t < want.second; t += 15 * 60 * secToNs) {
      ASSERT_EQ(opt.Window(t), want) << "t=" << t;
    }
    ASSERT_EQ(opt.Window(want.second - 1), want);
  }
  EXPECT_EQ(kMar29 - kMar28, 23 * 3600);
  EXPECT_EQ(kNov01 - kOct31, 25 * 3600);
  // The change comes at 01:00 UT, two hours after this midnight, so the day still starts in CET.
  EXPECT_EQ(opt.Zone(kMar28 * secToNs).first, "CET");
  EXPECT_EQ(opt.Zone(kMar29 * secToNs), (std::pair<std::string, int64_t>("CEST", 2 * kHour)));
}

TEST(IteratorOptionsTest, WindowAtTheLimits) {
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  IteratorOptions whole;
  whole.EndTime = hi;
  // EndTime + 1 would overflow here, so the end stays at the largest value.
  EXPECT_EQ(whole.Window(0).second, hi);

  const timeutil::Zone berlin = timeutil::LoadZone("Europe/Berlin").value();
  // The loops make 560 calls, most of them just to see that Window returns. Some values are chosen
  // for their overflow in plain int64 arithmetic, such as the smallest one divided by -1.
  for (int64_t d : {int64_t(1), int64_t(10), kDay, hi, int64_t(-1), int64_t(-10), lo}) {
    for (int64_t o : {int64_t(0), int64_t(7), lo, hi, -kDay}) {
      for (bool zone : {false, true}) {
        IteratorOptions opt = withInterval(d, o);
        if (zone) opt.Location = berlin;
        for (int64_t t : {lo, lo + 1, MinTime, int64_t(-1), int64_t(0), MaxTime, hi - 1, hi}) {
          const W w = opt.Window(t);
          // Positive intervals give a window that holds t wherever nothing
          // reached the ends of the range.
          if (d > 0 && o == 0 && !zone && t > MinTime && t < MaxTime) {
            EXPECT_LE(w.first, t);
            EXPECT_GT(w.second, t);
          }
        }
      }
    }
  }
}

TEST(IteratorOptionsTest, Helpers) {
  IteratorOptions opt;
  opt.StartTime = 1;
  opt.EndTime = 9;
  opt.Ascending = true;
  EXPECT_EQ(opt.SeekTime(), 1);
  EXPECT_EQ(opt.StopTime(), 9);
  opt.Ascending = false;
  EXPECT_EQ(opt.SeekTime(), 9);
  EXPECT_EQ(opt.StopTime(), 1);
  EXPECT_FALSE(opt.MergeSorted());
  opt.Ordered = true;
  EXPECT_TRUE(opt.MergeSorted());
  EXPECT_TRUE((Interval{0, 5}.IsZero()));
  EXPECT_FALSE((Interval{1, 0}.IsZero()));

  opt.Dimensions = {"host", "region"};
  EXPECT_EQ(opt.GetDimensions(), opt.Dimensions);
  // Once set, GroupBy takes the place of Dimensions. The result is sorted before comparing, so its
  // order is not part of the check.
  opt.GroupBy = {"a", "b"};
  std::vector<std::string> g = opt.GetDimensions();
  std::sort(g.begin(), g.end());
  EXPECT_EQ(g, (std::vector<std::string>{"a", "b"}));

  IteratorStats s{1, 2};
  s.Add({3, 4});
  EXPECT_EQ(s, (IteratorStats{4, 6}));

  const IteratorCost a{1, 2, 3, 4, 5, 6};
  const IteratorCost b{10, 20, 30, 40, 50, 60};
  EXPECT_EQ(a.Combine(b), (IteratorCost{11, 22, 33, 44, 55, 66}));
}

TEST(IteratorOptionsTest, IntervalHelpers) {
  // The call is named derivative for all three helpers, which shows that they go by the argument
  // and not by the name.
  auto call = [](std::vector<vornql::ExprPtr> args) {
    return std::make_shared<vornql::Call>("derivative", std::move(args));
  };
  const auto ref = std::make_shared<vornql::VarRef>("v");
  const Interval s1{secToNs, 0};

  IteratorOptions opt;
  // A derivative falls back from the call's argument to the options' interval, without its offset,
  // and then to one second; a negative duration counts as none. Elapsed falls back to 1 ns and
  // integral to one second, whatever the interval.
  EXPECT_EQ(opt.DerivativeInterval(), s1);
  opt.Interval = {-5, 0};
  EXPECT_EQ(opt.DerivativeInterval(), s1);
  opt.Interval = {5 * secToNs, 7};
  EXPECT_EQ(opt.DerivativeInterval(), (Interval{5 * secToNs, 0}));
  EXPECT_EQ(opt.ElapsedInterval(), (Interval{1, 0}));
  EXPECT_EQ(opt.IntegralInterval(), s1);

  opt.Expr = call({ref, std::make_shared<vornql::DurationLiteral>(60 * secToNs)});
  for (const Interval& i : {opt.DerivativeInterval(), opt.ElapsedInterval(), opt.IntegralInterval()}) {
    EXPECT_EQ(i, (Interval{60 * secToNs, 0}));
  }
  // A second argument that is no duration: the helper's default.
  opt.Expr = call({ref, std::make_shared<vornql::IntegerLiteral>(60)});
  EXPECT_EQ(opt.DerivativeInterval(), (Interval{5 * secToNs, 0}));
  EXPECT_EQ(opt.ElapsedInterval(), (Interval{1, 0}));
  opt.Expr = call({ref});
  EXPECT_EQ(opt.IntegralInterval(), s1);
}

}  // namespace
}  // namespace vorn::query
