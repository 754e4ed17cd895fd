// The measurement block of an index file: every measurement the file knows,
// live or deleted, in name order, with the place of its tag block and its
// series IDs; a hash index over the names; and HyperLogLog++ sketches of the
// live and of the deleted names.
//
// Fixed-width integers are big-endian; uvarints are unsigned LEB128. A
// position counts from the first byte of the block. Block layout:
//
//   0                 data: the byte 0x00 (no element at position 0), then
//                     one element per measurement, ascending by name
//   HashIndex.Offset  hash index over the elements (layout of tag_block.h)
//   Sketch.Offset     sketch of the live names
//   TSketch.Offset    sketch of the deleted names
//   end - 66          trailer
//
// Trailer (66 bytes): Data.Offset (always 0), Data.Size, HashIndex.Offset,
// HashIndex.Size, Sketch.Offset, Sketch.Size, TSketch.Offset, TSketch.Size,
// 8 bytes each; Version, 2 bytes. The block's length is not stored: the
// index file's trailer gives it.
//
// Element: flag (1 byte: 0x01 deleted, 0x02 series stored as a portable
// Roaring set), tag block offset (8 bytes, counted from the start of the
// index file), tag block size (8 bytes), name length (uvarint), name,
// series count (uvarint), series data length (uvarint), series data (the
// set, or in the older form without 0x02 the ascending IDs as uvarint
// differences, the first from 0).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/estimator/hll/hll.h"
#include "tsdb/index.h"
#include "tsdb/index/tsi1/tag_block.h"
#include "tsdb/index/tsi1/tsi1.h"
#include "tsdb/series_set.h"

namespace vorn::tsi1 {

inline constexpr int MeasurementBlockVersion = 1;
inline constexpr int64_t MeasurementTrailerSize = 66;
inline constexpr uint8_t MeasurementTombstoneFlag = 0x01;
inline constexpr uint8_t MeasurementSeriesIDSetFlag = 0x02;
inline constexpr int64_t MeasurementFillSize = 1;
inline constexpr int64_t MeasurementNSize = 8;
inline constexpr int64_t MeasurementOffsetSize = 8;

// The fixed part of an element: flag, tag block offset and size.
inline constexpr size_t measurementElemHeaderSize = 1 + 8 + 8;

// The version error of index files, which the measurement block shares.
inline const Error ErrUnsupportedIndexFileVersion = NewError("unsupported index file version");
// What damaged block data wraps: a section outside the block.
inline const Error ErrMeasurementBlockDamaged = NewError("damaged measurement block");

struct MeasurementBlockTrailer {
  int Version = 0;
  TagBlockSection Data, HashIndex, Sketch, TSketch;

  // Writes the eight fields and version 1, adding the bytes w accepted to
  // *n (also when w fails).
  Error WriteTo(bufio::WriteSink& w, int64_t* n) const;
};

// Reads the trailer at the end of data. A version other than 1 gives a
// trailer with only Version set and ErrUnsupportedIndexFileVersion; fewer
// bytes than a trailer give an error wrapping ErrMeasurementBlockDamaged.
Error ReadMeasurementBlockTrailer(std::span<const uint8_t> data, MeasurementBlockTrailer* t);

class MeasurementBlockElem final : public MeasurementElem {
 public:
  bool Deleted() const override { return (flag & MeasurementTombstoneFlag) != 0; }
  std::string_view Name() const override { return name; }
  int64_t TagBlockOffset() const { return tagBlockOffset; }
  int64_t TagBlockSize() const { return tagBlockSize; }
  uint64_t SeriesN() const { return seriesN; }
  // The older form's series bytes; empty for a set-encoded element.
  std::span<const uint8_t> SeriesData() const { return seriesData; }
  bool HasSeries() const { return seriesN != 0; }
  int Size() const { return size; }
  // The series IDs in ascending order; fn's first error ends the walk.
  Error ForEachSeriesID(const std::function<Error(uint64_t)>& fn) const;
  Result<std::vector<uint64_t>> SeriesIDs() const;

  // Decodes the element at the front of data. A set-encoded element's set
  // is read without copying: it views data and holds owner.
  Error UnmarshalBinary(std::span<const uint8_t> data, const std::shared_ptr<const void>* owner);

  uint8_t flag = 0;
  std::string_view name;
  int64_t tagBlockOffset = 0;
  int64_t tagBlockSize = 0;
  uint64_t seriesN = 0;
  std::span<const uint8_t> seriesData;
  // The set of a set-encoded element; null for the older form.
  std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet;
  int size = 0;
};

// Walks the elements, reusing one. An element that does not decode ends the
// walk; Err tells why, by file and offset when the block has a place.
class blockMeasurementIterator final : public tsi1::MeasurementIterator {
 public:
  blockMeasurementIterator(std::span<const uint8_t> data, const std::shared_ptr<const void>* owner,
                           const FilePlace* place = nullptr)
      : data_(data), owner_(owner), place_(place) {}
  const MeasurementElem* Next() override;
  Error Err() const override { return err_; }

 private:
  std::span<const uint8_t> data_;
  const std::shared_ptr<const void>* owner_;
  const FilePlace* place_;
  MeasurementBlockElem elem_;
  Error err_;
};

// The series of an older-form element: the uvarint differences of its
// series data. A difference that does not decode, an ID that does not
// ascend or does not fit in a series-ID set, or a number of IDs other than
// the element's count ends the walk with an error naming the measurement,
// and the file and offset when the block has a place. It is no set
// iterator: its IDs are read one by one, so that every reader of them,
// also one that would take them as a set, meets the error.
class rawSeriesIDIterator final : public tsdb::SeriesIDIterator {
 public:
  rawSeriesIDIterator(const MeasurementBlockElem& e, const FilePlace* place)
      : data_(e.seriesData), n_(e.seriesN), start_(e.seriesData.data()), name_(e.name), place_(place) {}
  Result<tsdb::SeriesIDElem> Next() override;
  Error Close() override { return Error(); }

 private:
  Error damaged(const Error& cause) const;

  uint64_t prev_ = 0;
  uint64_t read_ = 0;  // IDs returned so far
  std::span<const uint8_t> data_;
  uint64_t n_;
  const uint8_t* start_;
  std::string_view name_;
  const FilePlace* place_;
  Error err_;  // once met, every later call returns it
};

// The reader of one block, in place: views into bytes that its owner keeps
// alive. It changes nothing after UnmarshalBinary, so any number of threads
// may read it at once; it must not outlive its bytes.
class MeasurementBlock {
 public:
  MeasurementBlock() = default;
  MeasurementBlock(const MeasurementBlock&) = delete;
  MeasurementBlock& operator=(const MeasurementBlock&) = delete;

  // data is the whole block; owner keeps it alive. Fails for an unsupported
  // version or a section outside data.
  Error UnmarshalBinary(std::span<const uint8_t> data, std::shared_ptr<const void> owner);

  // Fills *e with the element of name; false when absent.
  bool Elem(std::string_view name, MeasurementBlockElem* e) const;
  // Every element, ascending.
  std::unique_ptr<blockMeasurementIterator> Iterator() const;
  // The series of name, ascending; never null (an empty set for an absent
  // name).
  tsdb::SeriesIDIteratorPtr SeriesIDIterator(std::string_view name) const;
  // The two sketches, decoded from the block.
  Result<tsi1::Sketches> Sketches() const;
  // The file the block lies in, for the errors of its iterator; none until
  // set.
  void SetPlace(const FilePlace* place) { place_ = place; }
  int64_t bytes() const { return int64_t(sizeof(*this)); }

  std::span<const uint8_t> data() const { return data_; }
  std::span<const uint8_t> hashData() const { return hashData_; }
  std::span<const uint8_t> sketchData() const { return sketchData_; }
  std::span<const uint8_t> tSketchData() const { return tSketchData_; }

 private:
  std::span<const uint8_t> data_, hashData_, sketchData_, tSketchData_;
  std::shared_ptr<const void> owner_;
  const FilePlace* place_ = nullptr;
};

// Collects the measurements of one index file and writes their block.
// Belongs to one thread.
class MeasurementBlockWriter {
 public:
  MeasurementBlockWriter();
  MeasurementBlockWriter(const MeasurementBlockWriter&) = delete;
  MeasurementBlockWriter& operator=(const MeasurementBlockWriter&) = delete;

  // Records a measurement with the place of its tag block in the file and
  // its series (any order). A second Add of a name keeps the union of the
  // series and the last flag and tag block.
  void Add(std::string_view name, bool deleted, int64_t offset, int64_t size, std::span<const uint64_t> seriesIDs);
  // Writes the whole block, adding the bytes w accepted to *n (also when w
  // fails); the first failure ends it.
  Error WriteTo(bufio::WriteSink& w, int64_t* n);

 private:
  struct measurement {
    bool deleted = false;
    TagBlockSection tagBlock;
    std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet = tsdb::NewSeriesIDSet();
    int64_t offset = 0;
    uint8_t flag() const { return MeasurementSeriesIDSetFlag | (deleted ? MeasurementTombstoneFlag : 0); }
  };

  bufio::StringSink buf_;
  std::map<std::string, measurement, std::less<>> mms_;
  std::unique_ptr<hll::Plus> sketch_;
  std::unique_ptr<hll::Plus> tSketch_;
};

}  // namespace vorn::tsi1
