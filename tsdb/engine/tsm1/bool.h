// Value sections of boolean blocks.
//
// Section layout: a header byte 0x10 (form 1, booleanCompressedBitPacked,
// in the high nibble); the number of values n as an unsigned LEB128 varint;
// then the values, one bit each, eight to a byte, the first in the most
// significant bit (1 true, 0 false), the bits after the last value 0.
// The streaming encoder adds one byte 00 when it holds no values.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::tsm1 {

// Form of a boolean section (high nibble of its header byte).
inline constexpr uint8_t booleanCompressedBitPacked = 1;

// The count varint of a section is missing or longer than 64 bits.
inline const Error ErrBooleanInvalidCount = NewError("BooleanDecoder: invalid count");
inline const Error ErrBooleanBatchInvalidCount = NewError("BooleanBatchDecoder: invalid count");

// Writes booleans one by one into a section.
class BooleanEncoder {
 public:
  // Room for sz values.
  explicit BooleanEncoder(size_t sz = 0) { bytes_.reserve((sz + 7) / 8); }

  // Empties the buffer (capacity kept) and the pending byte.
  void Reset();
  void Write(bool v);
  void Flush() {}
  // Completes the pending byte and returns the section as a new buffer.
  // Call once after the writes: each call completes another byte.
  Result<std::vector<uint8_t>> Bytes();

 private:
  std::vector<uint8_t> bytes_;  // completed bytes of bits
  uint8_t b_ = 0;               // the byte being filled
  unsigned i_ = 0;              // bits in b_
  uint64_t n_ = 0;              // values written
};

std::unique_ptr<BooleanEncoder> NewBooleanEncoder(size_t sz);

// Reads the booleans of a section one by one. The section given to
// SetBytes must outlive the decoding of it.
class BooleanDecoder {
 public:
  // Starts on section b, replacing all earlier state. A bad count is
  // recorded for Error.
  void SetBytes(std::span<const uint8_t> b);
  // Moves to the next value; false after the last one or on an error. A
  // count larger than the bits present ends the values present with an
  // error.
  bool Next();
  bool Read() const {
    uint64_t i = uint64_t(i_);
    return ((b_[i >> 3] >> (7 - (i & 7))) & 1) != 0;
  }
  vorn::Error Error() const { return err_; }

 private:
  std::span<const uint8_t> b_;  // the bit bytes
  int64_t i_ = -1;              // index of the current value
  uint64_t n_ = 0;              // values to hand out
  vorn::Error err_;
  vorn::Error pending_;  // reported once the values present are used up
};

// Encodes src into a section in *b, whose storage is reused.
Error BooleanArrayEncodeAll(const std::vector<bool>& src, std::vector<uint8_t>* b);

// Decodes section b into *dst, whose storage is reused. On a bad count it
// fails and leaves *dst empty.
Error BooleanArrayDecodeAll(std::span<const uint8_t> b, std::vector<bool>* dst);

namespace detail {

// Sets *dst to the n values of the section's bit bytes (n / 8 rounded up of
// them must be readable): word by word where the library's vector<bool>
// layout is known, else bit by bit as UnpackBooleansBitByBit does.
void UnpackBooleans(const uint8_t* bits, size_t n, std::vector<bool>* dst);
void UnpackBooleansBitByBit(const uint8_t* bits, size_t n, std::vector<bool>* dst);

}  // namespace detail

}  // namespace vorn::tsm1
