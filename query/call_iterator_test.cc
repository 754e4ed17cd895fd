/*
 * Tests the reduce iterator, mostly as NewCallIterator builds it, and the binding of calls to
 * input kinds. Most tests take options from callOpt, feed a few points held in memory through
 * call, drain the result with read and compare it as short texts. Where ownership or closing
 * matters, the input is built by hand, some with a Probe that counts reads and closes. One test
 * bypasses NewCallIterator to run a reducer of its own.
 */
#include "query/call_iterator.h"

#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/format/type_name.h"
#include "query/iterator_test_util.h"
#include "query/reduce_iterator.h"

namespace vorn::query {
namespace {

using namespace testing;
using vornql::DataType;

// No interval is set, so the window is the whole query range and a count or sum is stamped 0.
// Tests that need several windows set Interval.Duration themselves.
IteratorOptions callOpt(std::string name, bool ascending = true) {
  IteratorOptions opt;
  opt.Expr = std::make_shared<vornql::Call>(std::move(name), std::vector<vornql::ExprPtr>{
                                                                  std::make_shared<vornql::VarRef>("value")});
  opt.Ascending = ascending;
  opt.StartTime = 0;
  opt.EndTime = 1000;
  return opt;
}

// A refused creation is recorded as a failure and gives null, which read then reports as well.
template <typename P>
IteratorPtr call(std::vector<P> points, const IteratorOptions& opt, std::shared_ptr<Probe> probe = nullptr) {
  IteratorPtr in = Slice(std::move(points), std::move(probe));
  Result<IteratorPtr> r = NewCallIterator(std::move(in), opt);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// P is the expected output type. Another type, or a null iterator, fails the test and gives no
// points instead of crashing on the cast.
template <typename P>
std::vector<P> read(IteratorPtr& itr) {
  auto* typed = dynamic_cast<TypedIterator<P>*>(itr.get());
  EXPECT_NE(typed, nullptr);
  if (typed == nullptr) return {};
  return ReadAll(*typed).value();
}

// "name tags time value", tags as the values of host.
template <typename P>
std::vector<std::string> texts(const std::vector<P>& pts) {
  // This general form reads the value through view(), which plain numbers lack; integer and float
  // points therefore have the specializations below.
  std::vector<std::string> out;
  for (const P& p : pts) {
    out.push_back(fmt::format("{} {} {} {}", p.Name.view(), p.Tags.Value("host"), p.Time, p.Value.view()));
  }
  return out;
}
template <>
std::vector<std::string> texts(const std::vector<IntegerPoint>& pts) {
  std::vector<std::string> out;
  for (const auto& p : pts) out.push_back(fmt::format("{} {} {} {}", p.Name.view(), p.Tags.Value("host"), p.Time, p.Value));
  return out;
}
template <>
std::vector<std::string> texts(const std::vector<FloatPoint>& pts) {
  std::vector<std::string> out;
  for (const auto& p : pts) out.push_back(fmt::format("{} {} {} {}", p.Name.view(), p.Tags.Value("host"), p.Time, p.Value));
  return out;
}

using Strs = std::vector<std::string>;

// An empty host gives a point without tags, which texts shows as two spaces in a row: "cpu  0 2"
// is name cpu, no host, time 0, value 2.
FloatPoint fpt(std::string_view name, std::string_view host, int64_t t, double v = 1) {
  return Pt<double>(name, host.empty() ? Tags() : T({{"host", std::string(host)}}), t, v);
}

TEST(ReduceIteratorTest, GroupsWithinARun) {
  for (bool asc : {true, false}) {
    IteratorOptions opt = callOpt("count", asc);
    opt.GroupBy = {"host"};
    opt.Interval.Duration = 10;
    IteratorPtr c = call<FloatPoint>({fpt("cpu", "a", 0), fpt("cpu", "b", 1), fpt("cpu", "a", 5)}, opt);
    // All three points lie in the window from 0 to 10 and form one run. Its groups come out by
    // identity, a before b, and descending order reverses them.
    const Strs want = asc ? Strs{"cpu a 0 2", "cpu b 0 1"} : Strs{"cpu b 0 1", "cpu a 0 2"};
    EXPECT_EQ(texts(read<IntegerPoint>(c)), want);
  }

  // Without GroupBy keys every point of a run is one group; empty
  // Dimensions give the empty tags.
  IteratorOptions opt = callOpt("count");
  opt.Interval.Duration = 10;
  IteratorPtr c = call<FloatPoint>({fpt("cpu", "a", 0), fpt("cpu", "b", 1), fpt("mem", "a", 2)}, opt);
  const std::vector<IntegerPoint> pts = read<IntegerPoint>(c);
  EXPECT_EQ(texts(pts), (Strs{"cpu  0 2", "mem  0 1"}));
  EXPECT_TRUE(pts[0].Tags.empty());
  // Dimensions cut the stream into runs, while GroupBy keys collect within a run. The change from
  // a to b and back thus ends a run each time, and host a comes out twice with 1 instead of once
  // with 2.
  opt.Dimensions = {"host"};
  c = call<FloatPoint>({fpt("cpu", "a", 0), fpt("cpu", "b", 1), fpt("cpu", "a", 2)}, opt);
  EXPECT_EQ(texts(read<IntegerPoint>(c)), (Strs{"cpu a 0 1", "cpu b 0 1", "cpu a 0 1"}));
}

TEST(ReduceIteratorTest, OrderedRunsByTime) {
  struct Case {
    bool asc, ordered;
    Strs want;
  };
  // Min keeps the time of the point it selects, 7 for a and 3 for b, so sorting by time can
  // disagree with the group order. Unordered output follows the groups, reversed when descending;
  // ordered output follows the times in the query's direction.
  const Case cases[] = {
      {true, false, {"cpu a 7 1", "cpu b 3 1"}},
      {true, true, {"cpu b 3 1", "cpu a 7 1"}},
      {false, true, {"cpu a 7 1", "cpu b 3 1"}},
      {false, false, {"cpu b 3 1", "cpu a 7 1"}},
  };
  for (const Case& k : cases) {
    IteratorOptions opt = callOpt("min", k.asc);
    opt.GroupBy = {"host"};
    opt.Ordered = k.ordered;
    IteratorPtr c = call<FloatPoint>({fpt("cpu", "a", 7), fpt("cpu", "b", 3)}, opt);
    EXPECT_EQ(texts(read<FloatPoint>(c)), k.want) << k.asc << k.ordered;
  }
  // Equal times: the group order decides.
  IteratorOptions opt = callOpt("max");
  opt.GroupBy = {"host"};
  opt.Ordered = true;
  // Host b arrives before a at the same time 3, yet a comes out first: ties keep the group order,
  // not the order of arrival.
  IteratorPtr c = call<FloatPoint>({fpt("cpu", "b", 3), fpt("cpu", "a", 3), fpt("cpu", "c", 1)}, opt);
  EXPECT_EQ(texts(read<FloatPoint>(c)), (Strs{"cpu c 1 1", "cpu a 3 1", "cpu b 3 1"}));
}

// A reducer that emits two points per group, at times 9 and 2.
class TwoPoints final : public Reducer<FloatPoint, FloatPoint> {
 public:
  // The input is ignored, so the output depends on EmitTo alone.
  void Aggregate(const FloatPoint*) override {}
  void EmitTo(std::vector<FloatPoint>& out) const {
    FloatPoint a, b;
    a.Time = 9;
    a.Value = 1;
    b.Time = 2;
    b.Value = 2;
    out.push_back(a);
    out.push_back(b);
  }
  // Goes through EmitTo so that both ways of emitting give the same points.
  std::vector<FloatPoint> Emit() override {
    std::vector<FloatPoint> out;
    EmitTo(out);
    return out;
  }
};

TEST(ReduceIteratorTest, EmittedOrderKept) {
  // NewCallIterator would refuse the name x, so the iterator is built directly. Time 9 must stay
  // ahead of 2 although the query is ascending. The reducer sets no name; the cpu in the expected
  // text comes from the run.
  IteratorOptions opt = callOpt("x");
  auto r = newReduceIterator<FloatPoint, FloatPoint>(Slice<FloatPoint>({fpt("cpu", "a", 1)}), opt,
                                                     [] { return TwoPoints(); });
  EXPECT_EQ(texts(ReadAll<FloatPoint>(*r).value()), (Strs{"cpu  9 1", "cpu  2 2"}));
}

TEST(ReduceIteratorTest, RunEdgesNilPointsAndErrors) {
  IteratorOptions opt = callOpt("count");
  opt.Interval.Duration = 10;
  FloatPoint nilIn = fpt("cpu", "", 3);
  nilIn.Nil = true;
  FloatPoint nilOut = fpt("cpu", "", 12);
  nilOut.Nil = true;
  FloatPoint nilOther = fpt("mem", "", 4);
  nilOther.Nil = true;
  // A nil point inside the window (whatever its name) is dropped and does
  // not end the run; one outside ends it. A point at the window's end opens
  // the next run, as does another name.
  IteratorPtr c = call<FloatPoint>({nilOut, fpt("cpu", "", 1), nilIn, nilOther, fpt("cpu", "", 2), nilOut,
                                    fpt("cpu", "", 5), fpt("cpu", "", 10), fpt("mem", "", 11), fpt("cpu", "", 19)},
                                   opt);
  // The leading nil point opens no run. Points 1 and 2 count 2 until the nil point at 12 ends
  // their run, so the point at 5 starts a second run in the same window. The point at 10, mem at
  // 11 and cpu at 19 then make one run each.
  EXPECT_EQ(texts(read<IntegerPoint>(c)), (Strs{"cpu  0 2", "cpu  0 1", "cpu  10 1", "mem  10 1", "cpu  10 1"}));

  // No interval: the window is the query range, ZeroTime becomes StartTime,
  // and a point outside the range is dropped while the points after it are
  // still read.
  IteratorOptions whole = callOpt("sum");
  whole.StartTime = 100;
  whole.EndTime = 200;
  c = call<FloatPoint>({fpt("cpu", "", 50, 4), fpt("cpu", "", 150, 1), fpt("cpu", "", 250, 8), fpt("cpu", "", 160, 2)},
                       whole);
  // The point at 50 is dropped before a run opens. The one at 250 ends the run of 150, so 160
  // makes a run of its own: sums 1 and 2, both stamped 100, instead of a single 3.
  EXPECT_EQ(texts(read<FloatPoint>(c)), (Strs{"cpu  100 1", "cpu  100 2"}));

  // An error in the middle of a run drops that run; reading goes on after.
  const Error boom = NewError("boom");
  auto in = Slice<FloatPoint>({fpt("cpu", "", 1), fpt("cpu", "", 2), fpt("cpu", "", 11)});
  in->FailAt(1, boom);
  Result<IteratorPtr> r = NewCallIterator(IteratorPtr(std::move(in)), opt);
  auto* typed = dynamic_cast<IntegerIterator*>(r.value().get());
  // The first point had been taken when the read failed, so it is lost with its run. The failed
  // read itself consumes nothing, and the point at 2 is still delivered.
  EXPECT_EQ(typed->Next().error(), boom);
  EXPECT_EQ(typed->Next().value()->Value, 1);  // the point at 2
  EXPECT_EQ(typed->Next().value()->Time, 10);
  // Asking again after the end must give the end again.
  EXPECT_EQ(typed->Next().value(), nullptr);
  EXPECT_EQ(typed->Next().value(), nullptr);
}

TEST(ReduceIteratorTest, NamesCompareByTheirBytes) {
  // Points of one name in records of their own form one run; a record seen
  // in one run does not pass for the next run's name.
  const FloatPoint a = fpt("cpu", "", 1), b = fpt("cpu", "", 2), m = fpt("mem", "", 3);
  // A reader that remembered b's name record as matching, without forgetting it when the mem run
  // opens, would count this point into mem's run.
  FloatPoint bAgain = b;  // b's record, later
  bAgain.Time = 4;
  // Inputs with and without a batch form must be cut into the same runs.
  for (bool batches : {false, true}) {
    IteratorPtr in;
    if (batches) {
      in = std::make_unique<BatchSliceIterator<FloatPoint>>(std::vector<FloatPoint>{a, b, m, bAgain}, 4);
    } else {
      in = Slice<FloatPoint>({a, b, m, bAgain});
    }
    IteratorPtr c = NewCallIterator(std::move(in), callOpt("count")).value();
    EXPECT_EQ(texts(read<IntegerPoint>(c)), (Strs{"cpu  0 2", "mem  0 1", "cpu  0 1"})) << batches;
  }
}

TEST(ReduceIteratorTest, StatsAndClose) {
  auto probe = std::make_shared<Probe>();
  auto in = Slice<FloatPoint>({fpt("cpu", "", 1)}, probe);
  in->WithStats({3, 4}).CloseError(NewError("close"));
  Result<IteratorPtr> r = NewCallIterator(IteratorPtr(std::move(in)), callOpt("mean"));
  // Stats and the close error are the input's own, passed through unchanged, and the input is
  // closed just once even though its Close fails.
  EXPECT_EQ(r.value()->Stats(), (IteratorStats{3, 4}));
  EXPECT_EQ(r.value()->Close().message(), "close");
  EXPECT_EQ(probe->closes, 1);

  // The point read ahead, which opens the next run, goes with Close (the
  // input may release it), whether or not the input has a batch form: the
  // next Next reads the closed input.
  IteratorOptions opt = callOpt("count");
  opt.Interval.Duration = 10;
  for (bool batches : {false, true}) {
    const std::vector<FloatPoint> pts = {fpt("cpu", "", 1), fpt("cpu", "", 11)};
    IteratorPtr in;
    if (batches) {
      in = std::make_unique<BatchSliceIterator<FloatPoint>>(pts, 4);
    } else {
      in = Slice<FloatPoint>(pts);
    }
    IteratorPtr c = NewCallIterator(std::move(in), opt).value();
    auto* typed = static_cast<IntegerIterator*>(c.get());
    // To know that the first run is over, the iterator must already have read the point at 11.
    EXPECT_EQ(typed->Next().value()->Time, 0) << batches;
    EXPECT_FALSE(c->Close());
    // Null shows that the point at 11 was discarded; had it been kept, a run stamped 10 would come
    // out here.
    EXPECT_EQ(typed->Next().value(), nullptr) << batches;
  }
}

// Makes a fresh input for each combination, since a successful creation takes it away.
template <typename P>
IteratorPtr emptyOf() {
  return Slice<P>({});
}

TEST(CallIteratorTest, Binding) {
  const std::vector<std::pair<DataType, IteratorPtr (*)()>> kinds = {
      {DataType::Float, emptyOf<FloatPoint>},     {DataType::Integer, emptyOf<IntegerPoint>},
      {DataType::Unsigned, emptyOf<UnsignedPoint>}, {DataType::String, emptyOf<StringPoint>},
      {DataType::Boolean, emptyOf<BooleanPoint>},
  };
  // These are 6 of the 35 combinations of call and kind; the other 29 must succeed, one for each
  // row of the binding table.
  const std::map<std::string, std::vector<DataType>> unsupported = {
      {"min", {DataType::String}},
      {"max", {DataType::String}},
      {"sum", {DataType::String, DataType::Boolean}},
      {"mean", {DataType::String, DataType::Boolean}},
  };
  for (std::string name : {"count", "min", "max", "sum", "first", "last", "mean"}) {
    for (const auto& [kind, make] : kinds) {
      IteratorPtr in = make();
      // The raw pointer outlives the move below. It is read only where the call was refused and
      // the input therefore still exists; a successful creation has taken the input over.
      const Iterator* before = in.get();
      Result<IteratorPtr> r = NewCallIterator(std::move(in), callOpt(name));
      const auto it = unsupported.find(name);
      const bool refused =
          it != unsupported.end() && std::find(it->second.begin(), it->second.end(), kind) != it->second.end();
      if (refused) {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), fmt::format("unsupported {} iterator type: {}", name, format::TypeNameOf(before)));
        EXPECT_EQ(in.get(), before);  // still the caller's
        continue;
      }
      ASSERT_TRUE(r) << name << " " << int(kind);
      // Count gives integers and mean gives floats for each kind they take; the other calls keep
      // the input's kind.
      const DataType want = name == "count" ? DataType::Integer : name == "mean" ? DataType::Float : kind;
      EXPECT_EQ(IteratorDataType(r->get()), want) << name << " " << int(kind);
      EXPECT_EQ(in, nullptr);
    }
    // A null input has no kind, so even count, which takes all five kinds, refuses it with the
    // type error.
    IteratorPtr none;
    EXPECT_EQ(NewCallIterator(std::move(none), callOpt(name)).error().message(),
              fmt::format("unsupported {} iterator type: <nil>", name));
  }
  // The expected messages above are built with TypeNameOf itself, so its text is pinned once here
  // against a literal.
  EXPECT_EQ(format::TypeNameOf(Slice<StringPoint>({}).get()),
            "vorn::query::testing::SliceIterator<vorn::query::Point<vorn::query::SharedBytes> >");

  // Names differing only in case are unknown too. The refusal must neither take, read nor close
  // the input.
  for (std::string name : {"median", "MAX", "Count"}) {
    auto probe = std::make_shared<Probe>();
    IteratorPtr in = Slice<FloatPoint>({fpt("cpu", "", 1)}, probe);
    EXPECT_EQ(NewCallIterator(std::move(in), callOpt(name)).error().message(), "unsupported function call: " + name);
    EXPECT_NE(in, nullptr);
    EXPECT_EQ(probe->reads, 0);
    EXPECT_EQ(probe->closes, 0);
  }
}

TEST(CallIteratorDeathTest, NeedsACall) {
  IteratorOptions opt;
  // A variable reference stands where a call is required, which ends the process instead of
  // returning an error.
  opt.Expr = std::make_shared<vornql::VarRef>("value");
  IteratorPtr in = Slice<FloatPoint>({});
  EXPECT_DEATH((void)NewCallIterator(std::move(in), opt), "panic: query: a call iterator needs a call expression");
}

TEST(CallIteratorTest, SeparateReducersPerGroupAndWindow) {
  IteratorOptions opt = callOpt("count");
  opt.GroupBy = {"host"};
  opt.Interval.Duration = 10;
  IteratorPtr c = call<FloatPoint>({fpt("cpu", "a", 1), fpt("cpu", "b", 2), fpt("cpu", "a", 3), fpt("cpu", "a", 11)},
                                   opt);
  // The count for host a starts again in the window at 10: it is 1, not 3.
  EXPECT_EQ(texts(read<IntegerPoint>(c)), (Strs{"cpu a 0 2", "cpu b 0 1", "cpu a 10 1"}));
}

}  // namespace
}  // namespace vorn::query
