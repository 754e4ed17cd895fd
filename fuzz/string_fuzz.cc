// String sections: Snappy decompression and the length-prefixed entries, by
// the one-by-one decoder and the whole-array decoder.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tsdb/engine/tsm1/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  std::span<const uint8_t> b(data, size);

  StringDecoder dec;
  std::vector<std::string> one;
  if (!dec.SetBytes(b)) {
    while (dec.Next()) {
      std::string s = dec.Read();
      if (dec.Error()) break;
      one.push_back(std::move(s));
    }
  }

  std::vector<SharedString> all;
  vorn::Error err = StringArrayDecodeAll(b, &all);
  (void)err;
  return 0;
}
