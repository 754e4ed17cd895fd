/*
 * Tests the token limiter, then the paced writer with fakes in place of its sink and rate. The
 * fakes append to one shared Log, so a test can check how writes and waits interleave, not just
 * that they happened. They keep plain pointers to the Log, and the writer keeps one to its rate,
 * so each test declares the Log first, then the rate, then the writer.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/limiter/fixed.h"
#include "pkg/limiter/writer.h"

namespace vorn::limiter {
namespace {

TEST(FixedTest, Tokens) {
  Fixed f(2);
  EXPECT_EQ(f.Capacity(), 2u);
  EXPECT_FALSE(f.Idle());
  EXPECT_TRUE(f.TryTake());
  EXPECT_TRUE(f.TryTake());
  EXPECT_FALSE(f.TryTake());
  EXPECT_EQ(f.Available(), 0u);
  EXPECT_TRUE(f.Idle());
  f.Release();
  EXPECT_EQ(f.Available(), 1u);
  EXPECT_FALSE(f.Idle());
}

TEST(FixedTest, TakeWaitsForRelease) {
  Fixed f(1);
  f.Take();
  std::atomic<bool> taken{false};
  std::thread t([&] {
    f.Take();
    taken = true;
  });
  // Gives the thread time to reach its Take. A thread that starts late cannot fail the check
  // below, because no token is free until the Release.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);
  f.Release();
  // The join returns only if the Release let the second Take through; otherwise the test hangs
  // here.
  t.join();
  EXPECT_TRUE(taken);
}

// Records every write and wait, in order.
struct Log {
  std::vector<std::string> events;
};

class FakeSink : public Sink {
 public:
  FakeSink(Log* log, int fail_at = -1, bool file = false) : log_(log), fail_at_(fail_at), file_(file) {}
  WriteResult Write(std::span<const uint8_t> b) override {
    // Calls are counted from 1, so fail_at 2 fails the second write, and the default of -1 matches
    // no call. A failed write is not logged.
    if (++calls_ == fail_at_) return {0, NewError("disk full")};
    log_->events.push_back("write " + std::to_string(b.size()));
    return {b.size(), Error()};
  }
  Error Close() override {
    log_->events.push_back("close");
    return Error();
  }
  bool IsFile() const override { return file_; }
  // Fails on purpose, so that a test can tell whether the writer passed the call on to the sink.
  Error Sync() override { return NewError("sync failed"); }
  std::string Name() const override { return "000000001-000000001.tsm.tmp"; }

 private:
  Log* log_;
  int fail_at_;
  bool file_;
  int calls_ = 0;
};

class FakeRate : public Rate {
 public:
  FakeRate(Log* log, int burst) : log_(log), burst_(burst) {}
  int Burst() override { return burst_; }
  Error WaitN(const context::Context&, int n) override {
    log_->events.push_back("wait " + std::to_string(n));
    return Error();
  }

 private:
  Log* log_;
  int burst_;
};

TEST(WriterTest, PacesInBurstSizedChunks) {
  Log log;
  FakeRate rate(&log, 4);
  auto w = NewWriterWithRate(std::make_unique<FakeSink>(&log), &rate);
  const std::vector<uint8_t> data(10, 'x');
  WriteResult r = w->Write(data);
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(r.err);
  // Ten bytes with a burst of 4 split into 4, 4 and 2; each wait follows its write and asks for
  // the same number of bytes.
  EXPECT_EQ(log.events, (std::vector<std::string>{"write 4", "wait 4", "write 4", "wait 4", "write 2", "wait 2"}));
}

TEST(WriterTest, WithoutRateWritesOnce) {
  Log log;
  auto w = NewWriterWithRate(std::make_unique<FakeSink>(&log), nullptr);
  const std::vector<uint8_t> data(10, 'x');
  EXPECT_EQ(w->Write(data).n, 10u);
  // Without a rate the burst limit does not apply either, so all ten bytes go down in one call.
  EXPECT_EQ(log.events, std::vector<std::string>{"write 10"});
}

TEST(WriterTest, SinkFailureStopsWithoutWaiting) {
  Log log;
  FakeRate rate(&log, 4);
  auto w = NewWriterWithRate(std::make_unique<FakeSink>(&log, 2), &rate);
  const std::vector<uint8_t> data(10, 'x');
  WriteResult r = w->Write(data);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err.message(), "disk full");
  // The first chunk's 4 bytes count; the failed second chunk adds neither bytes nor a wait.
  EXPECT_EQ(log.events, (std::vector<std::string>{"write 4", "wait 4"}));
}

// A sink that takes nothing without failing, and a rate whose wait fails.
class StuckSink : public FakeSink {
 public:
  using FakeSink::FakeSink;
  // Zero bytes with no error would make the writer's loop spin, so this drives its short-write
  // exit.
  WriteResult Write(std::span<const uint8_t>) override { return {0, Error()}; }
};

class FailingRate : public FakeRate {
 public:
  using FakeRate::FakeRate;
  Error WaitN(const context::Context&, int) override { return NewError("rate closed"); }
};

TEST(WriterTest, NoProgressAndWaitErrors) {
  Log log;
  FakeRate rate(&log, 4);
  const std::vector<uint8_t> data(10, 'x');
  WriteResult r = NewWriterWithRate(std::make_unique<StuckSink>(&log), &rate)->Write(data);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrShortWrite);

  FailingRate failing(&log, 4);
  r = NewWriterWithRate(std::make_unique<FakeSink>(&log), &failing)->Write(data);
  // The writer adds a chunk to its count before it waits, so the 4 bytes already in the sink are
  // reported although the wait failed.
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err.message(), "rate closed");

  // A burst below 1 is taken as 1, so the write still advances.
  log.events.clear();
  FakeRate zero(&log, 0);
  EXPECT_EQ(NewWriterWithRate(std::make_unique<FakeSink>(&log), &zero)->Write(std::span(data).first(2)).n, 2u);
  EXPECT_EQ(log.events, (std::vector<std::string>{"write 1", "wait 1", "write 1", "wait 1"}));
}

TEST(WriterTest, SyncAndNameOnlyForFiles) {
  Log log;
  auto plain = NewWriterWithRate(std::make_unique<FakeSink>(&log), nullptr);
  // The fake's Sync would return an error, so success here shows that the writer did not call it
  // for a sink that is no file.
  EXPECT_FALSE(plain->Sync());
  EXPECT_EQ(plain->Name(), "");
  auto file = NewWriterWithRate(std::make_unique<FakeSink>(&log, -1, true), nullptr);
  EXPECT_EQ(file->Sync().message(), "sync failed");
  EXPECT_EQ(file->Name(), "000000001-000000001.tsm.tmp");
  EXPECT_FALSE(file->Close());
  // Only Close leaves an event; Sync and Name do not log.
  EXPECT_EQ(log.events, std::vector<std::string>{"close"});
}

}  // namespace
}  // namespace vorn::limiter
