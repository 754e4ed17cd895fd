/*
 * Presents a list of log and index files, ordered from newest to oldest, as one index. Lookups of
 * a measurement, key or value walk from the newest file and stop at the first that decides, while
 * series lookups run from the oldest, so that a file's tombstones remove IDs which it or older
 * files supplied. PrependLogFile and MustReplace leave the set as it is and build a new one. The
 * wrappers at the end bind an iterator to the file set it reads from.
 */
#include "tsdb/index/tsi1/file_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/tag_keys_expr.h"

namespace vorn::tsi1 {

namespace {

// "[1 2 3]".
std::string FormatIDs(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + std::to_string(ids[i]);
  return s + "]";
}

}  // namespace

// The level table is passed on as a raw pointer, also to sets derived from this one, so it must
// outlive them all.
std::shared_ptr<FileSet> NewFileSet(const std::vector<CompactionLevel>* levels, tsdb::SeriesFile* sfile,
                                    tsi1::Files files) {
  return std::make_shared<FileSet>(levels, sfile, std::move(files));
}

void FileSet::Retain() const { files_.Retain(); }

void FileSet::Release() const { files_.Release(); }

// Goes on after a failure so that each file gets its Close; the first error is the one returned.
Error FileSet::Close() const {
  Error first;
  for (const auto& f : files_) {
    Error err = f->Close();
    if (err && !first) first = err;
  }
  return first;
}

// The front is the newest position, so lookups ask this file before the others.
std::shared_ptr<FileSet> FileSet::PrependLogFile(std::shared_ptr<LogFile> f) const {
  tsi1::Files files;
  files.reserve(files_.size() + 1);
  files.push_back(std::move(f));
  files.insert(files.end(), files_.begin(), files_.end());
  return NewFileSet(levels_, sfile_, std::move(files));
}

// Puts newFile in the place of a run of adjacent files, which keeps the order by age: replacing [4
// 3] in [5 4 3 2] gives [5 new 2]. An empty run, an unknown first file or a run with a gap stops
// the program, since the new file would then have no definite place.
std::shared_ptr<FileSet> FileSet::MustReplace(const tsi1::Files& oldFiles, std::shared_ptr<File> newFile) const {
  Assert(!oldFiles.empty(), "cannot replace empty files");
  auto first = std::find(files_.begin(), files_.end(), oldFiles.front());
  if (first == files_.end()) Panic("first replacement file not found");
  const size_t i = size_t(first - files_.begin());
  for (size_t j = 0; j < oldFiles.size(); ++j) {
    // The bound is tested first because the run may reach past the oldest file. Files are compared
    // by pointer, so another object with the same ID does not match.
    if (i + j >= files_.size() || files_[i + j] != oldFiles[j]) {
      Panic(fmt::format("cannot replace non-contiguous files: subset={}, fileset={}", FormatIDs(oldFiles.IDs()),
                        FormatIDs(files_.IDs())));
    }
  }
  tsi1::Files files(files_.begin(), files_.begin() + std::ptrdiff_t(i));
  files.push_back(std::move(newFile));
  files.insert(files.end(), files_.begin() + std::ptrdiff_t(i + oldFiles.size()), files_.end());
  return NewFileSet(levels_, sfile_, std::move(files));
}

int64_t FileSet::Size() const {
  int64_t n = manifestSize_;
  for (const auto& f : files_) n += f->Size();
  return n;
}

// The level table is counted in full although it is only pointed at, so sets that share one each
// include it.
int64_t FileSet::bytes() const {
  int64_t b = int64_t(sizeof(*this));
  if (levels_ != nullptr) b += int64_t(levels_->size() * sizeof(CompactionLevel));
  for (const auto& f : files_) b += f->bytes();
  return b;
}

// Looks at each file rather than relying on the order of the list; an empty set gives 0.
int64_t FileSet::MaxID() const {
  int64_t id = 0;
  for (const auto& f : files_) id = std::max(id, f->ID());
  return id;
}

std::vector<std::shared_ptr<LogFile>> FileSet::LogFiles() const {
  std::vector<std::shared_ptr<LogFile>> out;
  for (const auto& f : files_) {
    if (auto lf = std::dynamic_pointer_cast<LogFile>(f)) out.push_back(std::move(lf));
  }
  return out;
}

IndexFiles FileSet::IndexFiles() const {
  tsi1::IndexFiles out;
  for (const auto& f : files_) {
    if (auto idx = std::dynamic_pointer_cast<IndexFile>(f)) out.push_back(std::move(idx));
  }
  return out;
}

// Finds the oldest unbroken run of files at this level. For levels [0 1 1 2 2 3], newest first,
// and level 2, the walk starts at the old end, passes over the 3, takes both 2s and stops at the
// 1. A lower level met before the run ends the walk with an empty result, as does level 0.
IndexFiles FileSet::LastContiguousIndexFilesByLevel(int level) const {
  tsi1::IndexFiles out;
  if (level == 0) return out;
  for (size_t i = files_.size(); i-- > 0;) {
    const auto& f = files_[i];
    const int l = f->Level();
    if (l == level) {
      if (auto idx = std::dynamic_pointer_cast<IndexFile>(f)) out.push_back(std::move(idx));
      continue;
    }
    // Higher levels are passed over only at the old end, before the run.
    if (l > level && out.empty()) continue;
    break;
  }
  // The run was collected oldest first; reversing it restores the newest-first order of the set.
  std::reverse(out.begin(), out.end());
  return out;
}

// Age is decided by position alone. A file that is not in the set gives an empty list, just as the
// oldest file does.
Files FileSet::FilesOlderThan(const std::shared_ptr<File>& f) const {
  auto at = std::find(files_.begin(), files_.end(), f);
  if (at == files_.end()) return {};
  return tsi1::Files(at + 1, files_.end());
}

IndexFiles FileSet::IndexFilesOlderThan(const std::shared_ptr<File>& f) const {
  tsi1::IndexFiles out;
  for (const auto& g : FilesOlderThan(f)) {
    if (auto idx = std::dynamic_pointer_cast<IndexFile>(g)) out.push_back(std::move(idx));
  }
  return out;
}

// ---- Lookups ------------------------------------------------------------------

std::unique_ptr<MeasurementElem> FileSet::Measurement(std::string_view name) const {
  for (const auto& f : files_) {
    // A deleted element ends the search with null; going on would find an older live entry that
    // the drop hides.
    if (auto e = f->Measurement(name)) return e->Deleted() ? nullptr : std::move(e);
  }
  return nullptr;
}

// The newest file that holds the element decides; a file that holds the
// measurement marked deleted ends the walk, since the drop hides what it
// and older files hold under the name. So does a log file that dropped the
// measurement and listed it again, once it does not hold the element.
template <typename Lookup>
static bool liveTagElem(const tsi1::Files& files, std::string_view name, Lookup&& lookup) {
  for (const auto& f : files) {
    auto m = f->Measurement(name);
    if (!m) continue;
    if (m->Deleted()) return false;
    // The lookup comes before the HidesOlder test because entries in the file that listed the
    // measurement again still count; only older files are hidden.
    if (auto e = lookup(*f)) return !e->Deleted();
    if (m->HidesOlder()) return false;
  }
  return false;
}

bool FileSet::HasTagKey(std::string_view name, std::string_view key) const {
  return liveTagElem(files_, name, [&](const File& f) { return f.TagKey(name, key); });
}

bool FileSet::HasTagValue(std::string_view name, std::string_view key, std::string_view value) const {
  return liveTagElem(files_, name, [&](const File& f) { return f.TagValue(name, key, value); });
}

std::unique_ptr<tsi1::MeasurementIterator> FileSet::MeasurementIterator() const {
  std::vector<std::unique_ptr<tsi1::MeasurementIterator>> itrs;
  for (const auto& f : files_) {
    // A null iterator from a file is left out; the others reach the merge newest first.
    if (auto itr = f->MeasurementIterator()) itrs.push_back(std::move(itr));
  }
  return MergeMeasurementIterators(std::move(itrs));
}

// Both merge only the files above the newest drop of the measurement.
std::unique_ptr<tsi1::TagKeyIterator> FileSet::TagKeyIterator(std::string_view name) const {
  return ShownTagKeys(files_, name);
}

std::unique_ptr<tsi1::TagValueIterator> FileSet::TagValueIterator(std::string_view name, std::string_view key) const {
  return ShownTagValues(files_, name, key);
}

// ---- Series -------------------------------------------------------------------

namespace {

// The IDs of a file's answer as a set: a set iterator's own set, or the IDs
// read to the end.
Result<std::shared_ptr<tsdb::SeriesIDSet>> setOf(tsdb::SeriesIDIteratorPtr itr) {
  if (auto* si = dynamic_cast<tsdb::SeriesIDSetIterator*>(itr.get())) {
    // The set is taken before Close and kept by its shared pointer, so it outlives the iterator.
    // It may have other holders; maskedSeries only reads it, merging it into a set of its own.
    auto ss = si->SeriesIDSet();
    (void)itr->Close();
    if (ss) return ss;
    return tsdb::NewSeriesIDSet();
  }
  auto ss = tsdb::NewSeriesIDSet();
  for (;;) {
    auto e = itr->Next();
    if (!e) {
      (void)itr->Close();
      return Fail(e.error());
    }
    // An ID of 0 marks the end of the iterator, not a series.
    if (e->SeriesID == 0) break;
    ss->AddNoLock(e->SeriesID);
  }
  if (Error err = itr->Close()) return Fail(err);
  return ss;
}

}  // namespace

// get(file) gives the file's set for the element (null when it has none)
// and whether the file answered at all. From the oldest file to the newest,
// each file's set joins the result and then its tombstones leave it.
const std::vector<FileSet::tombstones>& FileSet::fileTombstones() const {
  // Filled once, even when several threads ask at the same time. The entries line up with files_
  // by index, which maskedSeries relies on.
  std::call_once(tombstonesOnce_, [this] {
    tombstones_.reserve(files_.size());
    for (const auto& f : files_) {
      // A log file opened read-only changes no more than an index file.
      const auto* log = dynamic_cast<const LogFile*>(f.get());
      // live marks a log file that can still gain tombstones, so maskedSeries asks for its
      // cardinality on each call. A failed read is kept in set and returned by the lookups that
      // reach it.
      tombstones t{f->TombstoneSeriesIDSet(), log != nullptr && !log->ReadOnly(), false};
      // Emptiness is remembered only for files that no longer change.
      if (t.set && !t.live) t.empty = *t.set == nullptr || (*t.set)->Cardinality() == 0;
      tombstones_.push_back(std::move(t));
    }
  });
  return tombstones_;
}

// Example: an old file gives {1, 2, 3}, a newer one gives {4} and has tombstone 2. The result
// grows to {1, 2, 3}, then {1, 2, 3, 4}, and ends as {1, 3, 4}. An ID with a tombstone in an older
// file stays if a newer file supplies it again.
template <typename Get>
Result<tsdb::SeriesIDIteratorPtr> FileSet::maskedSeries(Get&& get) const {
  auto s = tsdb::NewSeriesIDSet();
  bool answered = false;
  const std::vector<tombstones>& tombs = fileTombstones();
  for (size_t i = files_.size(); i-- > 0;) {
    const auto& f = files_[i];
    Result<std::optional<std::shared_ptr<tsdb::SeriesIDSet>>> got = get(*f);
    if (!got) return Fail(got.error());
    if (got->has_value()) {
      answered = true;
      if (**got) s->Merge({(*got)->get()});
    }
    // Tombstones apply even when the file gave no answer, since they can remove series that only
    // older files list.
    const tombstones& ts = tombs[i];
    if (!ts.set) return Fail(ts.set.error());
    if (ts.empty || *ts.set == nullptr) continue;
    if (ts.live && (*ts.set)->Cardinality() == 0) continue;
    s = s->AndNot(**ts.set);
  }
  // Null without an error means that no file knew the element; an element whose series are all
  // gone gives an iterator over an empty set instead.
  if (!answered) return tsdb::SeriesIDIteratorPtr();
  return tsdb::SeriesIDIteratorPtr(tsdb::NewSeriesIDSetIterator(std::move(s)));
}

Result<tsdb::SeriesIDIteratorPtr> FileSet::MeasurementSeriesIDIterator(std::string_view name) const {
  using Got = Result<std::optional<std::shared_ptr<tsdb::SeriesIDSet>>>;
  return maskedSeries([&](const File& f) -> Got {
    auto itr = f.MeasurementSeriesIDIterator(name);
    // The empty optional says that this file has no answer, which is different from an answer with
    // no series.
    if (!itr) return std::optional<std::shared_ptr<tsdb::SeriesIDSet>>();
    auto ss = setOf(std::move(itr));
    if (!ss) return Fail(ss.error());
    return std::optional(std::move(*ss));
  });
}

Result<tsdb::SeriesIDIteratorPtr> FileSet::TagKeySeriesIDIterator(std::string_view name, std::string_view key) const {
  using Got = Result<std::optional<std::shared_ptr<tsdb::SeriesIDSet>>>;
  return maskedSeries([&](const File& f) -> Got {
    auto itr = f.TagKeySeriesIDIterator(name, key);
    if (!itr) return Fail(itr.error());
    if (!*itr) return std::optional<std::shared_ptr<tsdb::SeriesIDSet>>();
    auto ss = setOf(std::move(*itr));
    if (!ss) return Fail(ss.error());
    return std::optional(std::move(*ss));
  });
}

Result<tsdb::SeriesIDIteratorPtr> FileSet::TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                                    std::string_view value) const {
  using Got = Result<std::optional<std::shared_ptr<tsdb::SeriesIDSet>>>;
  auto r = maskedSeries([&](const File& f) -> Got {
    auto ss = f.TagValueSeriesIDSet(name, key, value);
    if (!ss) return Fail(ss.error());
    return std::optional(std::move(*ss));
  });
  // Unlike the two lookups above, this one turns null into an iterator over an empty set, so
  // success comes with a non-null iterator.
  if (r && *r == nullptr) return tsdb::SeriesIDIteratorPtr(tsdb::NewSeriesIDSetIterator(tsdb::NewSeriesIDSet()));
  return r;
}

// ---- Tag keys by expression -------------------------------------------------------

Result<std::optional<StringSet>> FileSet::MeasurementTagKeysByExpr(std::string_view name,
                                                                  const vornql::ExprPtr& expr) const {
  using vornql::Token;
  // The callbacks supply all live keys, the keys that pass one comparison, and the combination of
  // two partial sets. From {a, b} and {b, c}, OR makes {a, b, c} and any other operator {b}.
  return tsdb::TagKeysByExpr<StringSet>(
      expr, [&] { return tagKeysByFilter(name, Token::ILLEGAL, {}, nullptr); },
      [&](Token op, std::string_view value, const vornql::Regex* pattern) {
        return tagKeysByFilter(name, op, value, pattern);
      },
      [](Token op, const StringSet& l, const StringSet& r) {
        return op == Token::OR ? unionStringSets(l, r) : intersectStringSets(l, r);
      });
}

// Every live key for ILLEGAL; otherwise the live keys that pass. A key
// whose newest element is deleted is gone, as HasTagKey says: a level
// merge writes the keys that a measurement's drop hides as deleted ones.
StringSet FileSet::tagKeysByFilter(std::string_view name, vornql::Token op, std::string_view value,
                                   const vornql::Regex* pattern) const {
  StringSet out;
  auto itr = TagKeyIterator(name);
  // A null iterator counts as one without keys. The key text is copied into the result, as k only
  // points to an element handed out by the iterator.
  while (const TagKeyElem* k = itr ? itr->Next() : nullptr) {
    if (k->Deleted()) continue;
    if (op == vornql::Token::ILLEGAL || tsdb::TagKeyPasses(op, k->Key(), value, pattern)) out.emplace(k->Key());
  }
  return out;
}

// ---- Sketches -------------------------------------------------------------------

namespace {

template <typename Read>
Result<Sketches> mergeSketches(const tsi1::Files& files, Read&& read) {
  // Merging starts from two new sketches, which are also the result for a set without files. A
  // read error is returned as it is, a merge error with the path of its file.
  Sketches out{NewSketch(), NewSketch()};
  for (const auto& f : files) {
    Result<Sketches> s = read(*f);
    if (!s) return s;
    // A sketch that decodes but does not merge (another precision) is
    // damage of its file.
    if (Error err = out.sketch->Merge(s->sketch.get())) return Fail(Wrapf(err, "{}: sketch", f->Path()));
    if (Error err = out.tombstone->Merge(s->tombstone.get())) {
      return Fail(Wrapf(err, "{}: tombstone sketch", f->Path()));
    }
  }
  return out;
}

}  // namespace

Result<Sketches> FileSet::MeasurementsSketches() const {
  return mergeSketches(files_, [](const File& f) { return f.MeasurementsSketches(); });
}

Result<Sketches> FileSet::SeriesSketches() const {
  return mergeSketches(files_, [](const File& f) { return f.SeriesSketches(); });
}

// Reads the sketches of the index files only for their errors and drops the results; log files are
// passed over. Sketches that decode but do not merge with each other are not noticed here, only in
// mergeSketches.
Error FileSet::StoredSketchesError(bool measurements) const {
  for (const auto& f : files_) {
    if (dynamic_cast<const IndexFile*>(f.get()) == nullptr) continue;
    Result<Sketches> s = measurements ? f->MeasurementsSketches() : f->SeriesSketches();
    if (!s) return s.error();
  }
  return Error();
}

// ---- Wrappers -------------------------------------------------------------------

tsdb::SeriesIDIteratorPtr newFileSetSeriesIDIterator(std::shared_ptr<FileSet> fs, tsdb::SeriesIDIteratorPtr itr) {
  // With no iterator to hold the files, the reference on fs is given back here. The caller must
  // therefore have retained fs beforehand and must not release it again after a null result.
  if (itr == nullptr) {
    if (fs) fs->Release();
    return nullptr;
  }
  if (dynamic_cast<tsdb::SeriesIDSetIterator*>(itr.get()) != nullptr) {
    // release() gives up ownership, so the new pointer takes the object at once; the dynamic_cast
    // above has already established the type that the static_cast relies on.
    std::unique_ptr<tsdb::SeriesIDSetIterator> si(static_cast<tsdb::SeriesIDSetIterator*>(itr.release()));
    return std::make_unique<fileSetSeriesIDSetIterator>(std::move(fs), std::move(si));
  }
  return std::make_unique<fileSetSeriesIDIterator>(std::move(fs), std::move(itr));
}

std::unique_ptr<tsdb::MeasurementIterator> newFileSetMeasurementIterator(
    std::shared_ptr<FileSet> fs, std::unique_ptr<tsdb::MeasurementIterator> itr) {
  // fs moves into the wrapper even when itr is null, so no Release happens here, unlike for series
  // iterators; the next two functions do the same.
  return std::make_unique<fileSetMeasurementIterator>(std::move(fs), std::move(itr));
}

std::unique_ptr<tsdb::TagKeyIterator> newFileSetTagKeyIterator(std::shared_ptr<FileSet> fs,
                                                               std::unique_ptr<tsdb::TagKeyIterator> itr) {
  return std::make_unique<fileSetTagKeyIterator>(std::move(fs), std::move(itr));
}

std::unique_ptr<tsdb::TagValueIterator> newFileSetTagValueIterator(std::shared_ptr<FileSet> fs,
                                                                   std::unique_ptr<tsdb::TagValueIterator> itr) {
  return std::make_unique<fileSetTagValueIterator>(std::move(fs), std::move(itr));
}

}  // namespace vorn::tsi1
