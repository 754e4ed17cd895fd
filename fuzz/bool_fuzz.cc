// Boolean sections: the one-by-one decoder and the whole-array decoder.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tsdb/engine/tsm1/bool.h"

// Decodes the input both ways and aborts if both succeed with different values. If either decoder
// reports an error, the results are not compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  std::span<const uint8_t> b(data, size);

  BooleanDecoder dec;
  dec.SetBytes(b);
  std::vector<bool> one;
  while (dec.Next()) one.push_back(dec.Read());

  std::vector<bool> all;
  vorn::Error err = BooleanArrayDecodeAll(b, &all);
  if (!err && !dec.Error() && one != all) std::abort();
  return 0;
}
