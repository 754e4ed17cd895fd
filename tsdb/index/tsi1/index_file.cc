/*
 * Opens a compacted index file and answers reads from its bytes. Control runs from Open, which
 * maps the file, to UnmarshalBinary, which reads the trailer, checks where the sections lie and
 * builds a reader for the measurement block and for the tag block of each measurement. Lookups by
 * measurement, key or value then go through those readers, while the ID sets and sketches are
 * decoded from their sections at each call. The readers view the mapped bytes, so callers hold a
 * reference while they read, and Close waits for those references before it drops the readers and
 * then the mapping.
 */
#include "tsdb/index/tsi1/index_file.h"

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/index/tsi1/file_names.h"

namespace vorn::tsi1 {

bufferedOutput::bufferedOutput(bufio::WriteSink* out, size_t size) {
  auto* bw = dynamic_cast<bufio::BufferedWriter*>(out);
  // A reused writer is only borrowed: own_ stays empty, so destroying this object leaves the
  // caller's writer in place. A request for 4096 bytes over a writer of 131072 takes this path;
  // the reverse request gets a buffer of its own.
  if (bw != nullptr && bw->capacity() >= size) {
    w_ = bw;
    return;
  }
  own_ = std::make_unique<bufio::BufferedWriter>(out, size);
  w_ = own_.get();
}

// ---- Trailer --------------------------------------------------------------

namespace {

// The sections in trailer order.
template <typename T>
auto sections(T& t) {
  // This order is the byte order of the trailer, and WriteTo, ReadIndexFileTrailer and the bounds
  // check in UnmarshalBinary all walk it. Moving an entry changes the file format and puts the
  // wrong section name in errors. T may be const, which gives pointers to const for writing and
  // mutable ones for reading.
  return std::array{&t.MeasurementBlock, &t.SeriesIDSet, &t.TombstoneSeriesIDSet, &t.SeriesSketch,
                    &t.TombstoneSeriesSketch};
}

}  // namespace

// Five sections of two 8-byte fields and a 2-byte version make 5 * 16 + 2 = 82 bytes, which must
// stay equal to IndexFileTrailerSize because the reader finds the trailer by counting back from
// the end.
Error IndexFileTrailer::WriteTo(bufio::WriteSink& w, int64_t* n) const {
  for (const TagBlockSection* s : sections(*this)) {
    if (Error err = writeUint64To(w, uint64_t(s->Offset), n)) return err;
    if (Error err = writeUint64To(w, uint64_t(s->Size), n)) return err;
  }
  // The constant is written, not the Version field, so a trailer filled in by hand need not set
  // it.
  return writeUint16To(w, uint16_t(IndexFileVersion), n);
}

Error ReadIndexFileTrailer(std::span<const uint8_t> data, IndexFileTrailer* t) {
  *t = IndexFileTrailer{};
  if (data.size() < size_t(IndexFileVersionSize)) return Errorf("file of {} bytes has no version", data.size());
  // The version is the last two bytes and is judged before the full trailer length, so a 10-byte
  // file with another version reports the version and not its length.
  t->Version = binaryutil::Uint16BE(data.data() + data.size() - IndexFileVersionSize);
  if (t->Version != IndexFileVersion) return ErrUnsupportedIndexFileVersion;
  if (data.size() < size_t(IndexFileTrailerSize)) {
    return Errorf("file of {} bytes is shorter than its {}-byte trailer", data.size(), IndexFileTrailerSize);
  }
  const uint8_t* p = data.data() + data.size() - IndexFileTrailerSize;
  for (TagBlockSection* s : sections(*t)) {
    // A stored value of 2^63 or more turns negative here. UnmarshalBinary casts it back to
    // unsigned for its bounds check, where it is a huge number again.
    s->Offset = int64_t(binaryutil::Uint64BE(p));
    s->Size = int64_t(binaryutil::Uint64BE(p + 8));
    p += 16;
  }
  return Error();
}

// ---- IndexFile --------------------------------------------------------------

std::shared_ptr<IndexFile> NewIndexFile(const tsdb::SeriesFile* sfile) { return std::make_shared<IndexFile>(sfile); }

// Close waits for held references, so destroying a file blocks until the last one is released; an
// unmapping error is dropped here.
IndexFile::~IndexFile() { (void)Close(); }

Error IndexFile::Open() {
  const ParsedFilename parsed = ParseFilename(path_);
  id_ = parsed.id;
  level_ = int(parsed.level);

  auto m = mmap::Map(path_, 0);
  if (!m) return m.error();
  // The mapping is shared because it also serves as the owner handed to the parser, which lets
  // views of the bytes keep it alive beyond this object.
  auto mapping = std::make_shared<mmap::Mapping>(std::move(*m));
  if (Error err = UnmarshalBinary(mapping->bytes(), mapping)) {
    (void)mapping->Unmap();
    // The faults that have an error of their own keep its text after the
    // file's name; every other fault of the structure names the file in
    // brackets.
    for (const Error& own : {ErrShortBuffer, ErrInvalidIndexFile, ErrUnsupportedIndexFileVersion,
                             ErrUnsupportedTagBlockVersion, ErrTagBlockSizeMismatch}) {
      if (err == own) return Wrapf(err, "{}", path_);
    }
    return Wrap(err, fmt::format("[Index file: {}] {}", path_, err.message()));
  }
  // Set only after a successful parse, so Close after a failed Open finds no mapping and has
  // nothing to unmap.
  mapping_ = std::move(mapping);
  return Error();
}

// Everything is built in locals and moved into the members only after the last check, so a failed
// parse leaves the readers and data as they were.
Error IndexFile::UnmarshalBinary(std::span<const uint8_t> data, std::shared_ptr<const void> owner) {
  if (data.size() < FileSignature.size()) return ErrShortBuffer;
  if (AsString(data.first(FileSignature.size())) != FileSignature) return ErrInvalidIndexFile;

  IndexFileTrailer t;
  if (Error err = ReadIndexFileTrailer(data, &t)) return err;
  // Cannot wrap below zero: ReadIndexFileTrailer has already refused data shorter than the
  // trailer.
  const uint64_t body = data.size() - uint64_t(IndexFileTrailerSize);
  static constexpr const char* names[] = {"measurement block", "series-ID set", "tombstone series-ID set",
                                          "series sketch", "tombstone series sketch"};
  int i = 0;
  for (const TagBlockSection* s : sections(t)) {
    if (!inside(uint64_t(s->Offset), uint64_t(s->Size), body)) {
      return Errorf("{} at offset {} of {} bytes lies outside the {} bytes before the trailer", names[i], s->Offset,
                    s->Size, body);
    }
    ++i;
  }
  // The tag blocks lie between the magic and the measurement block.
  if (t.MeasurementBlock.Offset < int64_t(FileSignature.size())) {
    return Errorf("measurement block at offset {} lies inside the magic", t.MeasurementBlock.Offset);
  }
  // Bounds alone would let sections overlap or leave gaps. This check runs from the start of the
  // measurement block to the start of the trailer.
  VORN_RETURN_IF_ERROR(checkBackToBack({{names[0], t.MeasurementBlock},
                                        {names[1], t.SeriesIDSet},
                                        {names[2], t.TombstoneSeriesIDSet},
                                        {names[3], t.SeriesSketch},
                                        {names[4], t.TombstoneSeriesSketch}},
                                       t.MeasurementBlock.Offset, int64_t(body)));
  auto section = [&data](const TagBlockSection& s) { return data.subspan(size_t(s.Offset), size_t(s.Size)); };

  auto mblk = std::make_unique<MeasurementBlock>();
  if (Error err = mblk->UnmarshalBinary(section(t.MeasurementBlock), owner)) {
    // Returned without the block's position, so Open reports just the path and this error.
    if (err == ErrUnsupportedIndexFileVersion) return err;
    return Wrapf(err, "measurement block at offset {}", t.MeasurementBlock.Offset);
  }

  std::unordered_map<std::string_view, std::unique_ptr<TagBlock>> tblks;
  auto itr = mblk->Iterator();
  // The file position of the next element.
  int64_t pos = t.MeasurementBlock.Offset + (mblk->data().empty() ? 0 : MeasurementFillSize);
  MeasurementBlockElem found;
  while (const MeasurementElem* me = itr->Next()) {
    const auto* e = static_cast<const MeasurementBlockElem*>(me);
    // Every measurement is found by its name, as its lookups find it (a
    // block made without any hash index, as only hand-made files are,
    // finds nothing).
    if (!mblk->hashData().empty() && (!mblk->Elem(e->name, &found) || found.tagBlockOffset != e->tagBlockOffset)) {
      return Errorf("measurement element at offset {}: measurement \"{}\" is not found through the measurement "
                    "hash index",
                    pos, e->name);
    }
    // The signed comparison comes first and turns away negative offsets as well as those inside
    // the magic, so the casts that follow see only offsets of 4 or more.
    if (e->tagBlockOffset < int64_t(FileSignature.size()) ||
        !inside(uint64_t(e->tagBlockOffset), uint64_t(e->tagBlockSize), uint64_t(t.MeasurementBlock.Offset))) {
      return Errorf("tag block of measurement \"{}\" at offset {} of {} bytes lies outside the {} bytes of tag "
                    "blocks before the measurement block",
                    e->name, e->tagBlockOffset, e->tagBlockSize, t.MeasurementBlock.Offset);
    }
    auto blk = std::make_unique<TagBlock>();
    Error err = blk->UnmarshalBinary(data.subspan(size_t(e->tagBlockOffset), size_t(e->tagBlockSize)), owner);
    if (err) {
      if (err == ErrUnsupportedTagBlockVersion || err == ErrTagBlockSizeMismatch) return err;
      return Wrapf(err, "tag block of measurement \"{}\" at offset {}", e->name, e->tagBlockOffset);
    }
    tblks[e->name] = std::move(blk);
    pos += e->size;
  }
  // Next gives null both at the end and at a damaged element; only Err tells them apart.
  if (Error err = itr->Err()) return Wrapf(err, "measurement element at offset {}", pos);

  // From here on the blocks' iterators name the file in their errors.
  place_ = FilePlace{path_, data.data()};
  mblk->SetPlace(&place_);
  for (auto& [name, blk] : tblks) blk->SetPlace(&place_);
  trailer_ = t;
  mblk_ = std::move(mblk);
  tblks_ = std::move(tblks);
  seriesIDSetData_ = section(t.SeriesIDSet);
  tombstoneSeriesIDSetData_ = section(t.TombstoneSeriesIDSet);
  sketchData_ = section(t.SeriesSketch);
  tSketchData_ = section(t.TombstoneSeriesSketch);
  owner_ = std::move(owner);
  data_ = data;
  return Error();
}

// The order matters: wait for readers, drop the blocks that view the bytes, then let go of the
// bytes. mblk_ gets an empty block instead of null, because the read methods dereference it
// unchecked. A second call finds no mapping and returns no error.
Error IndexFile::Close() {
  refs_.Wait();
  sfile_ = nullptr;
  tblks_.clear();
  mblk_ = std::make_unique<MeasurementBlock>();
  data_ = {};
  seriesIDSetData_ = tombstoneSeriesIDSetData_ = sketchData_ = tSketchData_ = {};
  // After Open, owner_ shares the mapping, so it must go before the use count is tested below;
  // otherwise the count would never be 1 and Unmap would never be called here.
  owner_.reset();
  if (!mapping_) return Error();
  std::shared_ptr<mmap::Mapping> m = std::move(mapping_);
  // A set decoded in place may still hold the mapping; it is released with
  // the last such set.
  if (m.use_count() == 1) return m->Unmap();
  return Error();
}

int64_t IndexFile::bytes() const {
  auto* self = const_cast<IndexFile*>(this);
  // The reference makes a concurrent Close wait until the sum is done. Retain is not const, hence
  // the cast.
  self->Retain();
  int64_t b = int64_t(sizeof(*this)) + mblk_->bytes();
  for (const auto& [name, blk] : tblks_) b += int64_t(name.size()) + int64_t(sizeof(TagBlock));
  b += int64_t(path_.size());
  self->Release();
  return b;
}

const TagBlock* IndexFile::tblk(std::string_view name) const {
  auto it = tblks_.find(name);
  return it == tblks_.end() ? nullptr : it->second.get();
}

// ---- Measurements -----------------------------------------------------------

std::unique_ptr<tsi1::MeasurementElem> IndexFile::Measurement(std::string_view name) const {
  auto e = std::make_unique<MeasurementBlockElem>();
  if (!mblk_->Elem(name, e.get())) return nullptr;
  return e;
}

// Walks the whole block at each call, so the cost grows with the number of measurements.
uint64_t IndexFile::MeasurementN() const {
  uint64_t n = 0;
  for (auto itr = mblk_->Iterator(); itr->Next() != nullptr;) ++n;
  return n;
}

bool IndexFile::MeasurementHasSeries(const tsdb::SeriesIDSet& ss, std::string_view name) const {
  MeasurementBlockElem e;
  if (!mblk_->Elem(name, &e)) return false;
  bool found = false;
  // Returned from the callback just to end the walk at the first match, which is why the result of
  // ForEachSeriesID is ignored. For stored IDs 1, 2, 3 and a set {3}, 1 and 2 go on and 3 stops;
  // for {4, 9} nothing matches and the answer is false.
  static const Error stop = NewError("found");
  (void)e.ForEachSeriesID([&](uint64_t id) {
    if (!ss.Contains(id)) return Error();
    found = true;
    return stop;
  });
  return found;
}

std::unique_ptr<tsi1::MeasurementIterator> IndexFile::MeasurementIterator() const { return mblk_->Iterator(); }

tsdb::SeriesIDIteratorPtr IndexFile::MeasurementSeriesIDIterator(std::string_view name) const {
  return mblk_->SeriesIDIterator(name);
}

Result<Sketches> IndexFile::MeasurementsSketches() const {
  auto s = mblk_->Sketches();
  if (!s) return Fail(damaged("measurement sketches", mblk_->sketchData(), s.error()));
  return s;
}

// ---- Tags -------------------------------------------------------------------

std::unique_ptr<tsi1::TagKeyElem> IndexFile::TagKey(std::string_view name, std::string_view key) const {
  const TagBlock* blk = tblk(name);
  if (blk == nullptr) return nullptr;
  return blk->TagKeyElem(key);
}

std::unique_ptr<tsi1::TagKeyIterator> IndexFile::TagKeyIterator(std::string_view name) const {
  const TagBlock* blk = tblk(name);
  if (blk == nullptr) return nullptr;
  return blk->TagKeyIterator();
}

Result<tsdb::SeriesIDIteratorPtr> IndexFile::TagKeySeriesIDIterator(std::string_view name,
                                                                    std::string_view key) const {
  const TagBlock* blk = tblk(name);
  TagBlockKeyElem k;
  if (blk == nullptr || !blk->DecodeTagKeyElem(key, &k)) return tsdb::SeriesIDIteratorPtr();
  tsdb::SeriesIDIterators itrs;
  tagBlockValueIterator vitr(k);
  // Deleted values are not skipped: with a = {1, 2} and a deleted b = {3}, the key gives 1, 2, 3.
  // One value that fails to decode fails the whole call, so no partial result is returned.
  while (const tsi1::TagValueElem* v = vitr.Next()) {
    const auto* e = static_cast<const TagBlockValueElem*>(v);
    auto ss = e->SeriesIDSet();
    if (!ss) return Fail(damagedSeries(*e, ss.error()));
    itrs.push_back(tsdb::NewSeriesIDSetIterator(std::move(*ss)));
  }
  // Must come before the empty test, or a key whose first value is damaged would look like a key
  // without values.
  if (Error err = vitr.Err()) return Fail(err);
  if (itrs.empty()) return tsdb::SeriesIDIteratorPtr();
  return tsdb::MergeSeriesIDIterators(std::move(itrs));
}

std::unique_ptr<tsi1::TagValueElem> IndexFile::TagValue(std::string_view name, std::string_view key,
                                                        std::string_view value) const {
  const TagBlock* blk = tblk(name);
  if (blk == nullptr) return nullptr;
  return blk->TagValueElem(key, value);
}

std::unique_ptr<tsi1::TagValueIterator> IndexFile::TagValueIterator(std::string_view name,
                                                                    std::string_view key) const {
  const TagBlock* blk = tblk(name);
  TagBlockKeyElem k;
  if (blk == nullptr || !blk->DecodeTagKeyElem(key, &k)) return nullptr;
  return k.TagValueIterator();
}

Result<std::shared_ptr<tsdb::SeriesIDSet>> IndexFile::TagValueSeriesIDSet(std::string_view name,
                                                                          std::string_view key,
                                                                          std::string_view value) const {
  const TagBlock* blk = tblk(name);
  TagBlockValueElem v;
  // The tests run in this order because v is filled in by DecodeTagValueElem, and SeriesN is read
  // only once that has succeeded.
  if (blk == nullptr || !blk->DecodeTagValueElem(key, value, &v) || v.SeriesN() == 0) {
    return std::shared_ptr<tsdb::SeriesIDSet>();
  }
  auto ss = v.SeriesIDSet();
  if (!ss) return Fail(damagedSeries(v, ss.error()));
  return ss;
}

// ---- Series -----------------------------------------------------------------

Error IndexFile::damaged(std::string_view what, std::span<const uint8_t> at, const Error& cause) const {
  // The offset is a pointer difference, so the span must lie within data_; a section that starts
  // 500 bytes into the file reads "at offset 500".
  return Wrapf(cause, "{}: {} at offset {}", path_, what, at.data() - data_.data());
}

Error IndexFile::damagedSeries(const TagBlockValueElem& v, const Error& cause) const {
  // A value's series may lie in either of two fields; the one that is not empty gives the offset.
  const std::span<const uint8_t> at = v.seriesIDSetData.empty() ? v.seriesData : v.seriesIDSetData;
  return damaged(fmt::format("series of tag value \"{}\"", v.value), at, cause);
}

Result<std::shared_ptr<tsdb::SeriesIDSet>> IndexFile::SeriesIDSet() const {
  auto ss = tsdb::NewSeriesIDSet();
  if (Error err = ss->UnmarshalBinary(seriesIDSetData_)) return Fail(damaged("series-ID set", seriesIDSetData_, err));
  return ss;
}

Result<std::shared_ptr<tsdb::SeriesIDSet>> IndexFile::TombstoneSeriesIDSet() const {
  auto ss = tsdb::NewSeriesIDSet();
  // Handing over owner_ ties the mapping's lifetime to the set. It also raises the use count Close
  // looks at, so Close leaves the mapping in place while such a set lives.
  if (Error err = ss->UnmarshalBinaryUnsafe(tombstoneSeriesIDSetData_, owner_)) {
    return Fail(damaged("tombstone series-ID set", tombstoneSeriesIDSetData_, err));
  }
  return ss;
}

// Both sketches must decode; if either fails, the call returns that one's error and no sketches.
Result<Sketches> IndexFile::SeriesSketches() const {
  auto s = NewSketch();
  if (Error err = s->UnmarshalBinary(sketchData_)) return Fail(damaged("series sketch", sketchData_, err));
  auto t = NewSketch();
  if (Error err = t->UnmarshalBinary(tSketchData_)) return Fail(damaged("tombstone series sketch", tSketchData_, err));
  return Sketches{std::move(s), std::move(t)};
}

std::pair<bool, bool> IndexFile::HasSeries(std::string_view name, const models::Tags& tags, std::string* buf) const {
  // The answer comes from the series file, not from this file's own sets, and ID 0 means no such
  // series. With no series file, as after Close, the answer is false.
  return {sfile_ != nullptr && sfile_->SeriesID(name, tags, buf) != 0, false};
}

}  // namespace vorn::tsi1
