// TSI partition MANIFESTs: the input as the JSON text of a MANIFEST, decoded,
// validated with its file-name checks, written out again and decoded back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tsdb/index/tsi1/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsi1;
  auto m = UnmarshalManifest(std::string_view(reinterpret_cast<const char*>(data), size), "/fuzz/MANIFEST");
  if (!m) return 0;
  (void)m->Validate();
  for (const auto& f : m->Files) (void)m->HasFile(f);
  // What is written reads back the same.
  auto again = UnmarshalManifest(m->MarshalJSON(), m->path);
  if (!again || again->Levels != m->Levels || again->Files != m->Files || again->Version != m->Version) std::abort();
  return 0;
}
