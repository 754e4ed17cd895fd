/*
 * Checks both ways of making a view, with and without a file, and that file bytes stay readable
 * through the view after the file's name and descriptor are gone.
 */
#include "tsdb/engine/tsm1/file_mapping.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::tsm1 {
namespace {

TEST(FileMapping, WithoutAFileGivesZeroBytes) {
  auto m = mmap(-1, 0, 16);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 16u);
  for (uint8_t b : m->bytes()) EXPECT_EQ(b, 0);
  EXPECT_TRUE(munmap(*m).ok());
  // The offset is refused even though no file is involved.
  EXPECT_FALSE(mmap(-1, 8, 16).has_value());
}

TEST(FileMapping, ViewOutlivesHandleRenameAndRemove) {
  testutil::TempDir dir;
  const std::string path = dir.Join("000000001-000000001.tsm");
  testutil::WriteFile(path, "block bytes");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The length is exactly that of "block bytes", 11 characters, so the comparison below covers the
  // whole file.
  auto m = mmap(fd, 0, 11);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ::close(fd);
  std::filesystem::rename(path, path + ".tmp");
  std::filesystem::remove(path + ".tmp");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), m->size()), "block bytes");
  EXPECT_TRUE(munmap(*m).ok());
  EXPECT_TRUE(m->empty());
}

}  // namespace
}  // namespace vorn::tsm1
