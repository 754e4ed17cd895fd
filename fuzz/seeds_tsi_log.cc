// Seeds of the tsi_log target: log files written by the log file itself over
// a series file holding the target's series, with series added and removed
// and tombstones of every kind.
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "fuzz/tsi_log_series.h"
#include "pkg/testutil/temp_dir.h"
#include "tsdb/index/tsi1/log_file.h"

namespace vorn::fuzz {

namespace {

std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

VORN_SEEDS(TSILogs) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  {
    tsdb::SeriesFile sfile(dir + "/_series");
    const TSILogSeries series;
    Must(series.Create(&sfile), "series file");

    const std::string path = dir + "/L0-00000001.tsl";
    tsi1::LogFile log(&sfile, path);
    Check(log.Open(), "log file");
    tsdb::SeriesIDSet held;
    Must(log.AddSeriesList(&held, std::span(series.names).first(6), std::span(series.tags).first(6)), "series");
    Check(log.DeleteTagValue("cpu", "host", "h1"), "tag value tombstone");
    Check(log.DeleteSeriesID(1), "series tombstone");
    Save("tsi_log", "small", ReadAll(path));

    Must(log.AddSeriesList(&held, series.names, series.tags), "series");
    Check(log.DeleteTagKey("cpu", "region"), "tag key tombstone");
    Check(log.DeleteMeasurement("mem"), "measurement tombstone");
    Save("tsi_log", "all_kinds", ReadAll(path));
    Check(log.Close(), "close");
    Check(sfile.Close(), "close series file");
  }
}

}  // namespace vorn::fuzz
