// A series file of 10^6 series (cpu with host=serverNNNNNNN and
// region=us-west; eight partitions of two segments each, with index files),
// generated on first use into $VORN_BENCH_DIR (default
// /tmp/vorn_seriesfile_bench) and kept for later runs; remove it to
// regenerate.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/peak_rss.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "tsdb/series_key.h"
#include "tsdb/series_partition.h"

namespace vorn::bench {

inline constexpr int kSeriesFileSeries = 1000000;

inline bool GenerateSeriesFile(const std::string& dir) {
  std::vector<std::string> keys;
  keys.reserve(kSeriesFileSeries);
  for (int i = 0; i < kSeriesFileSeries; ++i) {
    const std::string host = fmt::format("server{:07d}", i);
    keys.push_back(tsdb::AppendSeriesKey(
        "", "cpu", models::Tags{models::Tag{"host", std::string_view(host)}, models::Tag{"region", "us-west"}}));
  }
  if (Error err = sampledata::WriteSeriesFile(dir, keys)) {
    std::fprintf(stderr, "generate %s: %s\n", dir.c_str(), err.message().c_str());
    return false;
  }
  // Index files, as a rebuild leaves them.
  for (int p = 0; p < tsdb::SeriesFilePartitionN; ++p) {
    tsdb::SeriesPartition part(p, fmt::format("{}/{:02x}", dir, p), nullptr);
    if (part.Open() || tsdb::SeriesPartitionCompactor().Compact(&part) || part.Close()) return false;
  }
  return true;
}

// The series file's directory; generated in a child process, so that the
// benchmark process's memory stays that of the benchmarks alone.
inline const std::string& SeriesFileDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("VORN_BENCH_DIR");
    std::string d = std::string(env ? env : "/tmp/vorn_seriesfile_bench") + "/_series";
    if (!std::filesystem::exists(d + "/07/index") && PeakMiB([&] { return GenerateSeriesFile(d); }) < 0) std::exit(1);
    return d;
  }();
  return dir;
}

}  // namespace vorn::bench
