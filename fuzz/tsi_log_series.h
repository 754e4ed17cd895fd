// The series that the tsi_log target's series file holds, shared with its
// seed writer so that the seeds name IDs the target knows: 40 series of
// "cpu" (enough for a set-form collection) and a few of "mem".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/tags.h"
#include "pkg/errors/error.h"
#include "tsdb/series_file.h"

namespace vorn::fuzz {

struct TSILogSeries {
  std::vector<std::string> hosts;
  std::vector<std::string_view> names;
  std::vector<models::Tags> tags;

  TSILogSeries(const TSILogSeries&) = delete;
  TSILogSeries& operator=(const TSILogSeries&) = delete;
  TSILogSeries() {
    for (int i = 0; i < 44; ++i) hosts.push_back("h" + std::to_string(i));
    for (int i = 0; i < 44; ++i) {
      names.push_back(i < 40 ? "cpu" : "mem");
      models::Tags t;
      t.push_back(models::Tag{"host", std::string_view(hosts[size_t(i)])});
      if (i % 4 == 0) t.push_back(models::Tag{"region", i % 8 ? "east" : "west"});
      tags.push_back(std::move(t));
    }
  }

  // Opens the series file and creates the series; their IDs.
  Result<std::vector<uint64_t>> Create(tsdb::SeriesFile* sfile) const {
    if (Error err = sfile->Open()) return Fail(err);
    return sfile->CreateSeriesListIfNotExists(names, tags);
  }
};

}  // namespace vorn::fuzz
