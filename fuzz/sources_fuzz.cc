// The serialized form of a statement's sources: whatever decodes prints,
// and encodes again to bytes that decode to the same text.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "vornql/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::vornql;
  Sources s;
  if (s.UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string text = s.String();
  auto bytes = s.MarshalBinary();
  if (!bytes) __builtin_trap();
  Sources again;
  if (again.UnmarshalBinary(*bytes) || again.String() != text) {
    std::fprintf(stderr, "%s does not read back\n", text.c_str());
    __builtin_trap();
  }
  return 0;
}
