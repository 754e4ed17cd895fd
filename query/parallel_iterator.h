// The parallel iterator: an input read ahead by a task of its own.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "pkg/pool/queue.h"
#include "query/iterator.h"

namespace vorn::query {

// Starts, at construction, a task that reads the input and queues a copy of
// each point (or its error) in a queue of 256 records, so that the input is
// read while the consumer is busy elsewhere. At the end of the input the
// task queues end records until the queue is full; it stops only at Close.
// Next takes the records in the input's order; once the task has stopped
// and the queue is empty, Next returns the "EOF" error.
//
// The iterator owns its input. Close stops the task (a read it has begun is
// finished first; a waiting push gives up at once), waits for it, then
// closes the input and returns that result; every Close does the last two
// steps again. Destroying an iterator that was not closed stops and joins
// its task first. Close may come from another thread while Next waits.
// Stats gives the input's figures as the task took them after its last
// read, so the input is only ever entered from the task.
template <typename P>
class parallelIterator final : public TypedIterator<P> {
 public:
  static constexpr size_t kQueueCapacity = 256;

  explicit parallelIterator(TypedIteratorPtr<P> input)
      : input_(std::move(input)), ch_(kQueueCapacity), stats_(input_->Stats()) {
    task_ = std::thread([this] { monitor(); });
  }
  ~parallelIterator() override { stop(); }
  parallelIterator(const parallelIterator&) = delete;
  parallelIterator& operator=(const parallelIterator&) = delete;

  Result<P*> Next() override {
    std::optional<Record> r = ch_.Pop();
    if (!r) return Fail(ErrEOF);
    if (r->err) return Fail(r->err);
    if (!r->point) return nullptr;
    out_ = std::move(r->point);
    return out_.get();
  }

  Error Close() override {
    stop();
    return input_->Close();
  }

  IteratorStats Stats() const override {
    std::lock_guard<std::mutex> lock(statsMu_);
    return stats_;
  }

  const TypedIterator<P>* input() const { return input_.get(); }

 private:
  // One read of the input: a copy of its point, or its error, or neither at
  // the end.
  struct Record {
    std::unique_ptr<P> point;
    Error err;
  };

  void monitor() {
    for (;;) {
      Result<P*> r = input_->Next();
      Record rec;
      if (!r) {
        rec.err = r.error();
      } else {
        rec.point = Clone(*r);
      }
      {
        std::lock_guard<std::mutex> lock(statsMu_);
        stats_ = input_->Stats();
      }
      if (!ch_.Push(std::move(rec))) break;
    }
    ch_.Close();
  }

  // Closes the queue, which fails the task's waiting or next push, and
  // waits for the task; later calls find it stopped.
  void stop() {
    std::lock_guard<std::mutex> lock(stopMu_);
    ch_.Close();
    if (task_.joinable()) task_.join();
  }

  TypedIteratorPtr<P> input_;
  pool::BlockingQueue<Record> ch_;
  mutable std::mutex statsMu_;
  IteratorStats stats_;
  std::mutex stopMu_;
  std::thread task_;
  std::unique_ptr<P> out_;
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
