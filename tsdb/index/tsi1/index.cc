// The TSI index: construction and options, the partition count, the run of
// work over all partitions, open, close, compaction control, the joined
// file set and sizes.
#include "tsdb/index/tsi1/index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <xxhash.h>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "pkg/file/file.h"
#include "pkg/pool/queue.h"
#include "pkg/pool/task.h"
#include "tsdb/config.h"
#include "tsdb/engine.h"
#include "tsdb/errors.h"
#include "tsdb/index/tsi1/manifest.h"
#include "tsdb/registry.h"

namespace vorn::tsi1 {

namespace {

// The partition count the environment asks for, or 8 when it asks for
// none. A value that is not a count from 1 to MaxPartitionN stops the
// program: an index cannot be split any other way.
uint64_t PartitionNFromEnvironment() {
  const char* env = std::getenv(std::string(PartitionNEnv).c_str());
  if (env == nullptr || *env == '\0') return 8;
  const std::string_view v = env;
  int64_t n = 0;
  const char* first = v.data();
  if (!v.empty() && v.front() == '+') ++first;
  const auto [end, ec] = std::from_chars(first, v.data() + v.size(), n);
  std::string problem;
  if (ec == std::errc::result_out_of_range) {
    problem = "value out of range";
  } else if (ec != std::errc() || end != v.data() + v.size() || first == v.data() + v.size()) {
    problem = "not a decimal number";
  } else if (n < 1 || uint64_t(n) > MaxPartitionN) {
    problem = fmt::format("the partition count must be from 1 to {}", MaxPartitionN);
  }
  if (problem.empty()) return uint64_t(n);
  std::fprintf(stderr, "%s=\"%s\": invalid TSI partition count: %s\n", std::string(PartitionNEnv).c_str(), env,
               problem.c_str());
  std::exit(1);
}

}  // namespace

const uint64_t DefaultPartitionN = PartitionNFromEnvironment();

// ---- Options ----------------------------------------------------------------------

IndexOption WithPath(std::string path) {
  return [path = std::move(path)](Index* i) { i->path_ = path; };
}

IndexOption DisableCompactions() {
  return [](Index* i) { i->disableCompactions_ = true; };
}

IndexOption WithReadOnly() {
  return [](Index* i) { i->readOnly_ = true; };
}

IndexOption WithMaximumLogFileSize(int64_t size) {
  return [size](Index* i) { i->maxLogFileSize_ = size; };
}

IndexOption DisableFsync() {
  return [](Index* i) { i->disableFsync_ = true; };
}

IndexOption WithLogFileBufferSize(int size) {
  return [size](Index* i) { i->logfileBufferSize_ = std::clamp(size, 4096, 131072); };
}

IndexOption WithSeriesIDCacheSize(int size) {
  return [size](Index* i) { i->tagValueCacheSize_ = size; };
}

IndexOption WithParallelism(int n) {
  return [n](Index* i) { i->parallelism_ = n <= 0 ? pool::Processors() : size_t(n); };
}

// ---- Construction -------------------------------------------------------------------

Index::Index(tsdb::SeriesFile* sfile, std::string database, std::span<const IndexOption> options)
    : PartitionN(DefaultPartitionN),
      sfile_(sfile),
      database_(std::move(database)),
      mSketch_(NewSketch()),
      mTSketch_(NewSketch()),
      sSketch_(NewSketch()),
      sTSketch_(NewSketch()) {
  for (const IndexOption& opt : options) opt(this);
  tagValueCache_ = std::make_shared<CacheState>(tagValueCacheSize_);
}

Index::~Index() {
  // Partitions close themselves when the last reference goes; workers of a
  // run that outlives the call keep theirs.
}

std::unique_ptr<Index> NewIndex(tsdb::SeriesFile* sfile, std::string database, std::span<const IndexOption> options) {
  return std::make_unique<Index>(sfile, std::move(database), options);
}

std::unique_ptr<Index> NewIndex(tsdb::SeriesFile* sfile, std::string database,
                                std::initializer_list<IndexOption> options) {
  return NewIndex(sfile, std::move(database), std::span<const IndexOption>(options.begin(), options.size()));
}

void Index::WithLogger(const logger::Logger& l) {
  std::unique_lock lock(mu_);
  baseLogger_ = l;
  logger_ = l.With({logger::String("index", "tsi")});
}

// ---- Partitions and the run over all of them ----------------------------------------

size_t Index::partitionIdx(std::string_view key) const {
  return size_t(XXH64(key.data(), key.size(), 0) & (PartitionN - 1));
}

std::shared_ptr<Partition> Index::partition(std::string_view key) const { return PartitionAt(partitionIdx(key)); }

std::shared_ptr<Partition> Index::PartitionAt(size_t i) const {
  std::shared_lock lock(mu_);
  if (i >= partitions_.size()) {
    Panic(fmt::format("tsi1: partition {} of an index with {} partitions open", i, partitions_.size()));
  }
  return partitions_[i];
}

Index::Partitions Index::partitionList() const {
  std::shared_lock lock(mu_);
  return partitions_;
}

size_t Index::availableThreads() const {
  size_t n = std::min<uint64_t>(pool::Processors(), PartitionN);
  if (parallelism_ > 0) n = std::min(n, parallelism_);
  return std::max<size_t>(1, n);
}

namespace {

thread_local int partitionWorkDepth = 0;

}  // namespace

Index::PartitionWorkScope::PartitionWorkScope() { ++partitionWorkDepth; }
Index::PartitionWorkScope::~PartitionWorkScope() { --partitionWorkDepth; }
bool Index::PartitionWorkScope::Active() { return partitionWorkDepth > 0; }

// What one run over the partitions shares with its workers; it lives until
// the last of them is done.
struct Index::PartitionRun {
  PartitionRun(std::vector<std::shared_ptr<Partition>> p, std::function<Error(size_t, Partition&)> f)
      : parts(std::move(p)), fn(std::move(f)), results(parts.size()) {}

  // Takes partitions until none is left; each result goes on the queue,
  // which has room for all of them. A pool task that starts on a thread
  // inside partition work leaves the partitions to the others: the caller
  // of the run works through them in any case.
  void Work() {
    if (PartitionWorkScope::Active()) return;
    for (;;) {
      const uint32_t i = next.fetch_add(1);
      if (i >= parts.size()) return;
      Error err;
      {
        PartitionWorkScope scope;
        err = fn(i, *parts[i]);
      }
      results.TryPush(err);
    }
  }

  // One partition for the caller of the run.
  Error Run(uint32_t i) {
    PartitionWorkScope scope;
    return fn(i, *parts[i]);
  }

  const std::vector<std::shared_ptr<Partition>> parts;
  const std::function<Error(size_t, Partition&)> fn;
  std::atomic<uint32_t> next{0};
  pool::BlockingQueue<Error> results;
};

Error Index::forEachPartition(const Partitions& parts, std::function<Error(size_t i, Partition& p)> fn,
                              bool waitAll) const {
  if (parts.empty()) return Error();
  auto run = std::make_shared<PartitionRun>(parts, std::move(fn));
  const size_t workers = std::min(availableThreads(), parts.size());
  for (size_t w = 1; w < workers; ++w) pool::WorkerPool::Default().Submit([run] { run->Work(); });
  // The calling thread works too, so the run finishes even when every
  // worker of the pool is busy (or is itself waiting for a run).
  size_t got = 0;
  Error first;
  auto take = [&](Error err) {
    ++got;
    if (err && !first) first = std::move(err);
  };
  for (;;) {
    while (std::optional<Error> r = run->results.TryPop()) take(std::move(*r));
    if (first && !waitAll) return first;
    const uint32_t i = run->next.fetch_add(1);
    if (i >= parts.size()) break;
    take(run->Run(i));
  }
  while (got < parts.size()) {
    take(std::move(*run->results.Pop()));
    if (first && !waitAll) return first;
  }
  return first;
}

// ---- Open and close ----------------------------------------------------------------

Error Index::Open() {
  std::unique_lock lock(mu_);
  if (opened_) return NewError("index already open");
  // What a failed Open left is closed before new partitions are made.
  if (Error err = closePartitions()) return err;

  if (!readOnly_) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    if (ec) return file::PathError("mkdir", path_, ec.value());
  }

  if (PartitionN < 1) return Errorf("tsi1: invalid partition count {}", PartitionN);
  Partitions parts;
  parts.reserve(PartitionN);
  for (uint64_t j = 0; j < PartitionN; ++j) {
    auto p = std::make_shared<Partition>(sfile_, (std::filesystem::path(path_) / std::to_string(j)).string());
    p->MaxLogFileSize = maxLogFileSize_;
    p->nosync = disableFsync_;
    p->logbufferSize = logfileBufferSize_;
    p->inlineSeriesFile = parallelism_ > 0;
    p->readOnly = readOnly_;
    p->WithLogger(baseLogger_.With({logger::String("tsi1_partition", std::to_string(j + 1))}));
    if (disableCompactions_) p->DisableCompactions();
    parts.push_back(std::move(p));
  }
  partitions_ = parts;
  partitionsClosed_ = false;

  // Every open finishes before Open returns, so no partition is closed
  // while it opens. Each partition's sketches are read by the worker that
  // opened it; they are added up below in partition order, series first,
  // so the failure reported is the one a walk over the partitions meets
  // first. Nothing changes a read-only index once it is open, so its
  // sketches are added up when first asked for; its open only checks that
  // the sketches stored in its index files read, which is where adding
  // them up can fail.
  auto sketches = std::make_shared<std::vector<std::pair<Result<Sketches>, Result<Sketches>>>>(parts.size());
  if (Error err = forEachPartition(
          parts,
          [sketches, deferred = readOnly_](size_t i, Partition& p) {
            VORN_RETURN_IF_ERROR(p.Open());
            if (deferred) {
              auto check = [&p](bool measurements) -> Result<Sketches> {
                if (Error err = p.StoredSketchesError(measurements)) return Fail(err);
                return Sketches{};
              };
              (*sketches)[i] = {check(false), check(true)};
            } else {
              (*sketches)[i] = {p.SeriesSketches(), p.MeasurementsSketches()};
            }
            return Error();
          },
          /*waitAll=*/true)) {
    return err;
  }

  std::lock_guard slock(sketchMu_);
  mSketch_ = NewSketch();
  mTSketch_ = NewSketch();
  sSketch_ = NewSketch();
  sTSketch_ = NewSketch();
  for (bool measurements : {false, true}) {
    for (auto& [series, names] : *sketches) {
      const Result<Sketches>& s = measurements ? names : series;
      if (!s) return s.error();
      if (!readOnly_) VORN_RETURN_IF_ERROR(addSketches(s, measurements));
    }
  }
  sketchesMade_ = !readOnly_;
  sketchesErr_ = Error();

  opened_ = true;
  logger_.Info(fmt::format("index opened with {} partitions", parts.size()));
  return Error();
}

Error Index::mergePartitionSketches(const Partitions& parts, bool measurements) {
  std::lock_guard lock(sketchMu_);
  for (const auto& p : parts) {
    VORN_RETURN_IF_ERROR(addSketches(measurements ? p->MeasurementsSketches() : p->SeriesSketches(), measurements));
  }
  return Error();
}

Error Index::makeSketches() {
  std::unique_lock lock(mu_);
  if (sketchesMade_) return sketchesErr_;
  sketchesErr_ = mergePartitionSketches(partitions_, false);
  if (!sketchesErr_) sketchesErr_ = mergePartitionSketches(partitions_, true);
  sketchesMade_ = true;
  return sketchesErr_;
}

Error Index::addSketches(const Result<Sketches>& s, bool measurements) {
  if (!s) return s.error();
  estimator::Sketch* sketch = measurements ? mSketch_.get() : sSketch_.get();
  estimator::Sketch* tombstone = measurements ? mTSketch_.get() : sTSketch_.get();
  VORN_RETURN_IF_ERROR(sketch->Merge(s->sketch.get()));
  return tombstone->Merge(s->tombstone.get());
}

Error Index::Close() {
  std::unique_lock lock(mu_);
  if (Error err = closePartitions()) return err;
  opened_ = false;
  return Error();
}

Error Index::closePartitions() {
  if (partitionsClosed_) return Error();
  // The partitions close side by side, each dropping what it holds in
  // memory; the failure reported is the first in partition order. Closing
  // a partition again does nothing, so a Close after a failure finishes
  // the job.
  auto errs = std::make_shared<std::vector<Error>>(partitions_.size());
  (void)forEachPartition(
      partitions_,
      [errs](size_t i, Partition& p) {
        (*errs)[i] = p.Close();
        return Error();
      },
      /*waitAll=*/true);
  for (const Error& err : *errs) {
    if (err) return err;
  }
  partitionsClosed_ = true;
  return Error();
}

// ---- Compactions --------------------------------------------------------------------

void Index::Compact() {
  std::unique_lock lock(mu_);
  for (const auto& p : partitions_) p->Compact();
}

void Index::Wait() {
  for (const auto& p : partitionList()) p->Wait();
}

void Index::EnableCompactions() {
  for (const auto& p : partitionList()) p->EnableCompactions();
}

void Index::DisableCompactions() {
  for (const auto& p : partitionList()) p->DisableCompactions();
}

// ---- Joined file set and sizes ------------------------------------------------------

Result<std::shared_ptr<FileSet>> Index::RetainFileSet() const {
  std::shared_lock lock(mu_);
  Files files;
  for (const auto& p : partitions_) {
    Result<std::shared_ptr<FileSet>> fs = p->RetainFileSet();
    if (!fs) {
      FileSet(nullptr, sfile_, std::move(files)).Release();
      return Fail(fs.error());
    }
    files.insert(files.end(), (*fs)->Files().begin(), (*fs)->Files().end());
  }
  return std::make_shared<FileSet>(nullptr, sfile_, std::move(files));
}

int64_t Index::Bytes() {
  (void)makeSketches();
  std::shared_lock lock(mu_);
  int64_t b = int64_t(sizeof(Index));
  for (const auto& p : partitions_) b += int64_t(sizeof(p)) + p->bytes();
  b += int64_t(path_.size() + database_.size());
  std::lock_guard slock(sketchMu_);
  b += int64_t(mSketch_->Bytes() + mTSketch_->Bytes() + sSketch_->Bytes() + sTSketch_->Bytes());
  return b;
}

int64_t Index::DiskSizeBytes() {
  Result<std::shared_ptr<FileSet>> fs = RetainFileSet();
  if (!fs) {
    std::shared_lock lock(mu_);
    logger_.Warn("Index is closing down");
    return 0;
  }
  int64_t n = 0;
  for (const auto& p : partitionList()) n += p->ManifestSize();
  n += (*fs)->Size();
  (*fs)->Release();
  return n;
}

std::shared_ptr<tsdb::MeasurementFieldSet> Index::FieldSet() {
  std::shared_lock lock(mu_);
  return partitions_.empty() ? nullptr : partitions_.front()->FieldSet();
}

void Index::SetFieldSet(std::shared_ptr<tsdb::MeasurementFieldSet> fs) {
  for (const auto& p : partitionList()) p->SetFieldSet(fs);
}

// ---- Index directories ----------------------------------------------------------------

Result<bool> IsIndexDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(file::PathError("open", path, errno));
  std::vector<std::string> dirs;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = (std::filesystem::path(path) / name).string();
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail(file::PathError("readdirent", path, readErr));
  std::sort(dirs.begin(), dirs.end());
  for (const std::string& name : dirs) {
    Result<bool> ok = IsPartitionDir((std::filesystem::path(path) / name).string());
    if (!ok) return ok;
    if (*ok) return true;
  }
  return false;
}

// ---- Registration ----------------------------------------------------------------------

void Register() {
  tsdb::RegisterIndex(std::string(IndexName), [](uint64_t, const std::string& database, const std::string& path,
                                                 std::shared_ptr<tsdb::SeriesIDSet>, tsdb::SeriesFile* sfile,
                                                 const tsdb::EngineOptions& opt) -> std::shared_ptr<tsdb::Index> {
    return NewIndex(sfile, database,
                    {WithPath(path), WithMaximumLogFileSize(int64_t(opt.Config.MaxIndexLogFileSize.bytes)),
                     WithSeriesIDCacheSize(int(opt.Config.SeriesIDSetCacheSize))});
  });
}

}  // namespace vorn::tsi1
