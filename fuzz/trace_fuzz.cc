// The binary form of traces: whatever decodes prints as a tree and encodes
// again to bytes that decode.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "pkg/tracing/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::tracing::Trace tr;
  if (tr.UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  if (auto tree = tr.Tree()) (void)tree->String();
  auto bytes = tr.MarshalBinary();
  if (!bytes) {
    std::fprintf(stderr, "decoded trace does not encode: %s\n", bytes.error().message().c_str());
    __builtin_trap();
  }
  vorn::tracing::Trace again;
  if (vorn::Error err = again.UnmarshalBinary(*bytes)) {
    std::fprintf(stderr, "encoded trace does not decode: %s\n", err.message().c_str());
    __builtin_trap();
  }
  return 0;
}
