/*
 * Wires one shard's WAL, cache, TSM file store, compactor and compaction planner together, and
 * carries them through construction, opening, state reports and closing. The constructor builds
 * the parts closed and lets them share one file store; the hooks and loggers are set next. Opening
 * then clears leftovers, loads the field set, opens the WAL and the files, refills the cache from
 * the WAL and only then starts the background tasks. Closing reverses this: it bars new work,
 * waits for what runs, then closes the parts. Questions about series and measurements go straight
 * to the shared index.
 */
#include "tsdb/engine/tsm1/engine.h"

#include <sys/stat.h>

#include <any>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "pkg/file/file.h"
#include "pkg/file/walk.h"
#include "pkg/format/format.h"
#include "tsdb/engine/tsm1/cache_loader.h"
#include "tsdb/engine/tsm1/wal_segment.h"
#include "tsdb/registry.h"

namespace vorn::tsm1 {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test must come first: the subtraction is unsigned and would wrap for a short name.
  // With s of 2 characters and a suffix of 4, 2 >= 4 is false and substr is never reached.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The temporary extension of snapshot directories and compaction outputs,
// with its dot.
std::string tmpSuffix() { return fmt::format(".{}", TmpTSMFileExtension); }

// The planner that the options' creator made; anything else is a
// programming error of the creator.
std::shared_ptr<CompactionPlanner> plannerFrom(std::any made) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The match is on the
  // exact type, so a creator that stores a shared_ptr to a derived planner is refused too; it must
  // convert to shared_ptr<CompactionPlanner> first.
  auto* p = std::any_cast<std::shared_ptr<CompactionPlanner>>(&made);
  if (p == nullptr || *p == nullptr) {
    Panic("compaction planner creator: the value made is not a tsm1::CompactionPlanner");
  }
  return *p;
}

}  // namespace

// Members are initialized in the order the header declares them, not in the order listed here;
// stats_ is declared before scheduler_, which receives its address. The body must read path_,
// since the parameter path has been moved from. Without a compaction limiter the scheduler is
// given a capacity of 0.
Engine::Engine(uint64_t id, std::shared_ptr<tsdb::Index> idx, std::string path, const std::string& walPath,
               tsdb::SeriesFile* sfile, const tsdb::EngineOptions& opt)
    : observer_(opt.FileStoreObserver),
      throughputLimiter_(opt.CompactionThroughputLimiter),
      index_(std::move(idx)),
      id_(id),
      path_(std::move(path)),
      sfile_(sfile),
      traceLogging_(opt.Config.TraceLoggingEnabled),
      compactionLimiter_(opt.CompactionLimiter),
      scheduler_(opt.CompactionLimiter ? static_cast<int>(opt.CompactionLimiter->Capacity()) : 0, &stats_),
      seriesIDSets_(opt.SeriesIDSets) {
  const tsdb::Config& cfg = opt.Config;
  WALEnabled = opt.WALEnabled;
  // With the WAL off the pointer stays null, so the methods below test WALEnabled before they
  // touch it. Changing the flag after construction would break that pairing.
  if (WALEnabled) {
    WAL = NewWAL(walPath);
    WAL->SetSyncDelay(std::chrono::nanoseconds(cfg.WALFsyncDelay.ns));
  }

  // Made before the compactor and the planner, because both are handed views built on its plain
  // pointer.
  FileStore = NewFileStore(path_);
  FileStore->openLimiter = opt.OpenLimiter;
  if (observer_) FileStore->WithObserver(observer_.get());
  FileStore->tsmMMAPWillNeed = cfg.TSMWillNeed;

  Cache = NewCache(cfg.CacheMaxMemorySize.bytes);

  Compactor = std::make_unique<tsm1::Compactor>();
  Compactor->Dir = path_;
  Compactor->FileStore = CompactorFileStore(FileStore.get());
  // Null when the options carry no throughput limiter.
  Compactor->RateLimit = throughputLimiter_.get();

  if (opt.CompactionPlannerCreator) {
    CompactionPlan = plannerFrom(opt.CompactionPlannerCreator(cfg));
    // A planner from the creator has been given only the configuration, so it learns of the file
    // store here; the default planner gets it as a constructor argument.
    CompactionPlan->SetFileStore(PlannerFileStore(FileStore.get()));
  } else {
    CompactionPlan = NewDefaultPlanner(PlannerFileStore(FileStore.get()),
                                       std::chrono::nanoseconds(cfg.CompactFullWriteColdDuration.ns));
  }

  CacheFlushMemorySizeThreshold = cfg.CacheSnapshotMemorySize.bytes;
  CacheFlushWriteColdDuration = std::chrono::nanoseconds(cfg.CacheSnapshotWriteColdDuration.ns);

  // Until the shard is opened the field set is empty; Open loads it.
  fieldset_ = std::make_shared<tsdb::MeasurementFieldSet>(file::Join(path_, tsdb::FieldsFileName));

  const char* check = std::getenv(seriesTypeCheckEnv);
  // Only an unset or empty variable leaves the check off: the text "false" or "0" turns it on. It
  // is read once, so a later change of the environment has no effect on this engine.
  if (check != nullptr && *check != '\0') seriesTypeMap_ = std::make_unique<radix::Tree>();

  if (traceLogging_) {
    FileStore->enableTraceLogging(true);
    if (WAL) WAL->enableTraceLogging(true);
  }
}

// The tasks use the engine's members, so they have to be stopped before any member is destroyed.
// The virtual call is well defined here: the class is final and its own part still exists while
// this body runs.
Engine::~Engine() { SetCompactionsEnabled(false); }

std::shared_ptr<Engine> NewEngine(uint64_t id, std::shared_ptr<tsdb::Index> idx, const std::string& path,
                                  const std::string& walPath, tsdb::SeriesFile* sfile,
                                  const tsdb::EngineOptions& opt) {
  return std::make_shared<Engine>(id, std::move(idx), path, walPath, sfile, opt);
}

void Register() {
  // The declared return type converts the concrete pointer to the interface pointer that the
  // registry deals in.
  tsdb::RegisterEngine("tsm1", [](uint64_t id, std::shared_ptr<tsdb::Index> idx, const std::string& path,
                                  const std::string& walPath, tsdb::SeriesFile* sfile,
                                  const tsdb::EngineOptions& opt) -> std::shared_ptr<tsdb::Engine> {
    return NewEngine(id, std::move(idx), path, walPath, sfile, opt);
  });
}

void Engine::WithFormatFileNameFunc(FormatFileNameFunc fn) {
  // The compactor gets a copy first; the engine's own member then takes the original by move.
  // Swapping the two lines would hand the compactor a moved-from function.
  Compactor->WithFormatFileNameFunc(fn);
  formatFileName_ = std::move(fn);
}

void Engine::WithParseFileNameFunc(ParseFileNameFunc fn) {
  FileStore->WithParseFileNameFunc(fn);
  Compactor->WithParseFileNameFunc(std::move(fn));
}

void Engine::WithLogger(const logger::Logger& log) {
  logger_ = log.With({logger::String("engine", "tsm1")});
  // Without trace logging traceLogger_ keeps discarding, which lets reloadCache log to it without
  // a test.
  if (traceLogging_) traceLogger_ = logger_;
  if (WALEnabled) WAL->WithLogger(logger_);
  FileStore->WithLogger(logger_);
}

// ---- Open and close ----------------------------------------------------------------

Error Engine::Open() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a directory that already exists
  // is not a failure.
  std::filesystem::create_directories(path_, ec);
  if (ec) return file::PathError("mkdir", path_, ec.value());
  // Has to precede FileStore->Open, so that leftovers of an interrupted snapshot or compaction are
  // gone before the store looks at the directory.
  VORN_RETURN_IF_ERROR(cleanup());

  // A damaged field set never stops the shard: it starts empty, and
  // loading the metadata index rebuilds it from the data.
  auto [fields, loadErr] = tsdb::NewMeasurementFieldSet(file::Join(path_, tsdb::FieldsFileName));
  if (loadErr) logger_.Warn(fmt::format("error opening fields.idx: {}.  Rebuilding.", loadErr.message()));
  {
    std::unique_lock lock(mu_);
    fieldset_ = fields;
  }
  // The index and the engine share this one set, so a field added through either is seen by both.
  index_->SetFieldSet(fields);

  if (WALEnabled) VORN_RETURN_IF_ERROR(WAL->Open());
  VORN_RETURN_IF_ERROR(FileStore->Open());
  // Runs before any background task starts, so the cache-flush task cannot meet a half-filled
  // cache.
  if (WALEnabled) VORN_RETURN_IF_ERROR(reloadCache());
  Compactor->Open();
  bool enable;
  {
    // The flag is copied and the lock released at once: the task switches take mu_ exclusively,
    // and a shared lock still held here would deadlock with them.
    std::shared_lock lock(mu_);
    enable = enableCompactionsOnOpen_;
  }
  if (enable) SetCompactionsEnabled(true);
  return Error();
}

// Works in two passes over the directory: this one removes directories with the temporary suffix,
// contents included, and the second lists the names again and removes what is left one by one.
Error Engine::cleanup() {
  Result<std::vector<std::string>> names = file::ReadDirNames(path_);
  if (!names) {
    // No directory means nothing to clean, so this counts as success.
    if (names.error().Is(file::ErrNotExist)) return Error();
    return names.error();
  }
  const std::string tmp = tmpSuffix();
  for (const std::string& name : *names) {
    if (!endsWith(name, tmp)) continue;
    // lstat: a link named like a snapshot directory is not followed; it is
    // removed as a link with the other temporary files.
    struct stat st {};
    const std::string path = file::Join(path_, name);
    // A name that cannot be examined is skipped like a plain file and left to the second pass.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      return Errorf("error removing tmp snapshot directory {}: {}", format::AsQuoted{name},
                    file::PathError("unlinkat", path, ec.value()).message());
    }
  }
  return cleanupTempTSMFiles();
}

Error Engine::cleanupTempTSMFiles() {
  Result<std::vector<std::string>> names = file::ReadDirNames(path_);
  // A missing directory is a failure here, unlike in cleanup.
  if (!names) return Errorf("error getting compaction temp files: {}", names.error().message());
  const std::string tmp = tmpSuffix();
  for (const std::string& name : *names) {
    if (!endsWith(name, tmp)) continue;
    // The first failed removal ends the pass; names later in the listing stay on disk until the
    // next open.
    if (Error err = file::RemoveIfExists(file::Join(path_, name))) {
      return Errorf("error removing temp compaction files: {}", err.message());
    }
  }
  return Error();
}

Error Engine::reloadCache() {
  const auto start = clock_->Now();
  Result<std::vector<std::string>> files = segmentFileNames(WAL->Path());
  if (!files) return files.error();

  // Replaying may never fail for lack of room: the limit is lifted while
  // the WAL is read, and put back on every way out.
  const uint64_t limit = Cache->MaxSize();
  // Zero stands for no limit.
  Cache->SetMaxSize(0);
  struct restore {
    tsm1::Cache& c;
    uint64_t limit;
    ~restore() { c.SetMaxSize(limit); }
  } restoreLimit{*Cache, limit};

  CacheLoader loader = NewCacheLoader(std::move(*files));
  loader.WithLogger(logger_);
  VORN_RETURN_IF_ERROR(loader.Load(*Cache));
  traceLogger_.Info("Reloaded WAL cache", {logger::String("path", WAL->Path()),
                                           logger::Duration("duration", clock_->Now() - start)});
  return Error();
}

Error Engine::Close() {
  {
    // The lock covers only the flag. It must be free again before the stop and the waits below,
    // because running tasks may need mu_ to finish.
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  if (closeWaitHook_) closeWaitHook_();
  SetCompactionsEnabled(false);
  // A task that another caller is stopping is not waited for by the stop
  // above: wait for the tasks themselves and for the compactions they
  // started. No task starts again once closed_ is set, so these wait groups
  // are the last ones.
  std::shared_ptr<pool::WaitGroup> snapWG, wg;
  {
    // The wait groups are copied under the lock but waited for without it: a snapshot in progress
    // takes mu_ exclusively, so waiting with the lock held could never end. The copies also keep
    // the groups alive during the wait.
    std::shared_lock lock(mu_);
    snapWG = snapWG_;
    wg = wg_;
  }
  if (snapWG) snapWG->Wait();
  if (wg) wg->Wait();
  // Snapshots, deletes and digests that other callers run end before the
  // parts close; those that get their lock after this find the engine
  // closed.
  std::unique_lock hold(snapshotHold_);
  // Keep this order of locks, with mu_ last. WriteSnapshot holds snapshotHold_ for its whole
  // length and takes mu_ inside it, so taking mu_ first here could deadlock.
  std::unique_lock digestHold(muDigest_);
  std::unique_lock lock(mu_);
  done_.reset();
  // Both parts are closed whatever the first gives; its failure wins.
  Error err = FileStore->Close();
  // Stays a success when there is no WAL, so the file store's result alone decides.
  Error walErr;
  if (WALEnabled) walErr = WAL->Close();
  return FirstError({err, walErr});
}

// ---- State ------------------------------------------------------------------------

std::pair<bool, std::string> Engine::IsIdle() {
  // The checks run from running work to pending work, and the first that applies gives the reason.
  // No lock spans them, so the answer may be out of date by the time the caller reads it.
  const std::pair<const std::atomic<int64_t>*, const char*> active[] = {
      {&stats_.CacheCompactionsActive, "not idle because of active Cache compactions"},
      {&stats_.TSMCompactionsActive[0], "not idle because of active Level Zero compactions"},
      {&stats_.TSMCompactionsActive[1], "not idle because of active Level One compactions"},
      {&stats_.TSMCompactionsActive[2], "not idle because of active Level Two compactions"},
      {&stats_.TSMFullCompactionsActive, "not idle because of active Full compactions"},
      {&stats_.TSMOptimizeCompactionsActive, "not idle because of active TSM Optimization compactions"},
  };
  for (const auto& [counter, reason] : active) {
    if (counter->load() > 0) return {false, reason};
  }
  if (Cache->Size() != 0) return {false, "not idle because cache size is nonzero"};
  if (!CompactionPlan->FullyCompacted()) return {false, "not idle because shard is not fully compacted"};
  return {true, ""};
}

tsdb::Clock::time_point Engine::LastModified() {
  auto lm = tsdb::Clock::time_point(
      std::chrono::duration_cast<tsdb::Clock::duration>(std::chrono::nanoseconds(FileStore->LastModified())));
  // The later of the two times wins: files last changed at 100 and a WAL written at 130 give 130.
  // Writes that are not yet in a TSM file count this way.
  if (WALEnabled) {
    const auto w = WAL->LastWriteTime();
    if (w > lm) lm = w;
  }
  return lm;
}

int64_t Engine::DiskSize() {
  int64_t n = FileStore->DiskSizeBytes();
  // Closed and current segments both count: 100 bytes of files, 30 of old segments and 5 in the
  // current one give 135.
  if (WALEnabled) n += WAL->stats.OldBytes.load() + WAL->stats.CurrentBytes.load();
  return n;
}

Error Engine::Free() {
  // Only an empty cache gives its storage back: freeing values would drop
  // acknowledged writes from reads, and the next snapshot would remove the
  // WAL segments that still hold them.
  Cache->FreeIfEmpty();
  return FileStore->Free();
}

std::vector<models::Statistic> Engine::Statistics(const std::map<std::string, std::string>& tags) {
  models::Statistic e;
  e.Name = "tsm1_engine";
  e.Tags = tags;
  // Counters are loaded one at a time while work goes on, so the values in one report need not
  // belong to the same instant.
  auto put = [&e](const std::string& name, const std::atomic<int64_t>& v) { e.Values[name] = v.load(); };
  put("cacheCompactions", stats_.CacheCompactions);
  put("cacheCompactionsActive", stats_.CacheCompactionsActive);
  put("cacheCompactionErr", stats_.CacheCompactionErrors);
  put("cacheCompactionDuration", stats_.CacheCompactionDuration);
  for (int i = 0; i < 3; i++) {
    // Names count from 1 while the arrays count from 0: position 0 is reported as
    // "tsmLevel1Compactions".
    const std::string level = fmt::format("tsmLevel{}", i + 1);
    put(level + "Compactions", stats_.TSMCompactions[i]);
    put(level + "CompactionsActive", stats_.TSMCompactionsActive[i]);
    put(level + "CompactionErr", stats_.TSMCompactionErrors[i]);
    put(level + "CompactionDuration", stats_.TSMCompactionDuration[i]);
    put(level + "CompactionQueue", stats_.TSMCompactionsQueue[i]);
  }
  put("tsmOptimizeCompactions", stats_.TSMOptimizeCompactions);
  put("tsmOptimizeCompactionsActive", stats_.TSMOptimizeCompactionsActive);
  put("tsmOptimizeCompactionErr", stats_.TSMOptimizeCompactionErrors);
  put("tsmOptimizeCompactionDuration", stats_.TSMOptimizeCompactionDuration);
  put("tsmOptimizeCompactionQueue", stats_.TSMOptimizeCompactionsQueue);
  put("tsmFullCompactions", stats_.TSMFullCompactions);
  put("tsmFullCompactionsActive", stats_.TSMFullCompactionsActive);
  put("tsmFullCompactionErr", stats_.TSMFullCompactionErrors);
  put("tsmFullCompactionDuration", stats_.TSMFullCompactionDuration);
  put("tsmFullCompactionQueue", stats_.TSMFullCompactionsQueue);

  std::vector<models::Statistic> out;
  out.push_back(std::move(e));
  auto append = [&out](std::vector<models::Statistic> more) {
    for (auto& s : more) out.push_back(std::move(s));
  };
  // The engine's own entry comes first, then those of the cache, the file store and, if enabled,
  // the WAL.
  append(Cache->Statistics(tags));
  append(FileStore->Statistics(tags));
  if (WALEnabled) append(WAL->Statistics(tags));
  return out;
}

// ---- Pass-throughs ------------------------------------------------------------------

Error Engine::CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) {
  return index_->CreateSeriesIfNotExists(key, name, tags);
}

Error Engine::CreateSeriesListIfNotExists(std::span<const std::string_view> keys,
                                          std::span<const std::string_view> names,
                                          std::span<const models::Tags> tagsSlice) {
  return index_->CreateSeriesListIfNotExists(keys, names, tagsSlice);
}

Error Engine::ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) {
  return index_->ForEachMeasurementName(fn);
}

Result<bool> Engine::HasTagKey(std::string_view name, std::string_view key) { return index_->HasTagKey(name, key); }

Result<bool> Engine::MeasurementExists(std::string_view name) { return index_->MeasurementExists(name); }

Result<std::vector<std::string>> Engine::MeasurementNamesByRegex(const vornql::Regex& re) {
  return index_->MeasurementNamesByRegex(re);
}

Result<std::set<std::string>> Engine::MeasurementTagKeysByExpr(std::string_view name, const vornql::ExprPtr& expr) {
  return index_->MeasurementTagKeysByExpr(name, expr);
}

Result<tsdb::SketchPair> Engine::MeasurementsSketches() { return index_->MeasurementsSketches(); }

int64_t Engine::SeriesN() { return index_->SeriesN(); }

Result<tsdb::SketchPair> Engine::SeriesSketches() { return index_->SeriesSketches(); }

int Engine::TagKeyCardinality(std::string_view name, std::string_view key) {
  return index_->TagKeyCardinality(name, key);
}

void Engine::SetFieldName(std::string_view measurement, std::string_view name) {
  index_->SetFieldName(measurement, name);
}

std::shared_ptr<tsdb::MeasurementFieldSet> Engine::MeasurementFieldSet() {
  // The lock guards only the copying of the pointer. Open replaces the set, so a pointer fetched
  // before Open refers to the empty set of the constructor and not to the one the index uses.
  std::shared_lock lock(mu_);
  return fieldset_;
}

std::shared_ptr<tsdb::MeasurementFields> Engine::MeasurementFields(std::string_view measurement) {
  // mu_ is already released when the fields are created; the temporary pointer keeps the set alive
  // until the call ends.
  return MeasurementFieldSet()->CreateFieldsIfNotExists(measurement);
}

// ---- For tests ----------------------------------------------------------------------

int64_t Engine::levelWorkers() {
  std::shared_lock lock(mu_);
  return levelWorkers_;
}

bool Engine::levelCompactionsRunning() {
  std::shared_lock lock(mu_);
  // Still true while the task is being stopped, for as long as the signal is present.
  return done_ != nullptr;
}

bool Engine::levelCompactionsStopping() {
  std::shared_lock lock(mu_);
  // The presence test guards the call, since there is no signal when no task runs.
  return done_ != nullptr && done_->Fired();
}

bool Engine::snapshotCompactionsRunning() {
  std::shared_lock lock(mu_);
  return snapDone_ != nullptr;
}

bool Engine::snapshotCompactionsStopping() {
  std::shared_lock lock(mu_);
  return snapDone_ != nullptr && snapDone_->Fired();
}

}  // namespace vorn::tsm1
