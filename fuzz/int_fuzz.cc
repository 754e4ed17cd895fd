// Integer sections: signed and unsigned whole-array decoding, and the
// one-by-one decoder, which must hand out the same values when both succeed.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "tsdb/engine/tsm1/int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  std::span<const uint8_t> b(data, size);
  if (vorn::fuzz::LongRun(b)) return 0;

  IntegerDecoder dec;
  dec.SetBytes(b);
  std::vector<int64_t> one;
  while (dec.Next()) one.push_back(dec.Read());

  std::vector<int64_t> all;
  vorn::Error err = IntegerArrayDecodeAll(b, &all);
  if (!err && !dec.Error() && one != all) std::abort();

  std::vector<uint64_t> unsignedValues;
  (void)UnsignedArrayDecodeAll(b, &unsignedValues);
  return 0;
}
