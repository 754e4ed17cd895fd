// Random streams through every call, against the brute-force model.
#include <random>

#include <gtest/gtest.h>

#include "query/aggregate_model_test_util.h"
#include "query/call_iterator.h"
#include "query/iterator_test_util.h"

namespace vorn::query {
namespace {

using namespace testing;

// Tags records: two separate records per combination, so that both the
// same record and equal records of other points occur.
std::vector<Tags> tagRecords() {
  // Gives 3 * 2 * 2 = 12 records with both keys, then one without tags and one without a region,
  // so that grouping also meets missing keys.
  std::vector<Tags> out;
  for (const char* host : {"a", "b", "c"}) {
    for (const char* region : {"x", "y"}) {
      for (int copy = 0; copy < 2; ++copy) out.push_back(T({{"host", host}, {"region", region}}));
    }
  }
  out.push_back(Tags());
  out.push_back(T({{"host", "a"}}));
  return out;
}

template <typename V>
V randomValue(std::mt19937_64& rng) {
  if constexpr (std::is_same_v<V, double>) {
    // Whole numbers from -10 to 10 keep double sums exact in whatever order they are added. The
    // small range also makes equal values frequent, which exercises the tie rules of min, max,
    // first and last.
    return double(int64_t(rng() % 21) - 10);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return int64_t(rng() % 21) - 10;
  } else if constexpr (std::is_same_v<V, uint64_t>) {
    return rng() % 11;
  } else if constexpr (std::is_same_v<V, bool>) {
    return rng() % 2 == 0;
  } else {
    static const char* strs[] = {"a", "b", "ab", ""};
    return SharedBytes(strs[rng() % 4]);
  }
}

template <typename P>
std::vector<P> randomStream(std::mt19937_64& rng, const std::vector<Tags>& records) {
  // Streams have 0 to 39 points, so the empty input is covered too.
  std::vector<P> out(rng() % 40);
  for (size_t i = 0; i < out.size(); ++i) {
    P& p = out[i];
    p.Name = rng() % 4 == 0 ? "mem" : "cpu";
    // Often the record of the point before, as the points of one series
    // come.
    p.Tags = i > 0 && rng() % 2 == 0 ? out[i - 1].Tags : records[rng() % records.size()];
    // Mostly increasing times, with some steps back.
    p.Time = int64_t(rng() % 120) - 10;
    // The value is drawn before Nil and stays in place when Nil is set, so code that wrongly reads
    // a nil point's value gives a visible difference.
    p.Value = randomValue<typename P::ValueType>(rng);
    p.Aggregated = uint32_t(rng() % 4);
    p.Nil = rng() % 10 == 0;
  }
  if (rng() % 2 == 0) {
    // The sort must be stable: points of equal time keep the order in which they were drawn, so a
    // seed gives the same stream with any standard library.
    std::stable_sort(out.begin(), out.end(), [](const P& a, const P& b) { return a.Time < b.Time; });
  }
  return out;
}

IteratorOptions randomOptions(std::mt19937_64& rng, const std::string& call) {
  IteratorOptions opt;
  opt.Expr = std::make_shared<vornql::Call>(call, std::vector<vornql::ExprPtr>{std::make_shared<vornql::VarRef>("v")});
  const std::vector<std::vector<std::string>> keySets = {{}, {"host"}, {"region"}, {"host", "region"}, {"region", "host"}};
  opt.Dimensions = keySets[rng() % keySets.size()];
  // GroupBy is drawn independently of Dimensions, so it may name more keys, fewer or different
  // ones.
  if (rng() % 3 == 0) {
    for (const std::string& k : keySets[rng() % keySets.size()]) opt.GroupBy.insert(k);
  }
  const int64_t durations[] = {0, 7, 10, 30};
  // The second member is 0, 2 or 4, below each non-zero duration. A duration of 7 doesn't divide
  // the 100 instants from 0 to 99, which leaves partial windows at the edges.
  opt.Interval = {durations[rng() % 4], int64_t(rng() % 3) * 2};
  // Point times run from -10 to 109, so some lie outside these bounds on either side.
  opt.StartTime = 0;
  opt.EndTime = 99;
  opt.Ascending = rng() % 2 == 0;
  opt.Ordered = rng() % 2 == 0;
  return opt;
}

template <typename P>
void checkCalls(std::initializer_list<const char*> calls, uint64_t seed) {
  // One generator feeds all rounds and calls, so adding or reordering a call changes the streams
  // and options drawn after it.
  std::mt19937_64 rng(seed);
  const std::vector<Tags> records = tagRecords();
  for (int round = 0; round < 100; ++round) {
    for (const std::string call : calls) {
      const std::vector<P> stream = randomStream<P>(rng, records);
      const IteratorOptions opt = randomOptions(rng, call);
      const std::vector<std::string> want = ModelAggregate(call, stream, opt);

      // The input point by point, and in batches of a random size whose
      // records the next batch overwrites: the reduce iterator scans a
      // batch without a call per point.
      const size_t batch = 1 + rng() % 7;
      // Both passes share one expected result. The input is built anew for each, since
      // NewCallIterator takes it over.
      for (bool batches : {false, true}) {
        IteratorPtr in;
        if (batches) {
          auto b = std::make_unique<BatchSliceIterator<P>>(stream, batch);
          b->Refill();
          in = std::move(b);
        } else {
          in = Slice(stream);
        }
        Result<IteratorPtr> r = NewCallIterator(std::move(in), opt);
        ASSERT_TRUE(r) << r.error().message();
        std::vector<std::string> got;
        // Each point is turned into text before the next call to Next, so the check doesn't depend
        // on how long the returned pointer stays valid.
        auto collect = [&](auto* typed) {
          for (;;) {
            auto p = typed->Next().value();
            if (p == nullptr) break;
            got.push_back(PointText(*p));
          }
        };
        // P doesn't fix the type of the output, so each iterator type is tried. If none matched,
        // got would stay empty and the comparison would fail wherever the model expects points.
        if (auto* f = dynamic_cast<FloatIterator*>(r->get())) collect(f);
        if (auto* i = dynamic_cast<IntegerIterator*>(r->get())) collect(i);
        if (auto* u = dynamic_cast<UnsignedIterator*>(r->get())) collect(u);
        if (auto* s = dynamic_cast<StringIterator*>(r->get())) collect(s);
        if (auto* b = dynamic_cast<BooleanIterator*>(r->get())) collect(b);
        // The vectors are compared element by element, so the order of the output is checked as
        // well as its content.
        ASSERT_EQ(got, want) << call << " round " << round << (batches ? " in batches" : "");
      }
    }
  }
}

TEST(AggregateModelTest, Float) { checkCalls<FloatPoint>({"count", "min", "max", "sum", "first", "last", "mean"}, 1); }
TEST(AggregateModelTest, Integer) {
  checkCalls<IntegerPoint>({"count", "min", "max", "sum", "first", "last", "mean"}, 2);
}
TEST(AggregateModelTest, Unsigned) {
  checkCalls<UnsignedPoint>({"count", "min", "max", "sum", "first", "last", "mean"}, 3);
}
// Strings are run without min, max, sum and mean; booleans below add min and max but no
// arithmetic.
TEST(AggregateModelTest, String) { checkCalls<StringPoint>({"count", "first", "last"}, 4); }
TEST(AggregateModelTest, Boolean) { checkCalls<BooleanPoint>({"count", "min", "max", "first", "last"}, 5); }

}  // namespace
}  // namespace vorn::query
