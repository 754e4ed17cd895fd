#include "query/parallel_iterator.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "query/iterator_test_util.h"

namespace vorn::query {
namespace {

using namespace testing;

FloatPoint at(int64_t t) { return Pt<double>("cpu", Tags(), t, double(t)); }

TEST(ParallelIteratorTest, CopiesInOrderThenTheEnd) {
  auto in = Slice<FloatPoint>({at(1), at(2), at(3)});
  in->Refill().WithStats({1, 3});
  parallelIterator<FloatPoint> p(std::move(in));
  std::vector<FloatPoint*> seen;
  std::vector<double> got;
  for (int i = 0; i < 3; ++i) {
    FloatPoint* pt = p.Next().value();
    seen.push_back(pt);
    got.push_back(pt->Value);
  }
  EXPECT_EQ(got, (std::vector<double>{1, 2, 3}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.Next().value(), nullptr);
  EXPECT_EQ(p.Stats(), (IteratorStats{1, 3}));
  EXPECT_FALSE(p.Close());
}

TEST(ParallelIteratorTest, EOFAfterClose) {
  auto probe = std::make_shared<Probe>();
  auto in = Slice<FloatPoint>({at(1)}, probe);
  in->CloseError(NewError("close"));
  parallelIterator<FloatPoint> p(std::move(in));
  EXPECT_EQ(p.Next().value()->Value, 1);  // the task has run ahead
  EXPECT_EQ(p.Close().message(), "close");
  // Whatever was still queued, then EOF at every call.
  for (;;) {
    Result<FloatPoint*> r = p.Next();
    if (!r) {
      EXPECT_EQ(r.error(), ErrEOF);
      break;
    }
    EXPECT_EQ(*r, nullptr);
  }
  EXPECT_EQ(p.Next().error(), ErrEOF);
  EXPECT_EQ(p.Close().message(), "close");
  EXPECT_EQ(probe->closes, 2);
}

TEST(ParallelIteratorTest, ErrorsInPlace) {
  const Error boom = NewError("boom");
  auto in = Slice<FloatPoint>({at(1), at(2)});
  in->FailAt(1, boom);
  parallelIterator<FloatPoint> p(std::move(in));
  EXPECT_EQ(p.Next().value()->Value, 1);
  EXPECT_EQ(p.Next().error(), boom);
  EXPECT_EQ(p.Next().value()->Value, 2);  // what the task read next
  EXPECT_FALSE(p.Close());
}

TEST(ParallelIteratorTest, ManyPointsThroughTheRing) {
  // More points than the ring holds, from an input that refills one record
  // and one Aux array, with an error in the middle; read at two speeds, and
  // in batches.
  for (int mode = 0; mode < 3; ++mode) {
    const bool slow = mode == 1;
    const Error boom = NewError("boom");
    std::vector<FloatPoint> pts;
    for (int i = 0; i < 1000; ++i) {
      FloatPoint p = at(i);
      p.Aux = std::make_shared<AuxValues>(AuxValues{vornql::Value::Integer(i)});
      pts.push_back(p);
    }
    auto in = Slice<FloatPoint>(pts);
    in->Refill().FailAt(500, boom);
    parallelIterator<FloatPoint> p(std::move(in));
    std::vector<AuxPtr> kept;  // Aux arrays held past the next Next
    int64_t want = 0;
    for (bool end = false; !end;) {
      Result<std::span<FloatPoint>> r = std::span<FloatPoint>();
      if (mode == 2) {
        r = p.NextBatch();
      } else if (Result<FloatPoint*> one = p.Next(); !one) {
        r = Fail(one.error());
      } else if (*one != nullptr) {
        r = std::span<FloatPoint>(*one, 1);
      }
      if (want == 500 && !r) {
        EXPECT_EQ(r.error(), boom);
        want = -500;  // the point at 500 comes next
        continue;
      }
      end = r.value().empty();
      for (FloatPoint& pt : *r) {
        const int64_t i = want < 0 ? -want : want;
        ASSERT_EQ(pt.Time, i);
        ASSERT_EQ((*pt.Aux)[0].integer(), i);
        if (i % 7 == 0) kept.push_back(pt.Aux);
        want = i + 1;
        if (slow && i % 16 == 0) std::this_thread::yield();
      }
    }
    EXPECT_EQ(want, 1000);
    for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ((*kept[k])[0].integer(), int64_t(k) * 7);
    EXPECT_FALSE(p.Close());
  }
}

// An input that never ends; its Next can be held until released.
class GatedIterator final : public FloatIterator {
 public:
  Result<FloatPoint*> Next() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    readsDone_ = ++seq_;
    p_.Time = entered_;
    return &p_;
  }
  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closedAt_ = ++seq_;
    return Error();
  }
  IteratorStats Stats() const override { return {}; }

  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  int readsDone() {
    std::lock_guard<std::mutex> lock(mu_);
    return readsDone_;
  }
  int closedAt() {
    std::lock_guard<std::mutex> lock(mu_);
    return closedAt_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int seq_ = 0;
  int readsDone_ = 0;
  int closedAt_ = 0;
  FloatPoint p_;
};

TEST(ParallelIteratorTest, CloseWhileTheQueueIsFull) {
  auto in = std::make_unique<GatedIterator>();
  GatedIterator* gate = in.get();
  gate->Open();
  parallelIterator<FloatPoint> p(std::move(in));
  // The task fills the queue and waits for room; Close stops it.
  gate->WaitEntered(int(parallelIterator<FloatPoint>::kQueueCapacity) + 1);
  EXPECT_FALSE(p.Close());
  EXPECT_GT(gate->closedAt(), gate->readsDone());
}

TEST(ParallelIteratorTest, CloseWaitsForARead) {
  auto in = std::make_unique<GatedIterator>();
  GatedIterator* gate = in.get();
  parallelIterator<FloatPoint> p(std::move(in));
  gate->WaitEntered(1);  // the task is inside a read
  std::thread closer([&] { EXPECT_FALSE(p.Close()); });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  gate->Open();
  closer.join();
  // The input was closed only after the read had returned.
  EXPECT_GT(gate->readsDone(), 0);
  EXPECT_GT(gate->closedAt(), gate->readsDone());
}

TEST(ParallelIteratorTest, CloseFromAnotherThreadWhileNextWaits) {
  auto in = std::make_unique<GatedIterator>();
  GatedIterator* gate = in.get();
  parallelIterator<FloatPoint> p(std::move(in));
  gate->WaitEntered(1);
  std::vector<Result<FloatPoint*>> got;
  std::thread reader([&] {
    for (;;) {
      Result<FloatPoint*> r = p.Next();
      got.push_back(r);
      if (!r) return;
    }
  });
  std::thread closer([&] { EXPECT_FALSE(p.Close()); });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  gate->Open();
  closer.join();
  reader.join();
  // The records the task still queued (if any), then EOF.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().error(), ErrEOF);
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_NE(got[i].value(), nullptr);
}

TEST(ParallelIteratorTest, DestroyedUnclosed) {
  auto in = std::make_unique<GatedIterator>();
  GatedIterator* gate = in.get();
  gate->Open();
  {
    parallelIterator<FloatPoint> p(std::move(in));
    gate->WaitEntered(10);
  }  // stops and joins the task before the input goes
}

}  // namespace
}  // namespace vorn::query
