// Series segment files: the append-only logs of a series-file partition.
//
// A segment file is a 5-byte header (magic "SSEG", version 1) followed by
// entries back to back, then zero bytes up to the segment's full size:
//
//   flag  1 byte   1 insert, 2 tombstone; any other value ends the entries
//   id    8 bytes  series ID, big-endian
//   key            the binary series key (series_key.h), inserts only
//
// A segment's file is named by its 16-bit ID in four lower-case hexadecimal
// digits and created at its full size, SeriesSegmentSize(id). An entry is
// addressed across the segments of a partition by a 64-bit offset: the
// segment ID times 2^32 plus the entry's position in its file. No entry lies
// at position 0, so offset 0 means none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/mmap/mmap.h"

namespace vorn::tsdb {

// First four bytes of every segment file.
inline constexpr std::string_view SeriesSegmentMagic = "SSEG";
// The only version written and accepted.
inline constexpr uint8_t SeriesSegmentVersion = 1;
// Magic plus version byte.
inline constexpr size_t SeriesSegmentHeaderSize = 5;
// An entry's flag byte.
inline constexpr size_t SeriesEntryFlagSize = 1;
// Flag plus 8-byte series ID.
inline constexpr size_t SeriesEntryHeaderSize = 9;
// The entry creates a series.
inline constexpr uint8_t SeriesEntryInsertFlag = 1;
// The entry deletes a series.
inline constexpr uint8_t SeriesEntryTombstoneFlag = 2;
// The buffer in front of a segment's appends.
inline constexpr size_t SeriesSegmentWriteBufferSize = 32768;

inline const Error ErrInvalidSeriesSegment = NewError("invalid series segment");
inline const Error ErrInvalidSeriesSegmentVersion = NewError("invalid series segment version");
inline const Error ErrSeriesSegmentNotWritable = NewError("series segment not writable");

struct SeriesSegmentHeader {
  uint8_t Version = SeriesSegmentVersion;

  // Writes magic and version in one write; returns the bytes written.
  Result<int64_t> WriteTo(bufio::WriteSink& w) const;
};

// Reads magic and version: ErrInvalidSeriesSegment for another magic, ErrEOF
// or ErrUnexpectedEOF when the bytes end first. The version is not checked.
Result<SeriesSegmentHeader> ReadSeriesSegmentHeader(std::string_view data);

// One decoded entry; key is a view of the decoded bytes.
struct SeriesEntry {
  uint8_t flag = 0;  // 0 for any byte that is not a valid flag
  uint64_t id = 0;
  std::string_view key;
  size_t size = 0;  // bytes of the entry; 1 for an invalid flag
};

// Decodes the entry at the front of data. A flag other than 1 and 2 gives
// flag 0, ID 0, no key and size 1: the end of the entries. A valid flag whose
// entry runs past data gives an error wrapping ErrSeriesDataMalformed.
Result<SeriesEntry> ReadSeriesEntry(std::string_view data);

// Appends an entry: flag, ID, and the key for an insert. A flag other than 1
// and 2 stops the program.
std::string AppendSeriesEntry(std::string dst, uint8_t flag, uint64_t id, std::string_view key);

inline bool IsValidSeriesEntryFlag(uint8_t flag) {
  return flag == SeriesEntryInsertFlag || flag == SeriesEntryTombstoneFlag;
}

// The full size of a segment: 4 MiB for segment 0, doubling up to 256 MiB
// from segment 6 on.
uint32_t SeriesSegmentSize(uint16_t id);

// The segment ID of a file name: a hexadecimal number (either case) of at
// most 32 bits, cut to its low 16 bits. Other names are not segments.
Result<uint16_t> ParseSeriesSegmentFilename(std::string_view name);

// The file name of a segment ID: four lower-case hexadecimal digits.
std::string SeriesSegmentFilename(uint16_t id);

inline int64_t JoinSeriesOffset(uint16_t segmentID, uint32_t pos) {
  return int64_t((uint64_t(segmentID) << 32) | pos);
}
inline std::pair<uint16_t, uint32_t> SplitSeriesOffset(int64_t offset) {
  return {uint16_t(uint64_t(offset) >> 32), uint32_t(uint64_t(offset))};
}

// Called for each entry of a walk with its flag, ID, offset and key (a view
// of the segment's mapping); an error stops the walk.
using SeriesEntryFunc = std::function<Error(uint8_t flag, uint64_t id, int64_t offset, std::string_view key)>;

// One segment file. Readers see it through a read-only mapping of the whole
// file; while it takes appends, a buffered writer over the file adds entries
// there, which become visible through the mapping once flushed. Views it
// hands out are valid while the segment (or a clone) holds the mapping. Not
// safe for concurrent use except that readers may read flushed entries
// while the owner appends; the owner serialises everything else.
class SeriesSegment {
 public:
  SeriesSegment(uint16_t id, std::string path) : id_(id), path_(std::move(path)) {}
  ~SeriesSegment();
  SeriesSegment(const SeriesSegment&) = delete;
  SeriesSegment& operator=(const SeriesSegment&) = delete;

  // Maps the file, first extending a shorter one with zero bytes to the full
  // size, and checks the header. On failure the segment is closed.
  Error Open();
  // Maps the file as it is, never changing it, and checks the header. The
  // segment never takes appends; walks end at the end of the file.
  Error OpenReadOnly();

  // Finds the end of the entries and opens the file for appends there. A
  // last entry that does not decode and is followed only by zero bytes is
  // the remains of an interrupted append: its bytes are zeroed and the
  // appends start in its place (logged with the file, position and bytes).
  // Any other entry that does not decode is an error.
  Error InitForWrite();

  // CloseForWrite, then releases the mapping; returns the first failure.
  Error Close();
  // Flushes and drops the writer, then closes the file; the mapping stays.
  Error CloseForWrite();

  uint16_t ID() const { return id_; }
  const std::string& Path() const { return path_; }
  // The whole mapping.
  std::string_view Data() const;
  // Bytes in use: header plus entries, where the next append goes.
  int64_t Size() const { return size_; }
  // The mapping from pos to its end; empty past the end.
  std::string_view Slice(size_t pos) const;

  // True when the segment takes appends and entry fits below the full size.
  bool CanWrite(std::string_view entry) const;
  // Appends one encoded entry and returns its offset. Fails with
  // ErrSeriesSegmentNotWritable when CanWrite does not hold; a write failure
  // leaves Size unchanged.
  Result<int64_t> WriteLogEntry(std::string_view entry);
  Error Flush();

  // Calls fn for every entry in file order, up to the first invalid flag or
  // the end of the mapping. A decoding failure names the file and position.
  Error ForEachEntry(const SeriesEntryFunc& fn) const;
  // The same, ending before the first entry past maxOffset without
  // decoding it (the bytes there may still be in the middle of an append).
  Error ForEachEntry(const SeriesEntryFunc& fn, int64_t maxOffset) const;
  // Appends the ID of every insert entry in file order.
  Error AppendSeriesIDs(std::vector<uint64_t>* ids) const;
  // The largest ID of an insert entry, 0 without one.
  Result<uint64_t> MaxSeriesID() const;

  // A read-only copy sharing the mapping, with the same ID, path and size;
  // it keeps the mapping alive, never writes and never unmaps it.
  std::unique_ptr<SeriesSegment> Clone() const;

  // Writes a copy of the segment to path (same segment ID) without the
  // entries of series that isDeleted reports deleted. When the highest ID
  // of the segment is among them, one tombstone of it is kept, so the copy
  // still shows the highest ID the segment held. A tombstone of a live
  // series is an error. The copy is exactly header plus entries long.
  Error CompactToPath(const std::string& path, const std::function<bool(uint64_t id)>& isDeleted) const;

  // Where interrupted appends found by InitForWrite are reported.
  logger::Logger Logger;

 private:
  Error checkHeader();
  // The decoded entry at pos, with its failure named by file and position.
  Result<SeriesEntry> entryAt(size_t pos) const;
  // The end of the entries for InitForWrite, zeroing an interrupted append.
  Result<size_t> findEnd();

  uint16_t id_;
  std::string path_;
  std::shared_ptr<const mmap::Mapping> data_;
  std::unique_ptr<bufio::FileSink> file_;
  std::unique_ptr<bufio::BufferedWriter> w_;
  uint32_t size_ = 0;
  bool readOnly_ = false;
};

// Creates the file of a new segment at its full size (written under path +
// ".initializing", synced, renamed) and returns it opened.
Result<std::unique_ptr<SeriesSegment>> CreateSeriesSegment(uint16_t id, const std::string& path);

// A clone of each segment.
std::vector<std::unique_ptr<SeriesSegment>> CloneSeriesSegments(
    std::span<const std::unique_ptr<SeriesSegment>> segments);

// The first segment with that ID, or null.
SeriesSegment* FindSegment(std::span<const std::unique_ptr<SeriesSegment>> segments, uint16_t id);

// The key that starts at offset: the segment of the offset's ID, then the
// key at its position. Empty when no segment has that ID.
Result<std::string_view> ReadSeriesKeyFromSegments(std::span<const std::unique_ptr<SeriesSegment>> segments,
                                                   int64_t offset);

}  // namespace vorn::tsdb
