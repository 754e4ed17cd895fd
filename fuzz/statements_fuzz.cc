// Whole queries with bound parameters: the first line is a JSON object of
// parameters, the rest a query. A query that parses prints a text which,
// whenever it parses again, prints the same text.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "vornql/params.h"
#include "vornql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::vornql;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view json = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? input : input.substr(nl + 1);

  Parser p = NewParser(text);
  if (auto params = DecodeParams(json)) p.SetParams(*params);
  auto q = p.ParseQuery();
  if (!q) return 0;
  const std::string printed = (*q)->String();
  auto again = NewParser(printed).ParseQuery();
  if (again && (*again)->String() != printed) {
    std::fprintf(stderr, "printed:\n%s\nprinted again:\n%s\n", printed.c_str(), (*again)->String().c_str());
    __builtin_trap();
  }
  return 0;
}
