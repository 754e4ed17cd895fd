/*
 * Inflates one gzip member while it is being read, so that callers see plain text through a
 * std::istream. The header has to be skipped before the first read, since inflate is set up for
 * raw deflate data. After that each underflow refills the read buffer through InflateInto, which
 * pulls compressed bytes from the source and keeps a running CRC-32. The end of the deflate data
 * leads to the trailer check, and the first failure is kept as a message while the reader just
 * sees end of file.
 */
#include "tamsel/src/worker/heap_snapshot/gzip_input_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tamsel {
namespace {

// The first byte is the lowest: 78 56 34 12 gives 0x12345678. The casts come before the shifts
// because a byte of 0x80 or more shifted by 24 would overflow a signed int.
uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The source is held by reference and must outlive the buffer. readBufferSize has to exceed
// kGzipPutBackSize, because underflow inflates only into the space behind that area.
GzipStreamBuffer::GzipStreamBuffer(std::istream& source, int windowBits, size_t readBufferSize,
                                   size_t inputBufferSize)
    : source_(source),
      input_(new char[inputBufferSize]()),
      inputSize_(inputBufferSize),
      read_(new char[readBufferSize]()),
      readSize_(readBufferSize) {
  inflater_.next_in = nullptr;
  inflater_.avail_in = 0;
  inflater_.next_out = nullptr;
  inflater_.avail_out = 0;
  inflater_.zalloc = Z_NULL;
  inflater_.zfree = Z_NULL;
  inflater_.opaque = Z_NULL;
  // Negative window bits: raw deflate data, the member header is skipped by hand.
  error_ = inflateInit2_(&inflater_, -windowBits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  // An empty get area: the first read goes straight to underflow, with nothing to put back yet.
  char* start = read_.get() + kGzipPutBackSize;
  setg(start, start, start);
}

GzipStreamBuffer::~GzipStreamBuffer() { inflateEnd(&inflater_); }

// Input without the two magic bytes is put back, so inflate sees it from its first byte.
void GzipStreamBuffer::SkipGzipHeader() {
  auto get = [this]() {
    int c = source_.get();
    if (c != std::istream::traits_type::eof()) ++headerBytes_;
    return c;
  };
  auto unget = [this]() {
    source_.clear();
    source_.unget();
    --headerBytes_;
  };
  int first = get();
  if (first != kGzipMagic1) {
    if (first != std::istream::traits_type::eof()) unget();
    return;
  }
  int second = get();
  if (second != kGzipMagic2) {
    if (second != std::istream::traits_type::eof()) unget();
    unget();
    return;
  }
  int method = get();
  int flags = get();
  if (method != kGzipMethodDeflate || flags == std::istream::traits_type::eof() || (flags & kGzipFlagsReserved) != 0) {
    return;
  }
  auto skip = [&](unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (get() == std::istream::traits_type::eof()) return;
    }
  };
  auto skipText = [&]() {
    for (;;) {
      int c = get();
      if (c == 0 || c == std::istream::traits_type::eof()) return;
    }
  };
  // Modification time (4 bytes), extra flags and operating system. The optional fields below must
  // be taken in this order, as the format stores them.
  skip(6);
  if ((flags & kGzipFlagExtra) != 0) {
    int lo = get();
    int hi = get();
    if (lo != std::istream::traits_type::eof() && hi != std::istream::traits_type::eof()) {
      // The length is little-endian: lo 5 and hi 1 skip 261 bytes.
      skip(static_cast<unsigned>(lo) | static_cast<unsigned>(hi) << 8);
    }
  }
  if ((flags & kGzipFlagName) != 0) skipText();
  if ((flags & kGzipFlagComment) != 0) skipText();
  if ((flags & kGzipFlagHeaderCrc) != 0) skip(2);
}

// Counts what inflate has consumed, not what was read ahead: a 10-byte header and 100 inflated
// bytes give 110, however full the input buffer is.
uint64_t GzipStreamBuffer::CompressedOffset() const { return headerBytes_ + inflater_.total_in; }

void GzipStreamBuffer::Fail(std::string message) {
  done_ = true;
  if (failure_.empty()) failure_ = std::move(message);
}

size_t GzipStreamBuffer::FillInputBuffer() {
  inflater_.next_in = reinterpret_cast<Bytef*>(input_.get());
  source_.read(input_.get(), static_cast<std::streamsize>(inputSize_));
  // A short last read sets the fail bit on the source but still delivers bytes, so the count
  // decides, not the stream state.
  std::streamsize got = source_.gcount();
  if (got < 0) got = 0;
  inflater_.avail_in = static_cast<uInt>(got);
  return static_cast<size_t>(got);
}

size_t GzipStreamBuffer::InflateInto(char* place, size_t size) {
  if (done_ || error_ != Z_OK) {
    done_ = true;
    return 0;
  }
  inflater_.next_out = reinterpret_cast<Bytef*>(place);
  inflater_.avail_out = static_cast<uInt>(size);
  while (inflater_.avail_out > 0) {
    if (inflater_.avail_in == 0 && FillInputBuffer() == 0) {
      Fail("gzip member ends early: the deflate data is cut short at file offset " +
           std::to_string(CompressedOffset()));
      break;
    }
    error_ = inflate(&inflater_, Z_SYNC_FLUSH);
    if (error_ == Z_STREAM_END) break;
    if (error_ != Z_OK) {
      std::string detail = inflater_.msg != nullptr ? inflater_.msg : "error " + std::to_string(error_);
      Fail("gzip member holds invalid deflate data at file offset " + std::to_string(CompressedOffset()) + ": " +
           detail);
      break;
    }
  }
  // Bytes produced before a failure are still counted and returned; the next call then returns 0.
  size_t produced = size - inflater_.avail_out;
  crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(place), static_cast<uInt>(produced)));
  if (error_ == Z_STREAM_END && !done_) CheckTrailer();
  return produced;
}

void GzipStreamBuffer::CheckTrailer() {
  done_ = true;
  uint64_t offset = CompressedOffset();
  unsigned char trailer[kGzipTrailerSize];
  size_t have = 0;
  // The trailer may straddle two input blocks: with 3 bytes left over, the other 5 come from a
  // refill.
  while (have < kGzipTrailerSize) {
    if (inflater_.avail_in == 0 && FillInputBuffer() == 0) break;
    size_t take = std::min<size_t>(kGzipTrailerSize - have, inflater_.avail_in);
    std::memcpy(trailer + have, inflater_.next_in, take);
    have += take;
    inflater_.next_in += take;
    inflater_.avail_in -= static_cast<uInt>(take);
  }
  char text[160];
  if (have < kGzipTrailerSize) {
    std::snprintf(text, sizeof text, "gzip member trailer is cut short at file offset %" PRIu64 ": %zu of 8 bytes",
                  offset, have);
    Fail(text);
    return;
  }
  uint32_t storedCrc = LittleEndian32(trailer);
  uint32_t storedLength = LittleEndian32(trailer + 4);
  // The trailer stores the length modulo 2^32, so the total is cut the same way: 5368709120 bytes
  // compare as 1073741824.
  uint32_t length = static_cast<uint32_t>(inflater_.total_out);
  if (storedCrc != crc_) {
    std::snprintf(text, sizeof text,
                  "gzip member trailer at file offset %" PRIu64 " does not match: CRC-32 0x%08x, text has 0x%08x",
                  offset, storedCrc, crc_);
    Fail(text);
  } else if (storedLength != length) {
    std::snprintf(text, sizeof text,
                  "gzip member trailer at file offset %" PRIu64 " does not match: length %u, text has %u", offset,
                  storedLength, length);
    Fail(text);
  }
}

GzipStreamBuffer::int_type GzipStreamBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Up to kGzipPutBackSize bytes already read move in front of the new text, which keeps unget
  // working across a refill.
  size_t keep = std::min<size_t>(static_cast<size_t>(gptr() - eback()), kGzipPutBackSize);
  char* base = read_.get();
  std::memmove(base + (kGzipPutBackSize - keep), gptr() - keep, keep);
  size_t produced = InflateInto(base + kGzipPutBackSize, readSize_ - kGzipPutBackSize);
  if (produced == 0) return traits_type::eof();
  setg(base + (kGzipPutBackSize - keep), base + kGzipPutBackSize, base + kGzipPutBackSize + produced);
  return traits_type::to_int_type(*gptr());
}

// Discards the remaining text so that the trailer gets checked even when the reader stopped early.
void GzipStreamBuffer::Finish() {
  while (underflow() != traits_type::eof()) setg(eback(), egptr(), egptr());
}

GzipInputStream::GzipInputStream(std::istream& source, int windowBits, size_t readBufferSize,
                                 size_t inputBufferSize)
    : std::istream(nullptr),
      buffer_(std::make_unique<GzipStreamBuffer>(source, windowBits, readBufferSize, inputBufferSize)) {
  // The base starts without a buffer and is therefore in a bad state; setting the buffer clears
  // that.
  rdbuf(buffer_.get());
  if (buffer_->error() == Z_OK) buffer_->SkipGzipHeader();
}

}  // namespace tamsel
