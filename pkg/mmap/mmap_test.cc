/*
 * Runs the mappings against real files. The fixture makes a directory before each test and removes
 * it afterwards; Write puts a small file there and returns its path. The tests map such files by
 * descriptor or by path, then compare the viewed bytes with what was written after the file or the
 * Mapping has been closed, renamed, removed, moved or grown.
 */
#include "pkg/mmap/mmap.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vorn::mmap {
namespace {

namespace fs = std::filesystem;

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("mmap_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    std::string path = (dir_ / name).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
  }

  fs::path dir_;
};

// Takes the length from size(), so zero bytes are kept; the growth test compares such bytes.
std::string AsString(const Mapping& m) { return std::string(reinterpret_cast<const char*>(m.data()), m.size()); }

TEST_F(MappingTest, ViewSurvivesCloseRenameAndUnlink) {
  std::string path = Write("a", "hello mapping");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // 13 is the full length of "hello mapping".
  auto m = Mapping::FromFd(fd, 13);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ::close(fd);
  fs::rename(path, dir_ / "b");
  EXPECT_EQ(AsString(*m), "hello mapping");
  fs::remove(dir_ / "b");
  EXPECT_EQ(AsString(*m), "hello mapping");
  EXPECT_TRUE(m->Unmap().ok());
  EXPECT_TRUE(m->empty());
  EXPECT_TRUE(m->Unmap().ok());
}

TEST_F(MappingTest, TwoMappingsAreIndependent) {
  auto a = Mapping::FromPath(Write("a", "aaaa"));
  auto b = Mapping::FromPath(Write("b", "bbbbbb"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Unmap().ok());
  EXPECT_EQ(AsString(*b), "bbbbbb");
  // Moving hands the view over; the moved-from mapping is empty.
  Mapping c = std::move(*b);
  // b still holds a Mapping, only an empty one, so using it here is valid.
  EXPECT_TRUE(b->empty());
  EXPECT_EQ(AsString(c), "bbbbbb");
}

TEST_F(MappingTest, EmptyAndMissingFiles) {
  auto e = Mapping::FromPath(Write("empty", ""));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->empty());
  auto missing = Mapping::FromPath((dir_ / "missing").string());
  ASSERT_FALSE(missing.has_value());
  // The error text has to name the file that could not be opened.
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
}

TEST_F(MappingTest, MapGrowsButNeverShortens) {
  std::string small = Write("small", "0123456789");
  auto m = Map(small, 4096);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->size(), 4096u);
  EXPECT_EQ(AsString(*m).substr(0, 10), "0123456789");
  // 4096 - 10 = 4086 bytes were added by the growth, and they read as zero.
  EXPECT_EQ(AsString(*m).substr(10), std::string(4086, '\0'));
  EXPECT_EQ(fs::file_size(small), 4096u);

  // The file is 4096 bytes long by now, so asking for 10 maps the whole of it.
  auto whole = Map(small, 10);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 4096u);
  EXPECT_TRUE(Unmap(*whole).ok());
  Mapping none;
  EXPECT_TRUE(Unmap(none).ok());
}

TEST(AnonymousMapping, IsZeroFilled) {
  auto m = Mapping::Anonymous(16);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 16u);
  for (uint8_t b : m->bytes()) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace vorn::mmap
