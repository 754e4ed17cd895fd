// For tests, benchmarks and fuzz targets: a scratch directory of their own.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::testutil {

// A fresh directory with a unique name under $TMPDIR (or /tmp when that is
// unset or empty), made by the constructor and removed with everything
// below it by the destructor. A directory that cannot be made stops the
// process: nothing that asked for one can go on without it.
class TempDir {
 public:
  TempDir() {
    std::string base;
    if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env != '\0') base = env;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty()) base = "/tmp";
    path_ = (base == "/" ? "" : base) + "/vorn-test-XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) {
      std::perror(("mkdtemp " + path_).c_str());
      std::abort();
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without a trailing slash.
  const std::string& path() const { return path_; }
  // name (a relative path) below the directory: path() + "/" + name.
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace vorn::testutil
