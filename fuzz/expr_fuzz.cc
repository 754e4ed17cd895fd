// Expression text: whatever parses prints as text that parses again to a
// tree that prints the same.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "vornql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::vornql;
  auto e = ParseExpr(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!e) return 0;
  const std::string printed = (*e)->String();
  auto again = ParseExpr(printed);
  if (!again) {
    std::fprintf(stderr, "printed %s does not parse: %s\n", printed.c_str(), again.error().message().c_str());
    __builtin_trap();
  }
  if ((*again)->String() != printed) {
    std::fprintf(stderr, "printed %s reads back as %s\n", printed.c_str(), (*again)->String().c_str());
    __builtin_trap();
  }
  return 0;
}
