// Cache snapshots, the switches and bodies of the two background tasks, and
// the compaction runners and strategies.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pkg/errors/scope_exit.h"
#include "pkg/file/file.h"
#include "pkg/file/walk.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/errors.h"

namespace vorn::tsm1 {

namespace {

int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

// ---- Cache snapshots ----------------------------------------------------------------

Error Engine::WriteSnapshot() {
  // A delete running now holds snapshots off until it ends.
  std::unique_lock hold(snapshotHold_);
  // The timing and the operation log wrap the inner function, so a flush that returns early with
  // an error still updates the cache's compaction time and logs its end.
  const auto start = clock_->Now();
  auto op = logger::NewOperation(logger_, "Cache snapshot", "tsm1_cache_snapshot");
  const logger::Logger& log = op.first;

  const Error err = [&]() -> Error {
    std::vector<std::string> segments;
    std::shared_ptr<tsm1::Cache> snapshot;
    {
      // Closing the segment and taking the snapshot happen under one exclusive hold of mu_, so no
      // other holder of mu_ can slip in between. The hold ends before the slow part, the sorting
      // and writing of the values.
      std::unique_lock lock(mu_);
      // Close has begun: the WAL and the file store close, or have closed,
      // and nothing may create or remove their files any more.
      if (closed_) return tsdb::ErrEngineClosed;
      if (WALEnabled) {
        VORN_RETURN_IF_ERROR(WAL->CloseSegment());
        Result<std::vector<std::string>> closed = WAL->ClosedSegments();
        if (!closed) return closed.error();
        segments = std::move(*closed);
      }
      Result<std::shared_ptr<tsm1::Cache>> snap = Cache->Snapshot();
      if (!snap) return snap.error();
      snapshot = std::move(*snap);
      // A snapshot handed out again after a failure holds only the data of
      // the segments closed when it was first taken; the segments closed
      // since hold writes that are still in the live cache.
      std::lock_guard<std::mutex> segLock(snapshotSegmentsMu_);
      // Example: a first attempt closes _00001.wal and fails, then a write lands in _00002.wal.
      // The retry closes that segment too and lists both, but the remembered list puts back just
      // _00001.wal. Removing both would lose the newer write from the log while it is in no TSM
      // file yet.
      if (snapshotSegments_) {
        segments = *snapshotSegments_;
      } else {
        snapshotSegments_ = segments;
      }
    }

    // Nothing to write, but the snapshot state must still be cleared, or the next attempt would
    // find a snapshot out. The closed segments stay on disk and are listed again by the next
    // flush.
    if (snapshot->Size() == 0) {
      forgetSnapshotSegments();
      Cache->ClearSnapshot(true);
      return Error();
    }

    const auto dedupStart = clock_->Now();
    snapshot->Deduplicate();
    traceLogger_.Info("Snapshot for path deduplicated",
                      {logger::String("path", path_), logger::Duration("duration", clock_->Now() - dedupStart)});
    return writeSnapshotAndCommit(log, segments, snapshot);
  }();

  const auto elapsed = clock_->Now() - start;
  Cache->UpdateCompactTime(elapsed);
  if (!err) {
    log.Info("Snapshot for path written", {logger::String("path", path_), logger::Duration("duration", elapsed)});
  }
  op.second();
  return err;
}

// Called once the snapshot's data is installed, or when there was none. After a failure the list
// is kept on purpose, because the retry gets the same snapshot and must remove the same segments.
void Engine::forgetSnapshotSegments() {
  std::lock_guard<std::mutex> lock(snapshotSegmentsMu_);
  snapshotSegments_.reset();
}

// The order guards the data: the new files are installed first, then the snapshot leaves the
// cache, and the WAL segments go last. A failure before the installation is complete therefore
// leaves the values in both the cache and the log.
Error Engine::writeSnapshotAndCommit(const logger::Logger& log, const std::vector<std::string>& closedFiles,
                                     const std::shared_ptr<tsm1::Cache>& snapshot) {
  const Error err = [&]() -> Error {
    CompactionOutput out = Compactor->WriteSnapshot(snapshot);
    if (out.err) {
      log.Info("Error writing snapshot from compactor", {logger::Err(out.err)});
      // Files that some writers finished are never installed.
      for (const std::string& f : out.files) (void)file::RemoveIfExists(f);
      return out.err;
    }

    std::shared_lock lock(mu_);
    if (Error rerr = FileStore->Replace({}, out.files)) {
      log.Info("Error adding new TSM files from snapshot. Removing temp files.", {logger::Err(rerr)});
      removeUninstalledFiles(log, logger::Level::kInfo, out.files);
      return rerr;
    }
    forgetSnapshotSegments();
    Cache->ClearSnapshot(true);
    if (WALEnabled) {
      // A failed removal is logged without failing the snapshot, since the values are already in
      // installed files.
      if (Error werr = WAL->Remove(closedFiles)) log.Info("Error removing closed WAL segments", {logger::Err(werr)});
    }
    return Error();
  }();
  // On failure the snapshot's data stays for the next attempt.
  if (err) Cache->ClearSnapshot(false);
  return err;
}

// Flushes the cache, then has the file store make a snapshot directory and returns its path. At
// most four flushes are tried, with 1057 ms of pauses between them. skipCacheOk forgives just the
// case of another snapshot still being out; the directory then lacks what is in the cache. Other
// errors are returned in both modes.
Result<std::string> Engine::CreateSnapshot(bool skipCacheOk) {
  Error err = WriteSnapshot();
  // Another snapshot may be out: wait 1, 32 and 1024 ms between attempts.
  std::chrono::milliseconds pause{1};
  for (int retries = 0; retries < 3 && err == ErrSnapshotInProgress; retries++) {
    clock_->Sleep(pause);
    pause *= 32;
    err = WriteSnapshot();
  }
  if (err == ErrSnapshotInProgress && skipCacheOk) {
    logger_.Warn("Snapshotter busy: proceeding without cache contents.");
  } else if (err) {
    return Fail(err);
  }
  std::shared_lock lock(mu_);
  // Checked again because mu_ was free since the flush, and because the busy case gets here
  // without a successful flush. The shared lock stays held while the file store works.
  if (closed_) return Fail(tsdb::ErrEngineClosed);
  return FileStore->CreateSnapshot();
}

// Cleans up after a failed Replace, which may have stopped at any stage. The level is the caller's
// choice: info for a snapshot, error for a compaction. A file that cannot be removed is logged and
// the loop goes on.
void Engine::removeUninstalledFiles(const logger::Logger& log, logger::Level level,
                                    const std::vector<std::string>& files) {
  const std::string tmp = fmt::format(".{}", TmpTSMFileExtension);
  for (const std::string& path : files) {
    // A failed installation may have renamed the file already, and may
    // even have installed it; an installed file is the store's.
    std::vector<std::string> names = {path};
    // For 000000001-000000001.tsm.tmp this adds 000000001-000000001.tsm, so the file is found
    // under either name.
    if (path.size() > tmp.size() && path.compare(path.size() - tmp.size(), tmp.size(), tmp) == 0) {
      names.push_back(path.substr(0, path.size() - tmp.size()));
    }
    for (const std::string& name : names) {
      // A reader means the store owns the file, so it stays. The lookup hands out a reference that
      // has to be given back.
      if (auto r = FileStore->TSMReader(name)) {
        r->Unref();
        continue;
      }
      if (Error err = file::RemoveIfExists(name)) {
        log.Log(level, "Unable to remove file", std::vector<logger::Field>{logger::String("path", name),
                                                                          logger::Err(err)});
      }
    }
  }
}

// ---- Switches ------------------------------------------------------------------------

void Engine::SetEnabled(bool enabled) {
  {
    // The lock covers the flag alone and is dropped before the switches below, which take mu_
    // themselves.
    std::unique_lock lock(mu_);
    enableCompactionsOnOpen_ = enabled;
  }
  SetCompactionsEnabled(enabled);
}

void Engine::SetCompactionsEnabled(bool enabled) {
  if (enabled) {
    enableSnapshotCompactions();
    enableLevelCompactions(false);
  } else {
    disableSnapshotCompactions();
    disableLevelCompactions(false);
  }
}

// With wait set, this ends one pause begun by disableLevelCompactions(true), and the two calls
// must be paired. The count drops before the early return, so pairs stay balanced on a closed
// engine. Example: after two pauses levelWorkers_ is 2; the first end makes it 1 and starts
// nothing, the second makes it 0 and starts the task, even if the task was not running before the
// pauses.
void Engine::enableLevelCompactions(bool wait) {
  if (!wait) {
    std::shared_lock lock(mu_);
    if (done_) return;
  }
  std::unique_lock lock(mu_);
  if (wait) levelWorkers_--;
  // done_ is tested again because the shared lock above was released. It stays set while a stopper
  // still waits, so a new task cannot overlap the old one.
  if (levelWorkers_ != 0 || done_ || closed_) return;
  Compactor->EnableCompactions();
  auto stop = done_ = std::make_shared<pool::Signal>();
  // The initial count of 1 stands for the task itself; startCompaction adds one for each
  // compaction. The threads are detached, so this group is how a stopper learns that they have
  // ended. They use the engine through this, which must outlive them.
  auto wg = wg_ = std::make_shared<pool::WaitGroup>(1);
  lock.unlock();
  std::thread([this, stop, wg] {
    compact(stop, wg);
    wg->Done();
  }).detach();
}

// With wait set, this also counts a pause, even when no task is running, so that the matching
// enableLevelCompactions(true) has something to undo. The first caller to find the signal unfired
// does the stopping.
void Engine::disableLevelCompactions(bool wait) {
  std::unique_lock lock(mu_);
  const int64_t old = levelWorkers_;
  if (wait) levelWorkers_++;
  const std::shared_ptr<pool::Signal> stop = done_;
  const std::shared_ptr<pool::WaitGroup> wg = wg_;
  if (!stop) return;
  if (old == 0 && !stop->Fired()) {
    // The compactor first, so that running compactions end at once.
    Compactor->DisableCompactions();
    stop->Fire();
    // Waiting without mu_ lets other callers take it meanwhile. done_ is cleared after the wait,
    // and that is what permits the next start.
    lock.unlock();
    wg->Wait();
    lock.lock();
    if (done_ == stop) done_.reset();
    return;
  }
  // Someone else stops the task: wait for it too, so that no compaction
  // still installs files once this call returns.
  lock.unlock();
  stop->Wait();
  wg->Wait();
}

void Engine::enableSnapshotCompactions() {
  {
    std::shared_lock lock(mu_);
    if (snapDone_) return;
  }
  std::unique_lock lock(mu_);
  if (snapDone_ || closed_) return;
  Compactor->EnableSnapshots();
  auto stop = snapDone_ = std::make_shared<pool::Signal>();
  auto wg = snapWG_ = std::make_shared<pool::WaitGroup>(1);
  lock.unlock();
  std::thread([this, stop, wg] {
    compactCache(stop);
    wg->Done();
  }).detach();
}

// Unlike disableLevelCompactions, a second caller returns at once even though a flush may still be
// running, so returning from here does not prove that the task has ended.
void Engine::disableSnapshotCompactions() {
  std::unique_lock lock(mu_);
  const std::shared_ptr<pool::Signal> stop = snapDone_;
  const std::shared_ptr<pool::WaitGroup> wg = snapWG_;
  // Stopped already, or someone else is stopping it right now: nothing to
  // wait for here.
  if (!stop || stop->Fired()) return;
  stop->Fire();
  Compactor->DisableSnapshots();
  // The lock must go before the wait: the task may be in WriteSnapshot, which needs mu_, and the
  // two would block each other for good.
  lock.unlock();
  wg->Wait();
  lock.lock();
  if (snapDone_ == stop) snapDone_.reset();
  lock.unlock();
  Cache->FreeIfEmpty();
}

// The flush comes first so that cached values are in files before the full plan is forced; if it
// fails, the tasks and the planner are left as they were. On success both tasks end up enabled,
// even if they were stopped before the call.
Error Engine::ScheduleFullCompaction() {
  VORN_RETURN_IF_ERROR(WriteSnapshot());
  SetCompactionsEnabled(false);
  ScopeExit restart([this] { SetCompactionsEnabled(true); });
  CompactionPlan->ForceFull();
  return Error();
}

// ---- The cache-flush task --------------------------------------------------------------

bool Engine::ShouldCompactCache(EngineClock::time_point t) {
  // Both limits are strict. A cache exactly at the threshold is not flushed for its size, and with
  // a cold duration of one hour it is flushed one nanosecond after the hour, not on it. An empty
  // cache is never flushed.
  const uint64_t size = Cache->Size();
  if (size == 0) return false;
  if (size > CacheFlushMemorySizeThreshold) return true;
  return t - Cache->LastWriteTime() > CacheFlushWriteColdDuration;
}

void Engine::compactCache(std::shared_ptr<pool::Signal> stop) {
  std::unique_ptr<Ticker> ticker = clock_->NewTicker(backgroundTick);
  while (ticker->Wait(*stop)) {
    Cache->UpdateAge();
    if (!ShouldCompactCache(clock_->Now())) continue;
    const auto start = clock_->Now();
    traceLogger_.Info("Compacting cache", {logger::String("path", path_)});
    stats_.CacheCompactionsActive.fetch_add(1);
    // A failure needs no handling here beyond log and counter: the cache keeps the data, and a
    // later tick tries again. The duration counts failed flushes too.
    Error err = WriteSnapshot();
    stats_.CacheCompactionsActive.fetch_sub(1);
    if (err) {
      logger_.Info("Error writing snapshot", {logger::Err(err)});
      stats_.CacheCompactionErrors.fetch_add(1);
    } else {
      stats_.CacheCompactions.fetch_add(1);
    }
    stats_.CacheCompactionDuration.fetch_add(nanos(clock_->Now() - start));
  }
}

// ---- The compaction task ------------------------------------------------------------

void Engine::compact(std::shared_ptr<pool::Signal> stop, std::shared_ptr<pool::WaitGroup> wg) {
  std::unique_ptr<Ticker> ticker = clock_->NewTicker(backgroundTick);
  // Starts at the epoch so that the first sighting of the marker is logged. With an interval of
  // 900 s, a warning at second 1 is followed by silence at 901 and the next one at 902.
  EngineClock::time_point nextWarning{};
  const std::string marker = file::Join(path_, doNotCompactFile);
  while (ticker->Wait(*stop)) {
    struct stat st {};
    // Only a marker that is there stops planning; any failure to look
    // counts as its absence.
    if (::lstat(marker.c_str(), &st) == 0) {
      const auto now = clock_->Now();
      if (now > nextWarning) {
        logger_.Info("TSM compaction disabled", {logger::Uint64("db_shard_id", id_), logger::String("reason", marker)});
        nextWarning = now + compactionDisabledWarnEvery;
      }
      continue;
    }

    // Indexes 0 to 2 hold the plans of levels 1 to 3. Index 3 holds the full plan or, when that is
    // empty, the optimize plan, so both count as depth 4 for the scheduler. One group at level 3
    // and three to optimize give depths 0, 0, 1, 3.
    std::array<std::vector<CompactionGroup>, 4> plans;
    for (int level = 1; level <= 3; level++) plans[size_t(level - 1)] = CompactionPlan->PlanLevel(level);
    plans[3] = CompactionPlan->Plan(nanos(LastModified().time_since_epoch()));
    stats_.TSMFullCompactionsQueue.store(int64_t(plans[3].size()));
    int64_t optimizeGroups = 0;
    if (plans[3].empty()) {
      plans[3] = CompactionPlan->PlanOptimize();
      optimizeGroups = int64_t(plans[3].size());
    }
    stats_.TSMOptimizeCompactionsQueue.store(optimizeGroups);
    for (int i = 0; i < 3; i++) stats_.TSMCompactionsQueue[size_t(i)].store(int64_t(plans[size_t(i)].size()));
    for (int level = 1; level <= 4; level++) {
      scheduler_.setDepth(level, static_cast<int>(plans[size_t(level - 1)].size()));
    }

    // At most one group is started per tick, the first of the chosen level.
    if (auto [level, runnable] = scheduler_.next(); runnable && level >= 1 && level <= 4) {
      std::vector<CompactionGroup>& plan = plans[size_t(level - 1)];
      if (!plan.empty()) {
        bool started = false;
        switch (level) {
          case 1:
          case 2:
            started = compactHiPriorityLevel(plan.front(), level, false, wg);
            break;
          case 3:
            started = compactLoPriorityLevel(plan.front(), level, true, wg);
            break;
          default:
            started = compactFull(plan.front(), wg);
            break;
        }
        // A started group now belongs to its worker, which releases it when done. Leaving it in
        // the plan would release it below while its files are still being compacted.
        if (started) plan.erase(plan.begin());
      }
    }
    for (const auto& plan : plans) CompactionPlan->Release(plan);
  }
}

// ---- Runners and strategies --------------------------------------------------------------

compactionStrategy Engine::levelCompactionStrategy(const CompactionGroup& group, bool fast, int level) {
  // level must be 1 to 3, which selects statistics 0 to 2. The group is copied, since compact
  // erases its own once the work has started.
  const size_t i = size_t(level - 1);
  compactionStrategy s;
  s.group = group;
  s.fast = fast;
  s.level = level;
  s.durationStat = &stats_.TSMCompactionDuration[i];
  s.activeStat = &stats_.TSMCompactionsActive[i];
  s.successStat = &stats_.TSMCompactions[i];
  s.errorStat = &stats_.TSMCompactionErrors[i];
  s.logger = logger_.With({logger::Int64("tsm1_level", level), logger::String("tsm1_strategy", "level")});
  s.compactor = Compactor.get();
  s.fileStore = FileStore.get();
  s.engine = this;
  return s;
}

compactionStrategy Engine::fullCompactionStrategy(const CompactionGroup& group, bool optimize) {
  compactionStrategy s;
  s.group = group;
  // The optimize flag picks the fast compactor as well as the separate set of counters.
  s.fast = optimize;
  s.level = 4;
  if (optimize) {
    s.durationStat = &stats_.TSMOptimizeCompactionDuration;
    s.activeStat = &stats_.TSMOptimizeCompactionsActive;
    s.successStat = &stats_.TSMOptimizeCompactions;
    s.errorStat = &stats_.TSMOptimizeCompactionErrors;
  } else {
    s.durationStat = &stats_.TSMFullCompactionDuration;
    s.activeStat = &stats_.TSMFullCompactionsActive;
    s.successStat = &stats_.TSMFullCompactions;
    s.errorStat = &stats_.TSMFullCompactionErrors;
  }
  s.logger = logger_.With({logger::String("tsm1_strategy", "full"), logger::Bool("tsm1_optimize", optimize)});
  s.compactor = Compactor.get();
  s.fileStore = FileStore.get();
  s.engine = this;
  return s;
}

bool Engine::compactHiPriorityLevel(const CompactionGroup& group, int level, bool fast,
                                    const std::shared_ptr<pool::WaitGroup>& wg) {
  return startCompaction(levelCompactionStrategy(group, fast, level), wg);
}

// Shares the limiter and the path of compactHiPriorityLevel; what differs in practice is the fast
// flag that compact passes, true for level 3.
bool Engine::compactLoPriorityLevel(const CompactionGroup& group, int level, bool fast,
                                    const std::shared_ptr<pool::WaitGroup>& wg) {
  return startCompaction(levelCompactionStrategy(group, fast, level), wg);
}

bool Engine::compactFull(const CompactionGroup& group, const std::shared_ptr<pool::WaitGroup>& wg) {
  return startCompaction(fullCompactionStrategy(group, false), wg);
}

// Returns false, with nothing changed, when there is no limiter or no free slot. It does not wait
// for a slot, so the task keeps ticking and can plan the group again.
bool Engine::startCompaction(compactionStrategy s, const std::shared_ptr<pool::WaitGroup>& wg) {
  std::shared_ptr<limiter::Fixed> slots = compactionLimiter_;
  if (!slots || !slots->TryTake()) return false;
  std::atomic<int64_t>* active = s.activeStat;
  active->fetch_add(1);
  // Added before the thread starts, while the calling task still holds its own count, so the group
  // cannot reach zero in between.
  wg->Add(1);
  std::thread([this, s = std::move(s), slots, active, wg]() mutable {
    s.Apply();
    // The group, the slot and the active count are given back before Done, so a stopper whose wait
    // returns sees them settled.
    CompactionPlan->Release({s.group});
    slots->Release();
    active->fetch_sub(1);
    wg->Done();
  }).detach();
  return true;
}

// The time includes the pause that follows some failures.
void compactionStrategy::Apply() {
  const auto start = engine->clock().Now();
  compactGroup();
  durationStat->fetch_add(nanos(engine->clock().Now() - start));
}

void compactionStrategy::compactGroup() {
  auto op = logger::NewOperation(logger, "TSM compaction", "tsm1_compact_group",
                                 {logger::Uint64("db_shard_id", engine->id())});
  const logger::Logger& log = op.first;
  ScopeExit end([&op] { op.second(); });

  log.Info("Beginning compaction", {logger::Int64("tsm1_files_n", int64_t(group.size()))});
  for (size_t i = 0; i < group.size(); i++) {
    log.Info("Compacting file", {logger::Int64("tsm1_index", int64_t(i)), logger::String("tsm1_file", group[i])});
  }

  CompactionOutput out = fast ? compactor->CompactFast(group) : compactor->CompactFull(group);
  if (out.err) {
    // Being switched off or meeting a compaction of the same files is not counted as an error.
    // Only the second case pauses; a disabled compactor returns at once so that the stopper is not
    // kept waiting.
    const bool inProgress = isCompactionInProgress(out.err);
    if (out.err.Is(errCompactionsDisabled) || inProgress) {
      log.Info("Aborted compaction", {logger::Err(out.err)});
      if (inProgress) engine->clock().Sleep(compactionErrorPause);
      return;
    }
    log.Warn("Error compacting TSM files", {logger::Err(out.err)});
    errorStat->fetch_add(1);
    // The pause runs before startCompaction releases the group and the slot, so a failing group is
    // not retried straight away.
    engine->clock().Sleep(compactionErrorPause);
    return;
  }

  // An empty output is valid: when the inputs hold no values any more, they are retired with
  // nothing in their place.
  if (Error err = fileStore->Replace(group, out.files)) {
    log.Info("Error replacing new TSM files", {logger::Err(err)});
    errorStat->fetch_add(1);
    engine->clock().Sleep(compactionErrorPause);
    engine->removeUninstalledFiles(log, logger::Level::kError, out.files);
    return;
  }

  for (size_t i = 0; i < out.files.size(); i++) {
    log.Info("Compacted file", {logger::Int64("tsm1_index", int64_t(i)), logger::String("tsm1_file", out.files[i])});
  }
  log.Info("Finished compacting files", {logger::Int64("tsm1_files_n", int64_t(out.files.size()))});
  successStat->fetch_add(1);
}

}  // namespace vorn::tsm1
