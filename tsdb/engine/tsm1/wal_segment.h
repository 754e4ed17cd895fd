// WAL segment files: their names, their frames, and their writer and reader.
//
// A segment is a plain sequence of frames, one per entry, with no header,
// trailer or checksum. A frame is:
//   entry kind (1 byte), payload length L (4 bytes, big-endian),
//   the entry's payload compressed as one raw Snappy block (L bytes).
// A segment's name is "_", its ID zero-padded to five digits, and ".wal".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/string.h"  // ErrSnappyCorrupt
#include "tsdb/engine/tsm1/wal_entry.h"

namespace vorn::tsm1 {

// Frame header: entry kind (1 byte), compressed length (4 bytes).
inline constexpr size_t kWALFrameHeaderSize = 5;
// Buffer sizes of the segment writer and reader.
inline constexpr size_t kWALWriteBufferSize = 16384;
inline constexpr size_t kWALReadBufferSize = 4096;

inline constexpr std::string_view WALFilePrefix = "_";
inline constexpr std::string_view WALFileExtension = "wal";

// "_00007.wal" for ID 7: the ID padded with zeros to at least five digits.
std::string SegmentFileName(uint64_t id);

// An open file owned by descriptor; closed when destroyed.
class SegmentFile {
 public:
  SegmentFile() = default;
  SegmentFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  SegmentFile(SegmentFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  SegmentFile& operator=(SegmentFile&& o) noexcept;
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  ~SegmentFile() { Close(); }

  // open(2) with `flags`; errors read "open <path>: <reason>".
  static Result<SegmentFile> Open(const std::string& path, int flags, mode_t mode = 0);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to n bytes; 0 at the end of the file.
  Result<size_t> Read(void* p, size_t n);
  Error WriteAll(const void* p, size_t n);
  // Forces the written data to stable storage.
  Error Sync();
  Result<int64_t> Size() const;
  // Moves to the end; returns the new offset.
  Result<int64_t> SeekEnd();
  // Closes the descriptor once; later calls return no error.
  Error Close();

 private:
  Error PathError(std::string_view op, int errnum) const;

  int fd_ = -1;
  std::string path_;
};

// Appends frames to a segment file through a 16,384-byte buffer. Frames
// reach the file on Flush, sync or close. Used by one thread at a time.
class WALSegmentWriter {
 public:
  explicit WALSegmentWriter(SegmentFile file);
  WALSegmentWriter(const WALSegmentWriter&) = delete;
  WALSegmentWriter& operator=(const WALSegmentWriter&) = delete;

  // Buffers one frame; on success size grows by 5 + compressed.size().
  Error Write(WalEntryType kind, std::string_view compressed);
  Error Flush();
  // Flush, then fsync; the flush error comes first.
  Error sync();
  // Flush, then close the file.
  Error close();
  const std::string& path() const { return w_.path(); }
  SegmentFile& file() { return w_; }

  // The bytes written through this writer, preset by the WAL to the file's
  // length when it reopens a segment.
  int64_t size = 0;

 private:
  SegmentFile w_;
  std::string bw_;  // pending bytes, at most kWALWriteBufferSize
  // The first failed write to the file; later writes and flushes return it,
  // so a frame is never half-written and then followed by another.
  Error werr_;
};

// The entry kinds of the frames of the segment file at path, in order, read
// from the frame headers alone: no payload is read or decoded. The list ends
// before a header that is cut or whose length passes the end of the file,
// as a replay would end there; a file that cannot be opened or read is an
// error.
Result<std::vector<WalEntryType>> SegmentFrameKinds(const std::string& path);

// Reads the frames of one segment file and decodes their entries.
//
// Every length read from the file is checked against the bytes left in it
// before a buffer is taken, so a damaged header is a read error, never a
// large allocation. Used by one thread at a time.
class WALSegmentReader {
 public:
  explicit WALSegmentReader(SegmentFile file);
  WALSegmentReader(const WALSegmentReader&) = delete;
  WALSegmentReader& operator=(const WALSegmentReader&) = delete;

  // Write entries are read into their Counts alone (DecodeCounts), for
  // readers that need the keys but not the values; the keys view the
  // decoded payload, which the reader keeps until the next Next or Reset.
  bool KeysOnly = false;

  // Reuses the reader for another file: clears the entry, Count and Error.
  void Reset(SegmentFile file);

  // Reads and decodes the next frame. False only when the file ends cleanly
  // before a frame; true otherwise, errors included (see Read and Error).
  bool Next();
  // The error of the last Next, or the entry it decoded. The entry belongs
  // to the reader and stays valid until the next Next or Reset; the caller
  // may move its contents out.
  Result<WALEntry*> Read();
  // The bytes of the frames read and decoded without error: after an error,
  // the end of the last good frame.
  int64_t Count() const { return n_; }
  vorn::Error Error() const { return err_; }
  // Closes the file if one is held; a second call returns no error.
  vorn::Error Close();

 private:
  // Fills `p` with exactly `len` bytes: ErrEOF when the file ends before the
  // first byte, ErrUnexpectedEOF when it ends later.
  vorn::Error ReadFull(char* p, size_t len);
  // Bytes not yet consumed, by the file's size (refreshed when a length
  // asks for more than was known).
  Result<int64_t> BytesLeft(bool refresh);

  SegmentFile rc_;
  std::string r_;          // read buffer
  size_t rpos_ = 0, rend_ = 0;
  int64_t file_pos_ = 0;   // bytes taken from the file into r_ or a payload
  int64_t file_size_ = -1; // last known size, -1 when unknown
  std::unique_ptr<WALEntry> entry_;
  // The decoded payload the entry's Counts view (KeysOnly).
  std::string viewed_;
  int64_t n_ = 0;
  vorn::Error err_;
};

// A writer over `file` with an empty buffer and size 0.
std::unique_ptr<WALSegmentWriter> NewWALSegmentWriter(SegmentFile file);
// A reader over `file`, which it owns from then on.
std::unique_ptr<WALSegmentReader> NewWALSegmentReader(SegmentFile file);

// Opens the segment at `path` read-only and returns a reader over it.
Result<std::unique_ptr<WALSegmentReader>> OpenWALSegmentReader(const std::string& path);

// The segment files of `dir` ("_*.wal"), by ascending ID. Names whose ID
// does not parse come last; equal IDs and unparsable names keep byte order.
Result<std::vector<std::string>> segmentFileNames(const std::string& dir);

// The ID in a segment's file name or path: "_00007.wal" gives 7. Fails with
// "file %s has wrong name format to have an id" unless the name has exactly
// one dot, or with the number parser's error.
Result<uint64_t> idFromFileName(std::string_view name);

// A free list of byte buffers shared by threads. Get hands out a buffer of
// the requested length (a kept one when large enough); Put keeps a buffer
// unless the list is full or the buffer is `max_size` bytes or larger. A
// kept buffer too small for a request is dropped.
class BytePool {
 public:
  BytePool(size_t capacity, size_t max_size) : capacity_(capacity), max_size_(max_size) {}
  BytePool(const BytePool&) = delete;
  BytePool& operator=(const BytePool&) = delete;

  // The contents are unspecified; callers overwrite them.
  std::string Get(size_t size);
  void Put(std::string b);

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
  const size_t capacity_;
  const size_t max_size_;
};

// The payload buffers of every segment reader.
std::string getBuf(size_t size);
void putBuf(std::string b);

}  // namespace vorn::tsm1
