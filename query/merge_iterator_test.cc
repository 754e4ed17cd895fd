#include "query/merge_iterator.h"

#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "query/iterator_test_util.h"

namespace vorn::query {
namespace {

using namespace testing;

constexpr int64_t kMin = 60 * secToNs;

std::vector<TypedIteratorPtr<FloatPoint>> inputs(std::vector<std::vector<FloatPoint>> lists,
                                                 std::vector<std::shared_ptr<Probe>>* probes = nullptr) {
  std::vector<TypedIteratorPtr<FloatPoint>> out;
  for (auto& l : lists) {
    auto probe = std::make_shared<Probe>();
    if (probes != nullptr) probes->push_back(probe);
    out.push_back(Slice(std::move(l), probe));
  }
  return out;
}

// The points by value (their Value tells which input they came from).
std::vector<double> values(const std::vector<FloatPoint>& pts) {
  std::vector<double> out;
  for (const auto& p : pts) out.push_back(p.Value);
  return out;
}

FloatPoint at(int64_t t, double v, std::string_view name = "cpu", Tags tags = Tags()) {
  return Pt<double>(name, std::move(tags), t, v);
}

TEST(MergeIteratorTest, RunsPerInputAndWindow) {
  IteratorOptions opt;
  opt.Ascending = true;
  opt.Interval.Duration = 60 * kMin;
  // A: 00:10, 00:20, 01:10; B: 00:15, 01:05. The value names the point.
  auto m = newMergeIterator(inputs({{at(10 * kMin, 1), at(20 * kMin, 2), at(70 * kMin, 3)},
                                    {at(15 * kMin, 4), at(65 * kMin, 5)}}),
                            opt);
  EXPECT_EQ(values(ReadAll<FloatPoint>(*m).value()), (std::vector<double>{1, 2, 4, 3, 5}));
  EXPECT_EQ(m->Next().value(), nullptr);  // the end again
}

TEST(MergeIteratorTest, RunEdges) {
  IteratorOptions asc;
  asc.Ascending = true;
  asc.Interval.Duration = 10;
  // A point at the window's end starts a new run: B's point at 5 comes
  // between A's 0 and A's 10.
  auto m = newMergeIterator(inputs({{at(0, 1), at(10, 2)}, {at(5, 3)}}), asc);
  EXPECT_EQ(values(ReadAll<FloatPoint>(*m).value()), (std::vector<double>{1, 3, 2}));

  // Descending: a point at the window's start stays in the run.
  IteratorOptions desc = asc;
  desc.Ascending = false;
  m = newMergeIterator(inputs({{at(19, 1), at(10, 2), at(9, 3)}, {at(15, 4)}}), desc);
  EXPECT_EQ(values(ReadAll<FloatPoint>(*m).value()), (std::vector<double>{1, 2, 4, 3}));
}

TEST(MergeIteratorTest, NameOrGroupEndsARun) {
  IteratorOptions opt;
  opt.Ascending = true;
  opt.EndTime = 1000;
  opt.Dimensions = {"host"};
  const Tags a = T({{"host", "a"}, {"x", "1"}});
  const Tags a2 = T({{"host", "a"}, {"x", "2"}});  // another series, same group
  const Tags b = T({{"host", "b"}});
  auto m = newMergeIterator(
      inputs({{at(1, 1, "cpu", a), at(2, 2, "cpu", b), at(3, 3, "mem", a)}, {at(5, 4, "cpu", a2)}}), opt);
  // Runs: cpu/a from input 1, cpu/a from input 2, cpu/b, mem/a.
  EXPECT_EQ(values(ReadAll<FloatPoint>(*m).value()), (std::vector<double>{1, 4, 2, 3}));

  // Empty Dimensions: one group, so only the name and window split runs.
  opt.Dimensions.clear();
  m = newMergeIterator(inputs({{at(1, 1, "cpu", a), at(2, 2, "cpu", b)}, {at(0, 3, "cpu", a2)}}), opt);
  EXPECT_EQ(values(ReadAll<FloatPoint>(*m).value()), (std::vector<double>{1, 2, 3}));
}

TEST(MergeIteratorTest, Descending) {
  IteratorOptions opt;
  opt.Ascending = false;
  opt.Interval.Duration = 10;
  opt.Dimensions = {"host"};
  const Tags a = T({{"host", "a"}});
  const Tags b = T({{"host", "b"}});
  auto m = newMergeIterator(inputs({{at(25, 1, "cpu", a), at(5, 2, "cpu", a)},
                                    {at(15, 3, "cpu", b)},
                                    {at(1, 4, "mem", a)},
                                    {at(12, 5, "cpu", a)}}),
                            opt);
  // Names descending, then groups descending, then windows latest first.
  EXPECT_EQ(values(ReadAll<FloatPoint>(*m).value()), (std::vector<double>{4, 3, 1, 5, 2}));
}

TEST(MergeIteratorTest, EqualInputsInHeapOrder) {
  IteratorOptions opt;
  opt.Ascending = true;
  opt.EndTime = 100;
  // Four inputs that tie on name, group and window: the heap's build and
  // pop rules decide. Each run drains one input entirely.
  auto m = newMergeIterator(inputs({{at(1, 1)}, {at(1, 2)}, {at(1, 3)}, {at(1, 4)}}), opt);
  EXPECT_EQ(values(ReadAll<FloatPoint>(*m).value()), (std::vector<double>{1, 4, 3, 2}));
}

TEST(MergeIteratorTest, ErrorsStatsAndClose) {
  const Error boom = NewError("boom");
  IteratorOptions opt;
  opt.Ascending = true;
  opt.EndTime = 100;
  std::vector<std::shared_ptr<Probe>> probes;
  auto in = inputs({{at(1, 1)}, {}, {at(2, 2), at(3, 3)}}, &probes);
  static_cast<SliceIterator<FloatPoint>*>(in[0].get())->WithStats({1, 2});
  static_cast<SliceIterator<FloatPoint>*>(in[1].get())->WithStats({10, 20});
  static_cast<SliceIterator<FloatPoint>*>(in[2].get())->FailAt(1, boom);
  auto m = newMergeIterator(std::move(in), opt);
  EXPECT_EQ(m->Next().value()->Value, 1);
  EXPECT_EQ(m->Next().value()->Value, 2);
  EXPECT_EQ(m->Next().error(), boom);
  EXPECT_EQ(m->Next().error(), boom);  // the error again
  // The empty input left the merge but still counts.
  EXPECT_EQ(m->Stats(), (IteratorStats{11, 22}));
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(m->Next().value(), nullptr);
  EXPECT_EQ(m->Stats(), IteratorStats{});
  for (const auto& p : probes) EXPECT_EQ(p->closes, 1);

  // No inputs at all.
  auto none = newMergeIterator<FloatPoint>({}, opt);
  EXPECT_EQ(none->Next().value(), nullptr);
  EXPECT_EQ(none->Stats(), IteratorStats{});

  // An error at the first read.
  auto first = inputs({{at(1, 1)}, {at(2, 2)}});
  static_cast<SliceIterator<FloatPoint>*>(first[1].get())->FailAt(0, boom);
  m = newMergeIterator(std::move(first), opt);
  EXPECT_EQ(m->Next().error(), boom);

  // An input with batches failing at its third batch while it leads
  // across windows (its name comes first): the points before the failure,
  // then the error, for Next as for NextBatch.
  IteratorOptions windows = opt;
  windows.Interval.Duration = 1;
  for (const bool batches : {false, true}) {
    std::vector<TypedIteratorPtr<FloatPoint>> led;
    led.push_back(std::make_unique<BatchSliceIterator<FloatPoint>>(
        std::vector<FloatPoint>{at(1, 1), at(2, 2), at(3, 3), at(4, 4)}, 2));
    static_cast<BatchSliceIterator<FloatPoint>*>(led[0].get())->FailAt(3, boom);
    led.push_back(Slice(std::vector<FloatPoint>{at(0, 5, "mem")}));
    m = newMergeIterator(std::move(led), windows);
    std::vector<double> got;
    Error err;
    for (bool end = false; !end && err.ok();) {
      if (batches) {
        Result<std::span<FloatPoint>> b = m->NextBatch();
        if (!b) err = b.error();
        end = b && b->empty();
        for (const FloatPoint& p : b.value_or(std::span<FloatPoint>())) got.push_back(p.Value);
      } else {
        Result<FloatPoint*> p = m->Next();
        if (!p) err = p.error();
        end = p && *p == nullptr;
        if (p && *p != nullptr) got.push_back((*p)->Value);
      }
    }
    EXPECT_EQ(got, (std::vector<double>{1, 2, 3})) << batches;
    EXPECT_EQ(err, boom);
    EXPECT_EQ(m->Next().error(), boom);
  }
}

// The merge as its definition reads, over the same heap: every comparison
// narrows the tags afresh, computes the windows again and compares the
// bytes. The texts of the points in output order.
std::vector<std::string> referenceMerge(const std::vector<std::vector<FloatPoint>>& in, const IteratorOptions& opt) {
  struct Item {
    size_t input;
    size_t pos;
  };
  auto point = [&](const Item& it) -> const FloatPoint& { return in[it.input][it.pos]; };
  auto group = [&](const FloatPoint& p) { return p.Tags.Subset(opt.Dimensions).ID(); };
  auto less = [&](const Item& a, const Item& b) {
    const FloatPoint& x = point(a);
    const FloatPoint& y = point(b);
    const bool asc = opt.Ascending;
    if (x.Name.view() != y.Name.view()) return asc ? x.Name.view() < y.Name.view() : x.Name.view() > y.Name.view();
    if (group(x) != group(y)) return asc ? group(x) < group(y) : group(x) > group(y);
    const int64_t xs = opt.Window(x.Time).first, ys = opt.Window(y.Time).first;
    return asc ? xs < ys : xs > ys;
  };
  Heap<Item, decltype(less)> heap(less);
  for (size_t i = 0; i < in.size(); ++i) {
    if (!in[i].empty()) heap.items().push_back({i, 0});
  }
  heap.Init();
  std::vector<std::string> out;
  auto text = [](const FloatPoint& p) { return fmt::format("{}|{}", p.Time, p.Value); };
  std::optional<Item> curr;
  std::string name, tags;
  int64_t start = 0, end = 0;
  for (;;) {
    if (curr && ++curr->pos < in[curr->input].size()) {
      const FloatPoint& p = point(*curr);
      const bool inTime = opt.Ascending ? p.Time < end : p.Time >= start;
      if (p.Name.view() == name && group(p) == tags && inTime) {
        out.push_back(text(p));
        continue;
      }
      heap.Push(*curr);
    }
    curr.reset();
    if (heap.empty()) return out;
    curr = heap.Pop();
    const FloatPoint& p = point(*curr);
    name = p.Name.str();
    tags = group(p);
    std::tie(start, end) = opt.Window(p.Time);
    out.push_back(text(p));
  }
}

TEST(MergeIteratorTest, EqualsTheMergeAsDefined) {
  std::mt19937_64 rng(7);
  // Names and tag values with zero bytes, high bytes, shared prefixes and
  // more than eight bytes; two records of some tags.
  const std::vector<std::string> names = {"cpu", "cpu", std::string("cpu\0", 4), "cp", "", "\xff", "cpu-long-name"};
  const std::vector<Tags> records = {
      Tags(),
      T({{"host", "a"}}),
      T({{"host", "a"}}),
      T({{"host", std::string("a\0b", 3)}}),
      T({{"host", "\xff"}}),
      T({{"host", "a"}, {"region", "x"}}),
      T({{"host", "server-000000001"}, {"region", "west"}}),
      T({{"host", "server-000000002"}, {"region", "west"}}),
      T({{"region", "x"}}),
  };
  const std::vector<std::vector<std::string>> dims = {{}, {"host"}, {"region"}, {"host", "region"}};
  for (int round = 0; round < 300; ++round) {
    IteratorOptions opt;
    opt.Ascending = rng() % 2 == 0;
    opt.Dimensions = dims[rng() % dims.size()];
    const int64_t durations[] = {0, 7, 10};
    opt.Interval = {durations[rng() % 3], int64_t(rng() % 3)};
    opt.StartTime = 0;
    opt.EndTime = 99;
    std::vector<std::vector<FloatPoint>> lists(1 + rng() % 6);
    double v = 0;
    for (auto& l : lists) {
      const SharedBytes seriesName(names[rng() % names.size()]);
      const Tags seriesTags = records[rng() % records.size()];
      l.resize(rng() % 25);
      int64_t t = opt.Ascending ? 0 : 99;
      for (FloatPoint& p : l) {
        // Mostly the series' own name and tags, sometimes another's.
        p.Name = rng() % 5 == 0 ? SharedBytes(names[rng() % names.size()]) : seriesName;
        p.Tags = rng() % 5 == 0 ? records[rng() % records.size()] : seriesTags;
        t += opt.Ascending ? int64_t(rng() % 6) : -int64_t(rng() % 6);
        p.Time = t;
        p.Value = v++;
      }
    }
    const std::vector<std::string> want = referenceMerge(lists, opt);
    // Inputs point by point or in batches; the merge read by Next, or by
    // NextBatch, which hands out the rest of a run that an input's batch
    // holds at once.
    for (int mode = 0; mode < 3; ++mode) {
      const bool batches = mode > 0;
      std::vector<TypedIteratorPtr<FloatPoint>> in;
      for (const auto& l : lists) {
        if (batches) {
          auto b = std::make_unique<BatchSliceIterator<FloatPoint>>(l, 1 + rng() % 5);
          b->Refill();
          in.push_back(std::move(b));
        } else {
          in.push_back(Slice(l));
        }
      }
      auto m = newMergeIterator(std::move(in), opt);
      std::vector<std::string> got;
      if (mode < 2) {
        while (FloatPoint* p = m->Next().value()) got.push_back(fmt::format("{}|{}", p->Time, p->Value));
      } else {
        for (;;) {
          const std::span<FloatPoint> b = m->NextBatch().value();
          if (b.empty()) break;
          for (const FloatPoint& p : b) got.push_back(fmt::format("{}|{}", p.Time, p.Value));
        }
      }
      ASSERT_EQ(got, want) << "round " << round << " mode " << mode;
    }
  }
}

// An input that never ends, so that a Next is running when Close comes. A
// read after Close fails the test; a read during Close is a data race on
// closed_, which the thread sanitizer reports.
class EndlessIterator final : public FloatIterator {
 public:
  Result<FloatPoint*> Next() override {
    EXPECT_FALSE(closed_);
    p_.Time = 0;
    p_.Value = n_++;
    return &p_;
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  IteratorStats Stats() const override { return {}; }
  bool closed_ = false;

 private:
  FloatPoint p_;
  double n_ = 0;
};

TEST(MergeIteratorTest, CloseFromAnotherThread) {
  IteratorOptions opt;
  opt.Ascending = true;
  opt.EndTime = 100;
  for (int round = 0; round < 50; ++round) {
    std::vector<TypedIteratorPtr<FloatPoint>> in;
    in.push_back(std::make_unique<EndlessIterator>());
    in.push_back(std::make_unique<EndlessIterator>());
    auto m = newMergeIterator(std::move(in), opt);
    std::atomic<bool> started{false};
    std::thread reader([&] {
      for (;;) {
        Result<FloatPoint*> r = m->Next();
        ASSERT_TRUE(r);
        started = true;
        if (*r == nullptr) return;
      }
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < round; ++i) std::this_thread::yield();
    EXPECT_FALSE(m->Close());
    reader.join();
    EXPECT_EQ(m->Next().value(), nullptr);
  }
}

}  // namespace
}  // namespace vorn::query
