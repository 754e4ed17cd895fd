// Series segment files: the header read, the walk over the entries and the
// parse of every insert's key, on the file as it is.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsdb;
  (void)ReadSeriesSegmentHeader({reinterpret_cast<const char*>(data), size});
  const std::string path = vorn::fuzz::WriteScratchFile("0000", data, size);
  SeriesSegment s(0, path);
  if (s.OpenReadOnly()) return 0;
  vorn::models::Tags buf;
  size_t n = 0;
  vorn::Error err = s.ForEachEntry([&](uint8_t flag, uint64_t, int64_t, std::string_view key) {
    if (flag != SeriesEntryInsertFlag) return vorn::Error();
    auto parsed = ParseSeriesKeyInto(key, std::move(buf));
    if (!parsed) return vorn::Error();
    n += parsed->first.size();
    buf = std::move(parsed->second);
    return vorn::Error();
  });
  (void)err;
  (void)s.MaxSeriesID();
  return 0;
}
