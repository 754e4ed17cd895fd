// Storage configuration documents: TOML text through the decoder, then the
// checks and the report of the settings.
#include <cstdint>
#include <string_view>

#include "tsdb/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::tsdb::Config c;
  if (c.DecodeTOML(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  (void)c.Validate();
  (void)c.Diagnostics();
  return 0;
}
