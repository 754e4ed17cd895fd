// The parallel iterator: an input read ahead by a task of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <span>
#include <mutex>
#include <thread>
#include <vector>

#include "query/iterator.h"

namespace vorn::query {

// Starts, at construction, a task that reads the input and queues a copy of
// each point (or its error) in a queue of 256 records, so that the input is
// read while the consumer is busy elsewhere. At the end of the input the
// task queues end records until the queue is full; it stops only at Close.
// Next takes the records in the input's order; once the task has stopped
// and the queue is empty, Next returns the "EOF" error.
//
// The queue is a ring of 256 point records that keep their storage: the
// task copies each point into a free record (an Aux array of its own, as a
// Clone has), and Next hands out the record itself, valid until the next
// Next, NextBatch or Close; NextBatch hands out the points of consecutive
// records at once. Under the lock, a reader takes the records queued so far
// as one chunk (at most a quarter of the ring, so that the task keeps room
// to read ahead, and not across the ring's end) and then reads the chunk
// without locking; the task locks once a record. A side that must wait
// (the task for room, a reader for records) looks again for a few rounds
// before it sleeps, so that threads are woken (which costs the waker far
// more than a read) only when the other side was away.
//
// The iterator owns its input. Close stops the task (a read it has begun is
// finished first; a task waiting for room gives up at once), waits for it,
// then closes the input and returns that result; every Close does the last
// two steps again. Destroying an iterator that was not closed stops and
// joins its task first. Close may come from another thread while Next waits.
// Stats gives the input's figures as the task took them: after every 64th
// read, at a read that gives the end or an error, and before the task waits
// for room, so that only the task enters the input (and the input's Stats,
// which may sum over many inputs, is not taken for every point).
template <typename P>
class parallelIterator final : public TypedIterator<P> {
 public:
  static constexpr size_t kQueueCapacity = 256;

  explicit parallelIterator(TypedIteratorPtr<P> input)
      : input_(std::move(input)), points_(kQueueCapacity), records_(kQueueCapacity), stats_(input_->Stats()) {
    task_ = std::thread([this] { monitor(); });
  }
  ~parallelIterator() override { stop(); }
  parallelIterator(const parallelIterator&) = delete;
  parallelIterator& operator=(const parallelIterator&) = delete;

  Result<P*> Next() override {
    Result<std::span<P>> r = read(1);
    if (!r) return Fail(r.error());
    return r->empty() ? nullptr : r->data();
  }

  // The points of the chunk up to its next record without one, as one batch.
  Result<std::span<P>> NextBatch() override { return read(kQueueCapacity); }

  Error Close() override {
    stop();
    return input_->Close();
  }

  IteratorStats Stats() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
  }

  const TypedIterator<P>* input() const { return input_.get(); }

 private:
  static constexpr size_t kMaxChunk = kQueueCapacity / 4;
  static constexpr int kStatsEvery = 64;
  // Rounds a waiting side looks again, yielding its processor in between
  // (to the thread it waits for, where the machine is busy), before it
  // sleeps.
  static constexpr int kSpins = 32;
  // What one read of the input gave besides its point: whether there was
  // one, and its error. Record i goes with points_[i].
  struct Record {
    bool hasPoint = false;
    Error err;
  };

  // The next points, at most `most`, from consecutive records of the chunk
  // that hold one; or the error or end of the next record.
  Result<std::span<P>> read(size_t most) {
    if (taken_ == chunk_ && !refill()) return Fail(ErrEOF);
    const size_t first = chunkStart_ + taken_++;
    if (records_[first].err) return Fail(records_[first].err);
    if (!records_[first].hasPoint) return std::span<P>();
    size_t n = 1;
    while (n < most && taken_ < chunk_ && records_[chunkStart_ + taken_].hasPoint) {
      ++n;
      ++taken_;
    }
    return std::span<P>(points_).subspan(first, n);
  }

  // Makes slot i hold the result of one read. The point is copied field by
  // field; its Aux array is written in place when no one else holds it and
  // it has the length wanted, else replaced by a new one.
  void fill(size_t i, const Result<P*>& r) {
    Record& rec = records_[i];
    rec.err = r ? Error() : r.error();
    rec.hasPoint = r && *r != nullptr;
    if (!rec.hasPoint) return;
    const P& src = **r;
    P& dst = points_[i];
    // Consecutive points of one name share one name record here even where
    // their inputs had a record each (a series each, say): names compare by
    // their bytes, so nothing changes, but readers then find them equal
    // without looking at the bytes, and the records' counts are not touched
    // for every point.
    if (!src.Name.SameRecord(name_)) {
      if (!(src.Name == name_)) name_ = src.Name;
    }
    dst.Name = name_;
    dst.Tags = src.Tags;
    dst.Time = src.Time;
    dst.Value = src.Value;
    dst.Aggregated = src.Aggregated;
    dst.Nil = src.Nil;
    if (!src.Aux) {
      dst.Aux = nullptr;
    } else if (dst.Aux && dst.Aux.use_count() == 1 && dst.Aux->size() == src.Aux->size()) {
      std::copy(src.Aux->begin(), src.Aux->end(), dst.Aux->begin());
    } else {
      dst.Aux = std::make_shared<AuxValues>(*src.Aux);
    }
  }

  void monitor() {
    int reads = 0;
    for (;;) {
      Result<P*> r = input_->Next();
      const bool last = !r || *r == nullptr;
      const bool takeStats = last || ++reads % kStatsEvery == 0;
      IteratorStats s = takeStats ? input_->Stats() : IteratorStats();

      std::unique_lock<std::mutex> lock(mu_);
      if (!stopping_ && count_ == kQueueCapacity) {
        // About to wait for room: the figures are fresh while the task is idle.
        if (!takeStats) s = input_->Stats();
        stats_ = s;
        await(lock, taskCv_, taskWaits_, [this] { return stopping_ || count_ < kQueueCapacity; });
      } else if (takeStats) {
        stats_ = s;
      }
      if (stopping_) break;
      fill((head_ + count_) % kQueueCapacity, r);
      count_ = count_ + 1;
      const bool wake = readerWaits_;
      lock.unlock();
      // Woken after the lock is let go, so that the reader does not wake
      // only to wait for it.
      if (wake) readerCv_.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    readerCv_.notify_all();
  }

  // Gives the records of the last chunk back to the ring and takes the next
  // chunk, waiting while none is queued; false once the task has stopped
  // and the ring is empty.
  bool refill() {
    std::unique_lock<std::mutex> lock(mu_);
    head_ = (head_ + chunk_) % kQueueCapacity;
    count_ = count_ - chunk_;
    chunk_ = taken_ = 0;
    if (taskWaits_ && count_ < kQueueCapacity) {
      taskWaits_ = false;  // woken once
      lock.unlock();
      taskCv_.notify_one();
      lock.lock();
    }
    await(lock, readerCv_, readerWaits_, [this] { return count_ > 0 || done_; });
    if (count_ == 0) return false;
    // A chunk ends at the end of the ring, so that its points lie in order.
    chunkStart_ = head_;
    chunk_ = std::min({size_t(count_), kMaxChunk, kQueueCapacity - head_});
    return true;
  }

  // Waits, holding lock when it returns, until ready() holds. The other
  // side mostly acts within microseconds while both run, so the wait first
  // looks again for a few rounds without the lock and without sleeping;
  // only then does it sleep, with waiting set for the other side to wake
  // it. Waking a sleeping thread costs the waker far more than a read, so
  // the threads sleep only while the other side is away.
  template <typename Ready>
  static void await(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool& waiting, Ready ready) {
    if (ready()) return;
    lock.unlock();
    for (int i = 0; i < kSpins && !ready(); ++i) std::this_thread::yield();
    lock.lock();
    waiting = true;
    cv.wait(lock, ready);
    waiting = false;
  }

  // Tells the task to stop, which ends its wait for room or its next push,
  // and waits for it; later calls find it stopped.
  void stop() {
    std::lock_guard<std::mutex> stopLock(stopMu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    taskCv_.notify_all();
    if (task_.joinable()) task_.join();
  }

  TypedIteratorPtr<P> input_;
  // The ring of records; the task writes only those that are not queued.
  std::vector<P> points_;
  std::vector<Record> records_;

  // Shared by the task and Next, under mu_: the queued records are the
  // count_ records from head_ on (the consumer's chunk among them until it
  // gives them back). count_, stopping_ and done_ are written under mu_ and
  // also read without it while a side waits.
  mutable std::mutex mu_;
  std::condition_variable taskCv_;    // the task waits for room
  std::condition_variable readerCv_;  // a reader waits for records
  size_t head_ = 0;
  std::atomic<size_t> count_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> done_ = false;
  bool taskWaits_ = false;    // and has not been woken yet
  bool readerWaits_ = false;
  IteratorStats stats_;

  SharedBytes name_;  // the task's: the name record of the last point

  // Next's own: the chunk it takes records from, and how many it took.
  size_t chunkStart_ = 0;
  size_t chunk_ = 0;
  size_t taken_ = 0;

  std::mutex stopMu_;
  std::thread task_;
};

template <typename P>
std::unique_ptr<parallelIterator<P>> newTypedParallelIterator(TypedIteratorPtr<P> input) {
  return std::make_unique<parallelIterator<P>>(std::move(input));
}

using floatParallelIterator = parallelIterator<FloatPoint>;
using integerParallelIterator = parallelIterator<IntegerPoint>;
using unsignedParallelIterator = parallelIterator<UnsignedPoint>;
using stringParallelIterator = parallelIterator<StringPoint>;
using booleanParallelIterator = parallelIterator<BooleanPoint>;

}  // namespace vorn::query
