/*
 * Writes a tag block as a stream and reads it back in place, as views into the caller's bytes. The
 * encoder emits value elements as they arrive and remembers where each key's part starts. Key
 * elements, key hash index and trailer can therefore follow only in Close, once those positions
 * are known. Reading runs the other way: the trailer gives the sections, the key hash index leads
 * to a key element, and that names the value hash index leading to a value. The iterators walk
 * elements in stored order instead, and also check that order and whether the hash indexes lead
 * back to what they met.
 */
#include "tsdb/index/tsi1/tag_block.h"

#include "roaring/serialization.h"

#include "tsdb/index/tsi1/encoding.h"

namespace vorn::tsi1 {

// ---- Hash indexes ---------------------------------------------------------

Error damagedElement(const FilePlace* place, std::string_view what, const uint8_t* at, const Error& cause) {
  if (place == nullptr) return cause;
  // The offset is a pointer difference, so at must point into the same bytes that place->start
  // begins.
  return Wrapf(cause, "{}: {} at offset {}", place->path, what, at - place->start);
}

Error checkAscending(std::string_view what, std::string_view prev, std::string_view name, const Error& damaged) {
  // An empty prev can stand for "no element yet" because the decoders reject empty names. The
  // comparison is strict, so a repeated name fails too.
  if (prev.empty() || name > prev) return Error();
  return Wrapf(damaged, "{} \"{}\" does not sort after \"{}\"", what, name, prev);
}

Error checkBackToBack(std::initializer_list<NamedSection> sections, int64_t start, int64_t end) {
  int64_t at = start;
  // With start 1, sections (1, 40), (41, 50) and (91, 24) move at through 41 and 91 to 115, which
  // must equal end. A gap or an overlap of a single byte stops at the section after it. The sizes
  // are added without an overflow check, so the caller bounds the sections first.
  for (const NamedSection& s : sections) {
    if (s.section.Offset != at) {
      return Wrapf(ErrTagBlockDamaged, "{} at {} does not start where the section before it ends, at {}", s.name,
                   s.section.Offset, at);
    }
    at += s.section.Size;
  }
  if (at != end) return Wrapf(ErrTagBlockDamaged, "the sections end at {}, not at {}", at, end);
  return Error();
}

bool hashIndexHoldsAll(std::span<const uint8_t> index, std::span<const HomedElem> elems) {
  const int64_t c = hashIndexCapacity(index);
  // Homes and slot numbers are kept in 32 bits below, hence the upper limit on the capacity.
  if (c == 0 || elems.size() > uint64_t(c) || uint64_t(c) > UINT32_MAX) return false;
  const int64_t mask = c - 1;
  const uint32_t n = uint32_t(elems.size());
  auto slot = [&](int64_t i) { return binaryutil::Uint64BE(index.data() + 8 + 8 * i); };
  // The positions by home slot (a counting sort): those of home h are
  // byHome[end[h - 1], end[h]), from 0 for h = 0.
  std::vector<uint32_t> end(size_t(c), 0);
  // With capacity 4 and homes 1, 1, 3 the counts are {0, 2, 0, 1}. The next loop turns them into
  // start positions {0, 0, 2, 2}, and placing the elements advances these to the ends {0, 2, 2,
  // 3}. Home 1 then owns byHome[0, 2) and home 3 owns byHome[2, 3).
  for (const HomedElem& e : elems) {
    if (e.home > uint64_t(mask)) return false;
    ++end[e.home];
  }
  for (uint32_t h = 0, sum = 0; h < end.size(); ++h) {
    sum += end[h];
    end[h] = sum - end[h];
  }
  std::vector<uint32_t> byHome(n);
  for (const HomedElem& e : elems) byHome[end[e.home]++] = e.pos;
  // From an empty slot once round, so that no run of slots crosses the
  // start: the elements whose home the sweep has passed wait, in the order
  // of their homes, and each slot must hold one of those of the earliest
  // home.
  int64_t start = 0;
  while (start < c && slot(start) != 0) ++start;
  // Without an empty slot there is no point where no run crosses, so the sweep gives up. That is
  // not yet a sign of damage; checkHashIndex goes on with lookups.
  if (start == c) return false;
  std::vector<HomedElem> waiting;
  size_t head = 0;
  // Visits the slot after start first and start itself last, so the empty slot there closes the
  // final run. Example: slots {0, 20, 10, 30}, positions 10 and 20 of home 1, position 30 of home
  // 2. Slot 1 takes 20 by a swap, slot 2 takes 10, slot 3 takes 30, and slot 0 finds nobody
  // waiting.
  for (int64_t t = 1; t <= c; ++t) {
    const uint32_t j = uint32_t((start + t) & mask);
    // Elements of home j join before slot j is examined, since an element may sit in its home slot
    // itself.
    for (uint32_t b = j == 0 ? 0 : end[j - 1]; b < end[j]; ++b) waiting.push_back(HomedElem{j, byHome[b]});
    const uint64_t pos = slot(j);
    if (pos == 0) {
      // A lookup stops at a zero slot, so whatever still waits here could not be reached by its
      // name.
      if (head != waiting.size()) return false;  // an element's run ends before it
      waiting.clear();
      head = 0;
      continue;
    }
    if (head == waiting.size()) return false;  // a slot of no element met
    // Elements sharing a home may lie in any order among themselves, because a lookup passes over
    // all of them. Thus the whole group of the earliest home is searched, and the match is swapped
    // to the front to be taken off. A match from a later home does not count: it would have been
    // placed ahead of one that belongs before it.
    size_t m = head;
    while (m < waiting.size() && waiting[m].home == waiting[head].home && waiting[m].pos != pos) ++m;
    if (m == waiting.size() || waiting[m].home != waiting[head].home) return false;
    std::swap(waiting[head], waiting[m]);
    ++head;
  }
  return head == waiting.size();
}

Error writeHashIndex(bufio::WriteSink& w, const OffsetIndex& m, int64_t* n) {
  if (Error err = writeUint64To(w, uint64_t(m.Cap()), n)) return err;
  for (int64_t i = 0; i < m.Cap(); ++i) {
    // An empty slot has no stored position and is written as 0, which no element can have. An
    // index of capacity 4 takes 8 + 4 * 8 = 40 bytes.
    const int64_t* pos = m.Elem(i).second;
    if (Error err = writeUint64To(w, pos ? uint64_t(*pos) : 0, n)) return err;
  }
  return Error();
}

// ---- Trailer --------------------------------------------------------------

Error TagBlockTrailer::WriteTo(bufio::WriteSink& w, int64_t* n) const {
  // ReadTagBlockTrailer takes the fields in this same order; change both together. Seven fields of
  // 8 bytes and the version make up the 58 bytes of TagBlockTrailerSize.
  for (int64_t v : {ValueData.Offset, ValueData.Size, KeyData.Offset, KeyData.Size, HashIndex.Offset, HashIndex.Size,
                    Size}) {
    if (Error err = writeUint64To(w, uint64_t(v), n)) return err;
  }
  // The constant is written, whatever the Version member holds.
  return writeUint16To(w, uint16_t(TagBlockVersion), n);
}

Error ReadTagBlockTrailer(std::span<const uint8_t> data, TagBlockTrailer* t) {
  *t = TagBlockTrailer{};
  if (data.size() < 2) return Wrapf(ErrTagBlockDamaged, "tag block of {} bytes has no version", data.size());
  // The version is the very last field, so it can be read before anything is assumed about the
  // trailer's length. Data too short for this trailer but with another version is thus reported as
  // unsupported, not as damaged.
  t->Version = binaryutil::Uint16BE(data.data() + data.size() - 2);
  if (t->Version != TagBlockVersion) return ErrUnsupportedTagBlockVersion;
  if (data.size() < size_t(TagBlockTrailerSize)) {
    return Wrapf(ErrTagBlockDamaged, "tag block of {} bytes is shorter than its trailer", data.size());
  }
  const uint8_t* p = data.data() + data.size() - TagBlockTrailerSize;
  // Each call consumes 8 bytes, so the order of the calls below is the file layout. A value with
  // the top bit set comes out negative; the range checks are left to TagBlock::UnmarshalBinary.
  auto next = [&p] {
    const int64_t v = int64_t(binaryutil::Uint64BE(p));
    p += 8;
    return v;
  };
  t->ValueData.Offset = next();
  t->ValueData.Size = next();
  t->KeyData.Offset = next();
  t->KeyData.Size = next();
  t->HashIndex.Offset = next();
  t->HashIndex.Size = next();
  t->Size = next();
  return Error();
}

// ---- Elements -------------------------------------------------------------

Error TagBlockValueElem::UnmarshalBinary(std::span<const uint8_t> data, const std::shared_ptr<const void>* own) {
  // Taken before data is narrowed: each read below cuts what it consumed off the front, and the
  // difference at the end is the element's size. On an error the fields read so far are already
  // overwritten, so the element must not be used.
  const size_t total = data.size();
  if (data.empty()) return ErrShortBuffer;
  flag = data[0];
  data = data.subspan(1);
  std::span<const uint8_t> v;
  if (Error err = readBytes(&data, &v)) return err;
  if (v.empty()) return ErrInvalidZeroLengthTagValue;
  value = AsString(v);
  if (Error err = readUvarint(&data, &seriesN)) return err;
  std::span<const uint8_t> series;
  if (Error err = readBytes(&data, &series)) return err;
  // The cookie's low byte comes first. The two cookies differ only in that byte, so one comparison
  // of the second byte serves both.
  if (flag & TagValueSeriesIDSetFlag) {
    // A set starts with one of the two cookies of its byte form: anything
    // else is no set, but the bytes of an element read at the wrong place.
    if (series.size() < 2 || series[1] != uint8_t(roaring::serialCookie >> 8) ||
        (series[0] != uint8_t(roaring::serialCookie) && series[0] != uint8_t(roaring::serialCookieNoRunContainer))) {
      return Wrapf(ErrTagBlockDamaged, "the series of value \"{}\" are no Roaring set", value);
    }
    // Iterators decode into the same element again and again, so the span of the other form is
    // cleared, or it would still show the previous value's series.
    seriesIDSetData = series;
    seriesData = {};
  } else {
    seriesData = series;
    seriesIDSetData = {};
  }
  size = int(total - data.size());
  // Only the address of the owner's pointer is kept, which costs no reference count but requires
  // that pointer to outlive the element.
  owner = own;
  return Error();
}

Result<std::shared_ptr<tsdb::SeriesIDSet>> TagBlockValueElem::SeriesIDSet() const {
  auto ss = tsdb::NewSeriesIDSet();
  if (flag & TagValueSeriesIDSetFlag) {
    // A small set is copied: cheaper than sharing the block's owner, whose
    // count every reader of the file would otherwise change at once.
    Error err = seriesIDSetData.size() <= kCopiedSeriesIDSetSize
                    ? ss->UnmarshalBinary(seriesIDSetData)
                    : ss->UnmarshalBinaryUnsafe(seriesIDSetData, owner ? *owner : nullptr);
    if (err) return Fail(err);
    return ss;
  }
  // The differences 5, 3, 4 stand for the IDs 5, 8, 12. The set is still local to this call, so
  // adding without its lock is enough.
  Error err = forEachDelta(seriesData, seriesN, [&ss](uint64_t id) {
    ss->AddNoLock(id);
    return Error();
  });
  if (err) return Fail(err);
  return ss;
}

Result<std::vector<uint64_t>> TagBlockValueElem::SeriesIDs() const {
  if (flag & TagValueSeriesIDSetFlag) {
    auto ss = SeriesIDSet();
    if (!ss) return Fail(ss.error());
    return (*ss)->Slice();
  }
  // The vector grows as IDs are decoded. seriesN is read from the block unchecked, so reserving by
  // it could ask for a huge allocation.
  std::vector<uint64_t> ids;
  Error err = forEachDelta(seriesData, seriesN, [&ids](uint64_t id) {
    ids.push_back(id);
    return Error();
  });
  if (err) return Fail(err);
  return ids;
}

tagBlockValueIterator::tagBlockValueIterator(const TagBlockKeyElem& k)
    : data_(k.data.buf),
      owner_(k.owner),
      place_(k.place),
      block_(k.block),
      values_(k.data.buf),
      hashIndex_(k.hashIndex.buf) {
  const int64_t c = hashIndexCapacity(hashIndex_);
  // A capacity of 0 gives a mask of all ones, which goes unused because sweep_ is then false.
  mask_ = uint64_t(c - 1);
  sweep_ = c != 0 && block_.size() <= UINT32_MAX;
}

const TagValueElem* tagBlockValueIterator::Next() {
  if (data_.empty()) {
    // Every value is found by its name, which is how its series are looked
    // up: a damaged value or value hash index (one that cannot hold the
    // key's values) would hide them. Checked once, at the end, by one sweep
    // over the index rather than by a lookup of each value.
    if (!hashIndex_.empty() && !err_) {
      err_ = checkHashIndex();
      // Emptying the index is what keeps later calls from repeating the check. Since its error
      // appears only with the final null, callers have to look at Err after the walk.
      hashIndex_ = {};
      seen_ = {};
    }
    return nullptr;
  }
  // The name is a view into the block, not into e_, so it survives the decoding that overwrites
  // e_.
  const std::string_view prev = e_.value;
  Error err = e_.UnmarshalBinary(data_, owner_);
  if (!err) err = checkAscending("value", prev, e_.value, ErrTagBlockDamaged);
  if (err) {
    err_ = damagedElement(place_, "tag value element", data_.data(), err);
    data_ = {};
    return nullptr;
  }
  if (sweep_) {
    // This must stay the same computation as the home slot in hashIndexLookup, or the sweep would
    // test a different layout. The position counts from the block's start, as the slots do, not
    // from the key's first value.
    const uint64_t home = uint64_t(rhh::HashKey(e_.value)) & mask_;
    seen_.push_back(HomedElem{uint32_t(home), uint32_t(data_.data() - block_.data())});
  }
  // A decoded element takes at least 5 bytes (flag, value length, one byte of value, series count,
  // series length), so the walk always moves on.
  data_ = data_.subspan(size_t(e_.size));
  return &e_;
}

Error tagBlockValueIterator::checkHashIndex() const {
  // A false result proves nothing yet, so the slower lookups below decide, and they can also name
  // the value concerned.
  if (sweep_ && hashIndexHoldsAll(hashIndex_, seen_)) return Error();
  // The lookup of each value, as its readers make it, tells which.
  TagBlockValueElem v, other;
  // data_ is used up by now, so the values are decoded again from the untouched values_.
  for (std::span<const uint8_t> rest = values_; !rest.empty() && !v.UnmarshalBinary(rest, nullptr);
       rest = rest.subspan(size_t(v.size))) {
    const int64_t at = rest.data() - block_.data();
    int64_t last = 0;
    const bool found = hashIndexLookup(hashIndex_, int64_t(block_.size()), v.value,
                                       [&](int64_t pos) -> std::optional<std::string_view> {
                                         last = pos;
                                         if (other.UnmarshalBinary(block_.subspan(size_t(pos)), nullptr)) {
                                           return std::nullopt;
                                         }
                                         return other.value;
                                       });
    // Finding the name is not enough. If two keys both have a value "a", a slot pointing at the
    // other key's element would match by name yet give the wrong series, so the position must
    // agree as well.
    if (!found || last != at) {
      return damagedElement(
          place_, "tag value element", rest.data(),
          Wrapf(ErrTagBlockDamaged, "value \"{}\" is not found through its key's value hash index", v.value));
    }
  }
  return Error();
}

Error TagBlockKeyElem::UnmarshalBinary(std::span<const uint8_t> block, int64_t pos,
                                       const std::shared_ptr<const void>* own) {
  // The subtraction comes last because it would wrap for a pos beyond the block. In a block of 120
  // bytes, pos 100 leaves 20 bytes, fewer than the 33 of the fixed part.
  if (pos < 0 || uint64_t(pos) > block.size() || block.size() - size_t(pos) < tagKeyElemHeaderSize) {
    return ErrShortBuffer;
  }
  const uint8_t* p = block.data() + pos;
  flag = p[0];
  const uint64_t fields[4] = {binaryutil::Uint64BE(p + 1), binaryutil::Uint64BE(p + 9), binaryutil::Uint64BE(p + 17),
                              binaryutil::Uint64BE(p + 25)};
  // These checks come before the sum and the subspans below, which rely on both ranges lying
  // within the block.
  if (!inside(fields[0], fields[1], block.size()) || !inside(fields[2], fields[3], block.size())) {
    return Wrapf(ErrTagBlockDamaged, "key element at {} names data outside the block", pos);
  }
  // A key's values are followed at once by their hash index.
  if (fields[0] + fields[1] != fields[2]) {
    return Wrapf(ErrTagBlockDamaged,
                 "key element at {}: its values end at {}, not where their hash index starts, at {}", pos,
                 fields[0] + fields[1], fields[2]);
  }
  data = Part{int64_t(fields[0]), int64_t(fields[1]), block.subspan(size_t(fields[0]), size_t(fields[1]))};
  hashIndex = Part{int64_t(fields[2]), int64_t(fields[3]), block.subspan(size_t(fields[2]), size_t(fields[3]))};

  std::span<const uint8_t> rest = block.subspan(size_t(pos) + tagKeyElemHeaderSize);
  const size_t before = rest.size();
  std::span<const uint8_t> k;
  if (Error err = readBytes(&rest, &k)) return err;
  if (k.empty()) return ErrInvalidZeroLengthTagKey;
  key = AsString(k);
  // A key "host" gives 33 + 1 + 4 = 38 bytes, the distance to the next key element.
  size = int(tagKeyElemHeaderSize + (before - rest.size()));
  owner = own;
  // Value hash slots hold block positions, so the value iterator needs the whole block and not
  // just this key's part. place is not set here; both callers, the key iterator and
  // DecodeTagKeyElem, set it themselves.
  this->block = block;
  return Error();
}

tagBlockKeyIterator::tagBlockKeyIterator(const TagBlock* blk)
    : blk_(blk), pos_(blk->trailer_.KeyData.Offset), end_(blk->trailer_.KeyData.Offset + blk->trailer_.KeyData.Size) {}

const TagKeyElem* tagBlockKeyIterator::Next() {
  if (pos_ >= end_) return nullptr;
  const std::string_view prev = e_.key;
  // The block is cut at the end of the key data, so that a damaged key length cannot run on into
  // the key hash index. Cutting only the tail keeps positions counted from the block's first byte.
  Error err = e_.UnmarshalBinary(blk_->data_.first(size_t(end_)), pos_, &blk_->owner_);
  if (!err) err = checkAscending("key", prev, e_.key, ErrTagBlockDamaged);
  // Every key is found by its name, which is how its values are looked up:
  // a damaged name or key hash index would hide them. (A block made without
  // any hash index, as only hand-made files are, finds nothing.)
  TagBlockKeyElem found;
  // The lookup reports no position, so the start of the value data identifies the element: each
  // key's part holds at least its hash index's capacity field, so the encoder never gives two keys
  // the same start.
  if (!err && !blk_->hashData_.empty() &&
      (!blk_->DecodeTagKeyElem(e_.key, &found) || found.data.offset != e_.data.offset)) {
    err = Wrapf(ErrTagBlockDamaged, "key \"{}\" is not found through the key hash index", e_.key);
  }
  if (err) {
    err_ = damagedElement(blk_->place_, "tag key element", blk_->data_.data() + pos_, err);
    pos_ = end_;
    return nullptr;
  }
  e_.place = blk_->place_;
  pos_ += e_.size;
  return &e_;
}

// ---- TagBlock -------------------------------------------------------------

Error TagBlock::UnmarshalBinary(std::span<const uint8_t> data, std::shared_ptr<const void> owner) {
  TagBlockTrailer t;
  if (Error err = ReadTagBlockTrailer(data, &t)) return err;
  if (t.Size < 0 || uint64_t(t.Size) != data.size()) return ErrTagBlockSizeMismatch;
  // Cannot wrap: ReadTagBlockTrailer has already refused data shorter than a trailer.
  const uint64_t body = data.size() - uint64_t(TagBlockTrailerSize);
  // Each section is bounded on its own first, so that checkBackToBack can add up offsets and sizes
  // without overflow.
  for (const TagBlockSection* s : {&t.ValueData, &t.KeyData, &t.HashIndex}) {
    if (!inside(uint64_t(s->Offset), uint64_t(s->Size), body)) {
      return Wrapf(ErrTagBlockDamaged, "tag block section ({}, {}) lies outside the {} bytes before the trailer",
                   s->Offset, s->Size, body);
    }
  }
  // After the header byte.
  VORN_RETURN_IF_ERROR(checkBackToBack(
      {{"value data", t.ValueData}, {"key data", t.KeyData}, {"key hash index", t.HashIndex}}, 1, int64_t(body)));
  // Members change only after every check has passed, so a failed call leaves the block as it was.
  trailer_ = t;
  data_ = data;
  valueData_ = data.subspan(size_t(t.ValueData.Offset), size_t(t.ValueData.Size));
  keyData_ = data.subspan(size_t(t.KeyData.Offset), size_t(t.KeyData.Size));
  hashData_ = data.subspan(size_t(t.HashIndex.Offset), size_t(t.HashIndex.Size));
  owner_ = std::move(owner);
  return Error();
}

// Each element probed is decoded into *e, so after false it may hold some other key; use it only
// after true.
bool TagBlock::DecodeTagKeyElem(std::string_view key, TagBlockKeyElem* e) const {
  e->place = place_;
  return hashIndexLookup(hashData_, int64_t(data_.size()), key, [&](int64_t pos) -> std::optional<std::string_view> {
    if (e->UnmarshalBinary(data_, pos, &owner_)) return std::nullopt;
    return e->key;
  });
}

bool TagBlock::DecodeTagValueElem(std::string_view key, std::string_view value, TagBlockValueElem* e) const {
  TagBlockKeyElem k;
  if (!DecodeTagKeyElem(key, &k)) return false;
  // The index is the key's own, but its slots count from the block's start, hence the block's size
  // and data here. The element keeps the address of owner_, so it must not outlive this TagBlock.
  return hashIndexLookup(k.hashIndex.buf, int64_t(data_.size()), value,
                         [&](int64_t pos) -> std::optional<std::string_view> {
                           if (e->UnmarshalBinary(data_.subspan(size_t(pos)), &owner_)) return std::nullopt;
                           return e->value;
                         });
}

std::unique_ptr<TagBlockKeyElem> TagBlock::TagKeyElem(std::string_view key) const {
  auto e = std::make_unique<TagBlockKeyElem>();
  if (!DecodeTagKeyElem(key, e.get())) return nullptr;
  return e;
}

std::unique_ptr<TagBlockValueElem> TagBlock::TagValueElem(std::string_view key, std::string_view value) const {
  auto e = std::make_unique<TagBlockValueElem>();
  if (!DecodeTagValueElem(key, value, e.get())) return nullptr;
  return e;
}

std::unique_ptr<tagBlockKeyIterator> TagBlock::TagKeyIterator() const {
  return std::make_unique<tagBlockKeyIterator>(this);
}

// ---- TagBlockEncoder --------------------------------------------------------

namespace {
OffsetIndex NewOffsets(int64_t capacity) {
  return rhh::NewHashMap<int64_t, false>(rhh::Options{capacity, LoadFactor});
}
}  // namespace

TagBlockEncoder::TagBlockEncoder(bufio::WriteSink* w) : w_(w), offsets_(NewOffsets(0)) {
  trailer_.Version = TagBlockVersion;
}

Error TagBlockEncoder::ensureHeaderWritten() {
  // n_ is 0 only before the first byte, so this runs once, from the first EncodeKey or, for a
  // block without keys, from Close.
  if (n_ != 0) return Error();
  int64_t k = 0;
  if (Error err = writeUint8To(*w_, 0, &k)) return err;
  n_ = 1;
  trailer_.ValueData.Offset = 1;
  return Error();
}

Error TagBlockEncoder::EncodeKey(std::string_view key, bool deleted) {
  if (Error err = ensureHeaderWritten()) return err;
  if (!keys_.empty()) {
    const std::string_view prev = keys_.back().key;
    if (prev > key) return Errorf("tag key out of order: prev={}, new={}", prev, key);
    if (prev == key) return Errorf("tag key already encoded: {}", key);
  }
  // The previous key's hash index has to be out before n_ is taken as this key's start. If that
  // key's values fill 1 to 40 and its index has 4 slots, the index takes 40 bytes from 41 and this
  // key starts at 81.
  if (Error err = flushValueHashIndex()) return err;
  tagKeyEncodeEntry e;
  e.key = key;
  e.deleted = deleted;
  e.data.Offset = n_;
  keys_.push_back(e);
  // Order is checked within one key only; without the reset, "a" here would be refused after a "z"
  // under the key before.
  prevValue_ = {};
  return Error();
}

Error TagBlockEncoder::EncodeValue(std::string_view value, bool deleted, const tsdb::SeriesIDSet& ss) {
  if (keys_.empty()) return NewError("tag key must be encoded before encoding values");
  if (value.empty()) return NewError("zero length tag value not allowed");
  if (prevValue_ > value) return Errorf("tag value out of order: prev={}, new={}", prevValue_, value);
  if (prevValue_ == value) return Errorf("tag value already encoded: {}", value);

  // Recorded before the first write moves n_, so that the slot points at the element's flag byte.
  offsets_.Put(value, n_);
  if (Error err = writeUint8To(*w_, encodeTagValueFlag(deleted), &n_)) return err;
  if (Error err = writeUvarintTo(*w_, value.size(), &n_)) return err;
  if (Error err = writeTo(*w_, value, &n_)) return err;

  // The set goes through a buffer because its length in bytes is written ahead of it.
  buf_.data.clear();
  auto written = ss.WriteTo(buf_);
  if (!written) return written.error();
  if (Error err = writeUvarintTo(*w_, ss.Cardinality(), &n_)) return err;
  if (Error err = writeUvarintTo(*w_, buf_.data.size(), &n_)) return err;
  if (Error err = writeTo(*w_, std::string_view(buf_.data), &n_)) return err;
  prevValue_ = value;
  return Error();
}

Error TagBlockEncoder::flushValueHashIndex() {
  // There is nothing to finish on the first EncodeKey, nor on Close of a block without keys.
  if (keys_.empty()) return Error();
  tagKeyEncodeEntry& e = keys_.back();
  // The size stops short of the index, so data and index meet exactly, as
  // TagBlockKeyElem::UnmarshalBinary demands.
  e.data.Size = n_ - e.data.Offset;
  e.hashIndex.Offset = n_;
  if (Error err = writeHashIndex(*w_, offsets_, &n_)) return err;
  e.hashIndex.Size = n_ - e.hashIndex.Offset;
  // A fresh map for the next key; otherwise this key's values would show up in that key's index.
  offsets_ = NewOffsets(0);
  return Error();
}

Error TagBlockEncoder::Close() {
  if (Error err = ensureHeaderWritten()) return err;
  if (Error err = flushValueHashIndex()) return err;
  // The section includes the last key's hash index, which was flushed just above, so the key data
  // starts right after it.
  trailer_.ValueData.Size = n_ - trailer_.ValueData.Offset;

  OffsetIndex m = NewOffsets(int64_t(keys_.size()));
  trailer_.KeyData.Offset = n_;
  for (const tagKeyEncodeEntry& e : keys_) {
    m.Put(e.key, n_);
    if (Error err = writeUint8To(*w_, e.deleted ? TagKeyTombstoneFlag : 0, &n_)) return err;
    // The order must match fields[0] to fields[3] in TagBlockKeyElem::UnmarshalBinary.
    for (int64_t v : {e.data.Offset, e.data.Size, e.hashIndex.Offset, e.hashIndex.Size}) {
      if (Error err = writeUint64To(*w_, uint64_t(v), &n_)) return err;
    }
    if (Error err = writeUvarintTo(*w_, e.key.size(), &n_)) return err;
    if (Error err = writeTo(*w_, e.key, &n_)) return err;
  }
  trailer_.KeyData.Size = n_ - trailer_.KeyData.Offset;

  trailer_.HashIndex.Offset = n_;
  if (Error err = writeHashIndex(*w_, m, &n_)) return err;
  trailer_.HashIndex.Size = n_ - trailer_.HashIndex.Offset;

  // Size counts the trailer before it is written. After the write n_ has reached the same value,
  // which the reader compares with the length of its data.
  trailer_.Size = n_ + TagBlockTrailerSize;
  return trailer_.WriteTo(*w_, &n_);
}

}  // namespace vorn::tsi1
