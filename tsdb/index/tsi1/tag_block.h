// The tag block of an index file: one measurement's tag keys, each key's
// tag values with the series IDs that carry them, and two levels of on-disk
// hash index (over the keys, and per key over its values). Also the hash
// index layout shared by every TSI block.
//
// Fixed-width integers are big-endian; uvarints are unsigned LEB128. A
// position counts from the first byte of the block. Block layout:
//
//   0                 header: the byte 0x00 (no element sits at position 0,
//                     which marks an empty hash slot)
//   ValueData.Offset  per key, in ascending key order: its value elements in
//                     ascending value order, then its value hash index
//   KeyData.Offset    one key element per key, ascending
//   HashIndex.Offset  hash index over the key elements
//   Size - 58         trailer
//
// Trailer (58 bytes): ValueData.Offset, ValueData.Size, KeyData.Offset,
// KeyData.Size, HashIndex.Offset, HashIndex.Size, Size (the whole block,
// trailer included), 8 bytes each; Version, 2 bytes.
//
// Value element: flag (1 byte: 0x01 deleted, 0x02 series stored as a
// portable Roaring set), value length (uvarint, never 0), value, series
// count (uvarint), series data length (uvarint), series data (the set, or in
// the older form without 0x02 the ascending IDs as uvarint differences, the
// first from 0).
//
// Key element: flag (1 byte: 0x01 deleted), value data offset, value data
// size, value hash index offset, value hash index size (8 bytes each), key
// length (uvarint, never 0), key.
//
// Hash index: capacity (8 bytes, a power of two of at least 2), then one
// 8-byte slot per capacity holding the position of an element or 0. A name
// hashes with rhh::HashKey, its home slot is hash & (capacity - 1), and
// slots are filled by Robin Hood insertion at a load factor of 80 percent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/rhh/rhh.h"
#include "tsdb/index/tsi1/tsi1.h"
#include "tsdb/series_set.h"

namespace vorn::tsi1 {

inline constexpr int TagBlockVersion = 1;
inline constexpr int64_t TagBlockTrailerSize = 58;
inline constexpr uint8_t TagKeyTombstoneFlag = 0x01;
inline constexpr uint8_t TagValueTombstoneFlag = 0x01;
inline constexpr uint8_t TagValueSeriesIDSetFlag = 0x02;
inline constexpr int64_t TagKeyNSize = 8;
inline constexpr int64_t TagValueNSize = 8;
inline constexpr int64_t TagKeyOffsetSize = 8;
inline constexpr int64_t TagValueOffsetSize = 8;
// Load factor, in percent, of every TSI hash index.
inline constexpr int LoadFactor = 80;

// The fixed part of a key element: flag and four 8-byte fields.
inline constexpr size_t tagKeyElemHeaderSize = 1 + 4 * 8;

inline const Error ErrUnsupportedTagBlockVersion = NewError("unsupported tag block version");
inline const Error ErrTagBlockSizeMismatch = NewError("tag block size mismatch");
inline const Error ErrInvalidZeroLengthTagKey = NewError("invalid zero-length tag key");
inline const Error ErrInvalidZeroLengthTagValue = NewError("invalid zero-length tag value");
// What damaged block data wraps: a length, position or element that leads
// outside the block.
inline const Error ErrTagBlockDamaged = NewError("damaged tag block");

// ---- Where a block lies ---------------------------------------------------

// The file a block was read from and the file's first byte, so that a
// damaged element can be named by file and offset. Blocks read on their own
// (from bytes that are no file) have none. Must outlive the blocks and
// iterators that point to it.
struct FilePlace {
  std::string path;
  const uint8_t* start = nullptr;
};

// cause after "<path>: <what> at offset <offset of at in the file>: ", or
// cause as it is without a place.
Error damagedElement(const FilePlace* place, std::string_view what, const uint8_t* at, const Error& cause);

// The elements of a block ascend by name, as the merges of several files
// rely on: after prev (none before the first element), name must sort
// later, or a walk's error wrapping `damaged` names both.
Error checkAscending(std::string_view what, std::string_view prev, std::string_view name, const Error& damaged);

// ---- Hash indexes ---------------------------------------------------------

// Writes the capacity of m and then, slot by slot, the position stored there
// or 0, adding the bytes w accepted to *n.
// The offsets of a block's elements by name, for its hash index: each name
// is put once, and only the layout of the slots is written.
using OffsetIndex = rhh::HashMap<int64_t, false>;
Error writeHashIndex(bufio::WriteSink& w, const OffsetIndex& m, int64_t* n);

// The capacity of the hash index `index`: 0 unless it is a power of two of
// at least 2 whose slots lie inside the index.
inline int64_t hashIndexCapacity(std::span<const uint8_t> index) {
  if (index.size() < 8) return 0;
  const int64_t c = int64_t(binaryutil::Uint64BE(index.data()));
  if (c < 2 || (c & (c - 1)) != 0 || uint64_t(c) > (index.size() - 8) / 8) return 0;
  return c;
}

// Finds name in the hash index `index` of a block of blockSize bytes.
// decode(pos) decodes the element at block position pos and returns its
// name, or none when it does not decode. A capacity that is not a power of
// two of at least 2, slots reaching past the index, a position outside the
// block or an element that does not decode make the name absent; at most
// capacity + 1 slots are probed. True when the element decoded last is the
// one named.
template <typename Decode>
bool hashIndexLookup(std::span<const uint8_t> index, int64_t blockSize, std::string_view name, Decode&& decode) {
  const int64_t c = hashIndexCapacity(index);
  if (c == 0) return false;
  const int64_t mask = c - 1;
  const int64_t hash = rhh::HashKey(name);
  int64_t pos = hash & mask;
  for (int64_t d = 0; d <= c; ++d) {
    const int64_t off = int64_t(binaryutil::Uint64BE(index.data() + 8 + 8 * pos));
    if (off <= 0 || off >= blockSize) return false;
    std::optional<std::string_view> got = decode(off);
    if (!got) return false;
    if (*got == name) return true;
    if (d > rhh::Dist(rhh::HashKey(*got), pos, c)) return false;
    pos = (pos + 1) & mask;
  }
  return false;
}

// An element of a block as a hash index of a known capacity holds it: the
// home slot of its name and its block position.
struct HomedElem {
  uint32_t home;
  uint32_t pos;
};

// Whether one sweep over the slots of `index` proves that a lookup finds
// each of elems (distinct names, homes taken with the index's capacity) at
// its own position: every element sits in one slot, after its home slot
// only where each slot between holds an element of an earlier or the same
// home (the Robin Hood rule), and no slot holds anything else. False when
// it cannot prove it: the index is damaged, or (a table without an empty
// slot) laid out in a way the sweep does not follow, which a lookup of
// each element settles.
bool hashIndexHoldsAll(std::span<const uint8_t> index, std::span<const HomedElem> elems);

// ---- Trailer --------------------------------------------------------------

struct TagBlockSection {
  int64_t Offset = 0;
  int64_t Size = 0;
  friend bool operator==(const TagBlockSection&, const TagBlockSection&) = default;
};

// A named section, for checkBackToBack.
struct NamedSection {
  const char* name;
  TagBlockSection section;
};

// The sections of a structure lie back to back, as its writer lays them: the
// first at start, each where the one before it ends, the last ending at
// end. Otherwise an error wrapping ErrTagBlockDamaged names the first
// section out of place: a damaged offset or size that still lies inside the
// structure would otherwise cut a walk short or make names absent.
Error checkBackToBack(std::initializer_list<NamedSection> sections, int64_t start, int64_t end);

struct TagBlockTrailer {
  int Version = 0;
  int64_t Size = 0;
  TagBlockSection ValueData, KeyData, HashIndex;

  // Writes the seven fields and version 1, adding the bytes w accepted to
  // *n (also when w fails).
  Error WriteTo(bufio::WriteSink& w, int64_t* n) const;
};

// Reads the trailer at the end of data. A version other than 1 gives a
// trailer with only Version set and ErrUnsupportedTagBlockVersion; fewer
// bytes than a trailer give an error wrapping ErrTagBlockDamaged.
Error ReadTagBlockTrailer(std::span<const uint8_t> data, TagBlockTrailer* t);

// ---- Elements -------------------------------------------------------------

class TagBlockValueElem final : public TagValueElem {
 public:
  bool Deleted() const override { return (flag & TagValueTombstoneFlag) != 0; }
  std::string_view Value() const override { return value; }
  uint64_t SeriesN() const { return seriesN; }
  // The older form's series bytes; empty for a set-encoded value.
  std::span<const uint8_t> SeriesData() const { return seriesData; }
  int Size() const { return size; }
  // The series IDs, ascending. A set-encoded value's set of more than
  // kCopiedSeriesIDSetSize bytes views the block and holds the block's
  // owner, so it stays valid while anyone holds it; a smaller one is a copy.
  Result<std::vector<uint64_t>> SeriesIDs() const;
  Result<std::shared_ptr<tsdb::SeriesIDSet>> SeriesIDSet() const;
  static constexpr size_t kCopiedSeriesIDSetSize = 4096;

  // Decodes the element at the front of data; an element reaching past the
  // end of data or with an empty value gives an error.
  Error UnmarshalBinary(std::span<const uint8_t> data, const std::shared_ptr<const void>* owner);

  uint8_t flag = 0;
  std::string_view value;
  uint64_t seriesN = 0;
  std::span<const uint8_t> seriesData;
  std::span<const uint8_t> seriesIDSetData;
  int size = 0;
  const std::shared_ptr<const void>* owner = nullptr;
};

class TagBlockKeyElem;

// Walks a key's value elements, reusing one element. A damaged element ends
// the walk; Err tells why, by file and offset when the block has a place.
// Made from a key element, the walk also checks, once it has met every
// value, that the key's value hash index finds each by its name, as the
// value's lookups find it; Err then names the first value it cannot find
// (a damaged value or hash index).
class tagBlockValueIterator final : public TagValueIterator {
 public:
  // The value elements in data alone.
  tagBlockValueIterator(std::span<const uint8_t> data, const std::shared_ptr<const void>* owner,
                        const FilePlace* place = nullptr)
      : data_(data), owner_(owner), place_(place) {}
  // The values of k, which must outlive the walk's views.
  explicit tagBlockValueIterator(const TagBlockKeyElem& k);
  const TagValueElem* Next() override;
  Error Err() const override { return err_; }

 private:
  // The error naming the first value met that the key's value hash index
  // does not find; none when it finds them all.
  Error checkHashIndex() const;

  std::span<const uint8_t> data_;
  const std::shared_ptr<const void>* owner_;
  const FilePlace* place_;
  // The block, the key's value elements and value hash index, and the
  // index's capacity less 1; no index for a walk of the elements alone, nor
  // for a key made without any value hash index, as only hand-made files
  // are.
  std::span<const uint8_t> block_;
  std::span<const uint8_t> values_;
  std::span<const uint8_t> hashIndex_;
  uint64_t mask_ = 0;
  // The values met, for the sweep at the end; none when the sweep cannot
  // serve (an index without a valid capacity, a block beyond 32-bit
  // positions), and lookups check them.
  std::vector<HomedElem> seen_;
  bool sweep_ = false;
  TagBlockValueElem e_;
  Error err_;
};

class TagBlockKeyElem final : public TagKeyElem {
 public:
  bool Deleted() const override { return (flag & TagKeyTombstoneFlag) != 0; }
  std::string_view Key() const override { return key; }
  std::unique_ptr<tsi1::TagValueIterator> TagValueIterator() const override {
    return std::make_unique<tagBlockValueIterator>(*this);
  }

  // Decodes the key element at block position pos of block: the element
  // and the value data and value hash index it names must lie inside the
  // block, and its key must not be empty.
  Error UnmarshalBinary(std::span<const uint8_t> block, int64_t pos, const std::shared_ptr<const void>* owner);

  struct Part {
    int64_t offset = 0;
    int64_t size = 0;
    std::span<const uint8_t> buf;
  };
  uint8_t flag = 0;
  std::string_view key;
  Part data;
  Part hashIndex;
  int size = 0;
  const std::shared_ptr<const void>* owner = nullptr;
  // The block the element was decoded from (views into it count from its
  // first byte) and the block's place, handed to the value iterator.
  std::span<const uint8_t> block;
  const FilePlace* place = nullptr;
};

class TagBlock;

// Walks the key elements of a block, reusing one element. A damaged element,
// or one that the block's key hash index does not find by its name, ends
// the walk; Err tells why, by file and offset when the block has a place.
class tagBlockKeyIterator final : public TagKeyIterator {
 public:
  explicit tagBlockKeyIterator(const TagBlock* blk);
  const TagKeyElem* Next() override;
  Error Err() const override { return err_; }

 private:
  const TagBlock* blk_;
  int64_t pos_;  // block position of the next key element
  int64_t end_;
  TagBlockKeyElem e_;
  Error err_;
};

// The reader of one block, in place: views into bytes that its owner keeps
// alive. It changes nothing after UnmarshalBinary, so any number of threads
// may read it at once; it must not outlive its bytes.
class TagBlock {
 public:
  TagBlock() = default;
  TagBlock(const TagBlock&) = delete;
  TagBlock& operator=(const TagBlock&) = delete;

  // data is exactly one block. owner keeps data alive: set-encoded series
  // hold it. Fails for an unsupported version, a size field other than
  // data's length (ErrTagBlockSizeMismatch), or a section outside the block.
  Error UnmarshalBinary(std::span<const uint8_t> data, std::shared_ptr<const void> owner);

  // Fill the caller's element; false when absent.
  bool DecodeTagKeyElem(std::string_view key, TagBlockKeyElem* e) const;
  bool DecodeTagValueElem(std::string_view key, std::string_view value, TagBlockValueElem* e) const;
  // New elements, or null when absent.
  std::unique_ptr<TagBlockKeyElem> TagKeyElem(std::string_view key) const;
  std::unique_ptr<TagBlockValueElem> TagValueElem(std::string_view key, std::string_view value) const;
  // Every key, ascending; never null.
  std::unique_ptr<tagBlockKeyIterator> TagKeyIterator() const;

  // The file the block lies in, for the errors of its iterators; none
  // until set.
  void SetPlace(const FilePlace* place) { place_ = place; }
  const FilePlace* place() const { return place_; }

  std::span<const uint8_t> data() const { return data_; }
  const std::shared_ptr<const void>* owner() const { return &owner_; }
  std::span<const uint8_t> valueData() const { return valueData_; }
  std::span<const uint8_t> keyData() const { return keyData_; }
  std::span<const uint8_t> hashData() const { return hashData_; }
  const TagBlockTrailer& trailer() const { return trailer_; }

 private:
  friend class tagBlockKeyIterator;
  std::span<const uint8_t> data_;
  std::span<const uint8_t> valueData_, keyData_, hashData_;
  TagBlockTrailer trailer_;
  std::shared_ptr<const void> owner_;
  const FilePlace* place_ = nullptr;
};

// ---- Writing --------------------------------------------------------------

// TagValueSeriesIDSetFlag, plus TagValueTombstoneFlag when deleted.
inline uint8_t encodeTagValueFlag(bool deleted) {
  return TagValueSeriesIDSetFlag | (deleted ? TagValueTombstoneFlag : 0);
}

// Streams one tag block to w, which must outlive the encoder. Keys come in
// strictly ascending order, each followed by its values in strictly
// ascending order; Close is called once, also with no key. Positions count
// from where the encoder started, whatever w wrote before. The encoder keeps
// a view of every key until Close returns and of the last value until the
// next call. After an error the block is incomplete and the encoder is not
// used again.
class TagBlockEncoder {
 public:
  explicit TagBlockEncoder(bufio::WriteSink* w);
  TagBlockEncoder(const TagBlockEncoder&) = delete;
  TagBlockEncoder& operator=(const TagBlockEncoder&) = delete;

  // Bytes written so far; after Close the length of the block.
  int64_t N() const { return n_; }
  Error EncodeKey(std::string_view key, bool deleted);
  Error EncodeValue(std::string_view value, bool deleted, const tsdb::SeriesIDSet& ss);
  Error Close();

 private:
  struct tagKeyEncodeEntry {
    std::string_view key;
    bool deleted = false;
    TagBlockSection data;
    TagBlockSection hashIndex;
  };
  Error ensureHeaderWritten();
  Error flushValueHashIndex();

  bufio::WriteSink* w_;
  bufio::StringSink buf_;
  OffsetIndex offsets_;
  int64_t n_ = 0;
  TagBlockTrailer trailer_;
  std::vector<tagKeyEncodeEntry> keys_;
  std::string_view prevValue_;
};

}  // namespace vorn::tsi1
