// The entries of a TSI log file (".tsl"), and the append side of the file.
//
// A log file is the plain concatenation of its entries, oldest first, with
// no header and no trailer. One entry, in file order (each varint an
// unsigned LEB128 of at most 10 bytes):
//
//   flag          1 byte: 0x00 series added, 0x01 series removed,
//                 0x02 measurement removed, 0x04 tag key removed,
//                 0x08 tag value removed
//   series ID     varint (0 where the kind has none)
//   name length   varint, then the measurement name
//   key length    varint, then the tag key
//   value length  varint, then the tag value
//   checksum      4 bytes big-endian: CRC-32 (IEEE) of every byte above
//
// All three lengths are always present. A series entry carries only its ID:
// its key is read back from the series file on replay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "models/tags.h"
#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"

namespace vorn::tsi1 {

inline constexpr uint8_t LogEntrySeriesTombstoneFlag = 0x01;
inline constexpr uint8_t LogEntryMeasurementTombstoneFlag = 0x02;
inline constexpr uint8_t LogEntryTagKeyTombstoneFlag = 0x04;
inline constexpr uint8_t LogEntryTagValueTombstoneFlag = 0x08;

// The size of the checksum that ends every entry.
inline constexpr size_t LogEntryChecksumSize = 4;

// The buffer of a log file's writer when none is configured.
inline constexpr int defaultLogFileBufferSize = 4096;

inline const Error ErrLogEntryChecksumMismatch = NewError("log entry checksum mismatch");

// One entry. A decoded entry's Name, Key and Value view the buffer it was
// decoded from; an entry built by a caller views the caller's bytes. Either
// must outlive the entry's use.
struct LogEntry {
  uint8_t Flag = 0;
  uint64_t SeriesID = 0;
  std::string_view Name;
  std::string_view Key;
  std::string_view Value;
  // CRC-32 (IEEE) of the entry, set by encoding and decoding.
  uint32_t Checksum = 0;
  // Bytes the entry takes in the file, checksum included; set by decoding
  // and by appending.
  int64_t Size = 0;

  // Never written: set for a new series whose binary key is built from
  // name and Tags instead of being read back from the series file, and the
  // series' position in its batch. Tags points at the writer's list (none:
  // no tags), which must outlive the entry's use.
  bool cached = false;
  std::string_view name;
  const models::Tags* Tags = nullptr;
  int batchidx = 0;

  // Decodes one entry from the front of data; bytes after it are not looked
  // at and the flag is not checked. A cut entry gives ErrShortBuffer, a
  // wrong checksum ErrLogEntryChecksumMismatch, a varint beyond 64 bits the
  // overflow error of uvarint.
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

// Appends the encoded entry to *dst and sets e->Checksum, which covers only
// the bytes of this entry.
void appendLogEntry(std::string* dst, LogEntry* e);

// What a replay reached: the offset after the last entry applied, and the
// bytes after it that were ignored (a cut or damaged tail).
struct LogReplay {
  int64_t offset = 0;
  int64_t ignored = 0;
};

// Decodes the entries of data one after another and calls apply with each,
// in file order. A cut entry or a checksum mismatch ends the replay quietly:
// that entry and every byte after it are ignored. Any other decoding error
// (a varint overflow) is returned, after "log entry at offset <offset>: ".
// The entries view data.
Result<LogReplay> ReplayLogEntries(std::span<const uint8_t> data, const std::function<void(LogEntry&)>& apply);

// The append side of one log file: the file, opened write-only (created with
// permissions 0666, never in append mode), a buffered writer over it and a
// scratch buffer for encoding. Entries are written whole: an entry that does
// not fit the room left in the buffer first flushes it, so everything that
// reached the file ends on an entry boundary. Not safe for concurrent use;
// the log file calls it under its exclusive lock.
class LogFileWriter {
 public:
  // Opens (or creates) path; writing continues at its end until SeekTo or
  // CutTo moves it. bufferSize 0 or less means defaultLogFileBufferSize.
  static Result<std::unique_ptr<LogFileWriter>> Open(const std::string& path, int bufferSize);
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Continues writing at offset (the end of the replayed entries), leaving
  // any bytes after it in the file.
  Error SeekTo(int64_t offset);
  // Cuts the file to offset (at most size()), where writing continues;
  // buffered entries before offset are written out first. When that write
  // fails, the file is cut at the end of the last entry it holds whole and
  // the write's error is returned. A failed cut leaves the writer refusing
  // every later write.
  Error CutTo(int64_t offset);

  // Encodes e (setting its Size and Checksum) and writes it. On success
  // size() grows by e->Size and modTime() becomes the current time. On
  // failure the file is cut back to the end of the last entry it holds
  // whole and the error of the write is returned; entries that were still
  // buffered are dropped with it, and size() counts only what is in the
  // file. When that cut fails too, the writer refuses every later write.
  Error Append(LogEntry* e);

  // Flushes the buffer and syncs the file; nothing with nosync set.
  Error FlushAndSync();

  // Flushes what is buffered (the result is ignored) and closes the file.
  // size() and modTime() stay readable; every later write fails.
  void Close();

  void SetNoSync(bool v) { nosync_ = v; }
  // Bytes of the entries written, also those still buffered.
  int64_t size() const { return size_; }
  // Nanoseconds since the epoch of the last append, or what SetModTime set.
  int64_t modTime() const { return modTime_; }
  void SetModTime(int64_t ns) { modTime_ = ns; }
  // Bytes buffered and not yet in the file.
  size_t buffered() const { return w_ ? w_->buffered() : 0; }

 private:
  LogFileWriter(std::unique_ptr<bufio::FileSink> file, size_t bufferSize);
  Error writeEntry(std::span<const uint8_t> p);
  Error cut(int64_t offset);

  std::unique_ptr<bufio::FileSink> file_;
  std::unique_ptr<bufio::BufferedWriter> w_;
  std::string buf_;
  int64_t size_ = 0;
  int64_t modTime_ = 0;
  bool nosync_ = false;
  // Set when the file could not be brought back to an entry boundary.
  Error broken_;
};

}  // namespace vorn::tsi1
