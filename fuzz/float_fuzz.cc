// Float sections: the one-by-one decoder and the whole-array decoder.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tsdb/engine/tsm1/float.h"

// Decodes the input both ways and traps if both succeed with equal, nonzero counts but different
// bits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  std::span<const uint8_t> b(data, size);

  FloatDecoder dec;
  std::vector<double> one;
  if (!dec.SetBytes(b)) {
    while (dec.Next()) one.push_back(dec.Values());
  }

  std::vector<double> all;
  vorn::Error err = FloatArrayDecodeAll(b, &all);
  // Comparing bytes lets identical NaNs match, which == would not, and tells 0.0 from -0.0.
  if (!err && !dec.Error() && !one.empty() && one.size() == all.size() &&
      std::memcmp(one.data(), all.data(), one.size() * sizeof(double)) != 0) {
    __builtin_trap();
  }
  return 0;
}
