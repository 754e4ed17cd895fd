// Value sections of float blocks.
//
// Section layout: a header byte 0x10 (form 1, floatCompressedGorilla, in the
// high nibble), then a bit stream, most significant bit of each byte first,
// whose last byte is padded with 0 bits. The stream holds the 64-bit pattern
// of the first value, then for each later pattern (the values, then the end
// marker uvnan) its XOR x with the previous one:
//   x == 0:  a single 0 bit;
//   else:    a 1 bit, then either
//            1, L (5 bits), M (6 bits, 64 written as 0), the M bits of x >> T
//               (a new window of L leading and T trailing zero bits), or
//            0, the bits of x inside the current window.
// L is the leading-zero count of x masked with 0x1F (not clamped), T its
// trailing-zero count. With no values the stream is the end marker alone.
// The number of values is not stored; NaN cannot be stored.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/bit_writer.h"

namespace vorn::tsm1 {

// Form of a float section (high nibble of its header byte).
inline constexpr uint8_t floatCompressedGorilla = 1;
// The end marker of the bit stream, a NaN pattern.
inline constexpr uint64_t uvnan = 0x7FF8000000000001;

// A NaN value handed to an encoder.
inline const Error ErrFloatNaN = NewError("unsupported value: NaN");
// A window read from a damaged stream that would span more than 64 bits.
inline const Error ErrFloatInvalidWindow =
    NewError("invalid float window: leading and meaningful bits exceed 64");

// Reads a bit stream from a byte span, most significant bit first, through
// a cache of up to 64 bits. The span must outlive the reader.
class BitReader {
 public:
  BitReader() = default;

  // Reads from data; the cache is emptied and refilled.
  void Reset(std::span<const uint8_t> data) {
    data_ = data;
    total_ = data.size();
    v_ = 0;
    n_ = 0;
    refill();
  }

  // The next n bits (1 to 64). Fails with ErrEOF when no bit is left; when
  // the data ends inside the n bits, the missing low bits are 0 and the
  // next read fails.
  Result<uint64_t> ReadBits(unsigned n) {
    uint64_t x;
    if (!Read(n, &x)) return Fail(ErrEOF);
    return x;
  }
  Result<bool> ReadBit() {
    uint64_t x;
    if (!Read(1, &x)) return Fail(ErrEOF);
    return x != 0;
  }
  // True when more than one bit is cached, so ReadBitFast needs no refill.
  bool CanReadBitFast() const { return n_ > 1; }
  bool ReadBitFast() {
    bool bit = (v_ >> 63) != 0;
    v_ <<= 1;
    --n_;
    return bit;
  }

  // ReadBits without the error value: false when no bit is left.
  bool Read(unsigned n, uint64_t* out) {
    if (n_ == 0) return false;
    if (n == 0) {
      *out = 0;
      return true;
    }
    if (n <= n_) {
      *out = v_ >> (64 - n);
      v_ = n < 64 ? v_ << n : 0;
      n_ -= n;
      if (n_ == 0) refill();
      return true;
    }
    // The cached bits are the high part; the rest comes from a refill.
    unsigned rest = n - n_;  // 1 to 63
    uint64_t hi = v_ >> (64 - n_);
    v_ = 0;
    n_ = 0;
    refill();
    uint64_t lo;
    if (n_ >= rest) {
      lo = v_ >> (64 - rest);
      v_ <<= rest;
      n_ -= rest;
      if (n_ == 0) refill();
    } else {
      // The data ran out: the missing low bits are 0.
      lo = (n_ == 0 ? 0 : v_ >> (64 - n_)) << (rest - n_);
      v_ = 0;
      n_ = 0;
    }
    *out = (hi << rest) | lo;
    return true;
  }

  // Bits consumed since Reset.
  uint64_t Consumed() const { return uint64_t(total_ - data_.size()) * 8 - n_; }

 private:
  // Loads whole bytes into the free low part of the cache.
  void refill() {
    if (n_ == 0 && data_.size() >= 8) {
      v_ = binaryutil::Uint64BE(data_.data());
      n_ = 64;
      data_ = data_.subspan(8);
      return;
    }
    while (n_ <= 56 && !data_.empty()) {
      v_ |= uint64_t(data_[0]) << (56 - n_);
      n_ += 8;
      data_ = data_.subspan(1);
    }
  }

  std::span<const uint8_t> data_;  // bytes not yet loaded
  size_t total_ = 0;               // bytes given to Reset
  uint64_t v_ = 0;                 // cached bits, aligned to the top
  unsigned n_ = 0;                 // how many bits are cached
};

// Writes floats one by one into a section. The bytes returned by Bytes
// belong to the encoder until its next Reset. Not copyable: its bit writer
// points into its own buffer.
class FloatEncoder {
 public:
  FloatEncoder();
  FloatEncoder(const FloatEncoder&) = delete;
  FloatEncoder& operator=(const FloatEncoder&) = delete;

  void Reset();
  // Appends v; a NaN records ErrFloatNaN and is skipped.
  void Write(double v);
  // Writes the end marker and pads the last byte; later calls do nothing.
  void Flush();
  // The section, or the error recorded while writing.
  Result<std::span<const uint8_t>> Bytes() const;

 private:
  void writePattern(uint64_t p);

  uint64_t val_ = 0;  // pattern of the previous value
  vorn::Error err_;
  uint64_t leading_ = ~uint64_t{0};  // all ones: no window yet
  uint64_t trailing_ = 0;
  std::vector<uint8_t> buf_;
  BitWriter bw_{&buf_};
  bool first_ = true;
  bool finished_ = false;
};

std::unique_ptr<FloatEncoder> NewFloatEncoder();

// Reads the floats of a section one by one. The section given to SetBytes
// must outlive the decoding of it.
class FloatDecoder {
 public:
  FloatDecoder() = default;
  FloatDecoder(const FloatDecoder&) = delete;
  FloatDecoder& operator=(const FloatDecoder&) = delete;

  // Starts on section b and reads its first value. Fails with ErrEOF when
  // no bit follows the header byte; an empty b holds no values.
  vorn::Error SetBytes(std::span<const uint8_t> b);
  // Moves to the next value; false at the end marker or after an error.
  bool Next();
  // The current value, after Next returned true.
  double Values() const { return std::bit_cast<double>(val_); }
  vorn::Error Error() const { return err_; }

 private:
  uint64_t val_ = uvnan;
  unsigned leading_ = 0;
  unsigned trailing_ = 0;
  BitReader br_;
  bool first_ = true;
  bool finished_ = false;
  vorn::Error err_;
};

// Encodes src into a section in *b, whose storage is reused. On a NaN it
// fails with ErrFloatNaN and leaves *b empty.
Error FloatArrayEncodeAll(std::span<const double> src, std::vector<uint8_t>* b);

// Decodes section b into *dst, whose storage is reused. A section shorter
// than 9 bytes holds no values. When the stream ends before its end marker
// it fails with ErrEOF and leaves *dst empty.
Error FloatArrayDecodeAll(std::span<const uint8_t> b, std::vector<double>* dst);

namespace detail {
// FloatArrayDecodeAll built for processors without the variable-shift
// instructions, for the test that compares it with the form in use.
Error FloatArrayDecodeAllBaseline(std::span<const uint8_t> b, std::vector<double>* dst);
}  // namespace detail

}  // namespace vorn::tsm1
