// The series that the series file of the tsi_log and tsi_index targets
// holds, shared with their seed writers so that the seeds name IDs the
// targets know: 40 series of "cpu" (enough for a set-form collection) and a
// few of "mem".
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "models/tags.h"
#include "pkg/errors/error.h"
#include "fuzz/fuzz_util.h"
#include "tsdb/index.h"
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

// The series file of a fuzzing process, made once in its scratch directory
// and holding the series above.
inline tsdb::SeriesFile* TSILogSeriesFile() {
  static tsdb::SeriesFile* sfile = [] {
    auto* f = new tsdb::SeriesFile(ScratchDir() + "/_series");
    if (!TSILogSeries().Create(f)) std::abort();
    return f;
  }();
  return sfile;
}

// Reads a series-ID stream to its end or first failure; none does nothing.
inline void DrainSeriesIDs(tsdb::SeriesIDIterator* itr) {
  if (!itr) return;
  for (;;) {
    auto e = itr->Next();
    if (!e || e->SeriesID == 0) return;
  }
}

}  // namespace vorn::fuzz
