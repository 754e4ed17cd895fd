/*
 * Keeps the set of open TSM files of one directory and answers key, value and cost queries over
 * it. The list behind files_ is immutable: a change builds a new sorted list and swaps the pointer
 * under mu_, so a holder of the old pointer keeps a consistent set. Work that outlasts the lock
 * takes a reference on each file first, and replace reads those references to decide whether an
 * old file can be removed at once or must go to the purger. Open fills the list, Replace exchanges
 * members of it, and Close empties it. Changes to the files also drop the cached statistics and
 * move lastModified_ on.
 */
#include "tsdb/engine/tsm1/file_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/file/walk.h"
#include "pkg/format/format.h"
#include "pkg/pool/task.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/merge_key_iterator.h"

namespace vorn::tsm1 {

namespace {

using file::PathError;

using file::UnixNano;

int64_t NowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An unsigned decimal of at most 32 bits: digits only, at least one.
std::optional<int64_t> ParseUint32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Testing after each digit keeps v far below the 64-bit limit, so the multiplication cannot
    // wrap. 4294967295 is accepted and 4294967296 is not.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return int64_t(v);
}

// A decimal integer with an optional sign, in the 64-bit range.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the allowed magnitude depends
  // on the sign.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // This is v * 10 + d > limit rearranged so that nothing overflows. For a positive number
    // ending in 8 the bound is 922337203685477579, so 9223372036854775808 is refused, while the
    // same digits ending in 7 pass.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The negation is done unsigned because the magnitude 2^63 has no positive int64_t form.
  return neg ? int64_t(0 - v) : int64_t(v);
}

// Runs fn(0) .. fn(n-1) on at most `limit` threads at once and waits for all.
void RunTasks(size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add hands each index to exactly one thread, so fn needs no lock for data that belongs
    // to its index alone.
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  // The count includes the calling thread: n = 10 with limit 4 starts three threads, and a limit
  // of 0 still gives one worker.
  const size_t workers = std::min(n, std::max<size_t>(1, limit));
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

// Holds one reference on every file of a list until destroyed.
class FileRefs {
 public:
  // Holding the list pointer as well as the references means the destructor releases exactly the
  // files taken here, even after the store has installed another list.
  explicit FileRefs(std::shared_ptr<const TSMFiles> files) : files_(std::move(files)) {
    for (const auto& f : *files_) f->Ref();
  }
  ~FileRefs() {
    for (const auto& f : *files_) f->Unref();
  }
  FileRefs(const FileRefs&) = delete;
  FileRefs& operator=(const FileRefs&) = delete;
  const TSMFiles& files() const { return *files_; }

 private:
  std::shared_ptr<const TSMFiles> files_;
};

// Orders by path text. With zero-padded names of up to nine digits per number, that is the order
// of generation, then sequence.
void SortFiles(TSMFiles& files) {
  std::sort(files.begin(), files.end(),
            [](const std::shared_ptr<TSMFile>& a, const std::shared_ptr<TSMFile>& b) { return a->Path() < b->Path(); });
}

}  // namespace

// ---- File names -----------------------------------------------------------------

std::string DefaultFormatFileName(int64_t generation, int64_t sequence) {
  // Generation 12 and sequence 3 give "000000012-000000003"; a number of more than nine digits is
  // written in full.
  return fmt::format("{:09d}-{:09d}", generation, sequence);
}

Result<FileNameParts> DefaultParseFileName(const std::string& path) {
  const std::string_view base = file::Base(path);
  auto fail = [&] { return Failf("file {} is named incorrectly", path); };
  // Cutting at the first dot lets "000000001-000000002.tsm.tmp" parse like the name without
  // ".tmp".
  const size_t dot = base.find('.');
  if (dot == std::string_view::npos) return fail();
  const std::string_view id = base.substr(0, dot);
  const size_t dash = id.find('-');
  if (dash == std::string_view::npos) return fail();
  const auto generation = ParseUint32(id.substr(0, dash));
  // The sequence is all that follows the first dash, so a second dash fails the digits-only test.
  const auto sequence = ParseUint32(id.substr(dash + 1));
  if (!generation || !sequence) return fail();
  return FileNameParts{*generation, *sequence};
}

// ---- Purger -----------------------------------------------------------------------

purger::~purger() {
  {
    // The flag is set under the mutex so that run() cannot miss it between testing it and starting
    // to wait. The lock is let go before the join, since run() needs it to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void purger::setLogger(logger::Logger log) {
  std::lock_guard lock(mu_);
  logger_ = std::move(log);
}

void purger::add(const TSMFiles& files) {
  {
    std::lock_guard lock(mu_);
    // The map is keyed by path, so adding a path that is already waiting replaces its entry.
    for (const auto& f : files) files_[f->Path()] = f;
  }
  // purge() locks mu_ itself, so it has to be called after the block above has released it.
  purge();
}

void purger::purge() {
  std::lock_guard lock(mu_);
  if (running_ || stopping_ || files_.empty()) return;
  // run() clears running_ while holding mu_, right before it returns, so the join below waits for
  // a thread that no longer needs the lock held here.
  running_ = true;
  // A task that ended leaves its thread to be joined before the next starts.
  if (task_.joinable()) task_.join();
  task_ = std::thread([this] { run(); });
}

void purger::run() {
  // The mutex is held for a whole pass over the files and given up only during the wait, so add()
  // may block while files are being closed and removed.
  std::unique_lock lock(mu_);
  for (;;) {
    for (auto it = files_.begin(); it != files_.end();) {
      TSMFile& f = *it->second;
      // A file still referenced stays in the map and is looked at again in the next pass, as is
      // one that fails to close or be removed.
      if (f.InUse()) {
        ++it;
        continue;
      }
      if (Error err = f.Close()) {
        logger_.Info("Purge: close file", {logger::Err(err)});
        ++it;
        continue;
      }
      if (Error err = f.Remove()) {
        logger_.Info("Purge: remove file", {logger::Err(err)});
        ++it;
        continue;
      }
      it = files_.erase(it);
    }
    // Emptiness is tested and running_ cleared under one lock. A concurrent add() therefore either
    // gets its files into this loop or finds running_ false and starts a new thread.
    if (files_.empty() || stopping_) {
      running_ = false;
      return;
    }
    // The wait releases mu_, so files may be added meanwhile; the next pass starts again from the
    // beginning of the map. Stopping ends the wait early.
    cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
  }
}

// ---- Construction and settings -------------------------------------------------------

FileStore::FileStore(std::string dir)
    : dir_(std::move(dir)),
      files_(std::make_shared<const TSMFiles>()),
      parseFileName_(DefaultParseFileName),
      obs_(&noObserver_),
      purger_(std::make_unique<purger>(logger::Logger())) {
  // The default allows as many concurrent opens as there are processors.
  openLimiter = std::make_shared<limiter::Fixed>(pool::Processors());
}

FileStore::~FileStore() = default;

std::unique_ptr<FileStore> NewFileStore(std::string dir) { return std::make_unique<FileStore>(std::move(dir)); }

// A null observer selects the built-in one, so obs_ can be called without a null test.
void FileStore::WithObserver(tsdb::FileStoreObserver* obs) { obs_ = obs ? obs : &noObserver_; }

void FileStore::WithParseFileNameFunc(ParseFileNameFunc fn) { parseFileName_ = std::move(fn); }

void FileStore::WithLogger(const logger::Logger& log) {
  logger_ = log.With({logger::String("service", "filestore")});
  purger_->setLogger(logger_);
  if (traceLogging_) traceLogger_ = logger_;
}

void FileStore::enableTraceLogging(bool enabled) {
  traceLogging_ = enabled;
  if (enabled) traceLogger_ = logger_;
}

// ---- Queries --------------------------------------------------------------------------

int FileStore::Count() const {
  std::shared_lock lock(mu_);
  return int(files_->size());
}

std::shared_ptr<const TSMFiles> FileStore::Files() const {
  std::shared_lock lock(mu_);
  // The caller gets the current list without references on its files; later changes to the store
  // install another list and leave this one as it is.
  return files_;
}

int64_t FileStore::CurrentGeneration() const {
  std::shared_lock lock(mu_);
  return currentGeneration_;
}

int64_t FileStore::NextGeneration() {
  std::unique_lock lock(mu_);
  // The counter is raised before it is returned. After Open has seen generation 5 as the highest,
  // the counter stands at 6 and the first call gives 7.
  return ++currentGeneration_;
}

int64_t FileStore::LastModified() const {
  std::shared_lock lock(mu_);
  return lastModified_;
}

std::vector<models::Statistic> FileStore::Statistics(const std::map<std::string, std::string>& tags) const {
  models::Statistic s;
  s.Name = "tsm1_filestore";
  s.Tags = tags;
  s.Values["diskBytes"] = stats_.DiskBytes.load();
  s.Values["numFiles"] = stats_.FileCount.load();
  return {std::move(s)};
}

std::shared_ptr<const std::vector<FileStat>> FileStore::Stats() {
  {
    std::shared_lock lock(mu_);
    if (lastFileStats_) return lastFileStats_;
  }
  std::unique_lock lock(mu_);
  // Another caller may have filled the cache between the two locks, so it is tested again before
  // the list is built.
  if (lastFileStats_) return lastFileStats_;
  // A fresh list each time: callers may still read the one handed out
  // before the last change.
  auto stats = std::make_shared<std::vector<FileStat>>();
  stats->reserve(files_->size());
  for (const auto& f : *files_) stats->push_back(f->Stats());
  lastFileStats_ = std::move(stats);
  return lastFileStats_;
}

Result<uint8_t> FileStore::Type(std::string_view key) const {
  std::shared_lock lock(mu_);
  for (const auto& f : *files_) {
    // The first file in path order that holds the key decides its type.
    if (f->Contains(key)) return f->Type(key);
  }
  return Failf("unknown type for {}", format::AsBytes(key));
}

Result<Values> FileStore::Read(std::string_view key, int64_t t) const {
  std::shared_lock lock(mu_);
  for (const auto& f : *files_) {
    if (!f->Contains(key)) continue;
    Result<Values> vals = f->Read(key, t);
    // An error ends the search as well as a non-empty result; a file that has the key but no
    // values for t lets the search go on.
    if (!vals || !vals->empty()) return vals;
  }
  return Values{};
}

Error FileStore::WalkKeys(std::string_view seek, const std::function<Error(std::string_view, uint8_t)>& fn) {
  std::shared_lock lock(mu_);
  if (files_->empty()) return Error();
  // The references are taken while the lock still keeps the list in place. After that the lock can
  // go, so a slow fn does not hold up writers and may itself call methods that lock the store.
  FileRefs refs(files_);
  std::unique_ptr<mergeKeyIterator> it = newMergeKeyIterator(refs.files(), seek);
  lock.unlock();
  while (it->Next()) {
    auto [key, typ] = it->Read();
    if (Error err = fn(key, typ)) return err;
  }
  return Error();
}

Result<std::map<std::string, uint8_t>> FileStore::Keys() {
  std::shared_lock lock(mu_);
  std::map<std::string, uint8_t> keys;
  // Here the shared lock is kept for the whole merge, which is why no references are taken.
  std::unique_ptr<mergeKeyIterator> it = newMergeKeyIterator(*files_, {});
  while (it->Next()) {
    auto [key, typ] = it->Read();
    keys.emplace(std::string(key), typ);
  }
  return keys;
}

query::IteratorCost FileStore::Cost(std::string_view key, int64_t min, int64_t max) const {
  std::shared_lock lock(mu_);
  query::IteratorCost c;
  std::vector<IndexEntry> entries;
  for (const auto& f : *files_) {
    auto [fmin, fmax] = f->TimeRange();
    // Both comparisons are strict, so a file covering 10 to 20 is left out for a query that starts
    // at 20.
    if (!(min < fmax && fmin < max)) continue;
    const std::vector<TimeRange> tombstones = f->TombstoneRange(key);
    f->ReadEntries(key, &entries);
    bool read = false;
    for (const IndexEntry& e : entries) {
      if (!(e.MaxTime > min && e.MinTime < max)) continue;
      const bool deleted = std::any_of(tombstones.begin(), tombstones.end(), [&](const TimeRange& t) {
        // A block is left out only if a single tombstone covers it whole. For a block of 10 to 20,
        // tombstones 10 to 15 and 16 to 20 do not count together.
        return t.Min <= e.MinTime && t.Max >= e.MaxTime;
      });
      if (deleted) continue;
      ++c.BlocksRead;
      c.BlockSize += e.Size;
      read = true;
    }
    // A file counts once, and only if at least one of its blocks was counted.
    if (read) ++c.NumFiles;
  }
  return c;
}

std::shared_ptr<tsm1::TSMReader> FileStore::TSMReader(const std::string& path) const {
  std::shared_lock lock(mu_);
  for (const auto& f : *files_) {
    if (f->Path() != path) continue;
    auto r = std::dynamic_pointer_cast<tsm1::TSMReader>(f);
    // The reference is taken under the lock, before a replace can find the file unused. The caller
    // has to release it; a file of another type gives null and no reference.
    if (r) r->Ref();
    return r;
  }
  return nullptr;
}

int FileStore::BlockCount(const std::string& path, int idx) const {
  // Index 0 would name the position before the first block: it counts
  // nothing.
  if (idx <= 0) return 0;
  std::shared_lock lock(mu_);
  for (const auto& f : *files_) {
    if (f->Path() != path) continue;
    std::unique_ptr<tsm1::BlockIterator> it = f->BlockIterator();
    // Next is called idx times, so index 1 reads the first block; running out of blocks gives 0.
    for (int i = 0; i < idx; ++i) {
      if (!it->Next()) return 0;
    }
    Result<IteratedBlock> b = it->Read();
    if (!b) return 0;
    Result<size_t> n = tsm1::BlockCount(b->block);
    return n ? int(std::min<size_t>(*n, size_t(std::numeric_limits<int>::max()))) : 0;
  }
  return 0;
}

Error FileStore::Free() {
  std::shared_lock lock(mu_);
  for (const auto& f : *files_) {
    if (Error err = f->Free()) return err;
  }
  return Error();
}

// The tombstone file counts towards its data file, so this figure can grow after a delete although
// the data file has not changed.
int64_t FileStore::diskBytes(TSMFile& f) {
  int64_t n = f.Size();
  TombstoneStat ts = f.TombstoneStats();
  if (ts.TombstoneExists) n += ts.Size;
  return n;
}

// The caller must hold mu_ exclusively. DiskBytes is not updated here; openFiles and replace keep
// it themselves.
void FileStore::setFilesLocked(TSMFiles files) {
  SortFiles(files);
  stats_.FileCount.store(int64_t(files.size()));
  files_ = std::make_shared<const TSMFiles>(std::move(files));
}

// ---- Open and Close -------------------------------------------------------------------

Error FileStore::Open() {
  std::unique_lock lock(mu_);
  if (dir_.empty()) return Error();
  if (!openLimiter) return NewError("cannot open FileStore without an OpenLimiter (is EngineOptions.OpenLimiter set?)");

  DIR* d = ::opendir(dir_.c_str());
  if (!d) return PathError("open", dir_, errno);
  std::vector<std::string> tsmNames;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the loop body may set it.
  for (errno = 0; struct dirent* e = ::readdir(d); errno = 0) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = file::Join(dir_, name);
    if (EndsWith(name, ".tmp") && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A snapshot directory "<n>.tmp": later snapshots number above it.
      const size_t dot = name.find('.');
      // A second dot marks a temporary data file such as "000000001-000000001.tsm.tmp" rather than
      // a snapshot. With "3.tmp" present, the next snapshot becomes "4.tmp".
      if (name.find('.', dot + 1) == std::string::npos) {
        if (auto n = ParseInt(std::string_view(name).substr(0, dot)); n && *n > currentTempDirID_) {
          currentTempDirID_ = *n;
        }
      }
    }
    if (EndsWith(name, fmt::format(".{}", TSMFileExtension))) tsmNames.push_back(name);
  }
  // Saved at once, since closedir may overwrite errno.
  const int listErr = errno;
  ::closedir(d);
  if (listErr != 0) return PathError("readdirent", dir_, listErr);
  std::sort(tsmNames.begin(), tsmNames.end());

  std::vector<std::pair<std::string, OSFile>> pending;
  pending.reserve(tsmNames.size());
  for (const std::string& name : tsmNames) {
    std::string path = file::Join(dir_, name);
    Result<FileNameParts> parts = parseFileName_(path);
    if (!parts) return parts.error();
    // Keeps the counter above each generation found: a file of generation 5 raises it to 6.
    if (parts->generation >= currentGeneration_) currentGeneration_ = parts->generation + 1;
    Result<OSFile> f = OSFile::Open(path);
    if (!f) return Errorf("error opening file {}: {}", path, f.error().message());
    pending.emplace_back(std::move(path), std::move(*f));
  }

  // Starts from a copy of the current list, so files that are already open stay in the store.
  TSMFiles files(*files_);
  int64_t maxLM = 0;
  Error err = openFiles(pending, &files, &maxLM);
  const bool added = files.size() > files_->size();
  // The list is installed before the error is looked at, so files taken in before a failure remain
  // in the store and are closed by Close.
  setFilesLocked(std::move(files));
  if (err) return err;

  if (!added) {
    // When no file was added, the directory's own modification time stands in for that of the
    // newest file.
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) return PathError("stat", dir_, errno);
    lastModified_ = UnixNano(st.st_mtim);
  } else {
    lastModified_ = maxLM;
  }
  return Error();
}

// Workers open the files and queue one result each; the calling thread alone takes results and
// changes *files and *maxLM, so those need no lock. Results arrive in the order of completion, and
// setFilesLocked sorts them later.
Error FileStore::openFiles(std::vector<std::pair<std::string, OSFile>>& pending, TSMFiles* files, int64_t* maxLM) {
  struct opened {
    std::unique_ptr<tsm1::TSMReader> reader;
    Error err;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<opened> results;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  const size_t n = pending.size();

  auto openOne = [&](size_t id) {
    const std::string& path = pending[id].first;
    // The token is held for the whole open, so stores given the same limiter share one bound.
    openLimiter->Take();
    const auto start = std::chrono::steady_clock::now();
    const tsmReaderOption opts[] = {WithMadviseWillNeed(tsmMMAPWillNeed)};
    Result<std::unique_ptr<tsm1::TSMReader>> r = NewTSMReader(std::move(pending[id].second), opts);
    logger_.Info("Opened file", {logger::String("path", path), logger::Uint64("id", id),
                                 logger::Duration("duration", std::chrono::steady_clock::now() - start)});
    opened res;
    if (r) {
      (*r)->WithObserver(obs_);
      res.reader = std::move(*r);
    } else {
      logger_.Error("Cannot read corrupt tsm file, renaming",
                    {logger::String("path", path), logger::Uint64("id", id), logger::Err(r.error())});
      (void)pending[id].second.Close();
      const std::string bad = fmt::format("{}.{}", path, BadTSMFileExtension);
      if (Error rerr = file::RenameFile(path, bad)) {
        logger_.Error("Cannot rename corrupt tsm file",
                      {logger::String("path", path), logger::Uint64("id", id), logger::Err(rerr)});
        res.err = Errorf("cannot rename corrupt file {}: {}", path, rerr.message());
      } else {
        // An unreadable file is reported even when the rename worked, so Open fails either way.
        res.err = Errorf("cannot read corrupt file {}: {}", path, r.error().message());
      }
    }
    openLimiter->Release();
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(res));
    }
    cv.notify_one();
  };
  auto worker = [&] {
    // The flag is looked at before each file, not during one, so a file already started is
    // finished and its result queued.
    for (size_t i = next.fetch_add(1); i < n && !stop.load(); i = next.fetch_add(1)) openOne(i);
  };

  std::vector<std::thread> workers;
  // No files means no threads; otherwise there is at least one, and no more than there are files.
  const size_t count = std::min(n, std::max<size_t>(1, openLimiter->Capacity()));
  workers.reserve(count);
  for (size_t w = 0; w < count; ++w) workers.emplace_back(worker);

  Error err;
  for (size_t received = 0; received < n && !err; ++received) {
    opened res;
    {
      std::unique_lock lock(mu);
      // The wait ends because each of the n files yields exactly one result and stop is set only
      // after this loop.
      cv.wait(lock, [&] { return !results.empty(); });
      res = std::move(results.front());
      results.pop_front();
    }
    if (res.err) {
      err = res.err;
      break;
    }
    *maxLM = std::max(*maxLM, res.reader->LastModified());
    stats_.DiskBytes.fetch_add(diskBytes(*res.reader));
    files->push_back(std::shared_ptr<TSMFile>(std::move(res.reader)));
  }
  // After a failure, the tasks running finish their file and the rest are
  // not started; whatever they opened is closed.
  stop.store(true);
  // The workers use locals of this call, so they must end before it returns. Once they are joined,
  // the remaining results can be read without mu.
  for (std::thread& t : workers) t.join();
  for (opened& res : results) {
    if (res.reader) (void)res.reader->Close();
  }
  return err;
}

Error FileStore::Close() {
  std::shared_ptr<const TSMFiles> files;
  {
    std::unique_lock lock(mu_);
    // The list is taken out under the lock and closed outside it, so queries see an empty store
    // instead of waiting. Each file is closed even if an earlier one fails, and the first error is
    // returned.
    files = std::exchange(files_, std::make_shared<const TSMFiles>());
    lastFileStats_.reset();
    stats_.FileCount.store(0);
  }
  Error first;
  for (const auto& f : *files) {
    Error err = f->Close();
    if (err && !first) first = err;
  }
  return first;
}

// ---- Deletes and Apply ----------------------------------------------------------------

Error FileStore::Delete(const std::vector<std::string>& keys) {
  return DeleteRange(keys, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

Error FileStore::DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) {
  std::shared_ptr<TSMFiles> touched = std::make_shared<TSMFiles>();
  std::shared_lock lock(mu_);
  for (const auto& f : *files_) {
    if (f->OverlapsTimeRange(min, max)) touched->push_back(f);
  }
  if (touched->empty()) return Error();
  // The references keep the files open while the batches use them, also
  // when a replace retires them meanwhile. They are taken before the lock
  // is let go: a replace in between would see the files unused and close
  // them under the batches.
  FileRefs refs(touched);
  lock.unlock();
  const size_t n = touched->size();
  std::vector<std::unique_ptr<BatchDeleter>> batches(n);
  for (size_t i = 0; i < n; ++i) batches[i] = (*touched)[i]->BatchDelete();

  // Rolls back every batch from `from` on; committed batches are left alone.
  auto rollbackFrom = [&](size_t from) {
    for (size_t i = from; i < n; ++i) (void)batches[i]->Rollback();
  };

  std::vector<Error> errs(n);
  // Each task writes only its own slot of errs, so the vector needs no lock. All deletes must
  // succeed before the first commit.
  RunTasks(n, n, [&](size_t i) { errs[i] = batches[i]->DeleteRange(keys, min, max); });
  for (const Error& e : errs) {
    if (e) {
      // One failed delete undoes the batches that succeeded too, and the error returned is that of
      // the first failing file in list order.
      rollbackFrom(0);
      return e;
    }
  }
  // Commits one at a time, so that a failing commit leaves the files after
  // it unchanged.
  size_t committed = 0;
  Error err;
  for (; committed < n; ++committed) {
    if ((err = batches[committed]->Commit())) break;
  }
  // The counter stops at the batch that failed. If batch 2 of 5 fails, 0 and 1 stay committed, and
  // 3 and 4 are rolled back.
  if (err) rollbackFrom(committed + 1);
  batches.clear();
  // Without a commit no file has changed, so the time and the cached statistics stay as they are.
  if (committed > 0) {
    std::unique_lock lock(mu_);
    lastModified_ = NowNano();
    lastFileStats_.reset();
  }
  return err;
}

Error FileStore::Apply(const std::function<Error(TSMFile&)>& fn) {
  Error last;
  {
    // The shared lock is held until the last fn returns. An fn that calls a method taking the lock
    // exclusively would wait for itself.
    std::shared_lock lock(mu_);
    const TSMFiles& files = *files_;
    std::mutex mu;
    RunTasks(files.size(), pool::Processors(), [&](size_t i) {
      TSMFile& f = *files[i];
      f.Ref();
      Error err = fn(f);
      f.Unref();
      if (err) {
        std::lock_guard l(mu);
        // A failure does not stop the other files; of several errors, the one stored last is
        // returned.
        last = err;
      }
    });
  }
  // A shared lock cannot be turned into an exclusive one, so the first is released before this one
  // is taken. The time moves on even after an error, since other files may have been changed.
  std::unique_lock lock(mu_);
  lastModified_ = NowNano();
  lastFileStats_.reset();
  return last;
}

// ---- Replace ------------------------------------------------------------------------

Error FileStore::Replace(const std::vector<std::string>& oldFiles, const std::vector<std::string>& newFiles) {
  return replace(oldFiles, newFiles, nullptr);
}

Error FileStore::ReplaceWithCallback(const std::vector<std::string>& oldFiles,
                                     const std::vector<std::string>& newFiles,
                                     const std::function<void(const TSMFiles&)>& updatedFn) {
  return replace(oldFiles, newFiles, updatedFn);
}

// New files are renamed and opened without the exclusive lock, so queries go on during the slow
// part. The lock is then held from retiring the old files until the new list is in place, so a
// query sees either the old set or the new one.
Error FileStore::replace(const std::vector<std::string>& oldFiles, const std::vector<std::string>& newFiles,
                         const std::function<void(const TSMFiles&)>& updatedFn) {
  if (oldFiles.empty() && newFiles.empty()) return Error();
  int64_t maxTime;
  {
    std::shared_lock lock(mu_);
    maxTime = lastModified_;
  }

  // First phase: give the new files their final names and open them.
  TSMFiles updated;
  // Readers of a failed call are never installed: they are closed, and the
  // files keep their final names.
  auto abandon = [&](Error err) {
    for (const auto& r : updated) (void)r->Close();
    return err;
  };
  const std::string tsmTmp = fmt::format("{}.{}", TSMFileExtension, TmpTSMFileExtension);
  for (const std::string& name : newFiles) {
    const bool isTmp = EndsWith(name, tsmTmp);
    if (!isTmp && !EndsWith(name, TSMFileExtension)) continue;
    // The observer is asked before the rename, so its refusal leaves this file under its temporary
    // name.
    if (Error err = obs_->FileFinishing(name)) return abandon(err);
    std::string final = name;
    if (isTmp) {
      // Drops the four characters of ".tmp": "000000002-000000001.tsm.tmp" becomes
      // "000000002-000000001.tsm".
      final = name.substr(0, name.size() - 4);
      if (Error err = file::RenameFile(name, final)) return abandon(err);
    }
    // Undoes the rename of the current file only. If that fails as well, its error is returned in
    // place of the first one.
    auto renameBack = [&](Error err) {
      if (isTmp) {
        if (Error rerr = file::RenameFile(final, name)) return abandon(rerr);
      }
      return abandon(err);
    };
    Result<OSFile> f = OSFile::Open(final);
    if (!f) return renameBack(f.error());
    struct stat st {};
    if (::fstat(f->fd(), &st) == 0) {
      const int64_t mt = UnixNano(st.st_mtim);
      // Collects the newest modification time among the new files, starting from the store's own.
      if (maxTime == 0 || mt > maxTime) maxTime = mt;
    }
    const tsmReaderOption opts[] = {WithMadviseWillNeed(tsmMMAPWillNeed)};
    Result<std::unique_ptr<tsm1::TSMReader>> r = NewTSMReader(std::move(*f), opts);
    if (!r) return renameBack(r.error());
    (*r)->WithObserver(obs_);
    updated.push_back(std::shared_ptr<TSMFile>(std::move(*r)));
  }

  // Runs without mu_ held and before the list changes: the readers are open, but queries do not
  // see them yet.
  if (updatedFn) updatedFn(updated);

  // Second phase: retire the old files and install the new list. A failure
  // stops the retiring; the list is still rebuilt from the files that were
  // not retired, and those retired so far go to the purger.
  std::unique_lock lock(mu_);
  TSMFiles candidates = updated;
  candidates.insert(candidates.end(), files_->begin(), files_->end());
  TSMFiles active, inuse;
  Error err;
  for (const auto& f : candidates) {
    // After the first error the remaining files are kept without a look at their names.
    if (err) {
      active.push_back(f);
      continue;
    }
    const std::string path = f->Path();
    // Names are compared as plain text, so an old file must be given exactly as its Path() spells
    // it; a name that matches nothing is ignored.
    if (std::find(oldFiles.begin(), oldFiles.end(), path) == oldFiles.end()) {
      active.push_back(f);
      continue;
    }
    const TombstoneStat ts = f->TombstoneStats();
    // The observer hears of the data file and its tombstone before either is touched, so its error
    // can still keep the file in the list.
    err = obs_->FileUnlinking(path);
    if (!err && ts.TombstoneExists) err = obs_->FileUnlinking(ts.Path);
    if (err) {
      active.push_back(f);
      continue;
    }
    // References are taken under mu_ by the methods here, so a file found unused under the
    // exclusive lock gains no new user from them before it is closed.
    if (!f->InUse()) {
      err = f->Close();
      if (!err) err = f->Remove();
      // A file that failed to close or be removed is not kept: the purger
      // tries again.
      if (err) inuse.push_back(f);
      continue;
    }
    // Current users go on reading through their open view. The new name no longer ends in the data
    // extension, so a later Open does not load the file again.
    err = f->Rename(fmt::format("{}.{}", path, TmpTSMFileExtension));
    if (err) {
      active.push_back(f);
      continue;
    }
    if (ts.TombstoneExists) err = file::RemoveIfExists(ts.Path);
    // Reached even when removing the tombstone failed: the file has been renamed by then, so it
    // goes to the purger and not back into the list.
    inuse.push_back(f);
  }

  purger_->add(inuse);

  if (maxTime <= lastModified_) {
    // The time must rise with each replace, even if the new files are older. With 500 stored and
    // 400 as the newest file, it becomes 501; at the largest value it stays put.
    maxTime = lastModified_ == std::numeric_limits<int64_t>::max() ? lastModified_ : lastModified_ + 1;
  }
  lastModified_ = maxTime;
  lastFileStats_.reset();
  int64_t bytes = 0;
  for (const auto& f : active) bytes += diskBytes(*f);
  // The sum is computed afresh instead of adjusted, so tombstones written since the last count are
  // included.
  stats_.DiskBytes.store(bytes);
  setFilesLocked(std::move(active));
  return err;
}

// ---- Snapshots ----------------------------------------------------------------------

Result<std::string> FileStore::CreateSnapshot() {
  traceLogger_.Info("Creating snapshot", {logger::String("dir", dir_)});
  std::unique_lock lock(mu_);
  // The references keep the purger from removing these files while they are being linked without
  // the lock.
  FileRefs refs(files_);
  // Raised under the exclusive lock, so two snapshots made at the same time get different
  // directories.
  ++currentTempDirID_;
  const std::string path = file::Join(dir_, fmt::format("{}.{}", currentTempDirID_, TmpTSMFileExtension));
  lock.unlock();

  // mkdir fails if the name exists, so a snapshot does not mix with files left in an older
  // directory.
  if (::mkdir(path.c_str(), 0777) != 0) return Fail(PathError("mkdir", path, errno));
  if (Error err = MakeSnapshotLinks(path, refs.files())) {
    std::error_code ec;
    // This deletes only the links made so far; the store's own files keep their names and
    // contents.
    std::filesystem::remove_all(path, ec);
    if (ec) {
      return Failf("CreateSnapshot() failed to create links and failed to remove temporary direcotry {}: {}", path,
                   ec.message());
    }
    return Fail(err);
  }
  return path;
}

// Hard links share the data instead of copying it, so a snapshot costs little and keeps its
// contents when the store later removes its own names. It also means destPath must be on the same
// file system. The first failure returns with earlier links in place, and CreateSnapshot clears
// them away.
Error FileStore::MakeSnapshotLinks(const std::string& destPath, const TSMFiles& files) {
  for (const auto& f : files) {
    const std::string path = f->Path();
    const std::string link = file::Join(destPath, file::Base(path));
    if (::link(path.c_str(), link.c_str()) != 0) {
      const Error err = Errorf("link {} {}: {}", path, link, file::ErrnoText(errno));
      return Errorf("error creating tsm hard link: {}", format::AsQuoted{err.message()});
    }
    const TombstoneStat ts = f->TombstoneStats();
    if (!ts.TombstoneExists) continue;
    const std::string tlink = file::Join(destPath, file::Base(ts.Path));
    if (::link(ts.Path.c_str(), tlink.c_str()) != 0) {
      const Error err = Errorf("link {} {}: {}", ts.Path, tlink, file::ErrnoText(errno));
      return Errorf("error creating tombstone hard link: {}", format::AsQuoted{err.message()});
    }
  }
  return Error();
}

}  // namespace vorn::tsm1
