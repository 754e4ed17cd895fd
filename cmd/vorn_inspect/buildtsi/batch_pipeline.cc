#include "cmd/vorn_inspect/buildtsi/batch_pipeline.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "models/points.h"
#include "pkg/errors/panic.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/series_key.h"

namespace vorn::buildtsi {

// ---- indexSink -----------------------------------------------------------------

indexSink::indexSink(tsdb::Index* index)
    : index_(index), tsi_(dynamic_cast<tsi1::Index*>(index)), shares_(tsi_ != nullptr ? tsi_->PartitionN : 1) {}

size_t indexSink::shareOf(std::string_view key) const { return tsi_ != nullptr ? tsi_->partitionIdx(key) : 0; }

seriesSink::lookup indexSink::find(std::string_view name, const models::Tags& tags, std::string* buf) const {
  if (tsi_ == nullptr) return {};
  if (tsdb::CheckSeriesKey(name, tags)) return {true, 0};
  // The series file only grows while the index is rebuilt: an ID found now
  // is the one the hand-over would find.
  return {false, tsi_->SeriesFile()->SeriesID(name, tags, buf)};
}

Error indexSink::handOver(size_t share, std::span<const std::string_view> keys,
                           std::span<const std::string_view> names, std::span<const models::Tags> tags,
                           std::span<const uint64_t> ids) const {
  Error err = tsi_ != nullptr ? tsi_->CreateSeriesListInPartition(share, keys, names, tags, ids)
                              : index_->CreateSeriesListIfNotExists(keys, names, tags);
  if (err) return Errorf("problem creating series: ({})", err.message());
  return Error();
}

// ---- Batches ----------------------------------------------------------------------

struct batchPipeline::source {
  std::unique_ptr<keySource> keys;
  // Batches queued and not yet finished.
  size_t outstanding = 0;
  bool queuedAll = false;
  bool closed = false;
};

namespace {

// One share of a batch: parallel lists, their storage kept for the next
// batch the slot holds (a position's tag list is parsed into again).
struct share {
  std::vector<std::string_view> keys;
  std::vector<models::Slice> nameSlices;
  std::vector<std::string_view> names;
  std::vector<models::Tags> tags;
  // The IDs the series file held ahead of the hand-over.
  std::vector<uint64_t> ids;
  size_t n = 0;

  models::Tags takeTags() { return n < tags.size() ? std::move(tags[n]) : models::Tags(); }
  void add(std::string_view key, models::Slice name, models::Tags t, uint64_t id) {
    if (n < keys.size()) {
      keys[n] = key;
      names[n] = name.view();
      nameSlices[n] = std::move(name);
      tags[n] = std::move(t);
      ids[n] = id;
    } else {
      keys.push_back(key);
      names.push_back(name.view());
      nameSlices.push_back(std::move(name));
      tags.push_back(std::move(t));
      ids.push_back(id);
    }
    ++n;
  }
};

}  // namespace

struct batchPipeline::batch {
  enum State { kQueued, kParsing, kParsed };

  uint64_t seq = 0;
  std::shared_ptr<source> src;
  int begin = 0, end = 0;
  State state = kQueued;
  // A key the series file refuses: the run stops after this batch.
  bool refused = false;
  size_t sharesLeft = 0;
  std::vector<share> shares;
  // With verbose logging: name and tags of every key, in key order.
  std::vector<std::pair<models::Slice, models::Tags>> lines;
};

// ---- batchPipeline --------------------------------------------------------------------

batchPipeline::batchPipeline(const seriesSink& sink, int batchSize, size_t workers, limiter::Fixed* tokens,
                             const logger::Logger& log, bool verbose)
    : sink_(sink),
      batchSize_(size_t(std::max(batchSize, 1))),
      workers_(std::max<size_t>(workers, 1)),
      // One batch in work without helpers, as in a plain loop; else room for
      // every share to hand one over while the other workers parse ahead.
      window_(workers_ == 1 ? 1 : workers_ + sink.shares()),
      tokens_(tokens),
      log_(log),
      verbose_(verbose),
      next_(sink.shares(), 0),
      busy_(sink.shares(), false) {
  for (size_t i = 1; i < workers_; ++i) helpers_.emplace_back([this] { helperLoop(); });
}

batchPipeline::~batchPipeline() { (void)finish(); }

bool batchPipeline::stopped() const {
  std::lock_guard lock(mu_);
  return stopSeq_ != UINT64_MAX;
}

bool batchPipeline::allowedLocked(uint64_t seq) const {
  return seq < stopSeq_ || (stopInclusive_ && seq == stopSeq_);
}

void batchPipeline::stopLocked(position at, Error err) {
  if (err && (!err_ || at < failedAt_)) {
    err_ = std::move(err);
    failedAt_ = at;
  }
  // A stop inside a batch still hands that batch over; one before it does
  // not.
  const bool inclusive = at.share >= 0;
  if (at.seq < stopSeq_ || (at.seq == stopSeq_ && stopInclusive_ && !inclusive)) {
    stopSeq_ = at.seq;
    stopInclusive_ = inclusive;
  }
  cv_.notify_all();
}

void batchPipeline::fail(Error err) {
  std::lock_guard lock(mu_);
  // The functions deferred so far precede the failure; none follows it.
  stopLocked({nextSeq_, -1}, std::move(err));
}

void batchPipeline::defer(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopSeq_ != UINT64_MAX) return;
  deferred_.emplace_back(nextSeq_, std::move(fn));
  cv_.notify_all();
}

void batchPipeline::add(std::unique_ptr<keySource> keys) {
  auto src = std::make_shared<source>();
  src->keys = std::move(keys);
  const int n = src->keys->count();
  std::unique_lock lock(mu_);
  for (int begin = 0; begin < n && stopSeq_ == UINT64_MAX; begin += int(batchSize_)) {
    workUntil(lock, [&] { return batches_.size() < window_ || stopSeq_ != UINT64_MAX; });
    if (stopSeq_ != UINT64_MAX) break;
    std::unique_ptr<batch> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    } else {
      b = std::make_unique<batch>();
      b->shares.resize(sink_.shares());
    }
    b->seq = nextSeq_++;
    b->src = src;
    b->begin = begin;
    b->end = int(std::min<int64_t>(n, int64_t(begin) + int64_t(batchSize_)));
    b->state = batch::kQueued;
    b->refused = false;
    b->sharesLeft = sink_.shares();
    ++src->outstanding;
    // With nothing of src in work the keys before this batch are done.
    if (src->outstanding == 1) src->keys->doneBefore(b->begin);
    batches_.push_back(std::move(b));
    // A batch to parse.
    cv_.notify_one();
  }
  src->queuedAll = true;
  if (src->outstanding == 0 && !src->closed) {
    // Nothing of it is in work: it closes here, in order.
    src->closed = true;
    if (Error err = src->keys->close()) stopLocked({nextSeq_, -1}, std::move(err));
  }
}

void batchPipeline::workOut(std::unique_lock<std::mutex>& lock) {
  while (!batches_.empty() || !deferred_.empty()) {
    task t = takeLocked();
    if (t.kind != task::kNone) {
      lock.unlock();
      run(t);
      lock.lock();
      continue;
    }
    if (running_ == 0) {
      // Taking may have finished the last batch (its empty shares pass at
      // once); else nothing runs and nothing can start: only a stop leaves
      // work.
      if (batches_.empty() && deferred_.empty()) break;
      if (stopSeq_ == UINT64_MAX) {
        Panic(fmt::format("buildtsi: {} batches and {} deferred functions left with no failure", batches_.size(),
                          deferred_.size()));
      }
      return;
    }
    cv_.wait(lock);
  }
  // What still runs is a helper's last step.
  cv_.wait(lock, [&] { return running_ == 0; });
}

void batchPipeline::drain() {
  std::unique_lock lock(mu_);
  workOut(lock);
}

Error batchPipeline::finish() {
  std::unique_lock lock(mu_);
  workOut(lock);
  // What is left lies beyond a stop.
  closing_ = true;
  cv_.notify_all();
  std::vector<std::shared_ptr<source>> open;
  for (auto& b : batches_) {
    if (!b->src->closed) {
      b->src->closed = true;
      open.push_back(b->src);
    }
    b->src.reset();
  }
  batches_.clear();
  deferred_.clear();
  std::vector<std::thread> helpers = std::move(helpers_);
  lock.unlock();
  for (std::thread& h : helpers) h.join();
  Error closeErr;
  for (auto& s : open) {
    Error err = s->keys->close();
    if (err && !closeErr) closeErr = std::move(err);
  }
  lock.lock();
  return err_ ? err_ : closeErr;
}

void batchPipeline::helperLoop() {
  std::unique_lock lock(mu_);
  workUntil(lock, [this] { return closing_; });
}

void batchPipeline::workUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& pred) {
  while (!pred()) {
    task t = takeLocked();
    if (t.kind == task::kNone) {
      cv_.wait(lock);
      continue;
    }
    lock.unlock();
    run(t);
    lock.lock();
  }
}

batchPipeline::task batchPipeline::takeLocked() {
  if (closing_) return {};
  const uint64_t front = batches_.empty() ? nextSeq_ : batches_.front()->seq;
  auto at = [&](uint64_t seq) -> batch* { return batches_[size_t(seq - front)].get(); };

  // The sequencer: deferred functions whose batches before them are
  // finished, then the release of parsed batches in order.
  if (!releasing_) {
    const bool deferredDue = !deferred_.empty() && deferred_.front().first <= front;
    bool releasable = released_ < nextSeq_ && allowedLocked(released_) && at(released_)->state == batch::kParsed;
    // Lines of a batch follow the functions deferred before it.
    if (releasable && verbose_ && !deferred_.empty() && deferred_.front().first <= released_) releasable = false;
    if (deferredDue || releasable) {
      releasing_ = true;
      ++running_;
      return {task::kRelease};
    }
  }

  // A share's next batch, the oldest first: with one worker the shares of
  // a batch go in share order before the next batch.
  size_t best = sink_.shares();
  for (size_t p = 0; p < sink_.shares(); ++p) {
    if (busy_[p]) continue;
    // Empty shares are passed at once: handing them over does nothing.
    while (next_[p] < released_ && allowedLocked(next_[p]) && at(next_[p])->shares[p].n == 0) {
      batch* b = at(next_[p]++);
      if (--b->sharesLeft == 0) {
        std::vector<std::shared_ptr<source>> unused;
        finishBatchLocked(b, &unused);
        // finishBatchLocked may pop the front: positions move.
        return takeLocked();
      }
    }
    if (next_[p] < released_ && allowedLocked(next_[p]) && (best == sink_.shares() || next_[p] < next_[best])) {
      best = p;
    }
  }
  if (best < sink_.shares()) {
    busy_[best] = true;
    ++running_;
    return {task::kHandOver, at(next_[best]), best};
  }

  // The oldest batch not parsed yet.
  for (auto& b : batches_) {
    if (!allowedLocked(b->seq)) break;
    if (b->state == batch::kQueued) {
      b->state = batch::kParsing;
      ++running_;
      return {task::kParse, b.get()};
    }
  }
  return {};
}

void batchPipeline::finishBatchLocked(batch* b, std::vector<std::shared_ptr<source>>* toClose) {
  (void)toClose;
  if (batches_.empty() || batches_.front().get() != b) Panic(fmt::format("buildtsi: batch {} finished out of order", b->seq));
  std::unique_ptr<batch> done = std::move(batches_.front());
  batches_.pop_front();
  std::shared_ptr<source> src = std::move(done->src);
  spare_.push_back(std::move(done));
  --src->outstanding;
  if (src->queuedAll && src->outstanding == 0 && !src->closed) {
    // Closed before anything queued after it runs, as in a plain loop.
    src->closed = true;
    if (Error err = src->keys->close()) {
      const uint64_t after = batches_.empty() ? nextSeq_ : batches_.front()->seq;
      stopLocked({after, -1}, std::move(err));
      while (!deferred_.empty() && deferred_.back().first >= after) deferred_.pop_back();
    }
  } else if (!batches_.empty() && batches_.front()->src == src) {
    src->keys->doneBefore(batches_.front()->begin);
  }
  cv_.notify_all();
}

void batchPipeline::run(task& t) {
  if (tokens_ != nullptr) tokens_->Take();
  switch (t.kind) {
    case task::kParse:
      parse(*t.b);
      break;
    case task::kHandOver: {
      const share& s = t.b->shares[t.share];
      Error err = sink_.handOver(t.share, std::span(s.keys).first(s.n), std::span(s.names).first(s.n),
                                 std::span(s.tags).first(s.n), std::span(s.ids).first(s.n));
      if (tokens_ != nullptr) tokens_->Release();
      std::lock_guard lock(mu_);
      --running_;
      busy_[t.share] = false;
      ++next_[t.share];
      if (err) {
        stopLocked({t.b->seq, int(t.share)}, std::move(err));
        while (!deferred_.empty() && deferred_.back().first > t.b->seq) deferred_.pop_back();
      }
      // The share's next batch may be waiting; a finished batch wakes every
      // waiter (finishBatchLocked).
      if (--t.b->sharesLeft == 0) finishBatchLocked(t.b, nullptr);
      if (running_ == 0) {
        cv_.notify_all();
      } else {
        cv_.notify_one();
      }
      return;
    }
    case task::kRelease: {
      std::unique_lock lock(mu_);
      for (;;) {
        const uint64_t front = batches_.empty() ? nextSeq_ : batches_.front()->seq;
        if (!deferred_.empty() && deferred_.front().first <= front) {
          std::function<void()> fn = std::move(deferred_.front().second);
          deferred_.pop_front();
          lock.unlock();
          fn();
          lock.lock();
          continue;
        }
        if (released_ >= nextSeq_ || !allowedLocked(released_)) break;
        if (verbose_ && !deferred_.empty() && deferred_.front().first <= released_) break;
        batch* b = batches_[size_t(released_ - front)].get();
        if (b->state != batch::kParsed) break;
        if (verbose_) {
          // The batch stays: no share takes it before its release.
          lock.unlock();
          for (const auto& [name, tags] : b->lines) {
            log_.Info("Series", {logger::String("name", name.view()), logger::String("tags", tags.String())});
          }
          lock.lock();
        }
        if (b->refused) {
          stopLocked({b->seq, int(sink_.shares())}, Error());
          while (!deferred_.empty() && deferred_.back().first > b->seq) deferred_.pop_back();
        }
        ++released_;
      }
      releasing_ = false;
      --running_;
      cv_.notify_all();
      if (tokens_ != nullptr) tokens_->Release();
      return;
    }
    default:
      break;
  }
  if (tokens_ != nullptr) tokens_->Release();
  std::lock_guard lock(mu_);
  --running_;
  t.b->state = batch::kParsed;
  // Its release, or another batch to parse.
  if (running_ == 0) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void batchPipeline::parse(batch& b) {
  // The keys are read into the parsing thread's list: a batch keeps only
  // its shares.
  thread_local std::vector<std::string_view> keys;
  thread_local std::string buf;
  keys.clear();
  b.src->keys->seriesKeys(b.begin, b.end, &keys);
  for (share& s : b.shares) s.n = 0;
  b.lines.clear();
  const bool skipRepeats = sink_.skipsRepeats();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    if (skipRepeats && i > 0 && key == keys[i - 1]) {
      // The same bytes give the same name and tags.
      if (verbose_) b.lines.push_back(b.lines.back());
      continue;
    }
    share& s = b.shares[sink_.shareOf(key)];
    auto [name, tags] = models::ParseKeyBytesWithTags(key, s.takeTags());
    const seriesSink::lookup found = sink_.find(name.view(), tags, &buf);
    if (found.refused) b.refused = true;
    if (verbose_) b.lines.emplace_back(name, tags);
    s.add(key, std::move(name), std::move(tags), found.id);
  }
}

}  // namespace vorn::buildtsi
