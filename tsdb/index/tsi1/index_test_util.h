// Fixtures of the TSI index tests: a series file in a fresh directory with
// an index directory beside it, files of a partition written through the
// partition's own writers, and a drain of name streams.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/tags.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/index/tsi1/log_file.h"
#include "tsdb/index/tsi1/manifest.h"
#include "tsdb/series_file.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {

// The descriptors this process holds open.
inline int OpenFDs() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The names of the sub-directories of path, sorted.
inline std::vector<std::string> SubDirsOf(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    if (e.is_directory()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <typename Kind>
std::vector<std::string> Drain(tsdb::NameIterator<Kind>* itr) {
  std::vector<std::string> out;
  if (itr == nullptr) return out;
  for (;;) {
    auto v = itr->Next();
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) break;
    out.emplace_back(**v);
  }
  EXPECT_TRUE(itr->Close().ok());
  return out;
}

inline std::vector<uint64_t> DrainIDs(tsdb::SeriesIDIterator* itr) {
  std::vector<uint64_t> out;
  if (itr == nullptr) return out;
  for (;;) {
    auto e = itr->Next();
    EXPECT_TRUE(e.has_value());
    if (!e || e->SeriesID == 0) break;
    out.push_back(e->SeriesID);
  }
  EXPECT_TRUE(itr->Close().ok());
  return out;
}

// A series file open in dir (a fresh temporary one when empty) and the index
// path "index" beside it.
struct IndexFixture {
  explicit IndexFixture(const std::string& root = "") : base(root.empty() ? tmp.path() : root) {
    path = base + "/index";
    sfile = std::make_unique<tsdb::SeriesFile>(base + "/_series");
    EXPECT_TRUE(sfile->Open().ok());
  }
  ~IndexFixture() { EXPECT_TRUE(sfile->Close().ok()); }

  tsdb::testutil::TempDir tmp;
  std::string base;
  std::string path;
  std::unique_ptr<tsdb::SeriesFile> sfile;
};

class IndexTest : public ::testing::Test, public IndexFixture {
 protected:
  std::shared_ptr<Index> New() { return NewIndex(sfile.get(), "db0", {WithPath(path)}); }
  std::shared_ptr<Index> MustOpen() {
    auto idx = New();
    Error err = idx->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    return idx;
  }

  // A log file at path holding the series name,host=v for each v.
  void WriteSeriesLog(const std::string& file, const std::string& name, const std::vector<std::string>& hosts) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    LogFile l(sfile.get(), file);
    ASSERT_TRUE(l.Open().ok());
    for (const std::string& h : hosts) {
      std::vector<std::string_view> names{name};
      std::vector<models::Tags> tags{models::Tags{models::Tag{"host", std::string_view(h)}}};
      tsdb::SeriesIDSet held;
      ASSERT_TRUE(l.AddSeriesList(&held, names, tags).has_value());
    }
    ASSERT_TRUE(l.Close().ok());
  }
  void WriteManifestOf(const std::string& dir, const std::vector<std::string>& files) {
    Manifest m = NewManifest(dir + "/MANIFEST");
    m.Files = files;
    ASSERT_TRUE(m.Write().has_value());
  }
};

}  // namespace vorn::tsi1
