// Value sections of integer and unsigned blocks.
//
// The values v[0..n) are stored as e[0] = zz(v[0]) and e[i] = zz(v[i] -
// v[i-1]), the subtraction wrapping in 64 bits and zz the zig-zag mapping
// (0, -1, 1, -2 ... to 0, 1, 2, 3 ...). Unsigned values are coded as their
// 64-bit patterns taken as signed. The header byte's high nibble is the
// form; its low nibble is written as 0 and ignored. Integers are big-endian.
//
//   uncompressed  0x00, e[0..n) (8 bytes each)
//   packed        0x10, e[0] (8 bytes), simple8b words of e[1..n)
//   run-length    0x20, e[0] (8 bytes), varint e[1], varint n - 1
//
// No values make an empty section.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/encoding/simple8b/simple8b.h"
#include "pkg/errors/error.h"

namespace vorn::tsm1 {

// Forms of an integer section (high nibble of its header byte).
inline constexpr uint8_t intUncompressed = 0;
inline constexpr uint8_t intCompressedSimple = 1;
inline constexpr uint8_t intCompressedRLE = 2;

// Zig-zag mapping of a signed value to an unsigned one that is small when
// the value is near 0, and its inverse.
inline uint64_t ZigZagEncode(int64_t x) { return (uint64_t(x) << 1) ^ uint64_t(x >> 63); }
inline int64_t ZigZagDecode(uint64_t u) { return int64_t((u >> 1) ^ (0 - (u & 1))); }

// Writes integers one by one into a section. The streaming form chooses
// uncompressed when any entry of e (e[0] included) is 2^60 or more, and
// packs runs of ones into selectors 0 and 1 only when every value still to
// pack is 1; in both respects it may write other bytes than
// IntegerArrayEncodeAll, and both decode to the same values.
class IntegerEncoder {
 public:
  explicit IntegerEncoder(size_t sz = 0) { values_.reserve(sz); }

  void Reset() {
    prev_ = 0;
    rle_ = true;
    values_.clear();
  }

  // Appends v (an unsigned value is written as its pattern taken as signed).
  void Write(int64_t v) {
    const uint64_t e = ZigZagEncode(int64_t(uint64_t(v) - uint64_t(prev_)));
    if (values_.size() >= 2 && e != values_.back()) rle_ = false;
    values_.push_back(e);
    prev_ = v;
  }

  void Flush() {}

  // The section for every value written since the last Reset, in a buffer
  // that belongs to the caller; empty for no values. Call it once: it packs
  // the encoder's own list in place.
  Result<std::vector<uint8_t>> Bytes();

 private:
  int64_t prev_ = 0;
  bool rle_ = true;  // e[1..] all equal so far
  std::vector<uint64_t> values_;
};

// An encoder with room for sz values.
std::unique_ptr<IntegerEncoder> NewIntegerEncoder(size_t sz);

// Reads the values of a section one by one, one chunk at a time (one value,
// the values of one word, or a whole run computed on the fly); nothing is
// allocated. The section given to SetBytes must outlive its decoding.
class IntegerDecoder {
 public:
  IntegerDecoder() = default;
  IntegerDecoder(const IntegerDecoder&) = delete;
  IntegerDecoder& operator=(const IntegerDecoder&) = delete;

  // Starts on section b, clearing every field and any error.
  void SetBytes(std::span<const uint8_t> b);

  // Moves to the next value; false at the end of the section or after an
  // error.
  bool Next() {
    if (err_) return false;
    if (i_ + 1 < n_) {
      ++i_;
      return true;
    }
    // The chunk is used up (or none was read yet): the end of the section
    // when no bytes are left, else the next chunk. An uncompressed value is
    // a chunk of its own, read here without a call.
    if (bytes_.empty()) return false;
    if (encoding_ == intUncompressed && bytes_.size() >= 8) {
      values_[0] = binaryutil::Uint64BE(bytes_.data());
      bytes_ = bytes_.subspan(8);
      i_ = 0;
      n_ = 1;
      return true;
    }
    readChunk();
    return !err_ && i_ < n_;
  }

  // The current value. Call it exactly once after each Next that returned
  // true: outside the run-length form it advances the running sum.
  int64_t Read() {
    if (encoding_ == intCompressedRLE) {
      return int64_t(uint64_t(ZigZagDecode(rleFirst_)) + uint64_t(i_) * uint64_t(ZigZagDecode(rleDelta_)));
    }
    prev_ = int64_t(uint64_t(prev_) + uint64_t(ZigZagDecode(values_[size_t(i_)])));
    return prev_;
  }

  vorn::Error Error() const { return err_; }

 private:
  void readChunk();

  std::array<uint64_t, simple8b::kMaxValuesPerWord> values_{};
  std::span<const uint8_t> bytes_;  // not yet read
  uint64_t i_ = 0;                  // position in the chunk
  uint64_t n_ = 0;                  // size of the chunk
  int64_t prev_ = 0;
  bool first_ = true;
  uint64_t rleFirst_ = 0;
  uint64_t rleDelta_ = 0;
  uint8_t encoding_ = 0;
  vorn::Error err_;
};

// Encode src into a section in *b, whose storage is reused. src is used as
// scratch space and holds none of its values afterwards.
Error IntegerArrayEncodeAll(std::span<int64_t> src, std::vector<uint8_t>* b);
Error UnsignedArrayEncodeAll(std::span<uint64_t> src, std::vector<uint8_t>* b);

// Decode section b into *dst, whose storage is reused when its capacity
// holds the count. On an error *dst is left empty.
Error IntegerArrayDecodeAll(std::span<const uint8_t> b, std::vector<int64_t>* dst);
Error UnsignedArrayDecodeAll(std::span<const uint8_t> b, std::vector<uint64_t>* dst);

}  // namespace vorn::tsm1
