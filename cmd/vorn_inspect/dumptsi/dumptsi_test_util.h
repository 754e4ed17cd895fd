// Fixtures of the dumptsi tests and benchmark: a series file with TSI log
// and index files written through the TSI writers, and a snapshot of a
// directory tree to show that a run changed nothing.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/testutil/temp_dir.h"
#include "tsdb/index/tsi1/log_file.h"
#include "tsdb/series_file.h"

namespace vorn::dumptsi::testutil {

using TempDir = ::vorn::testutil::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(data.data(), std::streamsize(data.size()));
  return data;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

// Every entry below root, by relative path: its kind, and of files the size
// and a hash of the bytes.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file " + std::to_string(e.file_size()) + " " +
                 std::to_string(std::hash<std::string>()(ReadFile(e.path().string())));
    }
  }
  return out;
}

// One series: a measurement name and its tags.
struct Series {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;
};

// Adds the series to a log file through its writer; the IDs the series file
// gave them, in order.
inline Result<std::vector<uint64_t>> AddSeries(tsi1::LogFile* log, const std::vector<Series>& series) {
  std::vector<std::string_view> names;
  std::vector<models::Tags> tags;
  for (const Series& s : series) {
    names.push_back(s.name);
    models::Tags t;
    for (const auto& [k, v] : s.tags) t.push_back(models::Tag{std::string_view(k), std::string_view(v)});
    tags.push_back(std::move(t));
  }
  tsdb::SeriesIDSet held;
  return log->AddSeriesList(&held, names, tags);
}

// Writes the index file that the log compaction makes of log at path.
inline Error CompactLogFile(const tsi1::LogFile& log, const std::string& path) {
  bufio::StringSink out;
  int64_t n = 0;
  VORN_RETURN_IF_ERROR(log.CompactTo(&out, 0, 0, nullptr, &n));
  WriteFile(path, out.data);
  return Error();
}

}  // namespace vorn::dumptsi::testutil
