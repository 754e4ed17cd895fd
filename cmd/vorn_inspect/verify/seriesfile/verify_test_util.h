// Helpers of the verify-seriesfile tests: binary keys, logfmt lines parsed
// into fields, and the rewrite of a series file that series-file compaction
// performs (every segment without its deleted series, index files rebuilt).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/file/walk.h"
#include "tsdb/series_index.h"
#include "tsdb/series_key.h"
#include "tsdb/series_partition.h"
#include "tsdb/series_segment.h"
#include "tsdb/series_test_util.h"

namespace vorn::seriesfile::testutil {

using Entry = tsdb::testutil::LogfmtEntry;

inline std::string Key(std::string_view name, models::Tags tags = {}) { return tsdb::AppendSeriesKey("", name, tags); }

using tsdb::testutil::ParseLogfmt;

// A small sample data directory in dir (one TSM file a shard, few points)
// with the series files of its databases, `hosts` series each.
inline void WriteSample(const std::string& dir, int hosts) {
  sampledata::Options opts;
  opts.hosts = hosts;
  opts.points = 10;
  opts.files_per_shard = 1;
  ASSERT_TRUE(sampledata::Generate(dir, opts).ok());
  ASSERT_TRUE(sampledata::GenerateSeriesFiles(dir, opts).ok());
}

// Rewrites every segment of every partition of the series file at dir
// without its deleted series, removes the index files, and builds them
// anew from the rewritten segments.
inline void CompactSeriesFile(const std::string& dir) {
  for (int p = 0; p < tsdb::SeriesFilePartitionN; ++p) {
    const std::string pdir = fmt::format("{}/{:02x}", dir, p);
    {
      std::vector<std::unique_ptr<tsdb::SeriesSegment>> segs;
      for (const std::string& name : file::ReadDirNames(pdir).value_or(std::vector<std::string>{})) {
        auto id = tsdb::ParseSeriesSegmentFilename(name);
        if (!id) continue;
        segs.push_back(std::make_unique<tsdb::SeriesSegment>(*id, pdir + "/" + name));
        ASSERT_TRUE(segs.back()->OpenReadOnly().ok());
      }
      tsdb::SeriesIndex idx(pdir + "/index");
      ASSERT_TRUE(idx.Open().ok());
      ASSERT_TRUE(idx.Recover(segs).ok());
      for (const auto& s : segs) {
        ASSERT_TRUE(s->CompactToPath(s->Path() + ".tmp", [&](uint64_t id) { return idx.IsDeleted(id); }).ok());
      }
      for (const auto& s : segs) std::filesystem::rename(s->Path() + ".tmp", s->Path());
    }
    std::filesystem::remove(pdir + "/index");
    tsdb::SeriesPartition part(p, pdir, nullptr);
    ASSERT_TRUE(part.Open().ok());
    ASSERT_TRUE(tsdb::SeriesPartitionCompactor().Compact(&part).ok());
    ASSERT_TRUE(part.Close().ok());
  }
}

}  // namespace vorn::seriesfile::testutil
