// Seeds of the dumptsi target: index files that the log compaction writes
// from log files over the shared TSI series, with tombstones of every kind,
// and from an empty log file.
#include <string>

#include "fuzz/seeds.h"
#include "fuzz/tsi_log_series.h"
#include "pkg/bufio/bufio.h"
#include "pkg/testutil/temp_dir.h"
#include "tsdb/index/tsi1/log_file.h"

namespace vorn::fuzz {

VORN_SEEDS(DumpTSIIndexFiles) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  {
    tsdb::SeriesFile sfile(dir + "/_series");
    const TSILogSeries series;
    Must(series.Create(&sfile), "series file");
    auto compact = [](const tsi1::LogFile& log, const std::string& seed) {
      bufio::StringSink out;
      int64_t n = 0;
      Check(log.CompactTo(&out, 0, 0, nullptr, &n), "log compaction");
      Save("dumptsi", seed, out.data);
    };

    tsi1::LogFile empty(&sfile, dir + "/L0-00000001.tsl");
    Check(empty.Open(), "log file");
    compact(empty, "empty");

    tsi1::LogFile log(&sfile, dir + "/L0-00000002.tsl");
    Check(log.Open(), "log file");
    tsdb::SeriesIDSet held;
    Must(log.AddSeriesList(&held, series.names, series.tags), "series");
    Check(log.DeleteMeasurement("mem"), "measurement tombstone");
    Check(log.DeleteTagKey("cpu", "region"), "tag key tombstone");
    Check(log.DeleteTagValue("cpu", "host", "h1"), "tag value tombstone");
    Check(log.DeleteSeriesID(3), "series tombstone");
    compact(log, "tombstones");

    Check(empty.Close(), "close");
    Check(log.Close(), "close");
    Check(sfile.Close(), "close series file");
  }
}

}  // namespace vorn::fuzz
