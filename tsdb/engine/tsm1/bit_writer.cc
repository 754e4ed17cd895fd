#include "tsdb/engine/tsm1/bit_writer.h"

namespace vorn::tsm1 {

void BitWriter::Flush(bool bit) {
  unsigned pad = (8 - n_ % 8) % 8;
  if (pad != 0) WriteBits(bit ? ~uint64_t{0} : 0, pad);
  // n_ is now a whole number of bytes, below 8 of them.
  for (unsigned i = 0; i < n_ / 8; ++i) out_->push_back(uint8_t(acc_ >> (56 - 8 * i)));
  Reset();
}

}  // namespace vorn::tsm1
