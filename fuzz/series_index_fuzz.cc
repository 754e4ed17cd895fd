// Series index files beside a segment: the input is a 4-byte big-endian
// length, that many bytes of segment "0000", and the index file. The index
// is opened, brought up to date from the segment and asked for every key and
// ID the segment holds, and for IDs taken from the input.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/series_index.h"
#include "tsdb/series_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsdb;
  if (size < 4) return 0;
  size_t n = vorn::binaryutil::Uint32BE(data);
  if (n > size - 4) n = size - 4;
  vorn::fuzz::WriteScratchFile("0000", data + 4, n);
  const std::string index = vorn::fuzz::WriteScratchFile("index", data + 4 + n, size - 4 - n);

  std::vector<std::unique_ptr<SeriesSegment>> segments;
  segments.push_back(std::make_unique<SeriesSegment>(0, vorn::fuzz::ScratchDir() + "/0000"));
  if (segments[0]->OpenReadOnly()) segments.clear();

  SeriesIndex idx(index);
  if (idx.Open()) return 0;
  (void)idx.Recover(segments);
  uint64_t sum = 0;
  if (!segments.empty()) {
    (void)segments[0]->ForEachEntry([&](uint8_t, uint64_t id, int64_t, std::string_view key) {
      sum += idx.FindIDBySeriesKey(segments, key) + uint64_t(idx.FindOffsetByID(id)) + idx.IsDeleted(id);
      return vorn::Error();
    });
  }
  for (size_t i = 0; i + 8 <= size && i < 256; i += 8) {
    const uint64_t id = vorn::binaryutil::Uint64BE(data + i);
    sum += uint64_t(idx.FindOffsetByID(id)) + idx.IsDeleted(id);
  }
  auto clone = idx.Clone();
  sum += uint64_t(clone->FindOffsetByID(1));
  (void)sum;
  return 0;
}
