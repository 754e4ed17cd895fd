/*
 * Checks which points the limit iterator passes and at which call the interrupt iterator stops.
 * Each test feeds an in-memory slice through the wrapper and looks at what comes out. A Probe
 * shared with the slice counts its reads and closes, which shows effects the returned points
 * cannot. Calls are counted exactly, so a change to the polling rhythm or to the reading past the
 * limit fails here.
 */
#include "query/limit_iterator.h"

#include <gtest/gtest.h>

#include "query/iterator_test_util.h"

namespace vorn::query {
namespace {

using namespace testing;

// The time is 0 throughout: neither iterator under test looks at it.
FloatPoint at(std::string_view name, Tags tags, double v) { return Pt<double>(name, std::move(tags), 0, v); }

TEST(LimitIteratorTest, PerSeries) {
  const Tags a = T({{"host", "a"}});
  const Tags a2 = T({{"host", "a"}});  // another record, the same identity
  const Tags b = T({{"host", "b"}});
  const Tags ax = T({{"host", "a"}, {"x", ""}});
  struct Case {
    const char* name;
    int64_t limit, offset;
    std::vector<FloatPoint> in;
    std::vector<double> want;
  };
  // In the first case A counts 1 to 5: offset 1 drops point 1, points 2 and 3 fill the limit, 4
  // and 5 exceed it, and 6 is dropped as B's own first point. INT64_MIN works as offset 0, and
  // INT64_MAX is compared with the count less the offset, so no sum overflows.
  const Case cases[] = {
      {"limit 2 offset 1",
       2,
       1,
       {at("A", a, 1), at("A", a, 2), at("A", a2, 3), at("A", a, 4), at("A", a, 5), at("B", a, 6)},
       {2, 3}},
      {"no limit, no offset", 0, 0, {at("A", a, 1), at("A", a, 2), at("B", a, 3)}, {1, 2, 3}},
      {"negative: none", -1, -1, {at("A", a, 1), at("A", a, 2)}, {1, 2}},
      {"offset only", 0, 1, {at("A", a, 1), at("A", a, 2), at("B", a, 3)}, {2}},
      {"runs come back", 1, 0,
       {at("A", a, 1), at("A", a, 2), at("B", a, 3), at("B", a, 4), at("A", a, 5), at("A", a, 6)},
       {1, 3, 5}},
      {"tags differ", 1, 0, {at("A", a, 1), at("A", b, 2), at("A", ax, 3)}, {1, 2, 3}},
      {"extreme offset", 1, INT64_MIN, {at("A", a, 1), at("A", a, 2)}, {1}},
      {"extreme limit", INT64_MAX, 1, {at("A", a, 1), at("A", a, 2)}, {2}},
  };
  for (const Case& c : cases) {
    IteratorOptions opt;
    opt.Limit = c.limit;
    opt.Offset = c.offset;
    limitIterator<FloatPoint> l(Slice(c.in), opt);
    const std::vector<FloatPoint> pts = ReadAll<FloatPoint>(l).value();
    std::vector<double> got;
    for (const FloatPoint& p : pts) got.push_back(p.Value);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LimitIteratorTest, ReadsThroughTheWholeSeries) {
  std::vector<FloatPoint> pts(1000, at("A", Tags(), 1));
  auto probe = std::make_shared<Probe>();
  IteratorOptions opt;
  opt.Limit = 1;
  limitIterator<FloatPoint> l(Slice(pts, probe), opt);
  EXPECT_EQ(ReadAll<FloatPoint>(l).value().size(), 1u);
  // 1000 points and the read that finds the end: a reached limit does not stop the reading.
  EXPECT_EQ(probe->reads, 1001);
  const Error boom = NewError("boom");
  auto failing = Slice<FloatPoint>({at("A", Tags(), 1)});
  failing->FailAt(0, boom).CloseError(boom).WithStats({7, 8});
  limitIterator<FloatPoint> e(std::move(failing), opt);
  EXPECT_EQ(e.Next().error(), boom);
  EXPECT_EQ(e.Stats(), (IteratorStats{7, 8}));
  EXPECT_EQ(e.Close(), boom);
}

// The call (counting from 1) at which an iteration over an endless input
// ends when the signal fires before call `fireBefore`.
int endsAt(int fireBefore, int calls) {
  // As many points as calls, so a null within the loop can come only from the signal.
  std::vector<FloatPoint> pts(size_t(calls), at("A", Tags(), 1));
  auto signal = std::make_shared<pool::Signal>();
  auto probe = std::make_shared<Probe>();
  interruptIterator<FloatPoint> it(Slice(pts, probe), signal);
  for (int call = 1; call <= calls; ++call) {
    if (call == fireBefore) signal->Fire();
    FloatPoint* p = it.Next().value();
    if (p == nullptr) {
      EXPECT_EQ(probe->closes, 1);
      return call;
    }
  }
  return 0;
}

TEST(InterruptIteratorTest, PollsAt256ThenEvery255) {
  // 255 calls bring the count to 255 and the 256th polls; it then resets the count and raises it
  // to 1, so the next poll is 255 calls on, at 511.
  const std::pair<int, int> cases[] = {
      {1, 256}, {256, 256}, {257, 511}, {400, 511}, {511, 511}, {512, 766}, {767, 1021},
  };
  for (const auto& [fire, end] : cases) EXPECT_EQ(endsAt(fire, 2000), end) << "fired before call " << fire;
  EXPECT_EQ(endsAt(0, 2000), 0);  // never fired: every point passes
}

TEST(InterruptIteratorTest, AfterTheInterruption) {
  auto signal = std::make_shared<pool::Signal>();
  signal->Fire();
  std::vector<FloatPoint> pts(300, at("A", Tags(), 1));
  auto probe = std::make_shared<Probe>();
  auto in = Slice(pts, probe);
  in->CloseError(NewError("close"));
  interruptIterator<FloatPoint> it(std::move(in), signal);
  for (int i = 0; i < 255; ++i) ASSERT_NE(it.Next().value(), nullptr);
  EXPECT_EQ(it.Next().error().message(), "close");
  EXPECT_EQ(it.Next().error().message(), "close");
  // The count stays at 255 once the signal is found fired, so both calls polled and each closed
  // the input.
  EXPECT_EQ(probe->closes, 2);

  // An input that ends before the first poll: its end comes through.
  interruptIterator<FloatPoint> shortOne(Slice(std::vector<FloatPoint>(10, at("A", Tags(), 1))), signal);
  EXPECT_EQ(ReadAll<FloatPoint>(shortOne).value().size(), 10u);

  // No signal: never interrupted.
  interruptIterator<FloatPoint> none(Slice(pts), nullptr);
  EXPECT_EQ(ReadAll<FloatPoint>(none).value().size(), 300u);
}

}  // namespace
}  // namespace vorn::query
