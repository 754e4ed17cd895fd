// The index file (".tsi"): the immutable, compacted form of part of a
// partition's index, mapped read-only and parsed once when it is opened.
//
// Fixed-width integers are big-endian. Positions in the file's trailer and a
// measurement element's tag block position count from the first byte of the
// file. File layout, the sections back to back:
//
//   0                              magic "TSI1" (4 bytes)
//   4                              one tag block per measurement of the
//                                  measurement block, ascending by name
//   MeasurementBlock.Offset        the measurement block
//   SeriesIDSet.Offset             the IDs the file holds (portable Roaring)
//   TombstoneSeriesIDSet.Offset    the IDs it records as deleted (same form)
//   SeriesSketch.Offset            HyperLogLog++ sketch of its series' keys
//   TombstoneSeriesSketch.Offset   sketch of the deleted series' keys
//   end - 82                       trailer
//
// Trailer (82 bytes): the offset and size of each of the five sections
// above, in that order, 8 bytes each; Version, 2 bytes.
//
// Also the output and cancellation helpers shared by the two writers of
// index files (the log compaction and the merge of index files).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "models/tags.h"
#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/mmap/mmap.h"
#include "pkg/pool/signal.h"
#include "tsdb/index/tsi1/errors.h"
#include "tsdb/index/tsi1/measurement_block.h"
#include "tsdb/index/tsi1/tag_block.h"
#include "tsdb/index/tsi1/tsi1.h"
#include "tsdb/series_file.h"

namespace vorn::tsi1 {

inline constexpr std::string_view FileSignature = "TSI1";
inline constexpr int IndexFileVersion = 1;
inline constexpr int64_t IndexFileVersionSize = 2;
inline constexpr int64_t IndexFileTrailerSize = 82;

inline const Error ErrInvalidIndexFile = NewError("invalid index file");
// ErrUnsupportedIndexFileVersion lives in measurement_block.h, which shares it.

// The buffer sizes of the log compaction and of the merge of index files.
inline constexpr size_t indexFileBufferSize = 131072;
inline constexpr size_t indexFilesBufferSize = 4096;

// Whether a compaction's cancellation signal has fired; checking never
// waits, and a missing signal never fires.
inline bool compactionInterrupted(const pool::Signal* cancel) { return cancel != nullptr && cancel->Fired(); }

// The buffered writer a file writer writes through: out itself when it
// already is a buffered writer of at least `size` bytes, otherwise a buffer
// of `size` bytes in front of out. out must outlive this.
class bufferedOutput {
 public:
  bufferedOutput(bufio::WriteSink* out, size_t size);
  bufferedOutput(const bufferedOutput&) = delete;
  bufferedOutput& operator=(const bufferedOutput&) = delete;
  bufio::BufferedWriter& w() { return *w_; }

 private:
  std::unique_ptr<bufio::BufferedWriter> own_;
  bufio::BufferedWriter* w_;
};

// Passes writes on to w and adds the bytes w accepted to *n, also when w
// fails; for writers that report only their own length (the sets). w and n
// must outlive it.
class countingSink final : public bufio::WriteSink {
 public:
  countingSink(bufio::WriteSink* w, int64_t* n) : w_(w), n_(n) {}
  Error Write(std::span<const uint8_t> p) override {
    size_t accepted = 0;
    Error err = w_->WriteCounted(p, &accepted);
    *n_ += int64_t(accepted);
    return err;
  }

 private:
  bufio::WriteSink* w_;
  int64_t* n_;
};

// ---- Trailer --------------------------------------------------------------

struct IndexFileTrailer {
  int Version = 0;
  TagBlockSection MeasurementBlock;
  TagBlockSection SeriesIDSet;
  TagBlockSection TombstoneSeriesIDSet;
  TagBlockSection SeriesSketch;
  TagBlockSection TombstoneSeriesSketch;

  // Writes the ten fields and version 1, adding the bytes w accepted to *n
  // (also when w fails); stops at the first failing write.
  Error WriteTo(bufio::WriteSink& w, int64_t* n) const;
};

// Reads the trailer at the end of data. A version other than 1 gives a
// trailer with only Version set and ErrUnsupportedIndexFileVersion; data
// too short for a trailer gives an error naming its length.
Error ReadIndexFileTrailer(std::span<const uint8_t> data, IndexFileTrailer* t);

// ---- IndexFile ------------------------------------------------------------

// One open index file. Made with NewIndexFile, given a path with SetPath and
// opened with Open; after Open its state does not change until Close, so any
// number of threads read it at once. Readers Retain it before reading and
// Release it once they no longer use anything they read: elements,
// iterators and blocks view the mapping. Sets decoded in place (the
// tombstone set, a value's set) hold the mapping themselves and stay valid
// after Close. The series file must outlive the open file.
//
// A fault of the file's structure found by Open fails it with
// "[Index file: <path>] <fault>", one with an error of its own (a short
// file, another magic or version, a tag block's version or size) with
// "<path>: <error>"; after Open, damaged data reads as absent
// or ended (an error where the result has room for one, and the iterators'
// Err naming the file and the element's offset), never outside the
// mapping.
class IndexFile final : public File {
 public:
  explicit IndexFile(const tsdb::SeriesFile* sfile) : sfile_(sfile) {}
  ~IndexFile() override;
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  void SetPath(std::string path) { path_ = std::move(path); }
  // Takes the level and ID from the file name (0 and 0 for a name of
  // another form), maps the whole file and parses it.
  Error Open();
  // Parses a whole file held in data; owner keeps data alive and is handed
  // to whatever views it.
  Error UnmarshalBinary(std::span<const uint8_t> data, std::shared_ptr<const void> owner);

  // ---- File ----
  // Waits until no reference is held, drops the readers and releases the
  // mapping (returning the release's error) unless a set decoded in place
  // still holds it. A file that never opened closes at once.
  Error Close() override;
  int64_t ID() const override { return id_; }
  int Level() const override { return level_; }
  std::string Path() const override { return path_; }
  void Retain() override { refs_.Retain(); }
  void Release() override { refs_.Release(); }
  // The length of the mapped file.
  int64_t Size() const override { return int64_t(data_.size()); }
  int64_t bytes() const override;

  std::unique_ptr<tsi1::MeasurementElem> Measurement(std::string_view name) const override;
  bool MeasurementHasSeries(const tsdb::SeriesIDSet& ss, std::string_view name) const override;
  std::unique_ptr<tsi1::MeasurementIterator> MeasurementIterator() const override;
  // Never null: an absent measurement gives an iterator that ends at once.
  tsdb::SeriesIDIteratorPtr MeasurementSeriesIDIterator(std::string_view name) const override;
  Result<Sketches> MeasurementsSketches() const override;

  std::unique_ptr<tsi1::TagKeyElem> TagKey(std::string_view name, std::string_view key) const override;
  std::unique_ptr<tsi1::TagKeyIterator> TagKeyIterator(std::string_view name) const override;
  // Null with no error for an absent measurement or key, or a key without
  // values; a value whose series do not decode gives its error.
  Result<tsdb::SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name,
                                                           std::string_view key) const override;
  std::unique_ptr<tsi1::TagValueElem> TagValue(std::string_view name, std::string_view key,
                                         std::string_view value) const override;
  std::unique_ptr<tsi1::TagValueElem> TagValueElem(std::string_view name, std::string_view key,
                                             std::string_view value) const {
    return TagValue(name, key, value);
  }
  std::unique_ptr<tsi1::TagValueIterator> TagValueIterator(std::string_view name,
                                                           std::string_view key) const override;
  // Null with no error for an absent value or one whose stored series count
  // is 0; otherwise a set viewing the mapping.
  Result<std::shared_ptr<tsdb::SeriesIDSet>> TagValueSeriesIDSet(std::string_view name, std::string_view key,
                                                                 std::string_view value) const override;

  // A new set copied out of the file.
  Result<std::shared_ptr<tsdb::SeriesIDSet>> SeriesIDSet() const override;
  // A new set viewing the mapping; it copies a container before changing it.
  Result<std::shared_ptr<tsdb::SeriesIDSet>> TombstoneSeriesIDSet() const override;
  Result<Sketches> SeriesSketches() const override;

  // ---- Further reads ----
  // The number of measurement elements, deleted ones included.
  uint64_t MeasurementN() const;
  // Whether the series file holds a live series of the name and tags (buf
  // is its scratch buffer); the file records no tombstone of its own here,
  // so the second answer is always false.
  std::pair<bool, bool> HasSeries(std::string_view name, const models::Tags& tags, std::string* buf) const;

  // The readers of the blocks, for tools that read the typed elements
  // (MeasurementBlockElem, TagBlockKeyElem, TagBlockValueElem) with their
  // series counts and data. Valid while the file is open.
  const MeasurementBlock& mblk() const { return *mblk_; }
  // The tag block of a measurement; null when the file has none.
  const TagBlock* tblk(std::string_view name) const;
  const IndexFileTrailer& trailer() const { return trailer_; }
  std::span<const uint8_t> data() const { return data_; }

 private:
  // cause after "<path>: <what> at offset <offset of at in the file>: ".
  Error damaged(std::string_view what, std::span<const uint8_t> at, const Error& cause) const;
  // The same for the series of a tag value.
  Error damagedSeries(const TagBlockValueElem& v, const Error& cause) const;

  FileRefs refs_;
  const tsdb::SeriesFile* sfile_;
  std::string path_;
  int level_ = 0;
  int64_t id_ = 0;

  // Where the blocks lie, for their iterators' errors.
  FilePlace place_;
  std::shared_ptr<mmap::Mapping> mapping_;
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> data_;
  IndexFileTrailer trailer_;
  std::unique_ptr<MeasurementBlock> mblk_ = std::make_unique<MeasurementBlock>();
  // Names view the data.
  std::unordered_map<std::string_view, std::unique_ptr<TagBlock>> tblks_;
  std::span<const uint8_t> seriesIDSetData_, tombstoneSeriesIDSetData_;
  std::span<const uint8_t> sketchData_, tSketchData_;
};

// An unopened index file bound to the series file.
std::shared_ptr<IndexFile> NewIndexFile(const tsdb::SeriesFile* sfile);

}  // namespace vorn::tsi1
