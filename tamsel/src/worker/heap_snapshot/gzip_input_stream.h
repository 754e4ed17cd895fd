// Reading the text of one gzip member (RFC 1952) from a byte stream.
//
// Member layout: magic 0x1f 0x8b (2 bytes), method (1 byte, 8 = deflate),
// flags (1 byte), modification time (4), extra flags (1), operating system (1);
// then, by flag, an extra field (2-byte little-endian length and that many
// bytes), a NUL-terminated file name, a NUL-terminated comment and a 2-byte
// header CRC; then raw deflate data; then the trailer: CRC-32 of the text and
// its length modulo 2^32, both 4-byte little-endian.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include <zlib.h>

namespace tamsel {

inline constexpr int kGzipMagic1 = 0x1f;
inline constexpr int kGzipMagic2 = 0x8b;
inline constexpr int kGzipMethodDeflate = 8;
inline constexpr int kGzipFlagHeaderCrc = 0x02;
inline constexpr int kGzipFlagExtra = 0x04;
inline constexpr int kGzipFlagName = 0x08;
inline constexpr int kGzipFlagComment = 0x10;
inline constexpr int kGzipFlagsReserved = 0xe0;
inline constexpr int kGzipTrailerSize = 8;
// Bytes of already-read text kept before the get area so that a reader can
// put a few bytes back.
inline constexpr size_t kGzipPutBackSize = 4;

// A read-only stream buffer that inflates the deflate data of one member from
// `source` and serves the text. The source must outlive the buffer. Only the
// first member is read. Damage (bad deflate data, data cut short, a trailer
// that does not match the text) ends the text and is kept in `failure()`.
class GzipStreamBuffer : public std::streambuf {
 public:
  GzipStreamBuffer(std::istream& source, int windowBits, size_t readBufferSize, size_t inputBufferSize);
  ~GzipStreamBuffer() override;
  GzipStreamBuffer(const GzipStreamBuffer&) = delete;
  GzipStreamBuffer& operator=(const GzipStreamBuffer&) = delete;

  // zlib's answer to the last inflater call (to its initialisation at first).
  int error() const { return error_; }
  // What was wrong with the member, with the file offset; empty while nothing is.
  const std::string& failure() const { return failure_; }
  // Reads past one member header on the source (the inflater never sees it).
  void SkipGzipHeader();
  // Inflates and drops the rest of the text, so that the trailer is checked
  // even when the reader stopped early.
  void Finish();

 protected:
  int_type underflow() override;

 private:
  size_t FillInputBuffer();
  size_t InflateInto(char* place, size_t size);
  void CheckTrailer();
  void Fail(std::string message);
  uint64_t CompressedOffset() const;

  std::istream& source_;
  z_stream inflater_{};
  int error_ = Z_OK;
  bool done_ = false;  // no more text: the member ended, or it is damaged
  std::unique_ptr<char[]> input_;
  size_t inputSize_;
  std::unique_ptr<char[]> read_;
  size_t readSize_;
  uint64_t headerBytes_ = 0;
  uint32_t crc_ = 0;
  std::string failure_;
};

// An input stream over a GzipStreamBuffer; reading it reads the member's text.
// Construction skips the member header when the inflater started.
class GzipInputStream : public std::istream {
 public:
  GzipInputStream(std::istream& source, int windowBits, size_t readBufferSize, size_t inputBufferSize);
  GzipStreamBuffer& buffer() { return *buffer_; }

 private:
  std::unique_ptr<GzipStreamBuffer> buffer_;
};

}  // namespace tamsel
