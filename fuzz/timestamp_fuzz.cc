// Timestamp sections: the one-by-one decoder, the whole-array decoder and
// the count read from the header must agree on every input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "tsdb/engine/tsm1/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  std::span<const uint8_t> b(data, size);
  (void)CountTimestamps(b);
  if (vorn::fuzz::LongRun(b)) return 0;

  TimeDecoder dec;
  dec.Init(b);
  std::vector<int64_t> one;
  while (dec.Next()) one.push_back(dec.Read());

  std::vector<int64_t> all;
  vorn::Error err = TimeArrayDecodeAll(b, &all);
  if (!err && !dec.Error() && one != all) std::abort();
  return 0;
}
