#include "pkg/file/file.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace vorn::file {
namespace {

namespace fs = std::filesystem;

class RenameFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& data) { std::ofstream(Path(name)) << data; }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(RenameFileTest, ReplacesOrMoves) {
  Write("new", "new");
  Write("old", "old");
  ASSERT_TRUE(RenameFile(Path("new"), Path("old")).ok());
  EXPECT_EQ(Read("old"), "new");
  EXPECT_FALSE(fs::exists(Path("new")));

  ASSERT_TRUE(RenameFile(Path("old"), Path("moved")).ok());
  EXPECT_EQ(Read("moved"), "new");
}

TEST_F(RenameFileTest, MissingSourceKeepsTarget) {
  Write("target", "keep");
  Error err = RenameFile(Path("missing"), Path("target"));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("missing"), std::string::npos);
  EXPECT_EQ(Read("target"), "keep");
}

}  // namespace
}  // namespace vorn::file
