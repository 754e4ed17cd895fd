// Seeds of the tsi_index target: log files over the target's series
// compacted into index files, the merge of two of them, and the merge of
// no files.
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "fuzz/tsi_log_series.h"
#include "pkg/bufio/bufio.h"
#include "pkg/testutil/temp_dir.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/index_files.h"
#include "tsdb/index/tsi1/log_file.h"

namespace vorn::fuzz {

namespace {

// Compacts a log file into path and opens the result.
std::shared_ptr<tsi1::IndexFile> Compact(const tsi1::LogFile& log, tsdb::SeriesFile* sfile, const std::string& path,
                                         const std::string& seed) {
  // The compacted bytes are held in memory so that the same output serves as the seed and as the
  // file opened below.
  bufio::StringSink out;
  int64_t n = 0;
  Check(log.CompactTo(&out, 0, 0, nullptr, &n), "log compaction");
  Save("tsi_index", seed, out.data);
  {
    // The sink is closed before the index file opens the same path, so the file is complete by
    // then.
    auto sink = Must(bufio::FileSink::Create(path), "index file");
    Check(sink->Write(std::span(reinterpret_cast<const uint8_t*>(out.data.data()), out.data.size())), "write");
    Check(sink->Close(), "close");
  }
  auto f = tsi1::NewIndexFile(sfile);
  f->SetPath(path);
  Check(f->Open(), "open index file");
  return f;
}

}  // namespace

// Two logs over one series file are compacted separately, then their index files are merged.
// Tombstones are added after the series in each log, so they act on entries already there.
VORN_SEEDS(TSIIndexFiles) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  {
    // Declared before the logs and index files that take its address, so it is destroyed after
    // them; the inner scope also ends before the temporary directory goes away.
    tsdb::SeriesFile sfile(dir + "/_series");
    const TSILogSeries series;
    Must(series.Create(&sfile), "series file");

    tsi1::LogFile older(&sfile, dir + "/L0-00000001.tsl");
    Check(older.Open(), "log file");
    tsdb::SeriesIDSet held;
    Must(older.AddSeriesList(&held, std::span(series.names).first(30), std::span(series.tags).first(30)), "series");
    Check(older.DeleteTagValue("cpu", "host", "h1"), "tag value tombstone");
    Check(older.DeleteSeriesID(1), "series tombstone");
    auto f1 = Compact(older, &sfile, dir + "/L1-00000001.tsi", "log_compacted");

    tsi1::LogFile newer(&sfile, dir + "/L0-00000002.tsl");
    Check(newer.Open(), "log file");
    tsdb::SeriesIDSet held2;
    // Starts at series 20 while the older log took the first 30, so series 20 to 29 are in both
    // logs and the merge has duplicates to combine. The series list must hold at least 30 entries
    // for these spans to be valid.
    Must(newer.AddSeriesList(&held2, std::span(series.names).subspan(20), std::span(series.tags).subspan(20)),
         "series");
    Check(newer.DeleteTagKey("cpu", "region"), "tag key tombstone");
    Check(newer.DeleteMeasurement("mem"), "measurement tombstone");
    Check(newer.DeleteSeriesID(3), "series tombstone");
    auto f2 = Compact(newer, &sfile, dir + "/L1-00000002.tsi", "log_compacted_tombstones");

    // The newer file f2 is listed before f1. The second pair is an empty list, which runs the same
    // merge with no input.
    for (const auto& [files, seed] : {std::pair{tsi1::IndexFiles{f2, f1}, "merged"},
                                      std::pair{tsi1::IndexFiles{}, "merged_empty"}}) {
      bufio::StringSink out;
      int64_t n = 0;
      Check(files.CompactTo(&out, &sfile, 0, 0, nullptr, &n), "merge");
      Save("tsi_index", seed, out.data);
    }
    // Index files and logs are closed before the series file they were built on.
    Check(f1->Close(), "close");
    Check(f2->Close(), "close");
    Check(older.Close(), "close");
    Check(newer.Close(), "close");
    Check(sfile.Close(), "close series file");
  }
}

}  // namespace vorn::fuzz
