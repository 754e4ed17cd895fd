// Tombstone files of every version: walking them and their statistics.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "tsdb/engine/tsm1/tombstone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  const std::string tsm = vorn::fuzz::ScratchDir() + "/000000001-000000001.tsm";
  vorn::fuzz::WriteScratchFile("000000001-000000001.tombstone", data, size);

  Tombstoner t(tsm);
  (void)t.HasTombstones();
  (void)t.TombstoneStats();
  size_t n = 0;
  vorn::Error err = t.Walk([&](const Tombstone& ts) {
    n += ts.Key.size() + 1;
    return vorn::Error();
  });
  (void)err;
  return 0;
}
