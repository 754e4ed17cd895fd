/*
 * Keeps an append-only log of index changes on disk together with an in-memory model of
 * measurements, tag keys, tag values and series IDs, and can write that model out as an index
 * file. Open replays the log through execEntry, and live writes apply their entries through the
 * same function, so both build the model by one path. Writers hold mu_ exclusively and, unless
 * nosync_ is set, touch the model only after the log has taken the whole batch. Readers take the
 * shared lock and get snapshots whose names still view the mapping or the arena, so they must be
 * done before Close releases both. CompactTo walks the model in name order under the shared lock
 * and leaves the log as it is.
 */
#include "tsdb/index/tsi1/log_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "models/points.h"
#include "pkg/file/file.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/index/tsi1/file_names.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/tag_block.h"

namespace vorn::tsi1 {

namespace {

// A collection turns into a set when it would hold more IDs than this.
constexpr size_t kMaxHashedSeries = 25;

// Hands out the elements of a list in order.
template <typename Elem, typename Iterator, typename Base>
class sliceIterator final : public Iterator {
 public:
  explicit sliceIterator(std::vector<Elem> elems) : elems_(std::move(elems)) {}
  const Base* Next() override {
    // The returned pointer refers to an element held by the iterator itself, so it is valid only
    // while the iterator lives. Past the end, further calls keep returning null.
    if (pos_ >= elems_.size()) return nullptr;
    return &elems_[pos_++];
  }

 private:
  std::vector<Elem> elems_;
  size_t pos_ = 0;
};

// The sort is not stable, which does no harm here: the elements come from maps keyed by name, so
// no two compare equal.
template <typename Elem, typename NameOf>
void SortByName(std::vector<Elem>& v, NameOf nameOf) {
  std::sort(v.begin(), v.end(), [&](const Elem& a, const Elem& b) { return nameOf(a) < nameOf(b); });
}

}  // namespace

// ---- The arena's blocks -------------------------------------------------------

namespace {

// Gives each request its own anonymous mapping. A mapping takes whole pages even for a few bytes,
// so this suits large arena blocks and not single records. A request for zero bytes fails in mmap
// and surfaces as bad_alloc.
class mappedBlocks final : public std::pmr::memory_resource {
  void* do_allocate(size_t bytes, size_t alignment) override {
    (void)alignment;  // pages are aligned beyond anything asked
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  // The size must be the one passed to do_allocate, or part of the mapping would stay behind.
  void do_deallocate(void* p, size_t bytes, size_t) override { ::munmap(p, bytes); }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

}  // namespace

// One shared instance serves all callers. Because do_is_equal compares addresses, memory from one
// caller's use of it counts as interchangeable with another's.
std::pmr::memory_resource* logArenaBlocks() {
  static mappedBlocks blocks;
  return &blocks;
}

// ---- Series-ID collections -------------------------------------------------

void logSeriesIDs::freeList() {
  // Zero capacity means there is no list to free, only the inline ID. Slot 0 of a list holds the
  // resource it came from, which lets a list be freed without the caller passing the resource
  // again. The size is rebuilt from cap_, so cap_ must still be that of the allocation.
  if (cap_ > 0) {
    auto* r = reinterpret_cast<std::pmr::memory_resource*>(many_[0]);
    r->deallocate(many_, (size_t(cap_) + 1) * sizeof(uint64_t), alignof(uint64_t));
  }
  one_ = 0;
  n_ = cap_ = 0;
}

// Moves through three forms as IDs arrive: one inline ID, a list in the caller's resource, then a
// SeriesIDSet. The list grows 4, 8, 16, 32; the 26th distinct ID exceeds kMaxHashedSeries and
// moves everything into a set. Neither this function nor remove goes back from a set to a list.
void logSeriesIDs::add(uint64_t id, std::pmr::memory_resource* r) {
  if (set_) {
    set_->AddNoLock(id);
    return;
  }
  // A linear scan keeps the small forms free of duplicates, so n_ is the true cardinality. It
  // stays cheap because a list never holds more than 25 IDs.
  for (uint64_t v : small()) {
    if (v == id) return;
  }
  // The test needs cap_ as well as n_: a list emptied by remove has n_ at 0 but keeps its storage,
  // and the next ID must go into that list.
  if (n_ == 0 && cap_ == 0) {
    one_ = id;
    n_ = 1;
    return;
  }
  if (n_ + 1 > kMaxHashedSeries) {
    set_ = std::make_unique<tsdb::SeriesIDSet>();
    // The old IDs are read through small() before freeList resets n_ and cap_; in the other order
    // they would be lost.
    for (uint64_t v : small()) set_->AddNoLock(v);
    set_->AddNoLock(id);
    freeList();
    return;
  }
  if (n_ == cap_ || cap_ == 0) {
    // A list with room for twice as many, its resource in front.
    const uint32_t cap = cap_ == 0 ? 4 : cap_ * 2;
    // One slot more than the capacity is allocated for the resource pointer: a capacity of 4 takes
    // 5 slots, or 40 bytes.
    auto* list = static_cast<uint64_t*>(r->allocate((size_t(cap) + 1) * sizeof(uint64_t), alignof(uint64_t)));
    list[0] = reinterpret_cast<uint64_t>(r);
    const std::span<const uint64_t> old = small();
    std::copy(old.begin(), old.end(), list + 1);
    // freeList zeroes n_ and cap_ and may release the storage that old views, so the count is
    // saved and the copy finished before it runs.
    const uint32_t n = n_;
    freeList();
    many_ = list;
    cap_ = cap;
    n_ = n;
  }
  // The IDs start at slot 1, behind the resource pointer. With n_ at 4 the new ID goes into slot 5
  // and n_ becomes 5.
  many_[1 + n_++] = id;
}

void logSeriesIDs::remove(uint64_t id) {
  if (set_) {
    set_->RemoveNoLock(id);
    return;
  }
  uint64_t* ids = cap_ == 0 ? &one_ : many_ + 1;
  for (uint32_t i = 0; i < n_; ++i) {
    if (ids[i] != id) continue;
    // The last ID fills the gap, so removal moves one element but the list loses its order; ids()
    // sorts for that reason. An absent ID leaves the collection unchanged.
    ids[i] = ids[n_ - 1];
    --n_;
    return;
  }
}

uint64_t logSeriesIDs::cardinality() const { return set_ ? set_->bitmap.GetCardinality() : n_; }

// Returns the IDs as a vector of the caller's own. The small forms keep arrival order, disturbed
// by removals, and are sorted on the way out.
std::vector<uint64_t> logSeriesIDs::ids() const {
  if (set_) {
    std::vector<uint64_t> out;
    set_->ForEachNoLock([&out](uint64_t id) { out.push_back(id); });
    return out;
  }
  std::vector<uint64_t> out(small().begin(), small().end());
  std::sort(out.begin(), out.end());
  return out;
}

// The result does not view the collection's small storage, so an iterator built on it can outlive
// the lock under which it was made.
std::shared_ptr<tsdb::SeriesIDSet> logSeriesIDs::copy() const {
  if (set_) return set_->CloneNoLock();
  auto ss = tsdb::NewSeriesIDSet();
  for (uint64_t id : small()) ss->AddNoLock(id);
  return ss;
}

// ---- Snapshots --------------------------------------------------------------

using logMeasurementIterator = sliceIterator<logMeasurementElem, MeasurementIterator, MeasurementElem>;
using logTagKeyIterator = sliceIterator<logTagKeyElem, TagKeyIterator, TagKeyElem>;
using logTagValueIterator = sliceIterator<logTagValueElem, TagValueIterator, TagValueElem>;

// Copies the value names and their deleted marks while the caller holds the lock, but not their
// series IDs. The list sits behind a shared pointer, so it can be shared when elements are copied
// or moved during a sort.
logTagKeyElem::logTagKeyElem(const logTagKey& k) : name_(k.name), deleted_(k.deleted) {
  auto values = std::make_shared<std::vector<logTagValueElem>>();
  values->reserve(k.tagValues.size());
  for (const auto& [name, v] : k.tagValues) values->emplace_back(name, v.deleted);
  values_ = std::move(values);
}

std::unique_ptr<tsi1::TagValueIterator> logTagKeyElem::TagValueIterator() const {
  // The order is made here, on a private copy, so a key whose values nobody walks is never sorted
  // and the shared list stays unchanged.
  std::vector<logTagValueElem> sorted = *values_;
  SortByName(sorted, [](const logTagValueElem& v) { return v.Value(); });
  return std::make_unique<logTagValueIterator>(std::move(sorted));
}

// ---- Lifecycle --------------------------------------------------------------

LogFile::LogFile(tsdb::SeriesFile* sfile, std::string path) : sfile_(sfile), path_(std::move(path)) {}

LogFile::~LogFile() { (void)Close(); }

// A failed open may already have a writer, a mapping and some replayed records; Close gives them
// up, so the caller has nothing to undo.
Error LogFile::Open() {
  Error err = open(false);
  if (err) (void)Close();
  return err;
}

Error LogFile::OpenReadOnly() {
  Error err = open(true);
  if (err) (void)Close();
  return err;
}

// Prepares the writer, maps the file and rebuilds the model from it. It takes no lock itself, so
// the file must not be in use by others until it returns. Resetting writeErr_ here is what lets a
// log that refused writes take them again after a reopen.
Error LogFile::open(bool readOnly) {
  readOnly_ = readOnly;
  writeErr_ = Error();
  replayed_ = LogReplay{};
  id_ = ParseFilename(path_).id;

  // A FIFO or a device must not pass for an empty log, nor be opened for
  // writing (which would wait for a FIFO's reader). A writer creates a
  // missing file.
  if (Error err = file::CheckRegular(path_); err && (readOnly || !err.Is(file::ErrNotExist))) return err;

  if (!readOnly) {
    auto w = LogFileWriter::Open(path_, bufferSize_);
    if (!w) return w.error();
    w_ = std::move(*w);
    w_->SetNoSync(nosync_);
  }

  struct stat st;
  // The stat comes after the writer is opened, since that step may just have created the file.
  if (::stat(path_.c_str(), &st) != 0) return file::PathError("stat", path_, errno);
  modTime_ = file::UnixNano(st.st_mtim);
  if (w_) w_->SetModTime(modTime_);
  // An empty log has nothing to replay, and mmap does not accept a length of zero.
  if (st.st_size == 0) return Error();
  size_ = st.st_size;

  auto m = mmap::Mapping::FromPath(path_);
  if (!m) return m.error();
  data_ = std::move(*m);

  // Replayed names may view data_, so the mapping has to be stored in the member before the first
  // entry is applied.
  auto r = ReplayLogEntries(data_.bytes(), [this](LogEntry& e) { execEntry(e, true); });
  if (!r) return Wrapf(r.error(), "{}", path_);
  replayed_ = *r;
  // The size counts only what replay accepted. If a 500-byte file replays up to 480, Size reports
  // 480; a read-only open leaves the other 20 bytes on disk.
  size_ = r->offset;
  if (w_) {
    // A tail that replay ignored is cut off: new entries must not end on
    // an old entry boundary and bring stale entries back.
    Error err = r->ignored > 0 ? w_->CutTo(r->offset) : w_->SeekTo(r->offset);
    if (err) return err;
  }
  return Error();
}

Error LogFile::Close() {
  // Readers that hold a reference need the shared lock to finish.
  refs_.Wait();
  std::unique_lock lock(mu_);
  if (w_) {
    w_->Close();
    // Size and Stat fall back to these two fields once w_ is gone, so they are taken from the
    // writer after its Close and before the reset.
    size_ = w_->size();
    modTime_ = w_->modTime();
    w_.reset();
  }
  (void)data_.Unmap();
  // The records go before the arena that holds them.
  mms_ = std::make_unique<Measurements>(arena_.get());
  arena_->release();
  keptBytes_ = 0;
  return Error();
}

Error LogFile::FlushAndSync() {
  std::unique_lock lock(mu_);
  if (!w_) return Error();
  return w_->FlushAndSync();
}

int64_t LogFile::Size() const {
  auto lock = readLock();
  return w_ ? w_->size() : size_;
}

std::pair<int64_t, int64_t> LogFile::Stat() const {
  auto lock = readLock();
  if (w_) return {w_->size(), w_->modTime()};
  return {size_, modTime_};
}

// An estimate, not an exact count: each series ID is taken as 8 bytes whichever form its
// collection has, so 3 IDs add 24. It walks the whole model under the shared lock, so its cost
// grows with the number of tag values.
int64_t LogFile::bytes() const {
  auto lock = readLock();
  int64_t b = int64_t(sizeof(LogFile)) + int64_t(path_.size());
  b += seriesIDSet_->Bytes() + tombstoneSeriesIDSet_->Bytes();
  b += keptBytes_;
  b += int64_t(sizeof(Measurements));
  for (const auto& [name, m] : *mms_) {
    b += int64_t(name.size() + sizeof(logMeasurement));
    b += int64_t(8 * m.series.cardinality());
    for (const auto& [key, k] : m.tagSet) {
      b += int64_t(key.size() + sizeof(logTagKey));
      for (const auto& [value, v] : k.tagValues) {
        b += int64_t(value.size() + sizeof(logTagValue) + 8 * v.series.cardinality());
      }
    }
  }
  return b;
}

// ---- Applying entries ---------------------------------------------------------

std::string_view LogFile::keep(std::string_view s, bool replay) {
  // During replay names view the mapping, which stays until Close.
  if (replay || s.empty()) return s;
  // Alignment 1 suffices for characters and lets names lie close together in the arena.
  char* p = static_cast<char*>(arena_->allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  // The counter only grows until Close: clearing a measurement's records does not give the bytes
  // of their copied names back.
  keptBytes_ += int64_t(s.size());
  return std::string_view(p, s.size());
}

template <typename V>
V& LogFile::record(logRecords<V>& map, std::string_view name, bool replay) {
  std::string_view kept;
  // The name is copied only when a record is made; a lookup that finds one costs no arena memory.
  // The callback also stores the copy in kept, so the map's key and the record's own name view the
  // same bytes.
  auto [r, made] = map.findOrAdd(name, [&](std::string_view n) { return kept = keep(n, replay); });
  if constexpr (requires(V& v) { v.name; }) {
    if (made) r->name = kept;
  }
  return *r;
}

logMeasurement& LogFile::measurement(std::string_view name, bool replay) { return record(*mms_, name, replay); }

logTagKey& LogFile::tagKey(logMeasurement& m, std::string_view key, bool replay) {
  return record(m.tagSet, key, replay);
}

logTagValue& LogFile::tagValue(logTagKey& k, std::string_view value, bool replay) {
  return record(k.tagValues, value, replay);
}

// Applies one entry to the model. Live callers hold mu_ exclusively. The tombstone cases create
// missing records on purpose: the mark must exist here to hide the same name in older files.
void LogFile::execEntry(LogEntry& e, bool replay) {
  switch (e.Flag) {
    case LogEntryMeasurementTombstoneFlag: {
      logMeasurement& m = measurement(e.Name, replay);
      m.deleted = true;
      // deleted says the measurement is gone now, while dropped remembers that it was dropped at
      // some point in this log. A later series clears only deleted, and compactTagBlock needs
      // dropped to know that older contents must stay hidden.
      m.dropped = true;
      m.tagSet.clear();
      // This empties the measurement's own collection but not seriesIDSet_; IDs leave that set
      // only through series tombstone entries.
      m.series.clear();
      return;
    }
    case LogEntryTagKeyTombstoneFlag: {
      logMeasurement& m = measurement(e.Name, replay);
      tagKey(m, e.Key, replay).deleted = true;
      return;
    }
    case LogEntryTagValueTombstoneFlag: {
      logMeasurement& m = measurement(e.Name, replay);
      logTagKey& k = tagKey(m, e.Key, replay);
      tagValue(k, e.Value, replay).deleted = true;
      return;
    }
    default:
      execSeriesEntry(e);
  }
}

void LogFile::execSeriesEntry(LogEntry& e) {
  const bool removal = e.Flag == LogEntrySeriesTombstoneFlag;
  std::string_view name;
  const models::Tags* tags = nullptr;
  std::optional<std::pair<std::string_view, models::Tags>> series;
  static const models::Tags kNoTags;
  // A cached entry brings its name and tags, which saves a lookup. Other entries hold just an ID,
  // so the series file has to supply the rest; this is the usual path for replay and for deletions
  // by ID.
  if (e.cached) {
    name = e.name;
    tags = e.Tags != nullptr ? e.Tags : &kNoTags;
  } else {
    series = sfile_ ? sfile_->Series(e.SeriesID) : std::nullopt;
    // An ID the series file does not know changes nothing at all.
    if (!series) return;
    name = series->first;
    tags = &series->second;
  }
  if (removal) {
    // A removal changes only records that exist, and clears no mark.
    if (logMeasurement* m = mms_->get(name)) {
      m->series.remove(e.SeriesID);
      for (const models::Tag& t : *tags) {
        logTagKey* k = m->tagSet.get(t.Key.view());
        if (k == nullptr) continue;
        if (logTagValue* v = k->tagValues.get(t.Value.view())) v->series.remove(e.SeriesID);
      }
    }
    // The ID is marked even when no measurement record was found, because the series may be listed
    // in an older file only.
    seriesIDSet_->Remove(e.SeriesID);
    tombstoneSeriesIDSet_->Add(e.SeriesID);
    return;
  }

  // The names view the caller's batch or the series file's segments: the
  // records keep copies.
  logMeasurement& m = measurement(name, false);
  // dropped is left set, so a measurement that was dropped and then listed again still hides its
  // older keys and values.
  m.deleted = false;
  m.series.add(e.SeriesID, arena_.get());
  for (const models::Tag& t : *tags) {
    // An empty value means the tag is absent, as in the text series key.
    if (t.Value.empty()) continue;
    logTagKey& k = tagKey(m, t.Key.view(), false);
    tagValue(k, t.Value.view(), false).series.add(e.SeriesID, arena_.get());
  }
  // Each ID is in at most one of the two sets, and the last entry decides. Add 7, remove 7, add 7
  // ends with 7 in seriesIDSet_ only.
  seriesIDSet_->Add(e.SeriesID);
  tombstoneSeriesIDSet_->Remove(e.SeriesID);
}

// ---- Writes -------------------------------------------------------------------

Error LogFile::writable() const {
  if (readOnly_) return Wrapf(ErrLogFileReadOnly, "log file {}", path_);
  if (writeErr_) return writeErr_;
  if (!w_) return Errorf("log file {} is closed", path_);
  return Error();
}

bool LogFile::RefusesWrites() const {
  auto lock = readLock();
  return bool(writeErr_);
}

// The caller of the failing write gets the plain error; later writers get the wrapped one from
// writable() until the log is opened again.
Error LogFile::failed(Error err) {
  writeErr_ = Wrapf(err, "log file {} refuses writes after a failed write", path_);
  return err;
}

Error LogFile::rollback(int64_t start, Error err) {
  // The file goes back to its size before the call. If that fails, or the
  // entries before start cannot all be kept, the file and the model are no
  // longer in step.
  if (Error cerr = w_->CutTo(start); cerr || w_->size() != start) (void)failed(cerr ? cerr : err);
  return err;
}

// Needs mu_ held exclusively. Normally the batch is all or nothing: every entry is appended, and
// flushed if asked, before the first one changes the model, so a failure only has to cut the file
// back.
Error LogFile::write(std::span<LogEntry> entries, bool sync) {
  if (Error err = writable()) return err;
  if (nosync_) {
    for (LogEntry& e : entries) {
      // With nosync_ each entry is applied right after its append. If the third of five fails, the
      // first two stay in both log and model, and the log refuses further writes.
      if (Error err = w_->Append(&e)) return failed(err);
      execEntry(e, false);
    }
    return sync ? w_->FlushAndSync() : Error();
  }
  const int64_t start = w_->size();
  for (LogEntry& e : entries) {
    if (Error err = w_->Append(&e)) return rollback(start, err);
  }
  if (sync) {
    if (Error err = w_->FlushAndSync()) return rollback(start, err);
  }
  for (LogEntry& e : entries) execEntry(e, false);
  return Error();
}

// Creates the series in the series file, then logs those the partition lacks. The result has one
// ID per input position, with 0 where the series was already held or repeated an earlier position.
// seriesSet is locked after mu_, and both stay held until log, model and set agree.
Result<std::vector<uint64_t>> LogFile::AddSeriesList(tsdb::SeriesIDSet* seriesSet,
                                                     std::span<const std::string_view> names,
                                                     std::span<const models::Tags> tagsSlice,
                                                     std::span<const uint64_t> known) {
  {
    // A log that takes no writes adds nothing to the series file either.
    std::shared_lock lock(mu_);
    if (Error err = writable()) return Fail(err);
  }
  // mu_ is not held during this call, so readers and other writers go on while the series file
  // works. The state checked above can change meanwhile.
  auto created = sfile_->CreateSeriesListIfNotExists(names, tagsSlice, inlineSeriesFile_, known);
  if (!created) return Fail(created.error());
  std::vector<uint64_t> ids = std::move(*created);

  std::vector<LogEntry> entries;
  entries.reserve(ids.size());
  {
    // A first pass under the set's read lock drops the IDs already held. A batch with nothing new
    // returns below without ever taking the exclusive lock.
    seriesSet->RLock();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (seriesSet->ContainsNoLock(ids[i])) {
        ids[i] = 0;
        continue;
      }
      LogEntry e;
      e.SeriesID = ids[i];
      e.cached = true;
      e.name = names[i];
      e.Tags = &tagsSlice[i];
      // The entry remembers its place in the batch, since skipped positions make its index in
      // entries differ from its index in ids.
      e.batchidx = int(i);
      entries.push_back(std::move(e));
    }
    seriesSet->RUnlock();
  }
  if (entries.empty()) return ids;

  std::unique_lock lock(mu_);
  seriesSet->Lock();
  // Releases the set on each return path. Being declared after lock, it is destroyed first, so the
  // set is unlocked before mu_.
  struct Unlock {
    tsdb::SeriesIDSet* s;
    ~Unlock() { s->Unlock(); }
  } unlock{seriesSet};

  // Checked again because another thread may have closed the log or failed a write since the first
  // check.
  if (Error err = writable()) return Fail(err);
  // The entries to log: those whose ID the partition does not hold and an
  // earlier position of this batch did not take.
  std::vector<std::pair<uint64_t, size_t>> byID(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) byID[k] = {entries[k].SeriesID, k};
  // Equal IDs become neighbours with the lowest position first, so the earliest one is kept. For
  // IDs 12, 15, 12 the order is (12,0), (12,2), (15,1); position 2 is marked and the result is 12,
  // 15, 0 if none was held.
  std::sort(byID.begin(), byID.end());
  std::vector<bool> repeated(entries.size(), false);
  for (size_t k = 1; k < byID.size(); ++k) {
    if (byID[k].first == byID[k - 1].first) repeated[byID[k].second] = true;
  }
  std::vector<LogEntry> logged;
  logged.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    LogEntry& e = entries[k];
    // The set is asked a second time because another batch may have added the same ID between the
    // read lock and this one.
    if (repeated[k] || seriesSet->ContainsNoLock(e.SeriesID)) {
      ids[size_t(e.batchidx)] = 0;
      continue;
    }
    logged.push_back(std::move(e));
  }
  if (nosync_) {
    for (LogEntry& e : logged) {
      if (Error err = w_->Append(&e)) return Fail(failed(err));
      execEntry(e, false);
      seriesSet->AddNoLock(e.SeriesID);
    }
    return ids;
  }
  const int64_t start = w_->size();
  for (LogEntry& e : logged) {
    if (Error err = w_->Append(&e)) return Fail(rollback(start, err));
  }
  // Neither the model nor seriesSet has changed up to here, so on failure it is enough to cut the
  // log back to start.
  if (Error err = w_->FlushAndSync()) return Fail(rollback(start, err));
  for (LogEntry& e : logged) {
    execEntry(e, false);
    seriesSet->AddNoLock(e.SeriesID);
  }
  return ids;
}

Error LogFile::DeleteMeasurement(std::string_view name) {
  LogEntry e;
  e.Flag = LogEntryMeasurementTombstoneFlag;
  e.Name = name;
  std::unique_lock lock(mu_);
  return write(std::span(&e, 1), true);
}

Error LogFile::DeleteTagKey(std::string_view name, std::string_view key) {
  LogEntry e;
  e.Flag = LogEntryTagKeyTombstoneFlag;
  e.Name = name;
  e.Key = key;
  std::unique_lock lock(mu_);
  return write(std::span(&e, 1), true);
}

Error LogFile::DeleteTagValue(std::string_view name, std::string_view key, std::string_view value) {
  LogEntry e;
  e.Flag = LogEntryTagValueTombstoneFlag;
  e.Name = name;
  e.Key = key;
  e.Value = value;
  std::unique_lock lock(mu_);
  return write(std::span(&e, 1), true);
}

Error LogFile::DeleteSeriesID(uint64_t id) { return DeleteSeriesIDList(std::span(&id, 1)); }

// The entries carry no names, so execSeriesEntry asks the series file for them. An ID unknown
// there is still logged but changes nothing in the model. All IDs go in one batch with one flush.
Error LogFile::DeleteSeriesIDList(std::span<const uint64_t> ids) {
  std::vector<LogEntry> entries(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    entries[i].Flag = LogEntrySeriesTombstoneFlag;
    entries[i].SeriesID = ids[i];
  }
  std::unique_lock lock(mu_);
  return write(entries, true);
}

// Logs and applies without asking for a flush; a caller that needs the entries durable follows
// with FlushAndSync, or uses Writes instead.
Error LogFile::ExecEntries(std::span<LogEntry> entries) {
  std::unique_lock lock(mu_);
  return write(entries, false);
}

Error LogFile::Writes(std::span<LogEntry> entries) {
  std::unique_lock lock(mu_);
  return write(entries, true);
}

// ---- Reads --------------------------------------------------------------------

const logMeasurement* LogFile::find(std::string_view name) const { return mms_->get(name); }

const logTagKey* LogFile::find(std::string_view name, std::string_view key) const {
  const logMeasurement* m = find(name);
  return m == nullptr ? nullptr : m->tagSet.get(key);
}

// Returns the map's pair and not just the record, because callers such as TagValue need the stored
// name, which outlives the argument they were given. A missing measurement, key or value gives
// null.
const std::pair<const std::string_view, logTagValue>* LogFile::find(std::string_view name, std::string_view key,
                                                                   std::string_view value) const {
  const logTagKey* k = find(name, key);
  return k == nullptr ? nullptr : k->tagValues.find(value);
}

std::unique_ptr<MeasurementElem> LogFile::Measurement(std::string_view name) const {
  auto lock = readLock();
  const logMeasurement* m = find(name);
  if (!m) return nullptr;
  return std::make_unique<logMeasurementElem>(*m);
}

std::vector<std::string_view> LogFile::MeasurementNames() const {
  auto lock = readLock();
  return measurementNames();
}

// For callers that already hold the lock, such as CompactTo. Names of deleted measurements are
// included.
std::vector<std::string_view> LogFile::measurementNames() const {
  std::vector<std::string_view> names;
  names.reserve(mms_->size());
  for (const auto& [name, m] : *mms_) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<tsi1::MeasurementIterator> LogFile::MeasurementIterator() const {
  auto lock = readLock();
  std::vector<logMeasurementElem> elems;
  elems.reserve(mms_->size());
  for (const auto& [name, m] : *mms_) elems.emplace_back(m);
  SortByName(elems, [](const logMeasurementElem& e) { return e.Name(); });
  return std::make_unique<logMeasurementIterator>(std::move(elems));
}

bool LogFile::MeasurementHasSeries(const tsdb::SeriesIDSet& ss, std::string_view name) const {
  auto lock = readLock();
  const logMeasurement* m = find(name);
  if (!m) return false;
  for (uint64_t id : m->series.ids()) {
    if (ss.Contains(id)) return true;
  }
  return false;
}

tsdb::SeriesIDIteratorPtr LogFile::MeasurementSeriesIDIterator(std::string_view name) const {
  auto lock = readLock();
  const logMeasurement* m = find(name);
  if (!m || m->series.cardinality() == 0) return nullptr;
  // The iterator works on a copy, so it can be walked after the lock is released and does not see
  // later writes.
  return tsdb::NewSeriesIDSetIterator(m->series.copy());
}

std::unique_ptr<TagKeyElem> LogFile::TagKey(std::string_view name, std::string_view key) const {
  auto lock = readLock();
  const logTagKey* k = find(name, key);
  if (!k) return nullptr;
  return std::make_unique<logTagKeyElem>(*k);
}

std::unique_ptr<tsi1::TagKeyIterator> LogFile::TagKeyIterator(std::string_view name) const {
  auto lock = readLock();
  const logMeasurement* m = find(name);
  if (!m) return nullptr;
  std::vector<logTagKeyElem> elems;
  elems.reserve(m->tagSet.size());
  for (const auto& [key, k] : m->tagSet) elems.emplace_back(k);
  SortByName(elems, [](const logTagKeyElem& e) { return e.Key(); });
  return std::make_unique<logTagKeyIterator>(std::move(elems));
}

// Builds one iterator for each value that has series, each over a copied set, and merges them. An
// unknown key gives a null iterator and not an error.
Result<tsdb::SeriesIDIteratorPtr> LogFile::TagKeySeriesIDIterator(std::string_view name,
                                                                  std::string_view key) const {
  auto lock = readLock();
  const logTagKey* k = find(name, key);
  if (!k) return tsdb::SeriesIDIteratorPtr();
  tsdb::SeriesIDIterators itrs;
  for (const auto& [value, v] : k->tagValues) {
    if (v.series.cardinality() == 0) continue;
    itrs.push_back(tsdb::NewSeriesIDSetIterator(v.series.copy()));
  }
  return tsdb::MergeSeriesIDIterators(std::move(itrs));
}

std::unique_ptr<TagValueElem> LogFile::TagValue(std::string_view name, std::string_view key,
                                                std::string_view value) const {
  auto lock = readLock();
  const auto* v = find(name, key, value);
  if (!v) return nullptr;
  return std::make_unique<logTagValueElem>(v->first, v->second.deleted);
}

std::unique_ptr<tsi1::TagValueIterator> LogFile::TagValueIterator(std::string_view name,
                                                                  std::string_view key) const {
  auto lock = readLock();
  const logTagKey* k = find(name, key);
  if (!k) return nullptr;
  return logTagKeyElem(*k).TagValueIterator();
}

Result<std::shared_ptr<tsdb::SeriesIDSet>> LogFile::TagValueSeriesIDSet(std::string_view name, std::string_view key,
                                                                        std::string_view value) const {
  auto lock = readLock();
  const auto* v = find(name, key, value);
  if (!v || v->second.series.cardinality() == 0) return std::shared_ptr<tsdb::SeriesIDSet>();
  return v->second.series.copy();
}

// Gathers the IDs from the measurements, not from seriesIDSet_, so the series of a dropped
// measurement do not appear. Small lists are added one by one; full sets are collected and merged
// in a single call while the lock keeps them unchanged.
tsdb::SeriesIDIteratorPtr LogFile::SeriesIDIterator() const {
  auto lock = readLock();
  auto ss = tsdb::NewSeriesIDSet();
  std::vector<const tsdb::SeriesIDSet*> sets;
  for (const auto& [name, m] : *mms_) {
    if (m.series.isSet()) {
      sets.push_back(m.series.set());
    } else {
      for (uint64_t id : m.series.small()) ss->AddNoLock(id);
    }
  }
  if (!sets.empty()) ss->Merge(sets);
  return tsdb::NewSeriesIDSetIterator(std::move(ss));
}

uint64_t LogFile::MeasurementN() const {
  auto lock = readLock();
  return mms_->size();
}

uint64_t LogFile::TagKeyN() const {
  auto lock = readLock();
  uint64_t n = 0;
  for (const auto& [name, m] : *mms_) n += m.tagSet.size();
  return n;
}

uint64_t LogFile::TagValueN() const {
  auto lock = readLock();
  uint64_t n = 0;
  for (const auto& [name, m] : *mms_) {
    for (const auto& [key, k] : m.tagSet) n += k.tagValues.size();
  }
  return n;
}

// Adds up the measurements' own collections. Like the counts above, it covers this log only.
uint64_t LogFile::SeriesN() const {
  auto lock = readLock();
  uint64_t n = 0;
  for (const auto& [name, m] : *mms_) n += m.series.cardinality();
  return n;
}

Result<Sketches> LogFile::MeasurementsSketches() const {
  auto lock = readLock();
  auto sketch = NewSketch();
  auto tombstone = NewSketch();
  for (const auto& [name, m] : *mms_) (m.deleted ? tombstone : sketch)->Add(m.name);
  return Sketches{std::move(sketch), std::move(tombstone)};
}

Result<Sketches> LogFile::SeriesSketches() const {
  auto lock = readLock();
  return seriesSketches(*seriesIDSet_, *tombstoneSeriesIDSet_);
}

// Sketches are built from full series keys, not from IDs, so each ID costs a series file lookup.
// It does not take mu_; its callers here already hold the shared lock.
Result<Sketches> LogFile::seriesSketches(const tsdb::SeriesIDSet& added, const tsdb::SeriesIDSet& removed) const {
  auto fill = [this](const tsdb::SeriesIDSet& ids, hll::Plus* sketch) {
    std::string key;
    ids.ForEach([&](uint64_t id) {
      auto s = sfile_ ? sfile_->Series(id) : std::nullopt;
      // An ID the series file does not know counts as the empty key.
      key = s ? models::AppendMakeKey(std::move(key), s->first, s->second) : std::string();
      sketch->Add(key);
      // AppendMakeKey adds to what the string holds, so without this the next key would be glued
      // onto the last. Clearing also lets the buffer be reused.
      key.clear();
    });
  };
  auto sketch = NewSketch();
  auto tombstone = NewSketch();
  fill(added, sketch.get());
  fill(removed, tombstone.get());
  return Sketches{std::move(sketch), std::move(tombstone)};
}

// ---- Compaction -------------------------------------------------------------

namespace {

// A compaction checks for cancellation after this many tag values of one
// measurement.
constexpr uint64_t kValuesPerCancelCheck = 1000;

// The names and records of a map one by one, by name, as walkTogether
// takes a stream.
template <typename V>
class recordStream {
 public:
  using record = typename logRecords<V>::value_type;
  recordStream() = default;
  // Holds pointers to the map's entries, so the map must not change while the stream is in use;
  // the compaction's shared lock sees to that. A default-made stream is simply empty.
  explicit recordStream(const logRecords<V>& map) {
    records_.reserve(map.size());
    for (const auto& kv : map) records_.push_back(&kv);
    std::sort(records_.begin(), records_.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  const record* Next() { return pos_ < records_.size() ? records_[pos_++] : nullptr; }
  Error Err() const { return Error(); }

 private:
  std::vector<const record*> records_;
  size_t pos_ = 0;
};

// The name of a record or of an older file's element, for walkTogether.
struct nameOf {
  template <typename V>
  std::string_view operator()(const std::pair<const std::string_view, V>& r) const {
    return r.first;
  }
  std::string_view operator()(const TagKeyElem& e) const { return e.Key(); }
  std::string_view operator()(const TagValueElem& e) const { return e.Value(); }
};

// Writes one serialised section and records where it went.
template <typename WriteFn>
Error writeSection(TagBlockSection* section, int64_t* n, WriteFn&& write) {
  section->Offset = *n;
  Result<int64_t> written = write();
  if (!written) return written.error();
  *n += *written;
  section->Size = *written;
  return Error();
}

}  // namespace

// Writes one measurement's tag block by walking its own records together with the names it hides
// in older files. Say older files show host=a and host=b, and this log dropped the measurement and
// then listed host=a again: host is written live, a with its IDs, and b as deleted with no IDs.
Error LogFile::compactTagBlock(bufio::WriteSink& w, const logMeasurement& m, const Files& older,
                               const pool::Signal* cancel, int64_t* n) const {
  TagBlockEncoder enc(&w);
  uint64_t values = 0;
  // A value's short list is written through one set made once; a set is
  // written as it is (the shared lock keeps it unchanged).
  tsdb::SeriesIDSet scratch;
  const tsdb::SeriesIDSet none;
  // A measurement dropped here and listed again hides what the older files
  // show under it: that comes along as deleted keys and values.
  auto hidden = m.dropped && !m.deleted ? ShownTagKeys(older, m.name) : nullptr;
  recordStream<logTagKey> keys(m.tagSet);
  Error err = walkTogether(&keys, hidden.get(), nameOf{}, [&](const auto* k, const TagKeyElem* hk) -> Error {
    const std::string_view key = k ? k->first : hk->Key();
    // A null k means the key is known only from older files, so it is written as deleted.
    const bool deleted = k == nullptr || k->second.deleted;
    VORN_RETURN_IF_ERROR(enc.EncodeKey(key, deleted));
    // A deleted key hides its own values.
    auto own = k && !deleted ? recordStream<logTagValue>(k->second.tagValues) : recordStream<logTagValue>();
    auto hiddenValues = hk ? ShownTagValues(older, m.name, key) : nullptr;
    return walkTogether(&own, hiddenValues.get(), nameOf{}, [&](const auto* v, const TagValueElem* hv) -> Error {
      const tsdb::SeriesIDSet* ss = &none;
      if (v && v->second.series.isSet()) {
        ss = v->second.series.set();
      } else if (v) {
        scratch.ClearNoLock();
        for (uint64_t id : v->second.series.small()) scratch.AddNoLock(id);
        ss = &scratch;
      }
      // A null v is a value only older files show; it is written as deleted with the empty set. A
      // value of this log keeps its own mark and IDs.
      VORN_RETURN_IF_ERROR(enc.EncodeValue(v ? v->first : hv->Value(), v == nullptr || v->second.deleted, *ss));
      // The count runs over all keys of the measurement, so 2500 values are checked after the
      // 1000th and the 2000th.
      if (++values % kValuesPerCancelCheck == 0 && compactionInterrupted(cancel)) return ErrCompactionInterrupted;
      return Error();
    });
  });
  if (err) return err;
  err = enc.Close();
  *n += enc.N();
  return err;
}

Error LogFile::CompactTo(bufio::WriteSink* w, uint64_t m, uint64_t k, const pool::Signal* cancel, int64_t* n,
                         const Files& older) const {
  (void)m;
  (void)k;
  *n = 0;
  // The lock is held to the end, so every section describes the same state. Writers wait for the
  // whole compaction, while other readers go on.
  auto lock = readLock();
  if (compactionInterrupted(cancel)) return ErrCompactionInterrupted;

  bufferedOutput out(w, indexFileBufferSize);
  bufio::BufferedWriter& bw = out.w();
  if (Error err = writeTo(bw, FileSignature, n)) return err;

  const std::vector<std::string_view> names = measurementNames();
  if (Error err = bw.Flush()) return err;

  // Where each measurement's tag block went, in name order.
  std::vector<TagBlockSection> blocks;
  blocks.reserve(names.size());
  for (std::string_view name : names) {
    if (compactionInterrupted(cancel)) return ErrCompactionInterrupted;
    TagBlockSection& b = blocks.emplace_back();
    // n counts the bytes written so far. A block that starts at 100 and takes 250 gets offset 100
    // and size 250, and the next starts at 350.
    b.Offset = *n;
    if (Error err = compactTagBlock(bw, *find(name), older, cancel, n)) return err;
    b.Size = *n - b.Offset;
  }

  if (compactionInterrupted(cancel)) return ErrCompactionInterrupted;
  IndexFileTrailer t;
  t.MeasurementBlock.Offset = *n;
  MeasurementBlockWriter mw;
  // The measurement block follows the tag blocks because it stores their offsets and sizes. blocks
  // has the same order as names, so one index serves both, and find cannot miss while the lock is
  // held.
  for (size_t i = 0; i < names.size(); ++i) {
    Assert(i < blocks.size(), "measurement info not found");
    const logMeasurement* rec = find(names[i]);
    mw.Add(rec->name, rec->deleted, blocks[i].Offset, blocks[i].Size, rec->series.ids());
  }
  if (Error err = mw.WriteTo(bw, n)) return err;
  t.MeasurementBlock.Size = *n - t.MeasurementBlock.Offset;

  if (Error err = writeSection(&t.SeriesIDSet, n, [&] { return seriesIDSet_->WriteTo(bw); })) return err;
  if (Error err = writeSection(&t.TombstoneSeriesIDSet, n, [&] { return tombstoneSeriesIDSet_->WriteTo(bw); })) {
    return err;
  }

  auto sketches = seriesSketches(*seriesIDSet_, *tombstoneSeriesIDSet_);
  if (!sketches) return sketches.error();
  const std::pair<TagBlockSection*, const estimator::Sketch*> sections[] = {
      {&t.SeriesSketch, sketches->sketch.get()}, {&t.TombstoneSeriesSketch, sketches->tombstone.get()}};
  for (const auto& [section, sketch] : sections) {
    auto data = sketch->MarshalBinary();
    if (!data) return data.error();
    section->Offset = *n;
    if (Error err = writeTo(bw, *data, n)) return err;
    section->Size = *n - section->Offset;
  }

  // The trailer comes last, since it records where the sections before it lie and those places are
  // known only now.
  if (Error err = t.WriteTo(bw, n)) return err;
  // Without this flush, whatever still sits in the buffer, the trailer included, would not reach
  // the output.
  return bw.Flush();
}

}  // namespace vorn::tsi1
