// Seeds of fuzz_series_index and fuzz_verify_seriesfile, whose inputs have
// the same form: a segment's entries behind a 4-byte length, then the index
// file built for them; once with every entry in the file and once with an
// entry appended after it.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/series_index.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

namespace vorn::fuzz {
namespace {

namespace fs = std::filesystem;
using namespace vorn::tsdb;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The input of the target: the length of the segment part, the segment's
// bytes in use, the index file.
std::string Input(const fs::path& dir, const SeriesSegment& seg) {
  const std::string segment = ReadAll(dir / "0000").substr(0, size_t(seg.Size()));
  std::string in;
  binaryutil::AppendUint32BE(&in, uint32_t(segment.size()));
  return in + segment + ReadAll(dir / "index");
}

}  // namespace

VORN_SEEDS(SeriesIndexes) {
  using models::Tag;
  const fs::path dir = fs::temp_directory_path() / "vorn-fuzz-seeds-series-index";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::unique_ptr<SeriesSegment>> segs;
  segs.push_back(Must(CreateSeriesSegment(0, (dir / "0000").string()), "series segment"));
  SeriesSegment& seg = *segs[0];
  Check(seg.InitForWrite(), "series segment init");
  const std::string keys[] = {
      AppendSeriesKey("", "cpu", {}),
      AppendSeriesKey("", "cpu", {Tag{"host", "a"}, Tag{"region", ""}}),
      AppendSeriesKey("", "mem", {Tag{"host", "b"}, Tag{"rack", "12"}}),
  };
  uint64_t id = 1;
  for (const std::string& k : keys) {
    Must(seg.WriteLogEntry(AppendSeriesEntry("", SeriesEntryInsertFlag, id, k)), "series entry");
    id += 8;
  }
  Must(seg.WriteLogEntry(AppendSeriesEntry("", SeriesEntryTombstoneFlag, 9, {})), "series tombstone");
  Check(seg.Flush(), "series flush");

  SeriesIndex idx((dir / "index").string());
  Check(idx.Open(), "series index open");
  Check(idx.Recover(segs), "series index recover");
  Check(BuildSeriesIndex(*idx.Clone(), idx.Count(), segs, (dir / "index").string(), nullptr), "series index build");
  for (const char* target : {"series_index", "verify_seriesfile"}) Save(target, "built", Input(dir, seg));
  Must(seg.WriteLogEntry(AppendSeriesEntry("", SeriesEntryInsertFlag, 33, AppendSeriesKey("", "disk", {}))),
       "series entry");
  Check(seg.Flush(), "series flush");
  for (const char* target : {"series_index", "verify_seriesfile"}) Save(target, "replayed", Input(dir, seg));
  segs.clear();
  fs::remove_all(dir);
}

}  // namespace vorn::fuzz
