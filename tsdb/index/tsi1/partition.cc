#include "tsdb/index/tsi1/partition.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/file/file.h"
#include "tsdb/errors.h"

namespace vorn::tsi1 {

namespace {

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Partition::Partition(tsdb::SeriesFile* sfile, std::string path) : sfile_(sfile), path_(std::move(path)) {}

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
    fileSet_.reset();
    activeLogFile_.reset();
    return err;
  }
  opened_ = true;
  return Error();
}

Error Partition::open() {
  id_ = BaseName(path_);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(id_.data(), id_.data() + id_.size(), n);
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
  fileSet_ = NewFileSet(&levels_, sfile_, std::move(files));
  if (err) return err;
  seq_ = fileSet_->MaxID();

  if (!readOnly) {
    if (Error derr = deleteNonManifestFiles(m)) return derr;
    if (!activeLogFile_) {
      if (Error perr = prependActiveLogFile()) return perr;
    }
  }
  return buildSeriesSet();
}

Result<std::shared_ptr<LogFile>> Partition::openLogFile(const std::string& path) {
  auto f = std::make_shared<LogFile>(sfile_, path);
  f->SetNoSync(nosync);
  f->SetBufferSize(logbufferSize);
  if (Error err = readOnly ? f->OpenReadOnly() : f->Open()) return Fail(err);
  if (f->Replayed().ignored > 0) {
    logger_.Warn("Log file ends in a damaged or cut entry", {logger::String("path", path),
                                                            logger::Int64("offset", f->Replayed().offset),
                                                            logger::Int64("dropped_bytes", f->Replayed().ignored)});
  }
  return f;
}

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
      if (!activeLogFile_ && (*f)->Size() < MaxLogFileSize) activeLogFile_ = *f;
      files->push_back(std::move(*f));
    }
  }
  return Error();
}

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
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0 && !first) first = file::PathError("remove", path, errno);
  }
  if (::closedir(d) != 0 && !first) first = file::PathError("close", path_, errno);
  return first;
}

Error Partition::prependActiveLogFile() {
  const int64_t id = seq_ + 1;
  auto f = openLogFile(filePath(FormatLogFileName(id)));
  if (!f) return f.error();
  seq_ = id;
  activeLogFile_ = *f;
  fileSet_ = fileSet_->PrependLogFile(*f);
  auto n = Manifest().Write();
  if (!n) return n.error();
  manifestSize_ = *n;
  return Error();
}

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
  seriesIDSet_ = std::move(ss);
  return Error();
}

// ---- Close ----------------------------------------------------------------------

Error Partition::Close() {
  std::call_once(once_, [this] {
    closing_.Fire();
    compactionInterrupt_->Fire();
  });
  Wait();
  std::shared_ptr<FileSet> fs;
  {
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
  std::shared_lock lock(mu_);
  return currentCompactionN_.load();
}

// ---- State ----------------------------------------------------------------------

Result<std::shared_ptr<FileSet>> Partition::RetainFileSet() const {
  if (closing_.Fired()) return Fail(tsdb::ErrIndexClosing);
  std::shared_lock lock(mu_);
  if (!fileSet_) return Fail(tsdb::ErrIndexClosing);
  fileSet_->Retain();
  return fileSet_;
}

int64_t Partition::NextSequence() {
  std::unique_lock lock(mu_);
  return ++seq_;
}

tsi1::Manifest Partition::Manifest() const {
  tsi1::Manifest m;
  m.Levels = levels_;
  if (fileSet_) {
    for (const auto& f : fileSet_->Files()) m.Files.push_back(BaseName(f->Path()));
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
  auto fs = RetainFileSet();
  if (!fs) return Fail(fs.error());
  auto out = fn(**fs);
  (*fs)->Release();
  return out;
}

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
      if (f->MeasurementHasSeries(*seriesIDSet_, name)) return true;
    }
    return false;
  });
}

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

Result<bool> Partition::HasTagKey(std::string_view name, std::string_view key) const {
  return withFileSet([&](const FileSet& fs) -> Result<bool> { return fs.HasTagKey(name, key); });
}

Result<bool> Partition::HasTagValue(std::string_view name, std::string_view key, std::string_view value) const {
  return withFileSet([&](const FileSet& fs) -> Result<bool> { return fs.HasTagValue(name, key, value); });
}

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
