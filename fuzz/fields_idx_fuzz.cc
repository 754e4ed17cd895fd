// The measurement field set file: the magic, the protocol-buffers message and
// the set built from it.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "tsdb/shard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsdb;
  const std::string path = vorn::fuzz::WriteScratchFile("fields.idx", data, size);
  auto [fs, err] = NewMeasurementFieldSet(path);
  (void)fs->Bytes();
  if (auto mf = fs->Fields("cpu")) {
    (void)mf->FieldKeys();
    (void)mf->FieldSet();
  }
  (void)err;
  vorn::fuzz::RemoveScratchFile("fields.idx");
  return 0;
}
