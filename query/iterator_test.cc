/*
 * Tests two layers over iterators of points: the list Iterators, which reports a data type, drops
 * null entries, sums stats, closes its members and separates them by kind, and bufFloatIterator,
 * which holds a point or a batch between a reader and its input. The inputs are fixed slices with
 * errors planted at chosen positions. A shared Probe counts reads and closes, and those counts
 * matter as much as the points: they show that looking ahead at a held point costs no further
 * read.
 */
#include "query/iterator.h"

#include <gtest/gtest.h>

#include "query/buf_iterator.h"
#include "query/iterator_test_util.h"

namespace vorn::query {
namespace {

using namespace testing;
using vornql::DataType;

FloatPoint fp(int64_t t, double v = 0) { return Pt<double>("m", Tags(), t, v); }

TEST(IteratorsTest, ListOperations) {
  EXPECT_EQ(Iterators().dataType(), DataType::Unknown);

  Iterators nullFirst;
  // The first entry decides even when it is null; a later typed one is not looked for.
  nullFirst.push_back(nullptr);
  nullFirst.push_back(Slice<FloatPoint>({}));
  EXPECT_EQ(nullFirst.dataType(), DataType::Unknown);

  Iterators mixed;
  mixed.push_back(Slice<IntegerPoint>({}));
  mixed.push_back(Slice<FloatPoint>({}));
  EXPECT_EQ(mixed.dataType(), DataType::Integer);

  const DataType kinds[] = {DataType::Float, DataType::Integer, DataType::Unsigned, DataType::String,
                            DataType::Boolean};
  IteratorPtr each[] = {Slice<FloatPoint>({}), Slice<IntegerPoint>({}), Slice<UnsignedPoint>({}),
                        Slice<StringPoint>({}), Slice<BooleanPoint>({})};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(IteratorDataType(each[i].get()), kinds[i]);
  EXPECT_EQ(IteratorDataType(nullptr), DataType::Unknown);

  auto a = std::make_shared<Probe>();
  auto b = std::make_shared<Probe>();
  Iterators list;
  list.push_back(nullptr);
  auto failing = Slice<FloatPoint>({}, a);
  failing->WithStats({1, 10}).CloseError(NewError("boom"));
  list.push_back(std::move(failing));
  list.push_back(nullptr);
  auto other = Slice<FloatPoint>({fp(1)}, b);
  other->WithStats({2, 20});
  list.push_back(std::move(other));
  // Taken before the move, to show that the filter hands over the same object.
  auto* second = list[3].get();
  Iterators kept = std::move(list).filterNonNil();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].get(), second);
  EXPECT_EQ(kept.Stats(), (IteratorStats{3, 30}));
  EXPECT_FALSE(kept.Close());  // the first Close fails; the list succeeds
  EXPECT_EQ(a->closes, 1);
  // The failure of the first entry did not stop the list from closing this one.
  EXPECT_EQ(b->closes, 1);
}

// An iterator of none of the five kinds.
struct NoKindIterator : Iterator {
  Error Close() override { return Error(); }
  IteratorStats Stats() const override { return {}; }
};

TEST(IteratorsTest, CoerceKeepsTheFirstEntrysKindAndClosesTheOthers) {
  auto f1 = std::make_shared<Probe>();
  auto f2 = std::make_shared<Probe>();
  auto i1 = std::make_shared<Probe>();
  Iterators list;
  list.push_back(Slice<FloatPoint>({}, f1));
  list.push_back(Slice<IntegerPoint>({}, i1));
  list.push_back(Slice<FloatPoint>({}, f2));
  Iterator* first = list[0].get();
  Iterator* third = list[2].get();
  CoercedIterators typed = std::move(list).coerce();
  auto* floats = std::get_if<std::vector<TypedIteratorPtr<FloatPoint>>>(&typed);
  ASSERT_NE(floats, nullptr);
  ASSERT_EQ(floats->size(), 2u);
  EXPECT_EQ((*floats)[0].get(), first);
  EXPECT_EQ((*floats)[1].get(), third);
  // An entry of another kind is closed inside coerce, since the result no longer holds it; those
  // kept stay open.
  EXPECT_EQ(i1->closes, 1);
  EXPECT_EQ(f1->closes, 0);

  Iterators ints;
  ints.push_back(Slice<IntegerPoint>({}));
  ints.push_back(Slice<BooleanPoint>({}));
  typed = std::move(ints).coerce();
  auto* integers = std::get_if<std::vector<TypedIteratorPtr<IntegerPoint>>>(&typed);
  ASSERT_NE(integers, nullptr);
  // The Boolean entry is gone; Integer decides because it comes first.
  EXPECT_EQ(integers->size(), 1u);

  // Of no kind: the list itself, every entry kept.
  Iterators none;
  none.push_back(std::make_unique<NoKindIterator>());
  none.push_back(Slice<FloatPoint>({}));
  Iterator* noKind = none[0].get();
  typed = std::move(none).coerce();
  auto* same = std::get_if<Iterators>(&typed);
  ASSERT_NE(same, nullptr);
  ASSERT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[0].get(), noKind);
  EXPECT_TRUE(std::get<Iterators>(Iterators().coerce()).empty());
}

TEST(BufIteratorTest, PeekAndUnread) {
  auto probe = std::make_shared<Probe>();
  auto in = Slice<FloatPoint>({fp(1), fp(2)}, probe);
  // The buffer gets a plain pointer while in keeps ownership, so the input has to outlive the
  // buffer's use.
  bufFloatIterator b(in.get());
  FloatPoint* p1 = b.peek().value();
  EXPECT_EQ(b.peek().value(), p1);
  EXPECT_EQ(probe->reads, 1);
  EXPECT_EQ(b.Next().value(), p1);
  EXPECT_EQ(b.buffered(), nullptr);
  EXPECT_EQ(b.Next().value()->Time, 2);
  // At the end nothing is held, and the input is asked again.
  EXPECT_EQ(b.peek().value(), nullptr);
  EXPECT_EQ(b.peek().value(), nullptr);
  // One read for the first point, one for the second, and one for each of the two peeks at the
  // end.
  EXPECT_EQ(probe->reads, 4);
}

// A point outside the window is held for the next call, so a null result does not by itself mean
// the end of the input. The times 10, 20 and 5 test both sides of the window.
TEST(BufIteratorTest, NextInWindow) {
  auto in = Slice<FloatPoint>({fp(10), fp(20), fp(5)});
  bufFloatIterator b(in.get());
  EXPECT_EQ(b.NextInWindow(10, 20).value()->Time, 10);  // the start is inside
  EXPECT_EQ(b.NextInWindow(10, 20).value(), nullptr);   // the end is not
  EXPECT_EQ(b.Next().value()->Time, 20);
  EXPECT_EQ(b.NextInWindow(10, 20).value(), nullptr);  // before the start
  EXPECT_EQ(b.Next().value()->Time, 5);
  EXPECT_EQ(b.NextInWindow(10, 20).value(), nullptr);  // the end of the input
}

// A planted error comes out once, in front of the point at its index; the next read gives that
// point.
TEST(BufIteratorTest, ErrorsBufferNothing) {
  const Error boom = NewError("boom");
  auto in = Slice<FloatPoint>({fp(1)});
  in->FailAt(0, boom).WithStats({4, 5});
  bufFloatIterator b(in.get());
  EXPECT_EQ(b.peek().error(), boom);
  EXPECT_EQ(b.buffered(), nullptr);
  EXPECT_EQ(b.Next().value()->Time, 1);
  EXPECT_EQ(b.Stats(), (IteratorStats{4, 5}));
  in->FailAt(1, boom);
  EXPECT_EQ(b.NextInWindow(0, 100).error(), boom);
  EXPECT_EQ(b.buffered(), nullptr);
  EXPECT_FALSE(b.Close());
}

std::vector<int64_t> times(std::span<const FloatPoint> pts) {
  std::vector<int64_t> out;
  for (const FloatPoint& p : pts) out.push_back(p.Time);
  return out;
}

// The input gives batches of two and fails before index 3, so the reads go {1, 2}, {3}, error, {4,
// 5}, {6}, end, end: seven in total. Pending shows the part of the current batch that has not been
// handed out.
TEST(BufIteratorTest, BatchesComeOutInOrder) {
  const Error boom = NewError("boom");
  auto probe = std::make_shared<Probe>();
  BatchSliceIterator<FloatPoint> in({fp(1), fp(2), fp(3), fp(4), fp(5), fp(6)}, 2, probe);
  in.Refill().FailAt(3, boom);
  bufFloatIterator b(&in);
  EXPECT_EQ(b.Pending().size(), 0u);
  EXPECT_EQ(b.peek().value()->Time, 1);
  EXPECT_TRUE(b.Pending().empty());  // nothing while a point is held
  EXPECT_EQ(b.Next().value()->Time, 1);
  EXPECT_EQ(times(b.Pending()), (std::vector<int64_t>{2}));
  // A point of the batch put back comes again, and the batch goes on after it.
  FloatPoint* two = b.NextInWindow(0, 2).value();
  // The window's end is exclusive, so 2 is put back, and it returns below without another read.
  EXPECT_EQ(two, nullptr);
  EXPECT_EQ(b.Next().value()->Time, 2);
  EXPECT_EQ(probe->reads, 1);
  // The batch before the error ends there; the error holds nothing back.
  EXPECT_EQ(b.Next().value()->Time, 3);
  EXPECT_EQ(b.Next().error(), boom);
  EXPECT_TRUE(b.Pending().empty());
  EXPECT_EQ(b.Next().value()->Time, 4);
  ASSERT_EQ(times(b.Pending()), (std::vector<int64_t>{5}));
  // Drops 5 without handing it out, which uses up the batch and makes the following Next read
  // again.
  b.Skip(1);
  EXPECT_EQ(b.Next().value()->Time, 6);
  EXPECT_EQ(b.Next().value(), nullptr);
  EXPECT_EQ(b.Next().value(), nullptr);
  EXPECT_EQ(probe->reads, 7);
}

// The point 2 is still pending when the buffer closes. It is dropped, and reading resumes with the
// second batch at 3.
TEST(BufIteratorTest, CloseDropsTheBatch) {
  auto probe = std::make_shared<Probe>();
  BatchSliceIterator<FloatPoint> in({fp(1), fp(2), fp(3), fp(4)}, 2, probe);
  bufFloatIterator b(&in);
  EXPECT_EQ(b.Next().value()->Time, 1);
  EXPECT_FALSE(b.Close());
  EXPECT_EQ(probe->closes, 1);
  EXPECT_TRUE(b.Pending().empty());
  // The input's memory may be gone: the next read asks the input.
  EXPECT_EQ(b.Next().value()->Time, 3);
}

// Fill makes a batch pending and hands out none of it. True means there are points, false the end;
// an error does not stick, so the next Fill goes on behind it.
TEST(BufIteratorTest, FillTakesNothing) {
  const Error boom = NewError("boom");
  BatchSliceIterator<FloatPoint> in({fp(1), fp(2), fp(3)}, 2);
  in.FailAt(2, boom);
  bufFloatIterator b(&in);
  EXPECT_TRUE(b.Fill().value());
  EXPECT_EQ(times(b.Pending()), (std::vector<int64_t>{1, 2}));
  b.Skip(2);
  // Skip used up the batch, so this call has to ask the input and meets the error planted before
  // 3.
  EXPECT_EQ(b.Fill().error(), boom);
  EXPECT_TRUE(b.Fill().value());
  EXPECT_EQ(b.Next().value()->Time, 3);
  EXPECT_FALSE(b.Fill().value());

  // An input with no batch form of its own gives one point a batch, its
  // errors and its end as Next gives them.
  auto one = Slice<FloatPoint>({fp(1), fp(2)});
  one->FailAt(1, boom);
  bufFloatIterator c(one.get());
  EXPECT_TRUE(c.Fill().value());
  EXPECT_EQ(times(c.Pending()), (std::vector<int64_t>{1}));
  c.Skip(1);
  EXPECT_EQ(c.Fill().error(), boom);
  EXPECT_TRUE(c.Fill().value());
  EXPECT_EQ(times(c.Pending()), (std::vector<int64_t>{2}));
  c.Skip(1);
  EXPECT_FALSE(c.Fill().value());
  // Point, error, point, end: one read for each Fill.
  EXPECT_EQ(one->probe()->reads, 4);
}

}  // namespace
}  // namespace vorn::query
