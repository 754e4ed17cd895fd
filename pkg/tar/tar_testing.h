// Helpers of the tar tests: an in-memory output, files of a scratch
// directory, and running GNU tar.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/tar/writer.h"
#include "pkg/testutil/temp_dir.h"

namespace vorn::tar::testing {

namespace fs = std::filesystem;

// An output that fails every write once `limit` bytes have been taken.
class LimitedOutput : public Output {
 public:
  explicit LimitedOutput(size_t limit) : limit_(limit) {}
  Error Write(std::string_view d) override {
    if (data.size() + d.size() > limit_) return NewError("disk full");
    data.append(d);
    return Error();
  }
  std::string data;

 private:
  size_t limit_;
};

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Runs a shell command; returns its standard output, failing the test on a
// non-zero status or any text on standard error.
inline std::string RunCommand(const std::string& cmd, const fs::path& scratch) {
  const fs::path out = scratch / "cmd.out", err = scratch / "cmd.err";
  const int rc = std::system((cmd + " >" + out.string() + " 2>" + err.string()).c_str());
  EXPECT_EQ(rc, 0) << cmd << ": " << ReadFile(err);
  EXPECT_EQ(ReadFile(err), "") << cmd;
  return ReadFile(out);
}

inline void SetMtime(const fs::path& p, int64_t sec, long nsec) {
  const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// A fresh scratch directory per test, with a source tree directory in it.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(src_); }

  ::vorn::testutil::TempDir dir_;
  fs::path root_ = dir_.path(), src_ = root_ / "d";
};

}  // namespace vorn::tar::testing
