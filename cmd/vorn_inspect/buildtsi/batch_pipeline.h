// Hands the keys of one shard to its index in batches of batch-size keys,
// with several batches in work and the index's partitions taking their
// shares side by side, to the same effect as handing the batches over one
// after another:
//
// - The keys are cut into batches exactly as one pass over them would cut
//   them: each source (a TSM file, the WAL) in order, batch-size keys a
//   batch, the last batch of a source possibly short.
// - Each partition of the TSI index takes its share of every batch in batch
//   order, so its log holds the same entries in the same order and rotates
//   after the same batch. Partitions do not wait for each other.
// - With one worker everything runs on the calling thread in the order of a
//   plain loop: a batch is parsed, then handed over share by share in
//   partition order, then the next batch is parsed.
// - A failure stops the run where the plain loop would stop it: a batch with
//   a key the series file refuses is still handed over (the share holding
//   the key fails as it would), and nothing after it is; after a failed
//   share the other shares of its batch and of earlier batches are still
//   handed over, and no share of a later batch starts. The failure first in
//   key order is the result. (Shares of later batches that had started
//   before a failure in an earlier batch became known may have added
//   series; only a failed write of the index or of the series file, not the
//   keys, makes such a failure.)
// - Lines logged for the keys (verbose "Series" lines) and lines deferred
//   with `defer` appear in key order, and only for keys the plain loop
//   would have reached.
//
// Memory is bounded by the batches in work, a few per worker; keys are read
// from their source when their batch is parsed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "models/tags.h"
#include "pkg/errors/error.h"
#include "pkg/limiter/fixed.h"
#include "tsdb/index.h"

namespace vorn::tsi1 {
class Index;
}

namespace vorn::buildtsi {

// Where the batches go, share by share. Its calls come from any thread.
class seriesSink {
 public:
  virtual ~seriesSink() = default;
  virtual size_t shares() const = 0;
  virtual size_t shareOf(std::string_view key) const = 0;
  // A key equal to the key just before it adds nothing: it need not be
  // parsed.
  virtual bool skipsRepeats() const = 0;
  // What the series file holds of a series ahead of the hand-over: whether
  // it will refuse the series (failing its share), and else the series' ID
  // when it has one (0: none, or not looked up).
  struct lookup {
    bool refused = false;
    uint64_t id = 0;
  };
  virtual lookup find(std::string_view name, const models::Tags& tags, std::string* buf) const = 0;
  // Hands one share over with the IDs found for it; the error as the
  // command reports it.
  virtual Error handOver(size_t share, std::span<const std::string_view> keys,
                         std::span<const std::string_view> names, std::span<const models::Tags> tags,
                         std::span<const uint64_t> ids) const = 0;
};

// A shard's index as the sink: a TSI index share by share (one share per
// partition; it adds each series once), any other index in one piece.
class indexSink final : public seriesSink {
 public:
  // The index must outlive the sink.
  explicit indexSink(tsdb::Index* index);

  size_t shares() const override { return shares_; }
  size_t shareOf(std::string_view key) const override;
  bool skipsRepeats() const override { return tsi_ != nullptr; }
  lookup find(std::string_view name, const models::Tags& tags, std::string* buf) const override;
  Error handOver(size_t share, std::span<const std::string_view> keys, std::span<const std::string_view> names,
                 std::span<const models::Tags> tags, std::span<const uint64_t> ids) const override;

 private:
  tsdb::Index* index_;
  tsi1::Index* tsi_;
  size_t shares_;
};

// The keys of one source, read batch by batch.
class keySource {
 public:
  virtual ~keySource() = default;
  virtual int count() const = 0;
  // The series keys (the composite keys less their fields) at positions
  // begin to end - 1, appended to *out; they stay valid until close.
  virtual void seriesKeys(int begin, int end, std::vector<std::string_view>* out) const = 0;
  // No key before position pos is read again.
  virtual void doneBefore(int pos) { (void)pos; }
  // Called once no key is read any more.
  virtual Error close() { return Error(); }
};

class batchPipeline {
 public:
  // workers counts the calling thread; tokens, when given, bounds the
  // batch work that runs at once across pipelines (each task holds a
  // token). The sink, the tokens and the logger must outlive the pipeline.
  batchPipeline(const seriesSink& sink, int batchSize, size_t workers, limiter::Fixed* tokens,
                const logger::Logger& log, bool verbose);
  // Waits for the work in hand (finish must have been called for a result).
  ~batchPipeline();
  batchPipeline(const batchPipeline&) = delete;
  batchPipeline& operator=(const batchPipeline&) = delete;

  // Queues the keys of src, after those queued before; returns once every
  // batch of src is queued, working on batches while the window is full.
  // When the run has stopped the source is only closed.
  void add(std::unique_ptr<keySource> src);
  // Runs fn once every batch queued before it has been handed over, in
  // order with the verbose lines and other deferred functions; never when
  // the run stops before it.
  void defer(std::function<void()> fn);
  // A failure after the keys queued so far: none of the keys queued later
  // is handed over.
  void fail(Error err);
  // A failure is known: further sources would not be handed over.
  bool stopped() const;
  // Waits, working, until every batch queued so far is handed over and
  // every function deferred so far has run, or until the run has stopped
  // and nothing more will run.
  void drain();
  // Waits, working, until every batch queued is handed over or dropped
  // and every source closed; the failure first in key order, if any.
  Error finish();

 private:
  struct source;
  struct batch;
  // Where a failure lies: before batch seq (share -1) or in share `share`
  // of batch seq.
  struct position {
    uint64_t seq = UINT64_MAX;
    int share = 0;
    bool operator<(const position& o) const { return seq != o.seq ? seq < o.seq : share < o.share; }
  };
  struct task {
    enum Kind { kNone, kParse, kHandOver, kRelease } kind = kNone;
    batch* b = nullptr;
    size_t share = 0;
  };

  void helperLoop();
  // Takes the next task the caller may run, or none; the caller holds mu_.
  task takeLocked();
  void run(task& t);
  void parse(batch& b);
  // What may be handed over: batches before the stop, and the stopping
  // batch itself unless the stop lies before it.
  bool allowedLocked(uint64_t seq) const;
  void stopLocked(position at, Error err);
  void finishBatchLocked(batch* b, std::vector<std::shared_ptr<source>>* toClose);
  // Works until pred holds; the caller holds the lock.
  void workUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& pred);
  // Works until nothing queued is left, or nothing more can run after a
  // stop, and no task runs; the caller holds the lock.
  void workOut(std::unique_lock<std::mutex>& lock);

  const seriesSink& sink_;
  const size_t batchSize_;
  const size_t workers_;
  const size_t window_;
  limiter::Fixed* tokens_;
  const logger::Logger& log_;
  const bool verbose_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  // Batches in key order, from the oldest still in work.
  std::deque<std::unique_ptr<batch>> batches_;
  std::vector<std::unique_ptr<batch>> spare_;
  uint64_t nextSeq_ = 0;
  // Batches released for hand-over: every batch below this seq is parsed,
  // and its lines logged (verbose).
  uint64_t released_ = 0;
  bool releasing_ = false;
  // Deferred functions by the seq of the first batch queued after them.
  std::deque<std::pair<uint64_t, std::function<void()>>> deferred_;
  // Per share: the seq of the next batch it takes, and whether it is busy.
  std::vector<uint64_t> next_;
  std::vector<bool> busy_;
  size_t running_ = 0;
  // The stop: batches at or after it are not handed over (the stopping
  // batch itself is, when stopInclusive_).
  uint64_t stopSeq_ = UINT64_MAX;
  bool stopInclusive_ = false;
  position failedAt_;
  Error err_;
  std::vector<std::thread> helpers_;
};

}  // namespace vorn::buildtsi
