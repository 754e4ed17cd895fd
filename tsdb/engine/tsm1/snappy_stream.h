// The framed Snappy stream: a stream identifier chunk followed by data
// chunks, each carrying at most 65536 bytes of data with a masked CRC-32C
// of that data.
//
// Chunk layout:
//   offset 0  1 byte   chunk type
//   offset 1  3 bytes  length L of the rest of the chunk, little-endian
//   offset 4  L bytes  chunk body
//
// Bodies by type:
//   0xff  stream identifier: the 6 bytes "sNaPpY"
//   0x00  compressed data: masked CRC-32C (4 bytes, little-endian) of the
//         uncompressed data, then one raw Snappy block
//   0x01  uncompressed data: masked CRC-32C (4 bytes, little-endian), then
//         the data itself
//   0xfe and 0x80 to 0xfd: skipped by the reader
//   0x02 to 0x7f: reserved, refused by the reader
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {

inline constexpr size_t snappyChunkHeaderSize = 4;   // type (1 byte), length (3 bytes)
inline constexpr size_t snappyChecksumSize = 4;      // masked CRC-32C in front of the data
inline constexpr size_t snappyMaxBlockSize = 65536;  // data bytes of one chunk at most
inline constexpr uint8_t snappyChunkCompressed = 0x00;
inline constexpr uint8_t snappyChunkUncompressed = 0x01;
inline constexpr uint8_t snappyChunkPadding = 0xfe;
inline constexpr uint8_t snappyChunkStreamID = 0xff;
inline constexpr std::string_view snappyStreamIDBody = "sNaPpY";
// Added to the rotated CRC-32C to mask it.
inline constexpr uint32_t snappyCRCMaskDelta = 0xa282ead8;

// CRC-32C (Castagnoli) of p.
uint32_t crc32c(std::span<const uint8_t> p);
// The CRC-32C of p rotated right by 15 bits plus snappyCRCMaskDelta.
uint32_t snappyMaskedCRC(std::span<const uint8_t> p);

inline const Error ErrSnappyStreamClosed = NewError("snappy: stream writer closed");

using bufio::FileSource;
using bufio::ReadSource;
using bufio::StringSource;

// Writes a framed stream to an output, which must outlive the writer. Data
// is gathered into a buffer of snappyMaxBlockSize bytes and leaves as one
// chunk whenever the buffer fills and on Flush and Close; the stream
// identifier goes out in front of the first chunk. The first failure of the
// output is kept and returned by every later call.
class snappyStreamWriter {
 public:
  explicit snappyStreamWriter(WriteSink* w) : w_(w) {}
  snappyStreamWriter(const snappyStreamWriter&) = delete;
  snappyStreamWriter& operator=(const snappyStreamWriter&) = delete;

  Error Write(std::span<const uint8_t> p);
  Error Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  Error Flush();
  // Flushes and refuses further use (ErrSnappyStreamClosed); a failure kept
  // from before is returned. The output is not closed.
  Error Close();

 private:
  Error writeChunk(std::span<const uint8_t> data);

  WriteSink* w_;
  std::vector<uint8_t> buf_;
  std::string compressed_;
  std::vector<uint8_t> out_;
  bool wroteStreamID_ = false;
  bool closed_ = false;
  Error err_;
};

// Reads the data of a framed stream from a source, which must outlive the
// reader, checking every chunk's checksum. The first failure is kept and
// returned by every later call. Messages name the stream offset of the
// chunk at fault.
class snappyStreamReader {
 public:
  explicit snappyStreamReader(ReadSource* r) : r_(r) {}
  snappyStreamReader(const snappyStreamReader&) = delete;
  snappyStreamReader& operator=(const snappyStreamReader&) = delete;

  // Fills p completely: ErrEOF when the stream ends cleanly before the
  // first byte, ErrUnexpectedEOF when it ends later.
  Error ReadFull(std::span<uint8_t> p);
  // An upper bound of the data bytes the stream can still yield, or -1 when
  // the source cannot tell its remaining size.
  int64_t MaxRemaining() const;

 private:
  // Decodes the next data chunk into buf_; ErrEOF at a clean end.
  Error fill();
  // Reads exactly p.size() source bytes; ErrEOF before the first byte.
  Error readSource(std::span<uint8_t> p);

  ReadSource* r_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  std::vector<uint8_t> chunk_;
  int64_t offset_ = 0;  // source bytes consumed
  bool sawStreamID_ = false;
  Error err_;
};

}  // namespace vorn::tsm1
