/*
 * Runs one partition of the index: a directory of log files and index files, named in order by a
 * manifest. Open() loads the manifest and its files, and reads then work on a retained file set,
 * which keeps its files open until it is released. Writes append to the active log under a shared
 * hold of mu_, and a log that is full or refuses writes is rotated under an exclusive one.
 * Background tasks compact rotated logs to level 1 and merge index files upward, swapping the file
 * set and manifest under mu_. Close() stops and joins those tasks before it closes files.
 */
#include "tsdb/index/tsi1/partition.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/errors/scope_exit.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/errors.h"

namespace vorn::tsi1 {

Partition::Partition(tsdb::SeriesFile* sfile, std::string path) : sfile_(sfile), path_(std::move(path)) {}

// A second Close() after an explicit one does little: the signals fire once, and the file set left
// behind by the first is empty.
Partition::~Partition() { (void)Close(); }

void Partition::WithLogger(const logger::Logger& l) { logger_ = l.With({logger::String("index", "tsi")}); }

std::string Partition::filePath(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

std::string Partition::ManifestPath() const { return filePath(ManifestFileName); }

// ---- Open ---------------------------------------------------------------------

Error Partition::Open() {
  std::unique_lock lock(mu_);
  if (opened_) return ErrPartitionAlreadyOpen;
  Error err = open();
  if (err) {
    // Nothing opened stays open.
    if (fileSet_) (void)fileSet_->Close();
    // Without the reset a failed open would leave closed files in place for RetainFileSet() to
    // hand out.
    fileSet_.reset();
    activeLogFile_.reset();
    return err;
  }
  // Set on success alone, so an open that failed may be tried again, while a closed partition
  // cannot be reopened.
  opened_ = true;
  // The variant without locking, since mu_ is still held here.
  compact();
  return Error();
}

Error Partition::open() {
  id_ = std::string(file::Base(path_));
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(id_.data(), id_.data() + id_.size(), n);
  // The whole name has to be read as a number: "12a" parses as 12 but stops before the end and is
  // refused.
  if (ec != std::errc() || end != id_.data() + id_.size() || id_.empty()) {
    return Errorf("{}: partition directory name \"{}\" is not a decimal number", path_, id_);
  }

  if (!readOnly) {
    std::error_code mkErr;
    std::filesystem::create_directories(path_, mkErr);
    if (mkErr) return file::PathError("mkdir", path_, mkErr.value());
  }

  tsi1::Manifest m;
  auto read = ReadManifestFile(ManifestPath());
  if (read) {
    m = std::move(read->first);
    manifestSize_ = read->second;
  } else if (read.error().Is(file::ErrNotExist)) {
    // A directory without a manifest starts out empty. Nothing is written yet;
    // prependActiveLogFile() writes the first manifest, and a read-only partition writes none.
    m = NewManifest(ManifestPath());
    manifestSize_ = 0;
  } else {
    return read.error();
  }
  if (Error err = m.Validate()) return err;

  levels_ = m.Levels;
  levelCompacting_.assign(levels_.size(), false);

  Files files;
  Error err = openFiles(m, &files);
  // The set is made before the error is looked at, because Open() closes the files already opened
  // through fileSet_.
  fileSet_ = NewFileSet(&levels_, sfile_, std::move(files));
  if (err) return err;
  // New files count on from the highest ID in use: after 7 the next log gets 8.
  seq_ = fileSet_->MaxID();

  if (!readOnly) {
    // Has to come before the new log is made. The manifest m does not name that log, so a later
    // sweep would delete it.
    if (Error derr = deleteNonManifestFiles(m)) return derr;
    if (!activeLogFile_) {
      if (Error perr = prependActiveLogFile()) return perr;
    }
  }
  return buildSeriesSet();
}

Result<std::shared_ptr<LogFile>> Partition::openLogFile(const std::string& path) {
  auto f = std::make_shared<LogFile>(sfile_, path);
  // The settings are applied before the open, which already replays the log.
  f->SetNoSync(nosync);
  f->SetBufferSize(logbufferSize);
  f->SetInlineSeriesFile(inlineSeriesFile);
  if (Error err = readOnly ? f->OpenReadOnly() : f->Open()) return Fail(err);
  // A damaged end does not fail the open: the entries before the offset are kept, and the warning
  // tells how many bytes were dropped.
  if (f->Replayed().ignored > 0) {
    logger_.Warn("Log file ends in a damaged or cut entry", {logger::String("path", path),
                                                            logger::Int64("offset", f->Replayed().offset),
                                                            logger::Int64("dropped_bytes", f->Replayed().ignored)});
  }
  return f;
}

// Keeps the manifest's order, newest file first. After an error the files opened so far stay in
// `files`, for the caller to close.
Error Partition::openFiles(const tsi1::Manifest& m, Files* files) {
  for (const std::string& name : m.Files) {
    const std::string path = filePath(name);
    if (name.ends_with(IndexFileExt)) {
      auto f = NewIndexFile(sfile_);
      f->SetPath(path);
      if (Error err = f->Open()) return err;
      files->push_back(std::move(f));
    } else if (name.ends_with(LogFileExt)) {
      auto f = openLogFile(path);
      if (!f) return f.error();
      // The first log below the size limit, so the newest such one, takes further writes. If none
      // qualifies, open() makes a new log.
      if (!activeLogFile_ && (*f)->Size() < MaxLogFileSize) activeLogFile_ = *f;
      files->push_back(std::move(*f));
    }
  }
  return Error();
}

// Removes what the manifest does not name, such as the output of a compaction that ended before
// the manifest was replaced.
Error Partition::deleteNonManifestFiles(const tsi1::Manifest& m) const {
  DIR* d = ::opendir(path_.c_str());
  if (d == nullptr) return file::PathError("open", path_, errno);
  Error first;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == ManifestFileName || m.HasFile(name)) continue;
    // Only the partition's own kinds of files go; anything else that sits
    // in the directory is left alone.
    if (!IsPartitionFileName(name) && name != ManifestTmpFileName) continue;
    const std::string path = filePath(name);
    struct stat st;
    // lstat does not follow links, so a symbolic link with a matching name is skipped like a
    // directory.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // One failure does not stop the sweep; the first error is kept and returned at the end.
    if (::unlink(path.c_str()) != 0 && !first) first = file::PathError("remove", path, errno);
  }
  if (::closedir(d) != 0 && !first) first = file::PathError("close", path_, errno);
  return first;
}

// Makes a new log the active one and puts it in front of the file set. The caller holds mu_
// exclusively.
Error Partition::prependActiveLogFile() {
  const int64_t id = seq_ + 1;
  auto f = openLogFile(filePath(FormatLogFileName(id)));
  if (!f) return f.error();
  // The number is taken after the log has opened, so a failed attempt does not use it up.
  seq_ = id;
  activeLogFile_ = *f;
  fileSet_ = fileSet_->PrependLogFile(*f);
  // Manifest() lists the files of fileSet_, so the write has to follow the prepend.
  auto n = Manifest().Write();
  if (!n) return n.error();
  manifestSize_ = *n;
  return Error();
}

// Works out the live series by going through the files from oldest to newest, so that newer files
// overrule older ones. A series added in an old file and dropped in a newer one ends up absent;
// one dropped first and added again later ends up present.
Error Partition::buildSeriesSet() {
  std::shared_ptr<FileSet> fs = fileSet_;
  fs->Retain();
  auto ss = tsdb::NewSeriesIDSet();
  Error err;
  const Files& files = fs->Files();
  for (auto it = files.rbegin(); it != files.rend() && !err; ++it) {
    auto tomb = (*it)->TombstoneSeriesIDSet();
    if (!tomb) {
      err = tomb.error();
      break;
    }
    // Tombstones go first within a file, so a series that the same file also adds stays in the
    // set.
    ss->Diff(**tomb);
    auto added = (*it)->SeriesIDSet();
    if (!added) {
      err = added.error();
      break;
    }
    ss->Merge(std::vector<const tsdb::SeriesIDSet*>{added->get()});
  }
  fs->Release();
  if (err) return err;
  // The old set is replaced only after the whole walk, so an error leaves it as it was.
  seriesIDSet_ = std::move(ss);
  return Error();
}

// ---- Close ----------------------------------------------------------------------

Error Partition::Close() {
  // Fires the signals once, however often Close() is called. From here on new readers are refused,
  // no compaction is planned, and a running one can stop early.
  std::call_once(once_, [this] {
    closing_.Fire();
    compactionInterrupt_->Fire();
  });
  // Runs without mu_, since a task needs that lock to count itself out. Joining afterwards also
  // covers the steps a task makes after its count has dropped.
  Wait();
  joinTasks(true);
  std::shared_ptr<FileSet> fs;
  {
    // The lock covers the swap alone. A write retains the file set first and takes mu_ second, so
    // waiting for readers with mu_ held could block both sides for good.
    std::unique_lock lock(mu_);
    fs = std::move(fileSet_);
    fileSet_ = NewFileSet(&levels_, sfile_, Files{});
    activeLogFile_.reset();
  }
  if (!fs) return Error();
  // Each file waits for its readers; the last failure is reported.
  Error last;
  for (const auto& f : fs->Files()) {
    if (Error err = f->Close()) last = err;
  }
  return last;
}

void Partition::Wait() const {
  while (CurrentCompactionN() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int Partition::CurrentCompactionN() const {
  // Planning adds to the counter under the exclusive lock, so the shared one keeps this from
  // reading it halfway through a planning pass.
  std::shared_lock lock(mu_);
  return currentCompactionN_.load();
}

// ---- State ----------------------------------------------------------------------

Result<std::shared_ptr<FileSet>> Partition::RetainFileSet() const {
  // Returns a hold that the caller has to release, or hand on to an iterator. The check without
  // the lock refuses new readers as soon as Close() begins.
  if (closing_.Fired()) return Fail(tsdb::ErrIndexClosing);
  std::shared_lock lock(mu_);
  if (!fileSet_) return Fail(tsdb::ErrIndexClosing);
  // Retained under the lock, so Close() or a compaction cannot take the set away between reading
  // the pointer and holding it.
  fileSet_->Retain();
  return fileSet_;
}

int64_t Partition::NextSequence() {
  std::unique_lock lock(mu_);
  return ++seq_;
}

// Takes no lock, because its callers here already hold mu_ exclusively. The files are listed by
// base name in the set's order, which the next open relies on.
tsi1::Manifest Partition::Manifest() const {
  tsi1::Manifest m;
  m.Levels = levels_;
  if (fileSet_) {
    for (const auto& f : fileSet_->Files()) m.Files.push_back(std::string(file::Base(f->Path())));
  }
  m.Version = version_;
  m.path = ManifestPath();
  return m;
}

int Partition::FileN() const {
  std::shared_lock lock(mu_);
  return fileSet_ ? int(fileSet_->Files().size()) : 0;
}

void Partition::SetFieldSet(std::shared_ptr<tsdb::MeasurementFieldSet> fs) {
  std::unique_lock lock(mu_);
  fieldset_ = std::move(fs);
}

std::shared_ptr<tsdb::MeasurementFieldSet> Partition::FieldSet() const {
  std::unique_lock lock(mu_);
  return fieldset_;
}

int64_t Partition::ManifestSize() const {
  std::shared_lock lock(mu_);
  return manifestSize_;
}

std::shared_ptr<LogFile> Partition::ActiveLogFile() const {
  std::shared_lock lock(mu_);
  return activeLogFile_;
}

int64_t Partition::bytes() const {
  std::shared_lock lock(mu_);
  int64_t b = 221 + int64_t(path_.size() + id_.size());
  if (activeLogFile_) b += activeLogFile_->bytes();
  if (fileSet_) b += fileSet_->bytes();
  b += seriesIDSet_->Bytes();
  if (fieldset_) b += fieldset_->Bytes();
  b += int64_t(16 * levels_.size() + levelCompacting_.size());
  return b;
}

// ---- Reads ----------------------------------------------------------------------

template <typename Fn>
auto Partition::withFileSet(Fn&& fn) const -> decltype(fn(std::declval<const FileSet&>())) {
  // The hold ends before the result is returned, so fn must not give back anything that points
  // into the files.
  auto fs = RetainFileSet();
  if (!fs) return Fail(fs.error());
  auto out = fn(**fs);
  (*fs)->Release();
  return out;
}

// An error from fn ends the walk and is returned. The name views memory of the retained files, so
// fn has to copy a name it wants to keep.
Error Partition::ForEachMeasurementName(const std::function<Error(std::string_view)>& fn) const {
  auto fs = RetainFileSet();
  if (!fs) return fs.error();
  Error err;
  if (auto itr = (*fs)->MeasurementIterator()) {
    while (const MeasurementElem* e = itr->Next()) {
      if ((err = fn(e->Name()))) break;
    }
  }
  (*fs)->Release();
  return err;
}

Result<bool> Partition::MeasurementHasSeries(std::string_view name) const {
  return withFileSet([&](const FileSet& fs) -> Result<bool> {
    for (const auto& f : fs.Files()) {
      // One file that reports a series settles the answer, so the rest are not asked.
      if (f->MeasurementHasSeries(*seriesIDSet_, name)) return true;
    }
    return false;
  });
}

// The hold is handed on with the iterator, so on success there is no release here. Without
// measurements the hold is released at once and the result is a null pointer, not an error.
Result<std::unique_ptr<tsdb::MeasurementIterator>> Partition::MeasurementIterator() const {
  auto fs = RetainFileSet();
  if (!fs) return Fail(fs.error());
  auto itr = (*fs)->MeasurementIterator();
  if (!itr) {
    (*fs)->Release();
    return std::unique_ptr<tsdb::MeasurementIterator>();
  }
  return newFileSetMeasurementIterator(*fs, NewTSDBMeasurementIteratorAdapter(std::move(itr)));
}

Result<bool> Partition::MeasurementExists(std::string_view name) const {
  return withFileSet([&](const FileSet& fs) -> Result<bool> {
    auto m = fs.Measurement(name);
    // A measurement that was dropped still has an element, marked deleted, until compaction clears
    // it away, so finding one is not enough.
    return m != nullptr && !m->Deleted();
  });
}

Result<std::vector<std::string>> Partition::MeasurementNamesByRegex(const vornql::Regex& re) const {
  std::vector<std::string> out;
  Error err = ForEachMeasurementName([&](std::string_view name) {
    if (vornql::MatchString(re, name)) out.emplace_back(name);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

// As in MeasurementIterator(), the hold goes along with the iterator; the error path has to
// release it itself.
Result<tsdb::SeriesIDIteratorPtr> Partition::MeasurementSeriesIDIterator(std::string_view name) const {
  auto fs = RetainFileSet();
  if (!fs) return Fail(fs.error());
  auto itr = (*fs)->MeasurementSeriesIDIterator(name);
  if (!itr) {
    (*fs)->Release();
    return Fail(itr.error());
  }
  return newFileSetSeriesIDIterator(*fs, std::move(*itr));
}

Result<Sketches> Partition::MeasurementsSketches() const {
  return withFileSet([](const FileSet& fs) { return fs.MeasurementsSketches(); });
}

Result<Sketches> Partition::SeriesSketches() const {
  return withFileSet([](const FileSet& fs) { return fs.SeriesSketches(); });
}

Error Partition::StoredSketchesError(bool measurements) const {
  auto fs = RetainFileSet();
  if (!fs) return fs.error();
  Error err = (*fs)->StoredSketchesError(measurements);
  (*fs)->Release();
  return err;
}

Result<bool> Partition::HasTagKey(std::string_view name, std::string_view key) const {
  return withFileSet([&](const FileSet& fs) -> Result<bool> { return fs.HasTagKey(name, key); });
}

Result<bool> Partition::HasTagValue(std::string_view name, std::string_view key, std::string_view value) const {
  return withFileSet([&](const FileSet& fs) -> Result<bool> { return fs.HasTagValue(name, key, value); });
}

// Returns null both when the partition is closing and when there are no keys, so a caller cannot
// tell the two apart.
std::unique_ptr<tsdb::TagKeyIterator> Partition::TagKeyIterator(std::string_view name) const {
  auto fs = RetainFileSet();
  if (!fs) return nullptr;
  auto itr = (*fs)->TagKeyIterator(name);
  if (!itr) {
    (*fs)->Release();
    return nullptr;
  }
  return newFileSetTagKeyIterator(*fs, NewTSDBTagKeyIteratorAdapter(std::move(itr)));
}

std::unique_ptr<tsdb::TagValueIterator> Partition::TagValueIterator(std::string_view name,
                                                                    std::string_view key) const {
  auto fs = RetainFileSet();
  if (!fs) return nullptr;
  auto itr = (*fs)->TagValueIterator(name, key);
  if (!itr) {
    (*fs)->Release();
    return nullptr;
  }
  return newFileSetTagValueIterator(*fs, NewTSDBTagValueIteratorAdapter(std::move(itr)));
}

Result<tsdb::SeriesIDIteratorPtr> Partition::TagKeySeriesIDIterator(std::string_view name,
                                                                    std::string_view key) const {
  auto fs = RetainFileSet();
  if (!fs) return Fail(fs.error());
  auto itr = (*fs)->TagKeySeriesIDIterator(name, key);
  if (!itr) {
    (*fs)->Release();
    return Fail(itr.error());
  }
  return newFileSetSeriesIDIterator(*fs, std::move(*itr));
}

Result<tsdb::SeriesIDIteratorPtr> Partition::TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                                      std::string_view value) const {
  auto fs = RetainFileSet();
  if (!fs) return Fail(fs.error());
  auto itr = (*fs)->TagValueSeriesIDIterator(name, key, value);
  if (!itr) {
    (*fs)->Release();
    return Fail(itr.error());
  }
  return newFileSetSeriesIDIterator(*fs, std::move(*itr));
}

Result<std::optional<StringSet>> Partition::MeasurementTagKeysByExpr(std::string_view name,
                                                                     const vornql::ExprPtr& expr) const {
  return withFileSet([&](const FileSet& fs) { return fs.MeasurementTagKeysByExpr(name, expr); });
}

Error Partition::ForEachMeasurementTagKey(std::string_view name,
                                          const std::function<Error(std::string_view)>& fn) const {
  auto fs = RetainFileSet();
  if (!fs) return fs.error();
  Error err;
  if (auto itr = (*fs)->TagKeyIterator(name)) {
    while (const TagKeyElem* e = itr->Next()) {
      if ((err = fn(e->Key()))) break;
    }
  }
  (*fs)->Release();
  return err;
}

}  // namespace vorn::tsi1

namespace vorn::tsi1 {

namespace {

// "kb_per_sec": the bytes over the elapsed seconds, truncated, in KiB.
int64_t KBPerSec(int64_t bytes, std::chrono::nanoseconds elapsed) {
  // For example, 3,000,000 bytes in two seconds are 1,500,000 a second, which gives 1464. An
  // elapsed time of zero gives 0 instead of a division by zero.
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (secs <= 0) return 0;
  // A rate beyond what the integer holds is clamped rather than converted.
  const double rate = double(bytes) / secs;
  // Converting a double that is too large for the integer is undefined in C++; 9.2e18 lies just
  // below the limit of int64_t.
  if (rate >= 9.2e18) return int64_t(9.2e18) / 1024;
  return int64_t(rate) / 1024;
}


}  // namespace

std::string joinIntSlice(std::span<const int64_t> ints, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < ints.size(); ++i) {
    if (i > 0) s += sep;
    s += std::to_string(ints[i]);
  }
  return s;
}

// ---- Writes ---------------------------------------------------------------------

Result<std::vector<uint64_t>> Partition::createSeriesListIfNotExists(std::span<const std::string_view> names,
                                                                     std::span<const models::Tags> tagsSlice,
                                                                     std::span<const uint64_t> known) {
  // An empty batch succeeds even on a read-only or closing partition, as it is answered before
  // those checks.
  if (names.empty() && tagsSlice.empty()) return std::vector<uint64_t>{};
  if (names.size() != tagsSlice.size()) {
    return Fail(Errorf("uneven batch, partition {} sent {} names and {} tags", id_, names.size(), tagsSlice.size()));
  }
  if (readOnly) return Fail(Wrapf(ErrPartitionReadOnly, "partition {}", path_));
  // The retained set keeps the active log from being closed under the write, even if another
  // thread rotates it right after the lock below is dropped.
  auto fs = RetainFileSet();
  if (!fs) return Fail(fs.error());
  ScopeExit release([&] { (*fs)->Release(); });

  Result<std::vector<uint64_t>> ids;
  {
    // Shared, so several writers may use the log at once, while a rotation, which needs the lock
    // exclusively, waits until they are done.
    std::shared_lock lock(mu_);
    if (!activeLogFile_) return Fail(tsdb::ErrIndexClosing);
    ids = activeLogFile_->AddSeriesList(seriesIDSet_.get(), names, tagsSlice, known);
  }
  if (!ids) return ids;
  // Called after the lock's scope has ended, because it takes mu_ itself.
  if (Error err = CheckLogFile()) return Fail(err);
  return ids;
}

// Collects tombstones for the measurement's live keys and values, its series and its name, and
// hands them to the log in a single call. It goes on to the measurement's tombstone even if no key
// or series was found.
Error Partition::DropMeasurement(std::string_view name) {
  if (readOnly) return Wrapf(ErrPartitionReadOnly, "partition {}", path_);
  auto retained = RetainFileSet();
  if (!retained) return retained.error();
  const FileSet& fs = **retained;
  ScopeExit release([&] { fs.Release(); });

  // The entries view the names of the retained files' elements.
  std::vector<LogEntry> entries;
  if (auto kitr = fs.TagKeyIterator(name)) {
    while (const TagKeyElem* k = kitr->Next()) {
      if (!k->Deleted()) {
        LogEntry& e = entries.emplace_back();
        e.Flag = LogEntryTagKeyTombstoneFlag;
        e.Name = name;
        e.Key = k->Key();
      }
      // The values of a deleted key may still be live.
      if (auto vitr = k->TagValueIterator()) {
        while (const TagValueElem* v = vitr->Next()) {
          if (v->Deleted()) continue;
          LogEntry& e = entries.emplace_back();
          e.Flag = LogEntryTagValueTombstoneFlag;
          e.Name = name;
          e.Key = k->Key();
          e.Value = v->Value();
        }
      }
    }
  }

  std::vector<uint64_t> dropped;
  auto sitr = fs.MeasurementSeriesIDIterator(name);
  if (!sitr) return sitr.error();
  if (*sitr) {
    Error err;
    while (true) {
      auto elem = (*sitr)->Next();
      if (!elem) {
        err = elem.error();
        break;
      }
      if (elem->SeriesID == 0) break;
      dropped.push_back(elem->SeriesID);
      LogEntry& e = entries.emplace_back();
      e.Flag = LogEntrySeriesTombstoneFlag;
      e.SeriesID = elem->SeriesID;
    }
    // The iterator is closed before either error is returned, and an error from the walk takes
    // precedence over one from closing.
    Error cerr = (*sitr)->Close();
    if (err) return err;
    if (cerr) return cerr;
  }

  LogEntry& m = entries.emplace_back();
  m.Flag = LogEntryMeasurementTombstoneFlag;
  m.Name = name;

  {
    std::shared_lock lock(mu_);
    if (!activeLogFile_) return tsdb::ErrIndexClosing;
    if (Error err = activeLogFile_->Writes(entries)) return err;
  }
  // The dropped series leave the partition's set, so that they count no
  // longer and are written again when they are created anew.
  for (uint64_t id : dropped) seriesIDSet_->Remove(id);
  return CheckLogFile();
}

// The span views the by-value parameter, which lives until the call returns.
Error Partition::DropSeries(uint64_t seriesID) { return DropSeriesList(std::span(&seriesID, 1)); }

Error Partition::DropSeriesList(std::span<const uint64_t> seriesIDs) {
  if (seriesIDs.empty()) return Error();
  if (readOnly) return Wrapf(ErrPartitionReadOnly, "partition {}", path_);
  auto fs = RetainFileSet();
  if (!fs) return fs.error();
  ScopeExit release([&] { (*fs)->Release(); });
  {
    std::shared_lock lock(mu_);
    if (!activeLogFile_) return tsdb::ErrIndexClosing;
    if (Error err = activeLogFile_->DeleteSeriesIDList(seriesIDs)) return err;
  }
  for (uint64_t id : seriesIDs) seriesIDSet_->Remove(id);
  return CheckLogFile();
}

// ---- Rotation ---------------------------------------------------------------------

Error Partition::CheckLogFile() {
  {
    // This runs after each write, so the common case gets by with the shared lock. checkLogFile()
    // repeats the test under the exclusive lock, as another thread may have rotated the log in
    // between.
    std::shared_lock lock(mu_);
    if (!activeLogFile_ ||
        (activeLogFile_->Size() < MaxLogFileSize && !activeLogFile_->RefusesWrites())) {
      return Error();
    }
  }
  std::unique_lock lock(mu_);
  return checkLogFile();
}

Error Partition::checkLogFile() {
  // A log that refuses writes after a failed one is rotated too: its
  // entries are still read and compacted, and writes go on in a new log.
  if (readOnly || closing_.Fired() || !activeLogFile_ ||
      (activeLogFile_->Size() < MaxLogFileSize && !activeLogFile_->RefusesWrites())) {
    return Error();
  }
  // Kept for the task, since prependActiveLogFile() replaces activeLogFile_. The old log stays in
  // the file set and is read until its compaction replaces it.
  std::shared_ptr<LogFile> old = activeLogFile_;
  if (Error err = prependActiveLogFile()) return err;

  // Counted before the thread starts, so that Wait() cannot miss a compaction that is about to
  // run.
  currentCompactionN_.fetch_add(1);
  startTask([this, old] {
    compactLogFile(old);
    {
      std::unique_lock lock(mu_);
      currentCompactionN_.fetch_sub(1);
    }
    // Follows the locked block, as it takes mu_ itself. The new index file may complete a group
    // that level 1 can merge.
    Compact();
  });
  return Error();
}

// Lets compactionFault, when it is set, make a chosen step of a compaction fail; otherwise there
// is no error.
Error Partition::fault(CompactionStep step, int level) const {
  return compactionFault ? compactionFault(step, level) : Error();
}

Error Partition::createOutput(const std::string& path, int level, std::unique_ptr<bufio::FileSink>* out) const {
  if (Error err = fault(CompactionStep::kCreate, level)) return err;
  // O_TRUNC empties a file that an earlier attempt left under the same name.
  auto f = bufio::FileSink::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f) return f.error();
  *out = std::move(*f);
  return Error();
}

// Puts the new file in the place of the old ones, in memory and then in the manifest; the caller
// holds mu_ exclusively. If the manifest cannot be written, both callers return before they remove
// the old files, which the manifest on disk still names.
Error Partition::replaceFiles(const Files& oldFiles, std::shared_ptr<File> newFile, int level) {
  fileSet_ = fileSet_->MustReplace(oldFiles, std::move(newFile));
  if (Error err = fault(CompactionStep::kManifest, level)) return err;
  auto n = Manifest().Write();
  if (!n) return n.error();
  manifestSize_ = *n;
  return Error();
}

// Turns a rotated log into an index file of level 1. The steps run in a fixed order: write and
// close the output, open it as an index file, swap it in, and only then close and delete the log.
// An error before the swap leaves the log in the file set.
void Partition::compactLogFile(std::shared_ptr<LogFile> logFile) {
  if (closing_.Fired()) return;
  std::shared_ptr<pool::Signal> interrupt;
  {
    std::unique_lock lock(mu_);
    // Copied under the lock because DisableCompactions() replaces the pointer; this task keeps the
    // signal it started with.
    interrupt = compactionInterrupt_;
  }
  const auto start = std::chrono::steady_clock::now();
  const int64_t id = logFile->ID();
  Assert(id != 0, "cannot parse log file id: {}", logFile->Path());

  auto [log, end] = logger::NewOperation(logger_, "TSI log compaction", "tsi1_compact_log_file",
                                         {logger::Int64("tsi1_log_file_id", id)});
  ScopeExit logEnd(end);

  // The index file takes over the log's ID instead of a new sequence number.
  const std::string path = filePath(FormatIndexFileName(id, 1));
  std::unique_ptr<bufio::FileSink> out;
  if (Error err = createOutput(path, 1, &out)) {
    log.Error("Cannot create index file", {logger::Err(err)});
    return;
  }

  int64_t n = 0;
  Error err = fault(CompactionStep::kCompact, 1);
  if (!err) {
    // The files older than the log, which the compaction reads for what a
    // drop of a measurement in the log hides; held while it runs.
    Files older;
    {
      std::shared_lock lock(mu_);
      // Chosen and retained under the same lock, so that no other compaction can close these files
      // in between.
      older = fileSet_->FilesOlderThan(logFile);
      older.Retain();
    }
    err = logFile->CompactTo(out.get(), levels_[1].M, levels_[1].K, interrupt.get(), &n, older);
    older.Release();
  }
  if (err) {
    log.Error("Cannot compact log file", {logger::Err(err), logger::String("path", logFile->Path())});
    return;
  }
  err = fault(CompactionStep::kCloseOutput, 1);
  if (!err) err = out->Close();
  if (err) {
    log.Error("Cannot close log file", {logger::Err(err)});
    return;
  }

  auto file = NewIndexFile(sfile_);
  file->SetPath(path);
  err = fault(CompactionStep::kOpen, 1);
  if (!err) err = file->Open();
  if (err) {
    log.Error("Cannot open compacted index file", {logger::Err(err), logger::String("path", path)});
    return;
  }

  {
    std::unique_lock lock(mu_);
    // Readers that retain the set from now on see the index file, while those with an earlier set
    // go on reading the log.
    err = replaceFiles(Files{logFile}, file, 1);
  }
  if (err) {
    log.Error("Cannot update manifest", {logger::Err(err)});
    return;
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  log.Info("Log file compacted", {logger::Duration("elapsed", elapsed), logger::Int64("bytes", n),
                                  logger::Int64("kb_per_sec", KBPerSec(n, elapsed))});

  err = fault(CompactionStep::kCloseOld, 1);
  // Waits for readers that still hold the log, so it runs without mu_ and before the unlink.
  if (!err) err = logFile->Close();
  if (err) {
    log.Error("Cannot close log file", {logger::Err(err)});
    return;
  }
  err = fault(CompactionStep::kRemoveOld, 1);
  // If this fails, the file is no longer in the manifest, and the next writable open sweeps it
  // away.
  if (!err && ::unlink(logFile->Path().c_str()) != 0) err = file::PathError("remove", logFile->Path(), errno);
  if (err) log.Error("Cannot remove log file", {logger::Err(err)});
}

// ---- Compactions ------------------------------------------------------------------

void Partition::Compact() {
  std::unique_lock lock(mu_);
  compact();
}

void Partition::compact() {
  // Plans at most one merge per level and starts a task for it. The caller holds mu_ exclusively,
  // which guards the flags and the file set during planning.
  if (readOnly || closing_.Fired() || !compactionsEnabled() || !fileSet_) return;
  std::shared_ptr<pool::Signal> interrupt = compactionInterrupt_;
  std::shared_ptr<FileSet> fs = fileSet_;
  fs->Retain();

  // Level 0 holds the log files, and the last level is never merged.
  for (int level = 1; level + 1 < int(levels_.size()); ++level) {
    // A level with a merge under way is skipped, so the same files are not picked twice; the task
    // plans again when it is done.
    if (levelCompacting_[size_t(level)]) continue;
    IndexFiles files = fs->LastContiguousIndexFilesByLevel(level);
    if (files.size() < size_t(MaxIndexMergeCount)) continue;
    if (files.size() > size_t(MaxIndexMergeCount)) {
      // Keeps the files at the end, which are the oldest. Of five files with a limit of two, the
      // first three are dropped from this merge and wait for a later one.
      files.erase(files.begin(), files.end() - MaxIndexMergeCount);
    }
    // The task's own hold: the files outlive the set planned from. So do
    // the older files, which the merge reads for what a drop of a
    // measurement in the two hides.
    IndexFiles older = fs->IndexFilesOlderThan(files.back());
    files.Retain();
    older.Retain();
    levelCompacting_[size_t(level)] = true;
    currentCompactionN_.fetch_add(1);
    // The task gets the signal that was current at planning, so a later DisableCompactions()
    // reaches it even if it has not begun yet.
    startTask([this, files = std::move(files), older = std::move(older), level, interrupt] {
      const bool merged = compactToLevel(files, older, level + 1, interrupt);
      {
        std::unique_lock lock(mu_);
        levelCompacting_[size_t(level)] = false;
        currentCompactionN_.fetch_sub(1);
      }
      // A failed merge plans again after a pause, so that a failure that
      // lasts retries once a second; closing ends the pause at once.
      if (!merged && closing_.WaitUntil(std::chrono::steady_clock::now() + LevelCompactionRetryPause)) return;
      Compact();
    });
  }
  // Ends the planning's own hold; the files picked stay open through the holds given to the tasks.
  fs->Release();
}

bool Partition::compactToLevel(std::vector<std::shared_ptr<IndexFile>> input, const IndexFiles& older, int level,
                               std::shared_ptr<pool::Signal> interrupt) {
  // Returns true once the merged file is in the set and the manifest, and false if the merge has
  // to be planned again. The input comes with a hold that this method releases.
  Assert(input.size() >= 2, "at least two index files are required for compaction");
  Assert(level >= 1, "cannot compact level zero");
  const IndexFiles files(input.begin(), input.end());

  auto [log, end] = logger::NewOperation(logger_, "TSI level compaction", "tsi1_compact_to_level",
                                         {logger::Int64("tsi1_level", level)});
  ScopeExit logEnd(end);
  // The hold taken by the planning goes exactly once, on every way out.
  bool held = true;
  auto release = [&] {
    if (held) {
      files.Release();
      older.Release();
    }
    held = false;
  };
  ScopeExit releaseAtEnd(release);

  (void)fault(CompactionStep::kBegin, level);
  // Checked before a sequence number is used or a file is created, so an interrupted task leaves
  // nothing behind.
  if (interrupt->Fired()) {
    log.Error("Cannot begin compaction", {logger::Err(ErrCompactionInterrupted)});
    return false;
  }

  const auto start = std::chrono::steady_clock::now();
  // A merge has several inputs and takes a fresh number. NextSequence() locks mu_, so this must
  // not run with the lock held.
  const std::string path = filePath(FormatIndexFileName(NextSequence(), level));
  std::unique_ptr<bufio::FileSink> out;
  if (Error err = createOutput(path, level, &out)) {
    log.Error("Cannot create compaction files", {logger::Err(err)});
    return false;
  }
  log.Info("Performing full compaction",
           {logger::String("src", joinIntSlice(files.IDs(), ",")), logger::String("dst", path)});

  int64_t n = 0;
  // The index is in range because compact() stops one level short of the last and passes on level
  // + 1.
  const CompactionLevel settings = levels_[size_t(level)];
  Error err = fault(CompactionStep::kCompact, level);
  if (!err) err = files.CompactTo(out.get(), sfile_, settings.M, settings.K, interrupt.get(), &n, older);
  if (err) {
    log.Error("Cannot compact index files", {logger::Err(err)});
    return false;
  }
  err = fault(CompactionStep::kCloseOutput, level);
  if (!err) err = out->Close();
  if (err) {
    log.Error("Error closing index file", {logger::Err(err)});
    return false;
  }

  auto file = NewIndexFile(sfile_);
  file->SetPath(path);
  err = fault(CompactionStep::kOpen, level);
  if (!err) err = file->Open();
  if (err) {
    log.Error("Cannot open new index file", {logger::Err(err)});
    return false;
  }

  {
    std::unique_lock lock(mu_);
    err = replaceFiles(files.Files(), file, level);
  }
  if (err) {
    log.Error("Cannot write manifest", {logger::Err(err)});
    return false;
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  log.Info("Full compaction complete",
           {logger::String("path", path), logger::Duration("elapsed", elapsed), logger::Int64("bytes", n),
            logger::Int64("kb_per_sec", KBPerSec(n, elapsed))});
  // Has to come before the loop: Close() waits for a file's holders, so with its own hold still in
  // place the task would wait for itself.
  release();

  for (const auto& f : files) {
    log.Info("Removing index file", {logger::String("path", f->Path())});
    err = fault(CompactionStep::kCloseOld, level);
    if (!err) err = f->Close();
    if (err) {
      log.Error("Cannot close index file", {logger::Err(err)});
      // Still true, since the merge itself has taken effect; false would only bring a needless
      // pause before the next planning.
      return true;
    }
    err = fault(CompactionStep::kRemoveOld, level);
    if (!err && ::unlink(f->Path().c_str()) != 0) err = file::PathError("remove", f->Path(), errno);
    if (err) {
      log.Error("Cannot remove index file", {logger::Err(err)});
      return true;
    }
  }
  return true;
}

// Calls nest: two need two EnableCompactions() before planning resumes. The first one also
// interrupts running compactions, those of logs included.
void Partition::DisableCompactions() {
  std::unique_lock lock(mu_);
  const bool wasEnabled = compactionsEnabled();
  ++compactionsDisabled_;
  if (wasEnabled && !closing_.Fired()) {
    compactionInterrupt_->Fire();
    // A fresh signal, because rotated logs are compacted even while merges are disabled and would
    // stop at once on the fired one. While closing, the fired signal is left in place.
    compactionInterrupt_ = std::make_shared<pool::Signal>();
  }
}

void Partition::EnableCompactions() {
  std::unique_lock lock(mu_);
  // A surplus call is ignored, so the counter does not fall below zero. Nothing is planned here;
  // merges start with the next Compact().
  if (!compactionsEnabled()) --compactionsDisabled_;
}

// ---- Background tasks ----------------------------------------------------------

void Partition::startTask(std::function<void()> fn) {
  // Clears away finished threads so that the list does not grow with each task. Callers hold mu_,
  // which a running task may be waiting for, so joining unfinished ones here could deadlock.
  joinTasks(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          // Stored as the last step, once fn no longer needs a lock, so joining a
                          // thread marked done takes hardly any time. A task that starts another
                          // one is not marked yet and so does not join itself.
                          done->store(true, std::memory_order_release);
                        }),
                        done});
}

void Partition::joinTasks(bool all) {
  std::vector<Task> finished;
  {
    std::lock_guard lock(tasksMu_);
    for (size_t i = 0; i < tasks_.size();) {
      if (all || tasks_[i].done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(tasks_[i]));
        // Fills the gap with the last entry and leaves i as it is, because the entry moved here
        // has not been looked at yet.
        tasks_[i] = std::move(tasks_.back());
        tasks_.pop_back();
      } else {
        ++i;
      }
    }
  }
  // Joined after tasksMu_ is released, so a task still on its way to startTask() can take that
  // lock and finish.
  for (Task& t : finished) t.thread.join();
}

}  // namespace vorn::tsi1
