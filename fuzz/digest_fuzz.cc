// Digest streams: the Snappy-framed stream, the manifest's JSON and the key
// records with their time ranges, read until the end or the first failure.
#include <cstdint>
#include <string>

#include "tsdb/engine/tsm1/digest_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  StringSource source(std::string(reinterpret_cast<const char*>(data), size));
  DigestReader r(&source);
  if (!r.ReadManifest()) return 0;
  // Bounded so that a stream of many tiny records keeps each run short.
  for (int i = 0; i < 100000; ++i) {
    auto span = r.ReadTimeSpan();
    if (!span) break;
  }
  (void)r.Close();
  return 0;
}
