// A writer of bit streams into a byte buffer, most significant bit first.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::tsm1 {

// Appends single bits or the low n bits of a number (n up to 64) to a byte
// buffer, each byte filled from its most significant bit down. Bits are
// gathered in a 64-bit word and appended eight bytes at a time; Flush pads
// the partial byte and appends what is still gathered. The buffer must
// outlive the writer, and nothing else may append to it between Reset and
// Flush.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  // Drops the bits gathered since the last Flush; the buffer is untouched.
  void Reset() {
    acc_ = 0;
    n_ = 0;
  }

  void WriteBit(bool bit) { WriteBits(bit ? 1 : 0, 1); }

  // Appends the low n bits of v, the highest of them first.
  void WriteBits(uint64_t v, unsigned n) {
    if (n == 0) return;
    if (n < 64) v &= (uint64_t{1} << n) - 1;
    unsigned free = 64 - n_;  // 1 to 64: a full word is emitted at once
    if (n < free) {
      acc_ |= v << (free - n);
      n_ += n;
      return;
    }
    // The word fills up: its free low part takes the top bits of v.
    unsigned rest = n - free;  // 0 to 63
    acc_ |= v >> rest;
    emitWord();
    acc_ = rest == 0 ? 0 : v << (64 - rest);
    n_ = rest;
  }

  // Pads the partial byte with `bit` and appends every gathered byte.
  void Flush(bool bit);

 private:
  void emitWord() {
    size_t at = out_->size();
    out_->resize(at + 8);
    binaryutil::PutUint64BE(out_->data() + at, acc_);
  }

  std::vector<uint8_t>* out_;
  uint64_t acc_ = 0;  // gathered bits, aligned to the top of the word
  unsigned n_ = 0;    // how many bits of acc_ are gathered, below 64
};

}  // namespace vorn::tsm1
