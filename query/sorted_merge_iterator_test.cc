/*
 * Tests the merge of several sorted inputs into one ordered stream. Small helpers build points,
 * wrap lists as inputs, set the options and drain the merge into its values, so that most cases
 * compare plain lists of numbers. Fixed cases cover the order by time, group and auxiliary
 * strings, then copying, errors, statistics and closing. The last test compares random merges with
 * a sort of all the points.
 */
#include "query/sorted_merge_iterator.h"

#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "query/iterator_test_util.h"

namespace vorn::query {
namespace {

using namespace testing;
using vornql::Value;

FloatPoint at(std::string_view name, Tags tags, int64_t t, double v, AuxValues aux = {}) {
  FloatPoint p = Pt<double>(name, std::move(tags), t, v);
  // An empty list leaves Aux null rather than pointing to an empty vector.
  if (!aux.empty()) p.Aux = std::make_shared<AuxValues>(std::move(aux));
  return p;
}

std::vector<double> values(TypedIterator<FloatPoint>& itr) {
  const std::vector<FloatPoint> pts = ReadAll(itr).value();
  std::vector<double> out;
  for (const FloatPoint& p : pts) out.push_back(p.Value);
  return out;
}

// Makes one input per list, in the same order. Each list must already follow the order of the
// options it is merged with, as the merge looks only one point ahead in each input.
std::vector<TypedIteratorPtr<FloatPoint>> inputs(std::vector<std::vector<FloatPoint>> lists) {
  std::vector<TypedIteratorPtr<FloatPoint>> out;
  for (auto& l : lists) out.push_back(Slice(std::move(l)));
  return out;
}

IteratorOptions options(bool asc, std::vector<std::string> dims = {}) {
  IteratorOptions opt;
  opt.Ascending = asc;
  opt.Dimensions = std::move(dims);
  return opt;
}

TEST(SortedMergeIteratorTest, InterleavesByTime) {
  auto m = newSortedMergeIterator(inputs({{at("cpu", Tags(), 1, 1), at("cpu", Tags(), 3, 3)}, {at("cpu", Tags(), 2, 2)}}),
                                  options(true));
  EXPECT_EQ(values(*m), (std::vector<double>{1, 2, 3}));
  // The end is repeatable: a drained merge keeps returning null without an error.
  EXPECT_EQ(m->Next().value(), nullptr);
  EXPECT_EQ(m->Next().value(), nullptr);

  // Descending: names and groups in descending byte order, latest first.
  const Tags a = T({{"host", "a"}});
  const Tags b = T({{"host", "b"}});
  m = newSortedMergeIterator(inputs({{at("mem", a, 5, 1), at("cpu", b, 9, 2), at("cpu", a, 8, 3), at("cpu", a, 2, 4)},
                                     {at("cpu", b, 4, 5), at("cpu", a, 6, 6)}}),
                             options(false, {"host"}));
  // The name mem comes first with 1, then group b of cpu at times 9 and 4, then group a at 8, 6
  // and 2.
  EXPECT_EQ(values(*m), (std::vector<double>{1, 2, 5, 3, 6, 4}));
}

TEST(SortedMergeIteratorTest, GroupsByDimensions) {
  const Tags ax = T({{"host", "a"}, {"dc", "x"}});
  const Tags ay = T({{"host", "a"}, {"dc", "y"}});
  const Tags bx = T({{"host", "b"}, {"dc", "x"}});
  // Each merge takes ownership of its inputs, so every use needs a fresh set.
  auto in = [&] {
    return inputs({{at("cpu", ax, 1, 1), at("cpu", ax, 4, 2)}, {at("cpu", ay, 2, 3)}, {at("cpu", bx, 0, 4)}});
  };
  // Two series sharing host=a interleave by time within their group.
  EXPECT_EQ(values(*newSortedMergeIterator(in(), options(true, {"host"}))), (std::vector<double>{1, 3, 2, 4}));
  // Empty Dimensions: one group, by time alone.
  EXPECT_EQ(values(*newSortedMergeIterator(in(), options(true))), (std::vector<double>{4, 1, 3, 2}));
}

// Both points share name, tags and time, leaving the auxiliary values to decide. The point with x
// has value 1 and the one with y has value 2, so the first value out names the winner. In the
// third case the equal "a" is skipped and "w" sorts before "x", which gives 2.
TEST(SortedMergeIteratorTest, AuxTieBreak) {
  auto s = [](std::string_view v) { return Value::StringView(v); };
  struct Case {
    AuxValues x, y;
    bool asc;
    double first;  // the value of the point that comes first
  };
  const Case cases[] = {
      {{s("x")}, {s("w")}, true, 2},
      {{s("x")}, {s("w")}, false, 1},
      {{s("a"), s("x")}, {s("a"), s("w")}, true, 2},
      {{s("a"), s("w")}, {s("a"), s("x")}, false, 2},
  };
  for (const Case& c : cases) {
    auto m = newSortedMergeIterator(inputs({{at("cpu", Tags(), 1, 1, c.x)}, {at("cpu", Tags(), 1, 2, c.y)}}),
                                    options(c.asc));
    EXPECT_EQ(values(*m)[0], c.first);
  }
  // A number, a missing value or counts that differ decide nothing: the
  // heap's order stands (the first input comes out first from a build of
  // two equal items).
  const std::pair<AuxValues, AuxValues> ties[] = {
      {{Value::Float(2)}, {s("a")}},
      {{Value()}, {s("a")}},
      {{s("b")}, {s("a"), s("a")}},
      {{}, {}},
  };
  for (const auto& [x, y] : ties) {
    auto m = newSortedMergeIterator(inputs({{at("cpu", Tags(), 1, 1, x)}, {at("cpu", Tags(), 1, 2, y)}}), options(true));
    EXPECT_EQ(values(*m), (std::vector<double>{1, 2}));
  }
}

TEST(SortedMergeIteratorTest, CopiesAndErrors) {
  // An input that refills one record still gives distinct points; changing
  // a returned point's Aux changes nothing in the input.
  auto in = Slice<FloatPoint>({at("cpu", Tags(), 1, 1, {Value::StringView("a")}), at("cpu", Tags(), 2, 2)});
  in->Refill();
  std::vector<TypedIteratorPtr<FloatPoint>> list;
  list.push_back(std::move(in));
  // An empty input drops out at the first read and must not end the merge early.
  list.push_back(Slice<FloatPoint>({}));
  auto m = newSortedMergeIterator(std::move(list), options(true));
  FloatPoint* p1 = m->Next().value();
  const AuxPtr aux = p1->Aux;
  (*p1->Aux)[0] = Value::Integer(9);
  // The returned pointer refers to a point inside the merge that the next call overwrites, so the
  // test copies it before going on.
  FloatPoint kept = *p1;
  EXPECT_EQ(m->Next().value()->Value, 2);
  EXPECT_EQ(kept.Value, 1);
  // The vector handed out earlier keeps its change after the next point has been produced.
  EXPECT_EQ((*aux)[0], Value::Integer(9));

  const Error boom = NewError("boom");
  // An error at the first read of input 2 of 3.
  auto failing = Slice<FloatPoint>({at("cpu", Tags(), 1, 1)});
  failing->FailAt(0, boom);
  list.clear();
  list.push_back(Slice<FloatPoint>({at("cpu", Tags(), 1, 1)}));
  list.push_back(std::move(failing));
  list.push_back(Slice<FloatPoint>({at("cpu", Tags(), 1, 1)}));
  m = newSortedMergeIterator(std::move(list), options(true));
  // The first reads fail before any point is given out, so the points of the other two inputs
  // never appear. The second call repeats the stored error.
  EXPECT_EQ(m->Next().error(), boom);
  EXPECT_EQ(m->Next().error(), boom);

  // An error after the heap is built, with no point: it comes out of the
  // next call, not lost.
  auto late = Slice<FloatPoint>({at("cpu", Tags(), 1, 1), at("cpu", Tags(), 5, 5)});
  late->FailAt(1, boom);
  list.clear();
  list.push_back(std::move(late));
  list.push_back(Slice<FloatPoint>({at("cpu", Tags(), 2, 2)}));
  m = newSortedMergeIterator(std::move(list), options(true));
  EXPECT_EQ(m->Next().value()->Value, 1);
  // The first call already met the error while reading ahead, yet still returned its point. The
  // error now comes before the point at time 2 that the other input has waiting.
  EXPECT_EQ(m->Next().error(), boom);
  EXPECT_EQ(m->Next().error(), boom);
}

TEST(SortedMergeIteratorTest, StatsCloseAndNoInputs) {
  auto none = newSortedMergeIterator<FloatPoint>({}, options(true));
  EXPECT_EQ(none->Next().value(), nullptr);

  // The probes are shared with the inputs, so closes can still be counted after the merge has
  // taken the inputs over.
  auto pa = std::make_shared<Probe>();
  auto pb = std::make_shared<Probe>();
  auto a = Slice<FloatPoint>({}, pa);
  a->WithStats({1, 2});
  auto b = Slice<FloatPoint>({at("cpu", Tags(), 1, 1)}, pb);
  b->WithStats({3, 4});
  std::vector<TypedIteratorPtr<FloatPoint>> list;
  list.push_back(std::move(a));
  list.push_back(std::move(b));
  auto m = newSortedMergeIterator(std::move(list), options(true));
  EXPECT_EQ(m->Next().value()->Value, 1);
  // The sums are 1 + 3 and 2 + 4.
  EXPECT_EQ(m->Stats(), (IteratorStats{4, 6}));  // the empty input counts
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(pa->closes, 1);
  EXPECT_EQ(pb->closes, 1);
  EXPECT_EQ(m->Next().value(), nullptr);
}

// The sort key of a point, reversed in every part for a descending order.
using Key = std::tuple<std::string, std::string, int64_t, std::string, std::string>;

// The fields stand in the merge's own order of comparison: name, group, time, then the two
// strings. Points without exactly two auxiliary values get empty strings there.
Key keyOf(const FloatPoint& p, const std::vector<std::string>& dims) {
  std::string a0, a1;
  if (p.Aux && p.Aux->size() == 2) {
    a0 = std::string((*p.Aux)[0].str());
    a1 = std::string((*p.Aux)[1].str());
  }
  return {p.Name.str(), p.Tags.Subset(dims).ID(), p.Time, a0, a1};
}

TEST(SortedMergeIteratorTest, EqualsAStableSortOfRandomInputs) {
  // A fixed seed makes every run use the same inputs.
  std::mt19937_64 rng(42);
  const std::vector<Tags> tags = {T({{"host", "a"}}), T({{"host", "b"}, {"dc", "x"}}), T({{"host", "a"}, {"dc", "y"}}),
                                  Tags()};
  const std::vector<std::vector<std::string>> dimSets = {{}, {"host"}, {"dc", "host"}};
  const char* strs[] = {"", "a", "b", "ab"};
  for (int round = 0; round < 200; ++round) {
    const bool asc = rng() % 2 == 0;
    const IteratorOptions opt = options(asc, dimSets[rng() % dimSets.size()]);
    // Descending order swaps the arguments instead of negating the result. Negation would put
    // equal points before each other, which is no strict order and breaks std::stable_sort.
    auto less = [&](const FloatPoint& x, const FloatPoint& y) {
      return asc ? keyOf(x, opt.Dimensions) < keyOf(y, opt.Dimensions) : keyOf(y, opt.Dimensions) < keyOf(x, opt.Dimensions);
    };
    // There are 1 to 6 inputs of 0 to 11 points, so single and empty inputs occur as well.
    std::vector<std::vector<FloatPoint>> lists(1 + rng() % 6);
    std::vector<FloatPoint> all;
    double v = 0;
    for (auto& l : lists) {
      l.resize(rng() % 12);
      for (FloatPoint& p : l) {
        // Few names, times and strings make ties common enough to reach the later parts of the
        // key, while v++ gives each point of a round its own value.
        p = at(rng() % 3 == 0 ? "mem" : "cpu", tags[rng() % tags.size()], int64_t(rng() % 8), v++,
               {Value::StringView(strs[rng() % 4]), Value::StringView(strs[rng() % 4])});
      }
      std::stable_sort(l.begin(), l.end(), less);
      all.insert(all.end(), l.begin(), l.end());
    }
    std::stable_sort(all.begin(), all.end(), less);
    auto m = newSortedMergeIterator(inputs(lists), opt);
    const std::vector<FloatPoint> got = ReadAll<FloatPoint>(*m).value();
    ASSERT_EQ(got.size(), all.size());
    std::vector<double> gotValues, wantValues;
    for (size_t i = 0; i < got.size(); ++i) {
      // Only keys are compared by position, because points with equal keys may leave the heap in
      // another order than the stable sort gives.
      ASSERT_EQ(keyOf(got[i], opt.Dimensions), keyOf(all[i], opt.Dimensions)) << "round " << round << " at " << i;
      gotValues.push_back(got[i].Value);
      wantValues.push_back(all[i].Value);
    }
    // Sorting both lists of values removes the order among ties. As the values are distinct,
    // equality then shows that no point was lost or given twice.
    std::sort(gotValues.begin(), gotValues.end());
    std::sort(wantValues.begin(), wantValues.end());
    ASSERT_EQ(gotValues, wantValues);
  }
}

}  // namespace
}  // namespace vorn::query
