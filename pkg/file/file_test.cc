/*
 * Runs the file helpers against real files, links, FIFOs and sockets in a temporary directory that
 * is made before each test and removed after it. The tests check the exact error text and the
 * wrapped error as well as what is left on disk, since callers can rely on either.
 */
#include "pkg/file/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace vorn::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the data can be read back at once.
  void Write(const std::string& name, const std::string& data) { std::ofstream(Path(name)) << data; }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(FileTest, ReplacesOrMoves) {
  Write("new", "new");
  Write("old", "old");
  ASSERT_TRUE(RenameFile(Path("new"), Path("old")).ok());
  EXPECT_EQ(Read("old"), "new");
  EXPECT_FALSE(fs::exists(Path("new")));

  // Here the target does not exist yet, so this is a plain move.
  ASSERT_TRUE(RenameFile(Path("old"), Path("moved")).ok());
  EXPECT_EQ(Read("moved"), "new");
}

TEST_F(FileTest, MissingSourceKeepsTarget) {
  Write("target", "keep");
  Error err = RenameFile(Path("missing"), Path("target"));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("missing"), std::string::npos);
  EXPECT_EQ(Read("target"), "keep");
}

TEST_F(FileTest, RemoveIfExistsRemovesFilesAndLinksOnly) {
  Write("f", "x");
  fs::create_directory(Path("d"));
  Write("d/inside", "x");
  // The link points to a directory that is not empty: removing the link must leave d/inside in
  // place, which is checked below.
  fs::create_directory_symlink(Path("d"), Path("link"));
  EXPECT_TRUE(RemoveIfExists(Path("f")).ok());
  EXPECT_TRUE(RemoveIfExists(Path("link")).ok());
  EXPECT_TRUE(RemoveIfExists(Path("f")).ok());  // gone already
  EXPECT_FALSE(fs::exists(Path("f")));
  EXPECT_FALSE(fs::is_symlink(Path("link")));
  EXPECT_TRUE(fs::exists(Path("d/inside")));
  // Linux answers unlink on a directory with EISDIR, where POSIX names EPERM, so this text is tied
  // to Linux.
  EXPECT_EQ(RemoveIfExists(Path("d")).message(), "remove " + Path("d") + ": is a directory");
}

// Only regular files open, and nothing blocks: a FIFO without a writer (or
// reader), a socket and a directory fail naming the path.
TEST_F(FileTest, OpenRegularRefusesOtherKinds) {
  Write("plain", "abc");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  fs::create_directory(Path("dir"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = Path("sock");
  // Strictly less leaves room for the terminating NUL, which the copy below includes.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // Binding creates the socket's entry in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto fd = OpenRegular(Path("plain"), O_RDONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  // One byte more than "abc", so a result of 3 comes from the file's length and not from the
  // buffer's.
  char buf[4];
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 3);
  ::close(*fd);

  for (const char* name : {"fifo", "dir", "sock"}) {
    // The two modes reach the refusal by different routes. A FIFO opens for reading and is turned
    // away by fstat, but for writing without a reader open itself fails with ENXIO and the path is
    // examined by stat. A directory likewise opens only for reading.
    for (int flags : {O_RDONLY, O_WRONLY}) {
      auto got = OpenRegular(Path(name), flags);
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().message(), Path(name) + ": not a regular file");
      EXPECT_TRUE(got.error().Is(ErrNotRegular));
    }
    Error checked = CheckRegular(Path(name));
    EXPECT_EQ(checked.message(), Path(name) + ": not a regular file");
    EXPECT_TRUE(checked.Is(ErrNotRegular));
  }
  EXPECT_FALSE(CheckRegular(Path("plain")));
  EXPECT_EQ(CheckRegular(Path("missing")).message(), "stat " + Path("missing") + ": no such file or directory");
  EXPECT_TRUE(CheckRegular(Path("missing")).Is(ErrNotExist));
  ::close(sock);

  auto missing = OpenRegular(Path("missing"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  // With O_EXCL, success shows that this call created the file, and the mode argument applies.
  auto created = OpenRegular(Path("new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ::close(*created);
  EXPECT_TRUE(fs::is_regular_file(Path("new")));
}

}  // namespace
}  // namespace vorn::file
