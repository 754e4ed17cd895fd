#include "cmd/vorn_inspect/buildtsi/buildtsi.h"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "models/points.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/file/walk.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/pool/queue.h"
#include "pkg/pool/task.h"
#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/cache_loader.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/reader.h"
#include "cmd/vorn_inspect/buildtsi/batch_pipeline.h"
#include "cmd/vorn_inspect/buildtsi/wal_keys.h"
#include "tsdb/index/tsi1/index.h"

namespace vorn::buildtsi {

namespace {

// Allocations of at least this many bytes are mapped from the system.
constexpr int kMmapThreshold = 256 << 10;

const char* const kRootWarning[] = {
    "You are currently running as root. This will build your",
    "index files with root ownership and will be inaccessible",
    "if you run vornd as a non-root user. You should run",
    "buildtsi as the same user you are running vornd.",
};

// A shard directory of a retention policy: its ID and its name as listed.
struct shard {
  uint64_t ID = 0;
  std::string Path;
};

// name read as an unsigned 64-bit decimal number: digits only, in range.
std::optional<uint64_t> parseShardID(std::string_view name) {
  if (name.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v, 10);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return v;
}

// name read as a signed decimal integer, with an optional sign.
std::optional<int> parsePartitionID(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty() || name.front() == '+') return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v, 10);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return v;
}

// The names of the directories in path, in ascending name order.
Result<std::vector<std::string>> listDirs(const std::string& path) {
  auto names = file::ReadDirNames(path);
  if (!names) return names;
  std::vector<std::string> dirs;
  for (std::string& name : *names) {
    auto info = file::Lstat(file::Join(path, name));
    if (!info) return Fail(info.error());
    if (info->IsDir()) dirs.push_back(std::move(name));
  }
  return dirs;
}

// The entries of path whose extension (from the last ".") is ext.
Result<std::vector<std::string>> collectFiles(const std::string& path, std::string_view ext) {
  auto names = file::ReadDirNames(path);
  if (!names) return names;
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    if (file::Ext(name) == ext) out.push_back(file::Join(path, name));
  }
  return out;
}

// Makes a file's data durable.
Error syncFile(const std::string& path) {
  auto fd = file::OpenRegular(path, O_RDONLY);
  if (!fd) return fd.error();
  Error err;
  if (::fsync(*fd) != 0) err = file::PathError("sync", path, errno);
  ::close(*fd);
  return err;
}

// Makes every file and directory below root, and root itself, durable.
Error syncTree(const std::string& root) {
  return file::Walk(root, [](const std::string& path, const file::FileInfo& info) -> Error {
    if (info.IsDir()) return file::SyncDir(path);
    if (info.IsRegular()) return syncFile(path);
    return Error();
  });
}

// Removes path and everything below it; nothing there is no failure.
Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("remove {}: {}", path, ec.message());
  return Error();
}

}  // namespace

std::optional<std::string> CurrentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size_t(size > 0 ? size : 16384), '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

Command NewCommand() {
  Command c;
  c.Stderr = &std::cerr;
  c.Stdout = &std::cout;
  c.Stdin = &std::cin;
  c.batchSize = defaultBatchSize;
  c.concurrency = int(pool::Processors());
  return c;
}

int LogFileBufferSize(int batchSize) {
  const int64_t size = int64_t(batchSize) * 12;
  return int(std::clamp<int64_t>(size, 4096, 131072));
}

Error Command::Run(const std::vector<std::string>& args) {
  std::string dataDir, walDir;
  flagset::FlagSet fs("buildtsi", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  const int processors = Processors ? Processors() : int(pool::Processors());
  fs.StringVar(&dataDir, "datadir", "", "data directory");
  fs.StringVar(&walDir, "waldir", "", "WAL directory");
  fs.IntVar(&concurrency, "concurrency", processors,
            "Number of workers to dedicate to shard index building. Defaults to the number of processors.");
  fs.StringVar(&databaseFilter, "database", "", "optional: database name");
  fs.StringVar(&retentionFilter, "retention", "", "optional: retention policy");
  fs.StringVar(&shardFilter, "shard", "", "optional: shard id");
  fs.BoolVar(&compactSeriesFile, "compact-series-file", false,
             "optional: compact existing series file. Do not rebuilt index.");
  fs.Int64Var(&maxLogFileSize, "max-log-file-size", 1 << 20, "optional: maximum log file size");
  fs.Uint64Var(&maxCacheSize, "max-cache-size", uint64_t(1) << 30, "optional: maximum cache size");
  fs.IntVar(&batchSize, "batch-size", defaultBatchSize,
            "optional: set the size of the batches we write to the index. Setting this can have adverse affects "
            "on performance and heap requirements");
  fs.BoolVar(&Verbose, "v", false, "verbose");
  VORN_RETURN_IF_ERROR(fs.Parse(args));

  if (!fs.Args().empty() || dataDir.empty() || walDir.empty()) {
    fs.Output() << "Usage of " << fs.Name() << ":\n";
    fs.PrintDefaults();
    return Error();
  }
  // A pool needs one worker and a batch one series.
  concurrency = std::max(concurrency, 1);
  batchSize = std::max(batchSize, 1);

  logOut_ = std::make_shared<logger::StreamOutput>(Stderr, Stderr == &std::cerr ? 2 : -1);
  Logger = logger::New(*logOut_);
  // A rebuild frees large buffers on many threads (each log compaction's
  // tables, each batch's lists), which the allocator would otherwise keep in
  // free lists of the thread that freed them; with a fixed threshold they
  // come from the system and go back to it when freed.
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  return run(dataDir, walDir);
}

size_t Command::threads() const {
  const size_t processors = Processors ? size_t(std::max(Processors(), 1)) : pool::Processors();
  return std::min(size_t(std::max(concurrency, 1)), processors);
}

Error Command::isRoot() {
  std::optional<std::string> user = CurrentUser ? CurrentUser() : std::nullopt;
  if (!user || *user != "root") return Error();
  for (const char* line : kRootWarning) *Stdout << line << '\n';
  *Stdout << "Are you sure you want to continue? (y/N): " << std::flush;
  std::string line;
  if (Stdin == nullptr || !std::getline(*Stdin, line)) line.clear();
  std::string word;
  std::istringstream(line) >> word;
  for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!word.starts_with('y')) return NewError("operation aborted");
  return Error();
}

Error Command::run(const std::string& dataDir, const std::string& walDir) {
  VORN_RETURN_IF_ERROR(isRoot());
  if (compactSeriesFile) {
    if (!retentionFilter.empty()) return NewError("cannot specify retention policy when compacting series file");
    if (!shardFilter.empty()) return NewError("cannot specify shard ID when compacting series file");
  }
  auto dbs = listDirs(dataDir);
  if (!dbs) return dbs.error();
  for (const std::string& name : *dbs) {
    if (!databaseFilter.empty() && name != databaseFilter) continue;
    if (compactSeriesFile) {
      VORN_RETURN_IF_ERROR(compactDatabaseSeriesFile(name, file::Join(dataDir, name)));
    } else {
      VORN_RETURN_IF_ERROR(processDatabase(name, file::Join(dataDir, name), file::Join(walDir, name)));
    }
  }
  return Error();
}

Error Command::processDatabase(const std::string& dbName, const std::string& dataDir, const std::string& walDir) {
  Logger.Info("Rebuilding database", {logger::String("name", dbName)});
  tsdb::SeriesFile sfile(file::Join(dataDir, "_series"));
  sfile.Logger = Logger;
  sfile.WithOpenConcurrency(int(threads()));
  VORN_RETURN_IF_ERROR(sfile.Open());
  // Every worker has ended before the series file closes: the retention
  // policies run one after another and each waits for its pool.
  Error err = [&]() -> Error {
    auto rps = listDirs(dataDir);
    if (!rps) return rps.error();
    for (const std::string& name : *rps) {
      if (name == "_series") continue;
      if (!retentionFilter.empty() && name != retentionFilter) continue;
      VORN_RETURN_IF_ERROR(
          processRetentionPolicy(&sfile, dbName, name, file::Join(dataDir, name), file::Join(walDir, name)));
    }
    return Error();
  }();
  Error cerr = sfile.Close();
  return err ? err : cerr;
}

Error Command::processRetentionPolicy(tsdb::SeriesFile* sfile, const std::string& dbName, const std::string& rpName,
                                      const std::string& dataDir, const std::string& walDir) {
  Logger.Info("Rebuilding retention policy", {logger::Database(dbName), logger::RetentionPolicy(rpName)});
  auto names = listDirs(dataDir);
  if (!names) return names.error();
  std::vector<shard> shards;
  for (const std::string& name : *names) {
    if (!shardFilter.empty() && name != shardFilter) continue;
    std::optional<uint64_t> id = parseShardID(name);
    if (!id) continue;
    shards.push_back({*id, name});
  }

  if (shards.empty()) return Error();

  // Each worker takes the next shard by the counter; after the first
  // failure no worker takes another, and Wait returns once all have ended.
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  const size_t workers = pool::BoundedWorkers(concurrency, shards.size());
  pool::WorkerPool pool(workers, workers);
  if (Error err = pool.StartError()) return err;
  pool::TaskGroup group(pool);
  const auto indexShard = IndexShardFunc ? IndexShardFunc : IndexShard;
  // The shards rebuilt at once share the threads.
  limiter::Fixed tokens(threads());
  std::mutex walReads;
  const ShardWorkers shardWorkers{threads(), &tokens, &walReads};
  for (size_t w = 0; w < workers; ++w) {
    group.Go([&]() -> Error {
      while (!failed.load()) {
        const uint32_t i = next.fetch_add(1);
        if (i >= shards.size()) break;
        const shard& s = shards[i];
        logger::Logger log =
            Logger.With({logger::Database(dbName), logger::RetentionPolicy(rpName), logger::Shard(s.ID)});
        Error err = indexShard(sfile, file::Join(dataDir, s.Path), file::Join(walDir, s.Path), maxLogFileSize,
                               maxCacheSize, batchSize, log, Verbose, shardWorkers);
        if (err) {
          failed.store(true);
          return err;
        }
      }
      return Error();
    });
  }
  return group.Wait();
}

// ---- Series file compaction -------------------------------------------------

void Command::print(std::string_view text) {
  std::lock_guard lock(*outMu_);
  *Stdout << text;
}

Result<std::vector<std::string>> Command::seriesFilePartitionPaths(const std::string& path) {
  tsdb::SeriesFile sfile(path);
  sfile.Logger = Logger;
  if (Error err = sfile.Open()) return Fail(err);
  std::vector<std::string> paths;
  for (tsdb::SeriesPartition* p : sfile.Partitions()) paths.push_back(p->Path());
  if (Error err = sfile.Close()) return Fail(err);
  return paths;
}

Error Command::compactDatabaseSeriesFile(const std::string& dbName, const std::string& path) {
  (void)dbName;
  const std::string sfilePath = file::Join(path, "_series");
  auto paths = seriesFilePartitionPaths(sfilePath);
  if (!paths) return paths.error();

  pool::BlockingQueue<std::string> queue(paths->size());
  for (const std::string& p : *paths) queue.Push(p);
  queue.Close();
  const size_t workers = pool::BoundedWorkers(concurrency, paths->size());
  pool::WorkerPool pool(workers, workers);
  if (Error err = pool.StartError()) return err;
  pool::TaskGroup group(pool);
  for (size_t w = 0; w < workers; ++w) {
    group.Go([&]() -> Error {
      while (std::optional<std::string> p = queue.TryPop()) VORN_RETURN_IF_ERROR(compactSeriesFilePartition(*p));
      return Error();
    });
  }
  VORN_RETURN_IF_ERROR(group.Wait());

  // Each partition's index is written anew from its rewritten segments.
  // The new files are built side by side, then swapped in one after
  // another in partition order, each followed by its line. A failure stops
  // there, as a walk over the partitions would: the files built for the
  // partitions after it are removed unused.
  tsdb::SeriesFile sfile(sfilePath);
  VORN_RETURN_IF_ERROR(sfile.Open());
  Error err = [&]() -> Error {
    const std::vector<tsdb::SeriesPartition*> parts = sfile.Partitions();
    // Set for every partition whose build ran.
    std::vector<std::optional<Error>> built(parts.size());
    (void)pool::ForEachIndex(parts.size(), databaseWorkers(), [&](size_t i) {
      built[i] = tsdb::SeriesPartitionCompactor().Build(parts[i]);
      return *built[i];
    });
    for (size_t i = 0; i < parts.size(); ++i) {
      Error perr = *built[i] ? *built[i] : tsdb::SeriesPartitionCompactor().Swap(parts[i]);
      if (perr) {
        for (size_t j = i + 1; j < parts.size(); ++j) {
          if (built[j]) (void)file::RemoveIfExists(parts[j]->CompactingIndexPath());
        }
        return perr;
      }
      print(fmt::format("compacted  {}\n", parts[i]->Path()));
    }
    return Error();
  }();
  Error cerr = sfile.Close();
  return err ? err : cerr;
}

size_t Command::databaseWorkers() const {
  return size_t(std::clamp<int64_t>(concurrency, 1, int64_t(pool::Processors())));
}

Error Command::compactSeriesFilePartition(const std::string& path) {
  print(fmt::format("processing partition for {}\n", format::Quote(path)));
  std::optional<int> id = parsePartitionID(file::Base(path));
  if (!id) return Errorf("cannot parse partition id from path: {}", path);

  tsdb::SeriesPartition p(*id, path, nullptr);
  if (Error err = p.Open()) return Errorf("cannot open partition: path={} err={}", path, err.message());
  const std::string indexPath = file::Join(path, "index");

  std::vector<std::string> segments;
  Error err = [&]() -> Error {
    const tsdb::SeriesIndex* index = p.Index();
    auto isDeleted = [index](uint64_t sid) { return index->IsDeleted(sid) || index->FindOffsetByID(sid) == 0; };
    for (const auto& seg : p.Segments()) {
      print(fmt::format("processing segment {} {}\n", format::Quote(seg->Path()), seg->ID()));
      const std::string tmp = seg->Path() + ".tmp";
      VORN_RETURN_IF_ERROR(seg->CompactToPath(tmp, isDeleted));
      VORN_RETURN_IF_ERROR(syncFile(tmp));
      segments.push_back(seg->Path());
    }
    return Error();
  }();
  Error cerr = p.Close();
  if (err) return err;
  if (cerr) return cerr;

  // The index points into the old segments: it goes, durably, before the
  // first rewritten segment takes an old one's place.
  print(fmt::format("removing index file {}\n", indexPath));
  VORN_RETURN_IF_ERROR(file::RemoveIfExists(indexPath));
  VORN_RETURN_IF_ERROR(file::SyncDir(path));

  for (const std::string& seg : segments) {
    const std::string tmp = seg + ".tmp";
    print(fmt::format("renaming new segment {} to {}\n", format::Quote(tmp), format::Quote(seg)));
    struct stat st;
    if (::lstat(tmp.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (Error rerr = RenameSegmentFunc ? RenameSegmentFunc(tmp, seg) : file::RenameFile(tmp, seg)) {
      return Errorf("serious failure. Please rebuild index and series file: {}", rerr.message());
    }
  }
  return Error();
}

// ---- Shard index rebuild ------------------------------------------------------

Result<std::vector<std::string>> collectTSMFiles(const std::string& path) { return collectFiles(path, ".tsm"); }

Result<std::vector<std::string>> collectWALFiles(const std::string& path) {
  if (path.empty()) return Fail(file::PathError("stat", path, ENOENT));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(file::PathError("stat", path, errno));
  return collectFiles(path, ".wal");
}

namespace {

// The keys of a TSM file, read from its mapped index batch by batch; the
// index's pages go once the keys on them are handed over.
class tsmSource final : public keySource {
 public:
  explicit tsmSource(std::unique_ptr<tsm1::TSMReader> r) : r_(std::move(r)), n_(r_->KeyCount()) {}
  int count() const override { return n_; }
  void seriesKeys(int begin, int end, std::vector<std::string_view>* out) const override {
    const size_t from = out->size();
    r_->KeysAt(begin, end, out);
    for (size_t i = from; i < out->size(); ++i) (*out)[i] = tsm1::SeriesAndFieldFromCompositeKey((*out)[i]).first;
  }
  void doneBefore(int pos) override {
    // A release every so many keys: each is a call into the kernel.
    if (pos - released_ < kReleaseKeys) return;
    r_->ReleaseIndexBefore(pos);
    released_ = pos;
  }
  Error close() override { return r_->Close(); }

 private:
  static constexpr int kReleaseKeys = 1 << 16;
  std::unique_ptr<tsm1::TSMReader> r_;
  const int n_;
  int released_ = 0;
};

// The keys of the WAL, ascending, as a cache replayed from its segments
// would hold them: views of the key set, or of the cache's keys when the
// segments hold deletes of time ranges.
class walSource final : public keySource {
 public:
  explicit walSource(std::unique_ptr<walKeySet> set) : set_(std::move(set)), keys_(set_->TakeKeys()) {}
  explicit walSource(std::vector<std::string> keys) : owned_(std::move(keys)) {
    keys_.assign(owned_.begin(), owned_.end());
  }
  int count() const override { return int(keys_.size()); }
  void seriesKeys(int begin, int end, std::vector<std::string_view>* out) const override {
    for (int i = begin; i < end; ++i) out->push_back(tsm1::SeriesAndFieldFromCompositeKey(keys_[size_t(i)]).first);
  }

 private:
  std::unique_ptr<walKeySet> set_;
  std::vector<std::string> owned_;
  std::vector<std::string_view> keys_;
};

// Queues the keys of the TSM file at path. A file that cannot be opened
// fails the run; one without a readable TSM structure is skipped with a
// warning.
void addTSMFile(batchPipeline& pipe, const std::string& path, const logger::Logger& log) {
  auto f = tsm1::OSFile::Open(path);
  if (!f) {
    pipe.fail(f.error());
    return;
  }
  auto opened = tsm1::NewTSMReader(std::move(*f), {tsm1::WithIndexPagesReleased()});
  if (!opened) {
    pipe.defer([&log, path, err = opened.error()] {
      log.Warn("Unable to read, skipping", {logger::String("path", path), logger::Err(err)});
    });
    return;
  }
  pipe.add(std::make_unique<tsmSource>(std::move(*opened)));
}

}  // namespace

Error IndexTSMFile(tsdb::Index* index, const std::string& path, int batchSize, const logger::Logger& log,
                   bool verboseLogging) {
  const indexSink sink(index);
  batchPipeline pipe(sink, batchSize, 1, nullptr, log, verboseLogging);
  addTSMFile(pipe, path, log);
  return pipe.finish();
}

namespace {

// The keys of the WAL segments, as the cache that replaying them fills
// holds them; the segments are read, never changed. The values are only
// kept where a delete of a time range needs them.
Result<std::unique_ptr<keySource>> walKeys(std::vector<std::string> files, uint64_t maxCacheSize,
                                           const logger::Logger& log) {
  // Segments that cannot be scanned are replayed into a cache, which
  // reports what is wrong with them.
  const Result<bool> ranged = walHasRangeDeletes(files);
  tsm1::CacheLoader loader = tsm1::NewCacheLoader(std::move(files));
  loader.Repair = false;
  loader.WithLogger(log);
  if (ranged && !*ranged) {
    auto set = std::make_unique<walKeySet>(maxCacheSize);
    if (Error err = loader.Load(*set)) return Fail(err);
    return std::unique_ptr<keySource>(std::make_unique<walSource>(std::move(set)));
  }
  std::shared_ptr<tsm1::Cache> cache = tsm1::NewCache(maxCacheSize);
  if (Error err = loader.Load(*cache)) return Fail(err);
  return std::unique_ptr<keySource>(std::make_unique<walSource>(cache->Keys()));
}

// The keys of a shard's WAL as the run takes them after the TSM files':
// the failure that stops it there, else the keys (none without a WAL
// directory).
struct walRead {
  Error err;
  std::unique_ptr<keySource> keys;
};

walRead readWAL(const std::string& walDir, uint64_t maxCacheSize, const logger::Logger& log) {
  auto walFiles = collectWALFiles(walDir);
  if (!walFiles) {
    if (walFiles.error().Is(file::ErrNotExist)) return {};
    return {walFiles.error(), nullptr};
  }
  log.Info("Building cache from wal files");
  auto keys = walKeys(std::move(*walFiles), maxCacheSize, log);
  if (!keys) return {keys.error(), nullptr};
  log.Info("Iterating over cache");
  return {Error(), std::move(*keys)};
}

// Builds the index in tmpPath and, once it is complete and durable, moves it
// to indexPath.
Error buildIndex(tsdb::SeriesFile* sfile, const std::string& dataDir, const std::string& walDir,
                 const std::string& tmpPath, const std::string& indexPath, int64_t maxLogFileSize,
                 uint64_t maxCacheSize, int batchSize, const logger::Logger& log, bool verboseLogging,
                 ShardWorkers workers) {
  std::unique_ptr<tsi1::Index> idx = tsi1::NewIndex(
      sfile, "",
      {tsi1::WithPath(tmpPath), tsi1::WithMaximumLogFileSize(maxLogFileSize), tsi1::DisableFsync(),
       tsi1::WithLogFileBufferSize(LogFileBufferSize(batchSize)), tsi1::WithParallelism(int(workers.workers))});
  idx->WithLogger(log);
  log.Info("Opening tsi index in temporary location", {logger::String("path", tmpPath)});
  VORN_RETURN_IF_ERROR(idx->Open());
  // Closed on every way out; a second close after the explicit one does
  // nothing.
  struct closer {
    tsi1::Index* idx;
    ~closer() { (void)idx->Close(); }
  } closeOnExit{idx.get()};

  auto tsmFiles = collectTSMFiles(dataDir);
  if (!tsmFiles) return tsmFiles.error();
  log.Info("Iterating over tsm files");
  {
    // With several workers the WAL is read while the TSM files' keys are
    // indexed, on a worker of its own (it holds a token like a batch, and
    // the shards' WAL reads take turns); what its reading logs is kept and
    // logged where one worker would log it, after every TSM file's keys.
    // One worker reads it after them.
    logger::BufferOutput walLog;
    std::optional<walRead> wal;
    std::jthread walReader;
    const indexSink sink(idx.get());
    batchPipeline pipe(sink, batchSize, workers.workers, workers.tokens, log, verboseLogging);
    if (workers.workers > 1) {
      walReader = std::jthread([&] {
        std::unique_lock<std::mutex> turn;
        if (workers.walReads != nullptr) turn = std::unique_lock(*workers.walReads);
        if (workers.tokens != nullptr) workers.tokens->Take();
        wal = readWAL(walDir, maxCacheSize, log.To(walLog));
        if (workers.tokens != nullptr) workers.tokens->Release();
      });
    }
    for (const std::string& path : *tsmFiles) {
      if (pipe.stopped()) break;
      pipe.defer([&log, &path] { log.Info("Processing tsm file", {logger::String("path", path)}); });
      addTSMFile(pipe, path, log);
    }
    if (walReader.joinable()) {
      walReader.join();
      pipe.defer([&log, &walLog] { log.WriteEntries(walLog.Text()); });
    } else {
      // What the WAL's reading logs follows every TSM file's keys.
      pipe.drain();
      if (!pipe.stopped()) wal = readWAL(walDir, maxCacheSize, log);
    }
    if (wal && !pipe.stopped()) {
      if (wal->err) {
        pipe.fail(std::move(wal->err));
      } else if (wal->keys) {
        pipe.add(std::move(wal->keys));
      }
    }
    VORN_RETURN_IF_ERROR(pipe.finish());
  }

  log.Info("compacting index");
  idx->Compact();
  idx->Wait();
  log.Info("Closing tsi index");
  VORN_RETURN_IF_ERROR(idx->Close());

  // The log files were written without syncing: the whole directory is made
  // durable before it is put in place, and the shard directory after.
  VORN_RETURN_IF_ERROR(syncTree(tmpPath));
  log.Info("Moving tsi to permanent location");
  return file::RenameFile(tmpPath, indexPath);
}

}  // namespace

Error IndexShard(tsdb::SeriesFile* sfile, const std::string& dataDir, const std::string& walDir,
                 int64_t maxLogFileSize, uint64_t maxCacheSize, int batchSize, const logger::Logger& log,
                 bool verboseLogging, ShardWorkers workers) {
  log.Info("Rebuilding shard");
  const std::string indexPath = file::Join(dataDir, "index");
  log.Info("Checking index path", {logger::String("path", indexPath)});
  struct stat st;
  if (::stat(indexPath.c_str(), &st) == 0) {
    log.Info("tsi1 index already exists, skipping", {logger::String("path", indexPath)});
    return Error();
  }
  // A status that cannot be read is no proof of absence.
  if (errno != ENOENT) return file::PathError("stat", indexPath, errno);

  log.Info("Opening shard");
  const std::string tmpPath = file::Join(dataDir, ".index");
  log.Info("Cleaning up partial index from previous run, if any");
  VORN_RETURN_IF_ERROR(removeAll(tmpPath));

  return buildIndex(sfile, dataDir, walDir, tmpPath, indexPath, maxLogFileSize, maxCacheSize, batchSize, log,
                    verboseLogging, workers);
}

}  // namespace vorn::buildtsi
