// The index-file summary of dumptsi: the input is a ".tsi" file, parsed in a
// buffer of exactly its size, and when it opens, its measurement, tag key
// and tag value elements are walked and counted as the summary does.
#include <cstdint>
#include <memory>
#include <vector>

#include "cmd/vorn_inspect/dumptsi/dumptsi.h"
#include "pkg/format/format.h"
#include "tsdb/index/tsi1/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  // The walk reads no series, so the file needs no series file.
  vorn::tsi1::IndexFile f(nullptr);
  f.SetPath("L1-00000001.tsi");
  if (f.UnmarshalBinary(*bytes, bytes)) return 0;
  if (auto c = vorn::dumptsi::CountIndexFile(f)) {
    (void)vorn::dumptsi::formatSize(c->measurementSeriesSize);
    (void)vorn::format::FormatFixed(double(c->valueSeriesSize) / double(c->valueSeries), 1);
  }
  (void)f.Close();
  return 0;
}
