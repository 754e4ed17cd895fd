// WAL segment files: frames read one after another, each decompressed and
// decoded as its entry kind; and the three entry payloads decoded directly.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "tsdb/engine/tsm1/wal_entry.h"
#include "tsdb/engine/tsm1/wal_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  std::string path = vorn::fuzz::WriteScratchFile("_00001.wal", data, size);
  if (auto r = OpenWALSegmentReader(path)) {
    while ((*r)->Next()) (void)(*r)->Read();
    (void)(*r)->Error();
    (void)(*r)->Close();
  }

  std::string_view payload(reinterpret_cast<const char*>(data), size);
  WriteWALEntry w;
  (void)w.UnmarshalBinary(payload);
  DeleteWALEntry d;
  (void)d.UnmarshalBinary(payload);
  DeleteRangeWALEntry dr;
  (void)dr.UnmarshalBinary(payload);
  return 0;
}
