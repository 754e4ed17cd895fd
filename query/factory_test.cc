/*
 * Checks which iterator each factory builds, who closes the inputs, and that aggregating in two
 * stages gives the same answer as aggregating once. Structure is examined by casting results to
 * concrete types and walking their inputs, while probes count the closes. The last test sends
 * random series through per-series calls, a parallel merge and a final Merge, then compares the
 * points with a brute-force model.
 */
#include "query/factory.h"

#include <random>

#include <gtest/gtest.h>

#include "query/aggregate_model_test_util.h"
#include "query/call_iterator.h"
#include "query/iterator_test_util.h"
#include "query/limit_iterator.h"
#include "query/merge_iterator.h"
#include "query/parallel_iterator.h"
#include "query/reduce_iterator.h"
#include "query/sorted_merge_iterator.h"

namespace vorn::query {
namespace {

using namespace testing;

FloatPoint fat(int64_t t, double v = 1) { return Pt<double>("cpu", Tags(), t, v); }

// Input i holds a single point at time i.
Iterators floats(size_t n, std::vector<std::shared_ptr<Probe>>* probes = nullptr) {
  Iterators out;
  for (size_t i = 0; i < n; ++i) {
    auto probe = std::make_shared<Probe>();
    if (probes != nullptr) probes->push_back(probe);
    out.push_back(Slice<FloatPoint>({fat(int64_t(i))}, probe));
  }
  return out;
}

// The sizes of the groups of a parallel merge: the merge's inputs are
// parallel iterators, each over a group's merge or over a single input.
std::vector<size_t> groupSizes(const Iterator* itr) {
  std::vector<size_t> out;
  const auto* outer = dynamic_cast<const mergeIterator<FloatPoint>*>(itr);
  std::vector<const Iterator*> parallels;
  if (outer != nullptr) {
    for (const auto& in : outer->inputs()) parallels.push_back(in.get());
  } else {
    // With one group there is no outer merge, so the iterator itself should be the parallel one.
    parallels.push_back(itr);
  }
  for (const Iterator* p : parallels) {
    const auto* par = dynamic_cast<const parallelIterator<FloatPoint>*>(p);
    // An empty result matches none of the expected lists, so an unexpected structure fails the
    // comparison.
    if (par == nullptr) return {};
    const auto* group = dynamic_cast<const mergeIterator<FloatPoint>*>(par->input());
    // A group of one has no merge beneath its parallel iterator, because merging a single input
    // returns that input.
    out.push_back(group != nullptr ? group->inputs().size() : 1);
  }
  return out;
}

TEST(FactoryTest, ParallelGroups) {
  const IteratorOptions opt;
  struct Case {
    size_t n;
    int parallelism;
    std::vector<size_t> want;
  };
  // 7 by 3 gives 7 / 3 = 2 per group with the last taking 3; 2 by 8 is capped at two groups of
  // one; 0 and -4 both count as 1.
  const Case cases[] = {
      {5, 2, {2, 3}}, {7, 3, {2, 2, 3}}, {2, 8, {1, 1}}, {5, 1, {5}}, {3, 0, {3}}, {3, -4, {3}},
  };
  for (const Case& c : cases) {
    IteratorPtr m = NewParallelMergeIterator(floats(c.n), opt, c.parallelism);
    EXPECT_EQ(groupSizes(m.get()), c.want) << c.n << " by " << c.parallelism;
    EXPECT_FALSE(m->Close());
  }
  // Parallelism 1: the group's parallel iterator itself.
  IteratorPtr one = NewParallelMergeIterator(floats(4), opt, 1);
  EXPECT_NE(dynamic_cast<parallelIterator<FloatPoint>*>(one.get()), nullptr);
  // One input: itself; none: null.
  Iterators single = floats(1);
  // The address is taken before the move, so that identity can be checked once ownership has
  // passed on.
  const Iterator* only = single[0].get();
  EXPECT_EQ(NewParallelMergeIterator(std::move(single), opt, 4).get(), only);
  Iterators nulls;
  nulls.push_back(nullptr);
  EXPECT_EQ(NewParallelMergeIterator(std::move(nulls), opt, 4), nullptr);
  EXPECT_EQ(newParallelIterator(nullptr), nullptr);
}

IteratorOptions callOpt(const char* name) {
  IteratorOptions opt;
  opt.Expr = std::make_shared<vornql::Call>(name, std::vector<vornql::ExprPtr>{std::make_shared<vornql::VarRef>("v")});
  opt.Ascending = true;
  opt.EndTime = 100;
  return opt;
}

TEST(FactoryTest, MergeChoosesTheIterator) {
  // Nothing present: null and no error, also for a call.
  Iterators empty;
  // The null merge must return before a call iterator is built over it.
  EXPECT_EQ(std::move(empty).Merge(callOpt("count")).value(), nullptr);
  Iterators nulls;
  nulls.push_back(nullptr);
  EXPECT_EQ(std::move(nulls).Merge(IteratorOptions()).value(), nullptr);

  // One raw input without a signal: that very iterator.
  Iterators one = floats(1);
  const Iterator* only = one[0].get();
  EXPECT_EQ(std::move(one).Merge(IteratorOptions()).value().get(), only);

  IteratorOptions raw;
  raw.Expr = std::make_shared<vornql::VarRef>("v");
  raw.Ordered = true;
  IteratorPtr sorted = floats(3).Merge(raw).value();
  EXPECT_NE(dynamic_cast<sortedMergeIterator<FloatPoint>*>(sorted.get()), nullptr);
  // The signal is never raised here; its presence alone must add the wrapper.
  raw.InterruptCh = std::make_shared<pool::Signal>();
  IteratorPtr wrapped = floats(3).Merge(raw).value();
  EXPECT_NE(dynamic_cast<interruptIterator<FloatPoint>*>(wrapped.get()), nullptr);
  raw.Ordered = false;
  raw.InterruptCh = nullptr;
  IteratorPtr plain = floats(3).Merge(raw).value();
  EXPECT_NE(dynamic_cast<mergeIterator<FloatPoint>*>(plain.get()), nullptr);

  // A call ignores Ordered: an aggregate over the plain merge.
  IteratorOptions max = callOpt("max");
  // Ordered is set to show that it does not matter for a call.
  max.Ordered = true;
  IteratorPtr agg = floats(3).Merge(max).value();
  EXPECT_NE(dynamic_cast<floatReduceFloatIterator*>(agg.get()), nullptr);
}

TEST(FactoryTest, CountMergedAsSum) {
  // Two partial counts of one window: 2 and 3 make 5.
  Iterators partial;
  IntegerPoint a = Pt<int64_t>("cpu", Tags(), 0, 2);
  // A partial count carries the number of points behind it in Aggregated as well, and the final
  // sum must add up both fields.
  a.Aggregated = 2;
  IntegerPoint b = Pt<int64_t>("cpu", Tags(), 0, 3);
  b.Aggregated = 3;
  partial.push_back(Slice<IntegerPoint>({a}));
  partial.push_back(Slice<IntegerPoint>({b}));
  const IteratorOptions opt = callOpt("count");
  IteratorPtr m = std::move(partial).Merge(opt).value();
  auto* typed = dynamic_cast<IntegerIterator*>(m.get());
  ASSERT_NE(typed, nullptr);
  const IntegerPoint* p = typed->Next().value();
  EXPECT_EQ(p->Value, 5);
  EXPECT_EQ(p->Aggregated, 5u);
  EXPECT_EQ(vornql::As<vornql::Call>(opt.Expr.get())->Name, "count");  // the caller's options unchanged
}

TEST(FactoryTest, OtherKindsClosedAndFailuresCloseEverything) {
  auto fp = std::make_shared<Probe>();
  auto ip = std::make_shared<Probe>();
  Iterators mixed;
  mixed.push_back(Slice<FloatPoint>({fat(1, 1)}, fp));
  mixed.push_back(Slice<IntegerPoint>({Pt<int64_t>("cpu", Tags(), 2, 2)}, ip));
  mixed.push_back(Slice<FloatPoint>({fat(3, 3)}));
  IteratorPtr m = NewMergeIterator(std::move(mixed), IteratorOptions());
  // The first input sets the kind to float, so the integer input is closed while the merge is
  // being built, before anything is read. The two float points remain.
  EXPECT_EQ(ip->closes, 1);
  EXPECT_EQ(ReadAll(*dynamic_cast<FloatIterator*>(m.get())).value().size(), 2u);

  // mean() of strings fails; what was merged is closed.
  std::vector<std::shared_ptr<Probe>> probes;
  Iterators strs;
  for (int i = 0; i < 2; ++i) {
    probes.push_back(std::make_shared<Probe>());
    // The streams are empty, so the failure comes from the point kind alone and not from any data.
    strs.push_back(Slice<StringPoint>({}, probes.back()));
  }
  Result<IteratorPtr> r = std::move(strs).Merge(callOpt("mean"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("unsupported mean iterator type: "));
  // Exactly one close per input shows that the failure path neither leaks the merged inputs nor
  // closes them twice.
  for (const auto& p : probes) EXPECT_EQ(p->closes, 1);
}

// An iterator of no kind.
class Kindless final : public Iterator {
 public:
  Error Close() override { return Error(); }
  IteratorStats Stats() const override { return {}; }
};

TEST(FactoryDeathTest, UnsupportedKinds) {
  const IteratorOptions opt;
  // Two inputs are needed because a single one would be returned without a check of its kind.
  auto two = [] {
    Iterators l;
    l.push_back(std::make_unique<Kindless>());
    l.push_back(std::make_unique<Kindless>());
    return l;
  };
  // The parentheses are escaped because EXPECT_DEATH matches its text as a regular expression.
  const std::string name = "vorn::query::\\(anonymous namespace\\)::Kindless";
  EXPECT_DEATH(NewMergeIterator(two(), opt), "panic: unsupported merge iterator type: " + name);
  EXPECT_DEATH(NewSortedMergeIterator(two(), opt), "panic: unsupported sorted merge iterator type: " + name);
  EXPECT_DEATH(newParallelIterator(std::make_unique<Kindless>()), "panic: unsupported parallel iterator type: " + name);
  EXPECT_DEATH(NewLimitIterator(std::make_unique<Kindless>(), opt), "panic: unsupported limit iterator type: " + name);
  EXPECT_DEATH(NewLimitIterator(nullptr, opt), "panic: unsupported limit iterator type: <nil>");
  EXPECT_DEATH(NewInterruptIterator(nullptr, nullptr), "panic: unsupported interrupt iterator type: <nil>");
  EXPECT_DEATH(NewInterruptIterator(std::make_unique<Kindless>(), nullptr),
               "panic: unsupported interrupt iterator type: " + name);
}

// count() and mean() per series, merged in parallel and aggregated again,
// against the brute-force model over all the points.
TEST(FactoryTest, TwoStageAggregatesMatchTheModel) {
  // The fixed seed repeats the same draws on each run, so the round printed on failure identifies
  // the case.
  std::mt19937_64 rng(7);
  // Hosts and data values overlap on purpose: host a covers two series and each dc covers two, so
  // grouping by either one has to combine partial results from different streams.
  const std::vector<Tags> tags = {T({{"host", "a"}, {"dc", "x"}}), T({{"host", "a"}, {"dc", "y"}}),
                                  T({{"host", "b"}, {"dc", "x"}}), T({{"host", "c"}, {"dc", "y"}})};
  const std::vector<std::vector<std::string>> dimSets = {{}, {"host"}, {"dc"}, {"dc", "host"}};
  for (int round = 0; round < 60; ++round) {
    for (const char* call : {"count", "mean"}) {
      IteratorOptions opt = callOpt(call);
      opt.Ascending = rng() % 2 == 0;
      opt.Dimensions = dimSets[rng() % dimSets.size()];
      // Window lengths run from 5 to 14 with offsets from 0 to 2, so windows need not start at
      // multiples of their length.
      opt.Interval = {int64_t(5 + rng() % 10), int64_t(rng() % 3)};
      opt.EndTime = 99;

      // One stream per series and name, in the query's time order.
      std::vector<FloatPoint> all;
      Iterators perSeries;
      for (const char* name : {"cpu", "mem"}) {
        for (const Tags& t : tags) {
          // A series has 0 to 14 points, so empty streams are covered too.
          std::vector<FloatPoint> s(rng() % 15);
          for (FloatPoint& p : s) p = Pt<double>(name, t, int64_t(rng() % 100), double(rng() % 9));
          std::sort(s.begin(), s.end(), [&](const FloatPoint& x, const FloatPoint& y) {
            return opt.Ascending ? x.Time < y.Time : x.Time > y.Time;
          });
          all.insert(all.end(), s.begin(), s.end());
          // Some series hand out their points in batches.
          IteratorPtr in;
          if (rng() % 2 == 0) {
            auto b = std::make_unique<BatchSliceIterator<FloatPoint>>(s, 1 + rng() % 4);
            b->Refill();
            in = std::move(b);
          } else {
            in = Slice(s);
          }
          // First stage: each series is aggregated alone. A partial mean keeps its point count as
          // a weight, so means of 2 over three points and 6 over one later combine to (3 * 2 + 6)
          // / 4 = 3, not 4.
          perSeries.push_back(NewCallIterator(std::move(in), opt).value());
        }
      }
      // Eight series by 3 give groups of 2, 2 and 4.
      IteratorPtr parallel = NewParallelMergeIterator(std::move(perSeries), opt, 3);
      Iterators stage2;
      stage2.push_back(std::move(parallel));
      // Second stage: the lone input passes through the merge unchanged, and Merge then aggregates
      // it again, using sum in place of count.
      IteratorPtr result = std::move(stage2).Merge(opt).value();

      // The model reads all points ordered by name, group and window, as
      // the merge delivers the partial results.
      std::stable_sort(all.begin(), all.end(), [&](const FloatPoint& x, const FloatPoint& y) {
        auto key = [&](const FloatPoint& p) {
          return std::make_tuple(p.Name.str(), GroupID(p.Tags, opt.Dimensions), opt.Window(p.Time).first);
        };
        return opt.Ascending ? key(x) < key(y) : key(y) < key(x);
      });
      // The model gets the original call name and the raw points, so a count is computed here
      // directly rather than as a sum of parts.
      const std::vector<std::string> want = ModelAggregate(call, all, opt);

      std::vector<std::string> got;
      if (auto* i = dynamic_cast<IntegerIterator*>(result.get())) {
        const std::vector<IntegerPoint> pts = ReadAll(*i).value();
        for (const auto& p : pts) got.push_back(PointText(p));
      } else if (auto* f = dynamic_cast<FloatIterator*>(result.get())) {
        const std::vector<FloatPoint> pts = ReadAll(*f).value();
        // The sizes are asserted first because the loop indexes want by the position in pts.
        ASSERT_EQ(pts.size(), want.size());
        for (size_t k = 0; k < pts.size(); ++k) {
          // A mean of means may differ from the direct mean in its last
          // bits: compare the value with a tolerance, the rest exactly.
          FloatPoint exact = pts[k];
          const std::string w = want[k];
          // The value is the field after the third bar. In "w|x|y|2.5|z" the third bar is at 5, so
          // v0 is 6, and the text up to the next bar is "2.5".
          const size_t v0 = w.find('|', w.find('|', w.find('|') + 1) + 1) + 1;
          const double wantValue = std::stod(w.substr(v0, w.find('|', v0) - v0));
          EXPECT_NEAR(exact.Value, wantValue, 1e-9);
          // Once the value has passed the tolerance check, the expected one is put in its place,
          // so that comparing the texts tests only the other fields.
          exact.Value = wantValue;
          got.push_back(PointText(exact));
        }
      }
      ASSERT_EQ(got, want) << call << " round " << round;
      EXPECT_FALSE(result->Close());
    }
  }
}

}  // namespace
}  // namespace vorn::query
