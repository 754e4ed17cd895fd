/*
 * Writes the measurement block of an index file and reads it back in place. The writer gathers
 * measurements in a sorted map, streams data, hash index and two sketches while noting where they
 * fall, and ends with the trailer holding those places. The reader goes the other way: trailer
 * first, then checks on the sections, then views into the bytes. Lookups go through the hash index
 * and walks go element by element, both decoding with MeasurementBlockElem::UnmarshalBinary.
 * Names, series data and sets remain views, so the block's bytes must outlive what is read from
 * them.
 */
#include "tsdb/index/tsi1/measurement_block.h"

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/index/tsi1/encoding.h"

namespace vorn::tsi1 {

// ---- Trailer --------------------------------------------------------------

Error MeasurementBlockTrailer::WriteTo(bufio::WriteSink& w, int64_t* n) const {
  // This order is the file format and must match the loop in ReadMeasurementBlockTrailer. Four
  // sections of 16 bytes and the 2-byte version make the 66 bytes.
  for (const TagBlockSection* s : {&Data, &HashIndex, &Sketch, &TSketch}) {
    if (Error err = writeUint64To(w, uint64_t(s->Offset), n)) return err;
    if (Error err = writeUint64To(w, uint64_t(s->Size), n)) return err;
  }
  // The constant is written, not the Version member, so a trailer that was merely filled with
  // sections is enough.
  return writeUint16To(w, uint16_t(MeasurementBlockVersion), n);
}

Error ReadMeasurementBlockTrailer(std::span<const uint8_t> data, MeasurementBlockTrailer* t) {
  *t = MeasurementBlockTrailer{};
  if (data.size() < 2) {
    return Wrapf(ErrMeasurementBlockDamaged, "measurement block of {} bytes has no version", data.size());
  }
  // The version is read before the full length is checked, so a block of another version is
  // reported as unsupported even when it is shorter than this trailer.
  t->Version = binaryutil::Uint16BE(data.data() + data.size() - 2);
  if (t->Version != MeasurementBlockVersion) return ErrUnsupportedIndexFileVersion;
  if (data.size() < size_t(MeasurementTrailerSize)) {
    return Wrapf(ErrMeasurementBlockDamaged, "measurement block of {} bytes is shorter than its trailer",
                 data.size());
  }
  const uint8_t* p = data.data() + data.size() - MeasurementTrailerSize;
  for (TagBlockSection* s : {&t->Data, &t->HashIndex, &t->Sketch, &t->TSketch}) {
    // A stored value with its top bit set turns negative here without an error; the range check is
    // left to MeasurementBlock::UnmarshalBinary.
    s->Offset = int64_t(binaryutil::Uint64BE(p));
    s->Size = int64_t(binaryutil::Uint64BE(p + 8));
    p += 16;
  }
  return Error();
}

// ---- Elements -------------------------------------------------------------

Error MeasurementBlockElem::UnmarshalBinary(std::span<const uint8_t> data, const std::shared_ptr<const void>* owner) {
  // data shrinks as parts are read, so the original length is kept to compute size at the end.
  const size_t total = data.size();
  if (data.size() < measurementElemHeaderSize) return ErrShortBuffer;
  flag = data[0];
  tagBlockOffset = int64_t(binaryutil::Uint64BE(data.data() + 1));
  tagBlockSize = int64_t(binaryutil::Uint64BE(data.data() + 9));
  data = data.subspan(measurementElemHeaderSize);
  std::span<const uint8_t> n;
  if (Error err = readBytes(&data, &n)) return err;
  name = AsString(n);
  if (Error err = readUvarint(&data, &seriesN)) return err;
  std::span<const uint8_t> series;
  if (Error err = readBytes(&data, &series)) return err;
  // The iterator decodes into the same element again and again. A set left from the previous one
  // would win in ForEachSeriesID, which looks at seriesIDSet first.
  seriesIDSet.reset();
  seriesData = {};
  if (flag & MeasurementSeriesIDSetFlag) {
    // A fresh set for each decode leaves alone a set that an earlier caller still shares.
    auto ss = tsdb::NewSeriesIDSet();
    if (Error err = ss->UnmarshalBinaryUnsafe(series, owner ? *owner : nullptr)) return err;
    seriesIDSet = std::move(ss);
  } else {
    seriesData = series;
  }
  // The bytes consumed, by which the iterator steps on. With the name "cpu", one-byte uvarints and
  // 10 bytes of series data: 17 + 1 + 3 + 1 + 1 + 10 = 33.
  size = int(total - data.size());
  return Error();
}

Error MeasurementBlockElem::ForEachSeriesID(const std::function<Error(uint64_t)>& fn) const {
  if (seriesIDSet) {
    for (auto itr = seriesIDSet->Iterator(); itr->HasNext();) {
      if (Error err = fn(itr->Next())) return err;
    }
    return Error();
  }
  return forEachDelta(seriesData, seriesN, fn);
}

Result<std::vector<uint64_t>> MeasurementBlockElem::SeriesIDs() const {
  std::vector<uint64_t> ids;
  // seriesN comes from the file, so the reservation is capped at 1,048,576 IDs and a damaged count
  // cannot demand huge memory. Longer lists still grow as they are filled.
  ids.reserve(size_t(std::min<uint64_t>(seriesN, 1 << 20)));
  Error err = ForEachSeriesID([&ids](uint64_t id) {
    ids.push_back(id);
    return Error();
  });
  if (err) return Fail(err);
  return ids;
}

const MeasurementElem* blockMeasurementIterator::Next() {
  if (data_.empty()) return nullptr;
  // This views the block's bytes, not elem_, so it stays valid while elem_ is overwritten. It is
  // empty before the first element.
  const std::string_view prev = elem_.name;
  Error err = elem_.UnmarshalBinary(data_, owner_);
  if (!err) err = checkAscending("measurement", prev, elem_.name, ErrMeasurementBlockDamaged);
  if (err) {
    // data_ has not moved yet and so still points at the failing element. Emptying it afterwards
    // makes later calls return null, while err_ keeps the reason.
    err_ = damagedElement(place_, "measurement element", data_.data(), err);
    data_ = {};
    return nullptr;
  }
  data_ = data_.subspan(size_t(elem_.size));
  return &elem_;
}

Result<tsdb::SeriesIDElem> rawSeriesIDIterator::Next() {
  if (err_) return Fail(err_);
  // The count is compared once the bytes run out. With a count of 2 and three encoded IDs, the
  // third is still returned and the fourth call fails; a count that matches ends with a default
  // element.
  if (data_.empty()) {
    if (read_ == n_) return tsdb::SeriesIDElem{};
    err_ = damaged(seriesCountMismatch(read_, n_));
    return Fail(err_);
  }
  // Advances data_ and adds the difference to prev_: differences 5 and 2 give the IDs 5 and 7.
  if (Error err = nextSeriesID(&data_, &prev_)) {
    err_ = damaged(err);
    return Fail(err_);
  }
  ++read_;
  return tsdb::SeriesIDElem{prev_, nullptr};
}

Error rawSeriesIDIterator::damaged(const Error& cause) const {
  // start_ is the beginning of the series data, so the error locates the list and not the
  // difference that failed.
  return damagedElement(place_, fmt::format("series of measurement \"{}\"", name_), start_, cause);
}

// ---- MeasurementBlock -------------------------------------------------------

Error MeasurementBlock::UnmarshalBinary(std::span<const uint8_t> data, std::shared_ptr<const void> owner) {
  // Members are assigned after all checks have passed, so a failed call leaves the block's earlier
  // views as they were.
  MeasurementBlockTrailer t;
  if (Error err = ReadMeasurementBlockTrailer(data, &t)) return err;
  for (const TagBlockSection* s : {&t.Data, &t.HashIndex, &t.Sketch, &t.TSketch}) {
    // The casts turn a negative offset or size into a huge number, which cannot lie inside the
    // block.
    if (!inside(uint64_t(s->Offset), uint64_t(s->Size), data.size())) {
      return Wrapf(ErrMeasurementBlockDamaged, "measurement block section ({}, {}) lies outside its {} bytes",
                   s->Offset, s->Size, data.size());
    }
  }
  // Lying inside is not enough: the sections are also checked as one run from 0 to the trailer,
  // which for a 200-byte block starts at 134. The message is wrapped again so that callers can
  // test for ErrMeasurementBlockDamaged.
  if (Error err = checkBackToBack({{"measurement data", t.Data},
                                   {"measurement hash index", t.HashIndex},
                                   {"measurement sketch", t.Sketch},
                                   {"measurement tombstone sketch", t.TSketch}},
                                  0, int64_t(data.size()) - MeasurementTrailerSize)) {
    return Wrapf(ErrMeasurementBlockDamaged, "{}", err.message());
  }
  data_ = data.subspan(size_t(t.Data.Offset), size_t(t.Data.Size));
  hashData_ = data.subspan(size_t(t.HashIndex.Offset), size_t(t.HashIndex.Size));
  sketchData_ = data.subspan(size_t(t.Sketch.Offset), size_t(t.Sketch.Size));
  tSketchData_ = data.subspan(size_t(t.TSketch.Offset), size_t(t.TSketch.Size));
  owner_ = std::move(owner);
  return Error();
}

bool MeasurementBlock::Elem(std::string_view name, MeasurementBlockElem* e) const {
  // Positions count from the block's start, where the data section begins.
  return hashIndexLookup(hashData_, int64_t(data_.size()), name, [&](int64_t pos) -> std::optional<std::string_view> {
    // Candidates are decoded straight into *e, so after a false result it may hold another or a
    // half-read element.
    if (e->UnmarshalBinary(data_.subspan(size_t(pos)), &owner_)) return std::nullopt;
    return e->name;
  });
}

std::unique_ptr<blockMeasurementIterator> MeasurementBlock::Iterator() const {
  // Skips the fill byte. A block that was never loaded has no data, and taking a subspan from 1
  // would then be out of range. The iterator also points at owner_, so it must not outlive this
  // block.
  std::span<const uint8_t> elems = data_.empty() ? data_ : data_.subspan(size_t(MeasurementFillSize));
  return std::make_unique<blockMeasurementIterator>(elems, &owner_, place_);
}

tsdb::SeriesIDIteratorPtr MeasurementBlock::SeriesIDIterator(std::string_view name) const {
  MeasurementBlockElem e;
  if (!Elem(name, &e)) return tsdb::NewSeriesIDSetIterator(tsdb::NewSeriesIDSet());
  if (e.seriesIDSet) return tsdb::NewSeriesIDSetIterator(e.seriesIDSet);
  // e dies here, but the iterator copies its views, which refer to the block's bytes.
  return std::make_unique<rawSeriesIDIterator>(e, place_);
}

Result<Sketches> MeasurementBlock::Sketches() const {
  auto s = NewSketch();
  if (Error err = s->UnmarshalBinary(sketchData_)) return Fail(err);
  auto t = NewSketch();
  if (Error err = t->UnmarshalBinary(tSketchData_)) return Fail(err);
  return tsi1::Sketches{std::move(s), std::move(t)};
}

// ---- MeasurementBlockWriter ---------------------------------------------------

MeasurementBlockWriter::MeasurementBlockWriter() : sketch_(NewSketch()), tSketch_(NewSketch()) {}

void MeasurementBlockWriter::Add(std::string_view name, bool deleted, int64_t offset, int64_t size,
                                 std::span<const uint64_t> seriesIDs) {
  // The map's transparent comparison finds a string_view without building a string; its order
  // gives the ascending names that readers check for.
  auto it = mms_.find(name);
  if (it == mms_.end()) it = mms_.emplace(std::string(name), measurement()).first;
  measurement& m = it->second;
  for (uint64_t id : seriesIDs) m.seriesIDSet->AddNoLock(id);
  m.deleted = deleted;
  m.tagBlock = TagBlockSection{offset, size};
  (deleted ? tSketch_ : sketch_)->Add(name);
}

Error MeasurementBlockWriter::WriteTo(bufio::WriteSink& w, int64_t* n) {
  if (!sketch_) return NewError("measurement sketch not set");
  if (!tSketch_) return NewError("measurement tombstone sketch not set");
  // *n may already count bytes written before the block. If it enters as 1000, the first element
  // still gets offset 1, after the fill byte.
  const int64_t start = *n;
  auto count = [&] { return *n - start; };

  MeasurementBlockTrailer t;
  t.Data.Offset = 0;
  if (Error err = writeUint8To(w, 0, n)) return err;
  for (auto& [name, m] : mms_) {
    // Kept for the hash index, which is built once the elements are written.
    m.offset = count();
    if (Error err = writeUint8To(w, m.flag(), n)) return err;
    if (Error err = writeUint64To(w, uint64_t(m.tagBlock.Offset), n)) return err;
    if (Error err = writeUint64To(w, uint64_t(m.tagBlock.Size), n)) return err;
    if (Error err = writeUvarintTo(w, name.size(), n)) return err;
    if (Error err = writeTo(w, std::string_view(name), n)) return err;
    // The set's length precedes its bytes, so the set is serialized into this reused buffer first.
    buf_.data.clear();
    auto written = m.seriesIDSet->WriteTo(buf_);
    if (!written) return written.error();
    if (Error err = writeUvarintTo(w, m.seriesIDSet->Cardinality(), n)) return err;
    if (Error err = writeUvarintTo(w, buf_.data.size(), n)) return err;
    if (Error err = writeTo(w, std::string_view(buf_.data), n)) return err;
  }
  t.Data.Size = count() - t.Data.Offset;

  auto index = rhh::NewHashMap<int64_t, false>(rhh::Options{int64_t(mms_.size()), LoadFactor});
  for (const auto& [name, m] : mms_) index.Put(name, m.offset);
  t.HashIndex.Offset = count();
  if (Error err = writeHashIndex(w, index, n)) return err;
  t.HashIndex.Size = count() - t.HashIndex.Offset;

  // Live before deleted, as in the trailer; the section pointers let the loop fill t directly.
  for (auto [sketch, section] : {std::pair{sketch_.get(), &t.Sketch}, std::pair{tSketch_.get(), &t.TSketch}}) {
    section->Offset = count();
    auto b = sketch->MarshalBinary();
    if (!b) return b.error();
    if (Error err = writeTo(w, std::string_view(*b), n)) return err;
    section->Size = count() - section->Offset;
  }
  // Comes last because the sizes are known only after the sections are written, and nothing is
  // patched afterwards.
  return t.WriteTo(w, n);
}

}  // namespace vorn::tsi1
